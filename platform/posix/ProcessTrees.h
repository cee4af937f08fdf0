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

// GUI thread, right after a child was started. start: its start time, which
// with its id names the tree after the child is reaped. endsWithLeader:
// what the child starts ends when the child ends or is killed, unless the
// tree was asked to end first. mark: the one given to its environment,
// empty if none. port: the TCP port it serves, 0 if none.
void Track(pid_t leader, unsigned long long start, bool endsWithLeader, const std::string& mark,
           int port);

struct Successor {
    long pid = 0; // 0: none
    unsigned long long start = 0;
};

// GUI thread, when the child has ended but is not reaped yet. A tied child
// with a port that ended with status 0 while a process of its tree listens
// there went to the background: that process is returned, and leads the
// tree from now on (tracked as if it had been started in the child's
// place). Otherwise none, and the tree is killed or drains as before.
Successor LeaderEnded(pid_t leader, unsigned long long start);

// GUI thread: ends every process of the tree of the child with that id and
// start time, the child too while it runs, and also when only a tree that
// drains after a request to end is left. The descriptors of the processes
// signalled go to pidFds when given (the caller closes them), so that the
// caller can wait for them. False when there is no such tree (nothing was
// signalled).
bool Kill(long leader, unsigned long long start, std::vector<int>* pidFds);

// For the manager's last moments, after Kill of the trees that end: kills
// every process that carries a mark of this manager's but of no tree still
// tracked (what trees already gone left behind), round after round until a
// round finds nothing new, orphans in the middle of an exec included once
// their mark can be read. Descriptors go to pidFds as with Kill.
void KillLeftovers(std::vector<int>* pidFds);

// GUI thread: whether the running process is a tracked child, below one,
// adopted, or marked by one of this manager's children.
bool Ours(long pid);

// GUI thread: asks every process of the child's tree to end (SIGTERM):
// its group, the sessions and groups its members made, its adoptees. When
// the child then ends, the rest of the tree is not killed but drains, known
// by the child's id and start time, until it is empty or killed. False
// when there is no such tree (nothing was signalled).
bool Terminate(long leader, unsigned long long start);

// GUI thread: whether anything of that child's tree still runs, the child
// aside once it has ended. A draining tree found empty is forgotten. False
// when there is no such tree.
bool TreeRuns(long leader, unsigned long long start);

} // namespace trees
} // namespace platform
