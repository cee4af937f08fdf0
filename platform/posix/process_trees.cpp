// Process trees on Linux: whatever a started child starts ends with it.
//
// Each started child leads a process group of its own, which its own
// children share unless they leave it. The manager is a child subreaper: a
// process whose parent ends comes to the manager instead of to init, so the
// descendants that left the group (a daemon's setsid and fork) are found
// among the manager's own children. Such an adoptee is given to a started
// child only on evidence: an earlier look saw it in the child's tree, its
// process group or session is the tree's or one a member made, or it carries
// the child's launch mark in its environment. Anything else may be the
// browser's, or the toolkit's own session bus: it is reaped when it ends but
// never signalled. When it arrived says nothing of where it came from.
//
// A tree asked to end (Terminate) gets SIGTERM in every process, and when
// its leader then ends, the rest is not killed but drains: it stays known,
// by the leader's id and start time, until nothing of it runs or Kill ends
// it. A leader that ends unasked takes its tree along at once, unless it
// served a port, ended with status 0 and a process of its tree listens on
// that port: a server gone to the background. That process then leads the
// tree in its place, and its end is the tree's end.
//
// Adoptees are reaped when a SIGCHLD wakes the event loop, each by its own
// id: the started children stay with their exit watches, and a child that
// other code of this process started (same group and session as the
// manager) is never touched.
#include "platform/posix/ProcessTrees.h"

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace trees {

namespace {

struct Process {
    long pid = 0;
    long parent = 0;
    long group = 0;
    long session = 0;
    char state = 0;
    unsigned long long start = 0;
};

// A process id with its start time: the pair is never reused.
using Key = std::pair<long, unsigned long long>;

Key KeyOf(const Process& process) {
    return {process.pid, process.start};
}

bool ReadProcess(long pid, Process& out) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    // The command name in parentheses may hold anything, ')' included.
    const char* fields = strrchr(text, ')');
    if (!fields)
        return false;
    out.pid = pid;
    // Fields 3 to 6 are state, parent, group and session; 22 the start time.
    char* next = nullptr;
    int index = 3;
    for (const char* cursor = fields + 1; index <= 22; ++index, cursor = next) {
        while (*cursor == ' ')
            ++cursor;
        if (index == 3) {
            out.state = *cursor;
            next = const_cast<char*>(cursor + 1);
            continue;
        }
        const unsigned long long value = strtoull(cursor, &next, 10);
        if (next == cursor)
            return false;
        if (index == 4)
            out.parent = static_cast<long>(value);
        else if (index == 5)
            out.group = static_cast<long>(value);
        else if (index == 6)
            out.session = static_cast<long>(value);
        else if (index == 22)
            out.start = value;
    }
    return true;
}

// Every process of the system, looked at once.
class Snapshot {
public:
    Snapshot() {
        DIR* proc = opendir("/proc");
        if (!proc)
            return;
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const long pid = strtol(entry->d_name, &end, 10);
            Process process;
            if (pid > 0 && *end == '\0' && ReadProcess(pid, process))
                m_processes[pid] = process;
        }
        closedir(proc);
        for (const auto& entry : m_processes)
            m_children[entry.second.parent].push_back(entry.first);
    }

    const Process* Find(long pid) const {
        const auto found = m_processes.find(pid);
        return found == m_processes.end() ? nullptr : &found->second;
    }
    // The process, when it is still the one the key names.
    const Process* Find(const Key& key) const {
        const Process* process = Find(key.first);
        return process && process->start == key.second ? process : nullptr;
    }
    const std::vector<long>& ChildrenOf(long pid) const {
        static const std::vector<long> none;
        const auto found = m_children.find(pid);
        return found == m_children.end() ? none : found->second;
    }
    const std::map<long, Process>& All() const { return m_processes; }

private:
    std::map<long, Process> m_processes;
    std::map<long, std::vector<long>> m_children;
};

