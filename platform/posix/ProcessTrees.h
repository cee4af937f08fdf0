// Inside the POSIX platform layer only: the processes each started child
// brings with it, so that they end with it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {
namespace trees {

// GUI thread, before a tied child is started: the NAME=value entry that
// goes into its environment and tells what it starts apart from what
// others start, long after they left its group and session.
std::string NewMark();

// Whether an environment entry is a launch mark (an untied child gets none).
bool IsMark(const std::string& entry);

// GUI thread, right after a child was started. endsWithLeader: what the
// child starts ends when the child ends or is killed. mark: the one given to
// its environment, empty if none.
void Track(pid_t leader, bool endsWithLeader, const std::string& mark);

// GUI thread, when the child has ended but is not reaped yet.
void LeaderEnded(pid_t leader);

// GUI thread: ends the child and every process of its tree. The descriptors
// of the processes signalled go to pidFds when given (the caller closes
// them), so that the caller can wait for them. False when the child is not
// tracked (nothing was signalled).
bool Kill(pid_t leader, std::vector<int>* pidFds);

// GUI thread: whether the running process is a tracked child, below one,
// adopted, or marked by one of this manager's children.
bool Ours(long pid);

// GUI thread: sends the signal to the child's process group and to the
// processes of its tree that left the group. False when the child is not
// tracked (nothing was signalled).
bool Signal(pid_t leader, int signal);

} // namespace trees
} // namespace platform
