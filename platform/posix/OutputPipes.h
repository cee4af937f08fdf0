// Inside the POSIX platform layer only: the pipes that carry children's
// output to their sinks, read by one thread of their own (output.cpp), and
// those that feed their input (input.cpp).
#pragma once

#include "platform/Platform.h"

#include <functional>
#include <memory>

namespace platform {
namespace pipes {

struct Pipe {
    int childEnd = -1; // the write end, close-on-exec; -1: no pipe
    unsigned long long key = 0;
};

// GUI thread: a pipe whose read end the output thread reads into the sink.
// The caller hands childEnd to one child and closes it once it is started.
Pipe Open(std::shared_ptr<OutputSink> sink);

// Any thread: done runs on the GUI thread once the sink has taken all that
// the pipe holds at this moment (at once when the pipe is gone). A child
// that has ended has put all it wrote there.
void AfterTaken(unsigned long long key, std::function<void()> done);

struct InputPipe {
    int childEnd = -1; // the read end, close-on-exec; -1: no pipe
    int feedEnd = -1;  // the write end, close-on-exec
};

// A pipe for a child's standard input. The caller hands childEnd to one
// child and closes it once it is started, then gives feedEnd to Feed (or
// closes it when no child was made).
InputPipe OpenInput();

// Writes the source into the pipe on a thread of its own, and closes it at
// the end of the source or once the child has closed its end.
void Feed(int feedEnd, std::shared_ptr<InputSource> source);

} // namespace pipes
} // namespace platform