struct Tree {
    // The leader's start time: its id with it names the tree for good.
    unsigned long long start = 0;
    bool endsWithLeader = true;
    // The launch mark its processes carry in their environment; empty for
    // an untied child.
    std::string mark;
    // The leader has ended; its exit watch has yet to reap it.
    bool ended = false;
    // Reaped: its id may name another process now. Only a member that is
    // still in its group or session tells that those are still the tree's.
    bool reaped = false;
    // Asked to end and not killed since: when the leader ends, the rest may
    // finish on its own.
    bool stopping = false;
    // Every process seen in the tree: descendants and the leader's orphans.
    std::set<Key> members;
    // The TCP port its leader serves; 0: none.
    int port = 0;
    // Killed: what still carries its mark is a leftover.
    bool killed = false;

    bool Holds(long id) const {
        for (const Key& member : members)
            if (member.first == id)
                return true;
        return false;
    }
};

std::map<pid_t, Tree> tracked;
// Trees asked to end whose leader has gone while the rest finishes, by the
// leader's id and start time: its id alone may be given to a new child.
std::map<Key, Tree> draining;
// Children of the manager it did not start: adopted ones, reaped here, and
// those other code of this process started, left alone.
std::set<Key> adopted;
std::set<Key> notOurs;
// Leaders whose server went to the background, until their exit watch
// hears of it: the tree is tracked under the server's id now.
std::map<Key, Key> handedOver;
// Adoptees no tree claimed yet. A look at /proc is not one instant: an
// orphan can be seen with its new parent while its old one still seems to
// run, so its claim waits for that parent's end to be seen.
std::set<Key> unclaimed;

bool StillRuns(const Key& key) {
    Process now;
    return ReadProcess(key.first, now) && now.start == key.second;
}

// Adds what the tree holds now: the descendants of the leader (until it is
// reaped) and of every member still alive.
void Refresh(pid_t leader, Tree& tree, const Snapshot& snapshot) {
    std::vector<long> pending;
    if (!tree.reaped)
        pending.push_back(leader);
    for (const Key& member : tree.members)
        if (snapshot.Find(member))
            pending.push_back(member.first);
    std::set<long> visited;
    while (!pending.empty()) {
        const long pid = pending.back();
        pending.pop_back();
        if (!visited.insert(pid).second)
            continue;
        for (const long child : snapshot.ChildrenOf(pid)) {
            if (const Process* process = snapshot.Find(child)) {
                tree.members.insert(KeyOf(*process));
                pending.push_back(child);
            }
        }
    }
    // Members that are gone are no help any more. The look may be older than
    // a member claimed since: one it does not show is asked after itself.
    for (auto member = tree.members.begin(); member != tree.members.end();)
        member = snapshot.Find(*member) || StillRuns(*member) ? std::next(member)
                                                              : tree.members.erase(member);
}

int PidFdOpen(long pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// Sends the signal through a descriptor of the process itself, once it is
// known to be the one meant; the descriptor is kept or closed. Without
// pidfds (older kernels) the id is checked just before a plain kill.
void SignalProcess(const Key& key, int signal, std::vector<int>* pidFds) {
    const int fd = PidFdOpen(key.first);
    const bool noPidFds = fd < 0 && errno == ENOSYS;
    if (fd < 0 && !noPidFds)
        return; // gone
    Process now;
    const bool same = ReadProcess(key.first, now) && now.start == key.second;
    if (noPidFds) {
        if (same)
            kill(static_cast<pid_t>(key.first), signal);
        return;
    }
    if (same && syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) != 0 && errno == ENOSYS)
        kill(static_cast<pid_t>(key.first), signal);
    if (pidFds)
        pidFds->push_back(fd);
    else
        close(fd);
}

const char markName[] = "ORVAND_LAUNCH";

// This manager's marks start with its process id.
std::string OwnMarkPrefix() {
    return std::string(markName) + "=" + std::to_string(getpid()) + "-";
}

