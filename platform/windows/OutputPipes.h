// Inside the Windows platform layer only: the pipes that carry children's
// output to their sinks, read by one thread of their own (output.cpp), and
// those that feed their input (input.cpp).
#pragma once

#include "platform/Platform.h"

#include <windows.h>

#include <functional>
#include <memory>

namespace platform {
namespace pipes {

struct Pipe {
    HANDLE childEnd = nullptr; // the write end, inheritable; null: no pipe
    unsigned long long key = 0;
};

// GUI thread: a pipe whose read end the output thread reads into the sink.
// The caller hands childEnd to one child and closes it once it is started.
Pipe Open(std::shared_ptr<OutputSink> sink);

// Any thread: done runs on the GUI thread once the sink has taken all that
// the pipe holds at this moment (at once when the pipe is gone). A child
// that has ended has put all it wrote there.
void AfterTaken(unsigned long long key, std::function<void()> done);

// A pipe for a child's standard input: childEnd inheritable, for the child
// (closed once it is started), feedEnd for Feed (or closed when no child
// was made). False when no pipe could be made.
bool OpenInput(HANDLE* childEnd, HANDLE* feedEnd);

// Writes the source into the pipe in the thread pool, and closes the pipe
// at the end of the source or once the child has closed its end. process:
// a handle of the child (closed at the end), waited for when the source
// fails.
void Feed(HANDLE feedEnd, HANDLE process, std::shared_ptr<InputSource> source);

} // namespace pipes
} // namespace platform
