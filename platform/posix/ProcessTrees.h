// Inside the POSIX platform layer only: the processes each started child
// brings with it, so that they end with it.
#pragma once

#include <sys/types.h>
#include <vector>

namespace platform {
namespace trees {

// GUI thread, right after a child was started. endsWithLeader: what the
// child starts ends when the child ends or is killed.
void Track(pid_t leader, unsigned long long leaderStart, bool endsWithLeader);

// GUI thread, when the child has ended but is not reaped yet.
void LeaderEnded(pid_t leader);

// GUI thread: ends the child and every process of its tree. The descriptors
// of the processes signalled go to pidFds when given (the caller closes
// them), so that the caller can wait for them. False when the child is not
// tracked (nothing was signalled).
bool Kill(pid_t leader, std::vector<int>* pidFds);

// GUI thread: sends the signal to the child's process group and to the
// processes of its tree that left the group. False when the child is not
// tracked (nothing was signalled).
bool Signal(pid_t leader, int signal);

} // namespace trees
} // namespace platform