// The launch mark in the process's environment as it was started; empty
// when it carries none or cannot be read.
std::string MarkOf(long pid) {
    char path[40];
    snprintf(path, sizeof path, "/proc/%ld/environ", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string environment;
    char buffer[16384];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0 && environment.size() < (1u << 22))
        environment.append(buffer, static_cast<size_t>(length));
    close(fd);
    const std::string wanted = std::string(markName) + "=";
    for (size_t at = 0; at < environment.size();) {
        const size_t end = std::min(environment.find('\0', at), environment.size());
        if (environment.compare(at, wanted.size(), wanted) == 0)
            return environment.substr(at, end - at);
        at = end + 1;
    }
    return std::string();
}

// Whether the leader's id still names the tree's group or session: always
// until it is reaped, afterwards only while a member is still in them (the
// id is not handed out again before they are empty).
bool HoldsLeaderId(pid_t leader, const Tree& tree, const Snapshot& snapshot) {
    if (!tree.reaped)
        return true;
    for (const Key& member : tree.members)
        if (const Process* process = snapshot.Find(member))
            if (process->group == leader || process->session == leader)
                return true;
    return false;
}

// Whether the process belongs to the tree by its group or session: the
// leader's, or one that a member made.
bool InGroupOrSession(const Process& process, pid_t leader, const Tree& tree,
                      const Snapshot& snapshot) {
    if ((process.group == leader || process.session == leader) &&
        HoldsLeaderId(leader, tree, snapshot))
        return true;
    return tree.Holds(process.group) || tree.Holds(process.session);
}

// Calls visit(leader, tree) for every tree: those whose leader runs or has
// yet to be reaped, then those that drain. Stops at the first true.
template <typename Visit> bool AnyTree(Visit visit) {
    for (auto& entry : tracked)
        if (visit(entry.first, entry.second))
            return true;
    for (auto& entry : draining)
        if (visit(static_cast<pid_t>(entry.first.first), entry.second))
            return true;
    return false;
}

// The tree the process belongs to by evidence, or null. *late: it carries
// the mark of a tree of this manager that is gone.
Tree* OwnerOf(const Process& process, const Snapshot& snapshot, bool* late) {
    const Key key = KeyOf(process);
    Tree* owner = nullptr;
    const auto own = [&](pid_t, Tree& tree) { return tree.members.count(key) && (owner = &tree); };
    const auto byGroupOrSession = [&](pid_t leader, Tree& tree) {
        return InGroupOrSession(process, leader, tree, snapshot) && (owner = &tree);
    };
    if (AnyTree(own) || AnyTree(byGroupOrSession))
        return owner;
    const std::string mark = MarkOf(process.pid);
    if (mark.empty())
        return nullptr;
    const auto byMark = [&](pid_t, Tree& tree) { return tree.mark == mark && (owner = &tree); };
    if (AnyTree(byMark))
        return owner;
    if (late)
        *late = mark.compare(0, OwnMarkPrefix().size(), OwnMarkPrefix()) == 0;
    return nullptr;
}

// Every process of the tree the look shows: the leader until it is reaped,
// the members, and whatever is in its group or in a session or group a
// member made.
std::vector<Key> Targets(pid_t leader, const Tree& tree, const Snapshot& snapshot) {
    std::set<Key> targets;
    if (!tree.reaped)
        if (const Process* process = snapshot.Find(Key{leader, tree.start}))
            targets.insert(KeyOf(*process));
    for (const Key& member : tree.members)
        if (snapshot.Find(member))
            targets.insert(member);
    for (const auto& entry : snapshot.All())
        if (InGroupOrSession(entry.second, leader, tree, snapshot))
            targets.insert(KeyOf(entry.second));
    return std::vector<Key>(targets.begin(), targets.end());
}

// Whether anything of the tree still runs (zombies do not).
bool Runs(pid_t leader, const Tree& tree, const Snapshot& snapshot) {
    for (const Key& target : Targets(leader, tree, snapshot))
        if (snapshot.Find(target)->state != 'Z')
            return true;
    return false;
}

// Whether the process is between the two halves of an exec: its new memory
// holds neither arguments nor environment yet, so its mark cannot be read.
bool MidExec(long pid) {
    char path[40];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char byte;
    const ssize_t length = read(fd, &byte, 1);
    close(fd);
    return length == 0;
}

int wakeFds[2] = {-1, -1};

// Runs the child signal watch again soon, as if a child had ended.
void WakeWatch() {
    const char byte = 0;
    if (write(wakeFds[1], &byte, 1) < 0) {
        // Full or not set up: a wake-up is pending already, or none can come.
    }
}

long long MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Orphans whose mark could not be read because they were in the middle of
// an exec, with when that was first seen: looked at again as soon as the
// event loop turns, for a while, since nothing else would wake it for them.
std::map<Key, long long> midExec;
const long long midExecLookMs = 3000;

// Sorts the manager's children it has not met yet, and looks again at the
// adoptees nothing has claimed.
void Sort(const Snapshot& snapshot) {
    for (auto& entry : tracked)
        Refresh(entry.first, entry.second, snapshot);
    for (auto& entry : draining)
        Refresh(static_cast<pid_t>(entry.first.first), entry.second, snapshot);
    const long self = getpid();
    const long ownGroup = getpgrp();
    const long ownSession = getsid(0);
    bool lookAgain = false;
    for (const long pid : snapshot.ChildrenOf(self)) {
        const Process& child = *snapshot.Find(pid);
        const Key key = KeyOf(child);
        if (tracked.count(static_cast<pid_t>(pid)) || notOurs.count(key) ||
            (adopted.count(key) && !unclaimed.count(key)))
            continue;
        bool late = false;
        Tree* owner = OwnerOf(child, snapshot, &late);
        const bool movedAway = child.group != ownGroup || child.session != ownSession;
        if (!owner && !late && !movedAway) {
            notOurs.insert(key);
            continue;
        }
        adopted.insert(key);
        if (owner) {
            owner->members.insert(key);
            unclaimed.erase(key);
        } else if (late) {
            unclaimed.erase(key);
        } else {
            unclaimed.insert(key);
            if (MidExec(pid)) {
                const long long now = MonotonicMs();
                const long long since = midExec.emplace(key, now).first->second;
                if (now - since < midExecLookMs)
                    lookAgain = true;
            }
        }
        // Late, from a tree that has been ended; one that drains may finish.
        if (late || (owner && owner->ended && owner->endsWithLeader && !owner->stopping))
            SignalProcess(key, SIGKILL, nullptr);
    }
    for (auto entry = midExec.begin(); entry != midExec.end();)
        entry = unclaimed.count(entry->first) ? std::next(entry) : midExec.erase(entry);
    if (lookAgain)
        WakeWatch();
}

// Forgets the draining trees with nothing left in them. Never inside Sort:
// callers hold on to the tree they work on.
void ForgetEmpty(const Snapshot& snapshot) {
    for (auto entry = draining.begin(); entry != draining.end();)
        entry = Runs(static_cast<pid_t>(entry->first.first), entry->second, snapshot)
                    ? std::next(entry)
                    : draining.erase(entry);
}

// Signals the whole tree until a look finds nothing new in it: a process
// forking while the signals go out is caught by the next look. Until the
// leader is reaped its group id is still its own, and the group is killed
// at once as well.
void KillTree(pid_t leader, Tree& tree, std::vector<int>* pidFds) {
    tree.stopping = false;
    tree.killed = true;
    std::set<Key> signalled;
    for (int round = 0; round < 20; ++round) {
        if (!tree.reaped)
            kill(-leader, SIGKILL);
        const Snapshot snapshot;
        // Adoptees that arrived since the last look are claimed first.
        Sort(snapshot);
        bool any = false;
        for (const Key& target : Targets(leader, tree, snapshot)) {
            if (snapshot.Find(target)->state == 'Z' || !signalled.insert(target).second)
                continue;
            SignalProcess(target, SIGKILL, pidFds);
            any = true;
        }
        if (!any)
            break;
    }
}

// Reaps the adoptees that have ended, each by its own id.
void Reap(const Snapshot& snapshot) {
    for (auto key = adopted.begin(); key != adopted.end();) {
        const Process* process = snapshot.Find(*key);
        if (process && process->state == 'Z' && process->parent == getpid())
            waitpid(static_cast<pid_t>(key->first), nullptr, WNOHANG);
        key = process && process->state != 'Z' ? std::next(key) : adopted.erase(key);
    }
    for (auto key = notOurs.begin(); key != notOurs.end();)
        key = snapshot.Find(*key) ? std::next(key) : notOurs.erase(key);
    for (auto key = unclaimed.begin(); key != unclaimed.end();)
        key = adopted.count(*key) ? std::next(key) : unclaimed.erase(key);
}

// Whether the ended child exited with status 0; it stays unreaped.
bool ExitedCleanly(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid && info.si_code == CLD_EXITED && info.si_status == 0;
}

// The inodes of the sockets listening on the TCP port, IPv4 and IPv6.
std::set<unsigned long> ListeningInodes(int port) {
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* file = fopen(table, "re");
        if (!file)
            continue;
        char line[512];
        // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
        while (fgets(line, sizeof line, file)) {
            char local[64], state[8];
            unsigned long inode = 0;
            if (sscanf(line, " %*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) !=
                3)
                continue;
            const char* colon = strrchr(local, ':');
            if (colon && strcmp(state, "0A") == 0 && strtol(colon + 1, nullptr, 16) == port &&
                inode != 0)
                inodes.insert(inode);
        }
        fclose(file);
    }
    return inodes;
}

// Whether the process holds one of the sockets among its descriptors.
bool HoldsSocket(long pid, const std::set<unsigned long>& inodes) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    DIR* fds = opendir(path);
    if (!fds)
        return false;
    bool holds = false;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char link[96], target[64];
        snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
            holds = true;
            break;
        }
    }
    closedir(fds);
    return holds;
}

// The process of the tree that listens on its port: of those holding the
// socket (a server's workers may share it), the one whose parent does not.
const Process* Listener(pid_t leader, const Tree& tree, const Snapshot& snapshot) {
    const std::set<unsigned long> inodes = ListeningInodes(tree.port);
    if (inodes.empty())
        return nullptr;
    std::set<long> holders;
    for (const Key& target : Targets(leader, tree, snapshot)) {
        const Process* process = snapshot.Find(target);
        if (target.first != leader && process->state != 'Z' && HoldsSocket(target.first, inodes))
            holders.insert(target.first);
    }
    const Process* chosen = nullptr;
    for (const long pid : holders) {
        const Process* process = snapshot.Find(pid);
        if (!holders.count(process->parent) && (!chosen || process->start < chosen->start))
            chosen = process;
    }
    return chosen;
}

// The leader stays tracked until its exit watch reaps it, so that nothing
// here takes its exit status. A tree asked to end is left to finish. A
// server gone to the background takes the leader's place: the tree is
// tracked under its id from now on, and the leader's exit watch hears of it.
void EndTree(pid_t leader, const Snapshot& snapshot) {
    const auto found = tracked.find(leader);
    if (found == tracked.end() || found->second.ended)
        return;
    Sort(snapshot);
    Tree& tree = found->second;
    tree.ended = true;
    if (!tree.endsWithLeader || tree.stopping)
        return;
    const Process* server =
        tree.port != 0 && ExitedCleanly(leader) ? Listener(leader, tree, snapshot) : nullptr;
    if (server && !tracked.count(static_cast<pid_t>(server->pid))) {
        const Key key = KeyOf(*server);
        handedOver[Key{leader, tree.start}] = key;
        Tree successor = std::move(tree);
        tracked.erase(found);
        successor.start = key.second;
        successor.ended = false;
        successor.reaped = false;
        successor.members.erase(key);
        // Its exit status is the tree's now: never reaped as an adoptee.
        adopted.erase(key);
        unclaimed.erase(key);
        tracked[static_cast<pid_t>(server->pid)] = std::move(successor);
        return;
    }
    KillTree(leader, tree, nullptr);
}

void OnChildSignal(int) {
    const int saved = errno;
    const char byte = 0;
    if (write(wakeFds[1], &byte, 1) < 0) {
        // Full: a wake-up is pending already.
    }
    errno = saved;
}

class ChildSignalWatch : public wxEventLoopSourceHandler {
public:
    void OnReadWaiting() override {
        char buffer[64];
        while (read(wakeFds[0], buffer, sizeof buffer) > 0) {
        }
        const Snapshot snapshot;
        // Leaders that ended but whose exit watch has not run yet: their
        // orphans are arriving now.
        std::vector<pid_t> ended;
        for (const auto& entry : tracked) {
            const Process* leader = snapshot.Find(entry.first);
            if (leader && leader->state == 'Z')
                ended.push_back(entry.first);
        }
        for (const pid_t leader : ended)
            EndTree(leader, snapshot);
        Sort(snapshot);
        const Snapshot after;
        Reap(after);
        ForgetEmpty(after);
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}
};

void SetUpOnce() {
    static bool done = false;
    if (done)
        return;
    done = true;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    static ChildSignalWatch watch;
    wxEventLoopBase::AddSourceForFD(wakeFds[0], &watch, wxEVENT_SOURCE_INPUT);
    struct sigaction action = {};
    action.sa_handler = OnChildSignal;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

} // namespace

std::string NewMark() {
    static unsigned long count = 0;
    return OwnMarkPrefix() + std::to_string(++count);
}

bool IsMark(const std::string& entry) {
    return entry.compare(0, sizeof markName, std::string(markName) + "=") == 0;
}

void Track(pid_t leader, unsigned long long start, bool endsWithLeader, const std::string& mark,
           int port) {
    SetUpOnce();
    Tree& tree = tracked[leader];
    tree = Tree();
    tree.start = start;
    tree.endsWithLeader = endsWithLeader;
    tree.mark = mark;
    tree.port = port;
}

Successor LeaderEnded(pid_t leader, unsigned long long start) {
    const auto found = tracked.find(leader);
    if (found != tracked.end()) {
        // Taken after the leader's end: every orphan it left shows here, even
        // one that an earlier look, listed before it was born, missed.
        const Snapshot snapshot;
        if (!found->second.ended)
            EndTree(leader, snapshot);
        else
            Sort(snapshot);
    }
    const auto handed = handedOver.find(Key{leader, start});
    if (handed != handedOver.end()) {
        const Successor server{handed->second.first, handed->second.second};
        handedOver.erase(handed);
        return server;
    }
    const auto still = tracked.find(leader);
    if (still == tracked.end())
        return Successor();
    Tree& tree = still->second;
    if (tree.endsWithLeader && tree.stopping) {
        // From now on its id may be given to another child: the rest of the
        // tree is known by the leader's id and start time.
        tree.reaped = true;
        const Key key{leader, tree.start};
        draining[key] = std::move(tree);
        tracked.erase(still);
        ForgetEmpty(Snapshot());
        return Successor();
    }
    tracked.erase(still);
    return Successor();
}

bool Ours(long pid) {
    const long self = getpid();
    Process first;
    if (!ReadProcess(pid, first) || first.state == 'Z')
        return false;
    // Up the line of parents: a tracked child, a process seen in a tree, an
    // adoptee, or something below one.
    Process process = first;
    for (int depth = 0; depth < 256 && process.pid > 1 && process.pid != self; ++depth) {
        const Key key = KeyOf(process);
        if (tracked.count(static_cast<pid_t>(process.pid)) || adopted.count(key))
            return true;
        // Adopted since the last look: a child of the manager that left its
        // group or session is one no other code here started.
        if (process.parent == self)
            return process.group != getpgrp() || process.session != getsid(0);
        if (AnyTree([&](pid_t, Tree& tree) { return tree.members.count(key) > 0; }))
            return true;
        if (!ReadProcess(process.parent, process))
            break;
    }
    bool late = false;
    return OwnerOf(first, Snapshot(), &late) || late;
}

namespace {

// The tree of the leader with that start time: tracked, or draining after
// its end. Null when there is none (or the id names another process).
std::pair<pid_t, Tree*> FindTree(long leader, unsigned long long start) {
    // A leader whose server went to the background: the tree is the server's.
    const auto handed = handedOver.find(Key{leader, start});
    if (handed != handedOver.end()) {
        leader = handed->second.first;
        start = handed->second.second;
    }
    const auto found = tracked.find(static_cast<pid_t>(leader));
    if (found != tracked.end() && found->second.start == start)
        return {found->first, &found->second};
    const auto drains = draining.find(Key{leader, start});
    if (drains != draining.end())
        return {static_cast<pid_t>(leader), &drains->second};
    return {0, nullptr};
}

} // namespace

bool Kill(long leader, unsigned long long start, std::vector<int>* pidFds) {
    const auto tree = FindTree(leader, start);
    if (!tree.second)
        return false;
    KillTree(tree.first, *tree.second, pidFds);
    // What was killed may still be dying; the next look forgets the tree.
    return true;
}

void KillLeftovers(std::vector<int>* pidFds) {
    // What carries the mark of a tree still tracked is that tree's business.
    std::set<std::string> spared;
    AnyTree([&](pid_t, Tree& tree) {
        if (!tree.mark.empty() && !tree.killed)
            spared.insert(tree.mark);
        return false;
    });
    const std::string prefix = OwnMarkPrefix();
    const long self = getpid();
    std::set<Key> signalled;
    for (int round = 0; round < 100; ++round) {
        const Snapshot snapshot;
        // Orphans that arrived since are claimed, or killed as late, first.
        Sort(snapshot);
        bool any = false;
        bool unreadable = false;
        for (const auto& entry : snapshot.All()) {
            const Process& process = entry.second;
            const Key key = KeyOf(process);
            if (process.state == 'Z' || process.pid == self || signalled.count(key))
                continue;
            const std::string mark = MarkOf(process.pid);
            if (mark.compare(0, prefix.size(), prefix) == 0 && !spared.count(mark)) {
                signalled.insert(key);
                SignalProcess(key, SIGKILL, pidFds);
                any = true;
            } else if (mark.empty() && unclaimed.count(key) && MidExec(process.pid)) {
                // Looked at again once its exec is through.
                unreadable = true;
            }
        }
        if (!any && !unreadable)
            break;
    }
}

bool Terminate(long leader, unsigned long long start) {
    const auto tree = FindTree(leader, start);
    if (!tree.second)
        return false;
    tree.second->stopping = true;
    // Late arrivals are claimed first, so that they are asked too.
    const Snapshot snapshot;
    Sort(snapshot);
    // Until the leader is reaped its group is the tree's: the group gets it
    // at once, forks in flight included; each process outside it by its own
    // descriptor. A process is asked once: a second TERM could run its
    // handler again.
    const bool byGroup = !tree.second->reaped;
    if (byGroup)
        kill(-tree.first, SIGTERM);
    for (const Key& target : Targets(tree.first, *tree.second, snapshot)) {
        const Process* process = snapshot.Find(target);
        if (process->state != 'Z' && !(byGroup && process->group == tree.first))
            SignalProcess(target, SIGTERM, nullptr);
    }
    return true;
}

bool TreeRuns(long leader, unsigned long long start) {
    const auto tree = FindTree(leader, start);
    if (!tree.second)
        return false;
    const Snapshot snapshot;
    Sort(snapshot);
    if (Runs(tree.first, *tree.second, snapshot))
        return true;
    ForgetEmpty(snapshot);
    return false;
}

} // namespace trees
} // namespace platform
