// Processes on POSIX: /proc for process identity, a vfork-style clone and
// exec with a death signal for children, pidfds watched by the event loop
// for their ends, and process trees (process_trees.cpp) for what they start.
#include "platform/Platform.h"
#include "platform/posix/OutputPipes.h"
#include "platform/posix/ProcessTrees.h"
#include "platform/posix/common.h"

#include <wx/cmdline.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/time.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

bool IsRunnableFile(const wxString& path) {
    struct stat info;
    const std::string native = Bytes(path);
    return stat(native.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(native.c_str(), X_OK) == 0;
}

struct ProcStat {
    char state = 0;
    unsigned long long startTime = 0;
};

// Fields of /proc/PID/stat; the command name in parentheses may hold blanks.
bool ReadProcStat(long pid, ProcStat& out) {
    if (pid <= 0)
        return false;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!file || !std::getline(file, line))
        return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Field 3 is the state, field 22 the start time in clock ticks.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3)
            out.state = field.empty() ? 0 : field[0];
        else if (index == 22) {
            out.startTime = std::stoull(field);
            return true;
        }
    }
    return false;
}

int OpenPidFd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Says why no child was made, where the caller asked.
void Tell(LaunchError* error, int code, const wxString& about) {
    if (!error)
        return;
    const char* english = strerrordesc_np(code);
    error->text = english ? wxString::FromUTF8(english) : wxString::Format("error %d", code);
    error->localText = wxSysErrorMsgStr(static_cast<unsigned long>(code));
    if (!about.empty()) {
        error->text = about + ": " + error->text;
        error->localText = about + ": " + error->localText;
    }
}

// Everything the child needs, turned into bytes before the clone: after it,
// only system calls may run.
struct PreparedChild {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<char*> argumentPointers;
    std::vector<char*> environmentPointers;
    std::string workingDirectory;
    std::string standardInput;
    int outputPipe = -1;
    int standardOutputPipe = -1;
    int inputPipe = -1;
    bool discardOutput = false;
    bool endWithManager = true;
    std::string mark;

    PreparedChild(const wxArrayString& argv, const SpawnOptions& options) {
        endWithManager = options.endWithManager;
        // Only a tied child carries a mark, and only its own.
        if (endWithManager)
            mark = trees::NewMark();
        for (const wxString& argument : argv)
            arguments.push_back(Bytes(argument));
        std::map<std::string, std::string> overrides;
        for (const auto& entry : options.environment)
            overrides[Bytes(entry.first)] = Bytes(entry.second);
        for (char** entry = environ; *entry; ++entry) {
            const std::string item(*entry);
            if (overrides.count(item.substr(0, item.find('='))) == 0 && !trees::IsMark(item))
                environment.push_back(item);
        }
        if (!mark.empty())
            environment.push_back(mark);
        for (const auto& entry : overrides)
            environment.push_back(entry.first + "=" + entry.second);
        for (std::string& argument : arguments)
            argumentPointers.push_back(&argument[0]);
        argumentPointers.push_back(nullptr);
        for (std::string& entry : environment)
            environmentPointers.push_back(&entry[0]);
        environmentPointers.push_back(nullptr);
        // Relative to the manager's own directory when too long to name whole.
        workingDirectory = Bytes(ReachablePath(options.workingDirectory));
        if (!options.standardInput.empty())
            standardInput = Bytes(ReachablePath(options.standardInput));
        discardOutput = options.output == ChildOutput::InstanceHidden;
    }
};

// Marks every descriptor above the standard three close-on-exec, in the
// child before exec: system calls only, the buffer on the child's stack.
// close_range came with Linux 5.11; before it the open descriptors are
// listed, or, without /proc, every possible one is marked.
void CloseOnExecAboveStandard() {
    if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0)
        return;
    const int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        alignas(dirent64) char buffer[4096];
        long length;
        while ((length = syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < length;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                const char* digit = entry->d_name;
                for (; *digit >= '0' && *digit <= '9' && fd < (1 << 24); ++digit)
                    fd = fd * 10 + (*digit - '0');
                if (*digit == '\0' && digit != entry->d_name && fd > 2)
                    fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        close(directory);
        if (length == 0)
            return;
    }
    rlimit limit{};
    const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? limit.rlim_cur
                               : 1 << 20;
    for (rlim_t fd = 3; fd < highest; ++fd)
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// What the child could not do before its program ran, and the error.
// Written by the child into the manager's memory, which it shares until it
// execs or exits; read once the clone returns.
struct ChildFailure {
    enum Step { None, DeathSignal, Input, Directory, Output, Program };
    Step step = None;
    int error = 0;
};

struct CloneArguments {
    const PreparedChild* child;
    pid_t parent;
    ChildFailure* failure;
};

[[noreturn]] void FailChild(ChildFailure& failure, ChildFailure::Step step) {
    failure.error = errno;
    failure.step = step;
    _exit(127);
}

// Runs in the child between clone and exec, on its own stack but in the
// manager's memory: only system calls, nothing that allocates or locks. A
// failure is noted for the manager and ends the child.
[[noreturn]] void BecomeChild(const PreparedChild& child, pid_t parent, ChildFailure& failure) {
    // Every signal is blocked since before the clone: no handler of the
    // manager may run here. Dispositions go back to their defaults first.
    for (int signal = 1; signal < NSIG; ++signal)
        ::signal(signal, SIG_DFL);
    if (child.endWithManager) {
        // Goes with the manager even when it is killed; the check after it
        // covers a manager that died before the request took effect.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            FailChild(failure, ChildFailure::DeathSignal);
        if (getppid() != parent)
            _exit(127);
    }
    // A terminal's Ctrl-C reaches the manager, which ends its children itself.
    setpgid(0, 0);
    // Opened before the change of directory: the path may be relative to
    // the manager's.
    if (child.inputPipe >= 0) {
        if (dup2(child.inputPipe, 0) < 0)
            FailChild(failure, ChildFailure::Input);
    } else if (!child.standardInput.empty()) {
        const int input = open(child.standardInput.c_str(), O_RDONLY);
        if (input < 0 || dup2(input, 0) < 0)
            FailChild(failure, ChildFailure::Input);
    }
    if (!child.workingDirectory.empty() && chdir(child.workingDirectory.c_str()) != 0)
        FailChild(failure, ChildFailure::Directory);
    // The pipe's end is close-on-exec: only its copies as 1 and 2 go on.
    if (child.outputPipe >= 0) {
        if (dup2(child.outputPipe, 1) < 0 || dup2(child.outputPipe, 2) < 0)
            FailChild(failure, ChildFailure::Output);
    } else if (child.discardOutput) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            FailChild(failure, ChildFailure::Output);
    }
    if (child.standardOutputPipe >= 0 && dup2(child.standardOutputPipe, 1) < 0)
        FailChild(failure, ChildFailure::Output);
    // Only the three standard descriptors reach the program.
    CloseOnExecAboveStandard();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(child.argumentPointers[0], child.argumentPointers.data(),
           child.environmentPointers.data());
    FailChild(failure, ChildFailure::Program);
}

int RunChild(void* arguments) {
    const auto* clone = static_cast<const CloneArguments*>(arguments);
    BecomeChild(*clone->child, clone->parent, *clone->failure);
}

// The child shares the manager's memory until it execs or exits, and the
// manager waits that long: nothing of the manager's (about 100 MB of
// mappings) is copied, so the cost does not grow with it. Its pidfd comes
// with it, so that no child is ever made whose end could not be watched.
pid_t StartChild(const PreparedChild& child, ChildFailure& failure, int& pidFd) {
    constexpr size_t stackSize = 64 * 1024;
    void* stack = mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    CloneArguments arguments{&child, getpid(), &failure};
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pidFd = -1;
    const pid_t pid = clone(RunChild, static_cast<char*>(stack) + stackSize,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &arguments, &pidFd);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    munmap(stack, stackSize);
    errno = cloneError;
    return pid;
}

// Watches one child's pidfd in the event loop and reaps it when it ends. A
// server that went to the background in the child's place is watched on
// with the same exit handler.
class ExitWatch : public wxEventLoopSourceHandler {
public:
    ExitWatch(const ProcessId& id, int pidFd, ExitHandler onExit,
              std::function<void(const ProcessId&)> onBackground)
        : m_id(id), m_pidFd(pidFd), m_onExit(std::move(onExit)),
          m_onBackground(std::move(onBackground)) {
        m_source = wxEventLoopBase::AddSourceForFD(m_pidFd, this, wxEVENT_SOURCE_INPUT);
    }

    ~ExitWatch() override {
        delete m_source;
        close(m_pidFd);
    }

    bool Watching() const { return m_source != nullptr; }
    // The child as identified once made, and what to tell of its end.
    void Watch(const ProcessId& id, ExitHandler onExit,
               std::function<void(const ProcessId&)> onBackground) {
        m_id = id;
        m_onExit = std::move(onExit);
        m_onBackground = std::move(onBackground);
    }

    void OnReadWaiting() override {
        const pid_t pid = static_cast<pid_t>(m_id.pid);
        // While the child is not reaped, its group's id is still its own.
        const trees::Successor server = trees::LeaderEnded(pid, m_id.startTime);
        if (server.pid != 0)
            m_server = ProcessId{server.pid, server.start};
        int status = 0;
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == 0)
            return; // not quite gone yet
        if (m_server.IsSet() && WatchServer())
            return;
        const int exitStatus = reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ExitHandler onExit = std::move(m_onExit);
        delete this;
        if (onExit)
            onExit(exitStatus);
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    // The end to wait for is the server's now. False when it cannot be
    // watched: it has gone already.
    bool WatchServer() {
        const int pidFd = OpenPidFd(static_cast<pid_t>(m_server.pid));
        if (pidFd < 0) {
            // Reaped by a parent of its own: what it left goes now.
            trees::LeaderEnded(static_cast<pid_t>(m_server.pid), m_server.startTime);
            return false;
        }
        auto* watch = new ExitWatch(m_server, pidFd, std::move(m_onExit), m_onBackground);
        if (!watch->Watching()) {
            m_onExit = std::move(watch->m_onExit);
            delete watch;
            return false;
        }
        const ProcessId server = m_server;
        auto onBackground = m_onBackground;
        delete this;
        if (onBackground)
            onBackground(server);
        return true;
    }

    ProcessId m_id;
    int m_pidFd;
    ExitHandler m_onExit;
    std::function<void(const ProcessId&)> m_onBackground;
    ProcessId m_server;
    wxEventLoopSource* m_source = nullptr;
};

} // namespace

wxString ExecutableName(const wxString& program) {
    return program;
}

wxString FindProgram(const wxString& program, const wxString& workingDirectory,
                     const wxString& searchPath) {
    if (program.empty())
        return wxString();
    if (program.Contains("/")) {
        wxFileName name(program);
        if (name.IsRelative())
            name.MakeAbsolute(workingDirectory);
        return IsRunnableFile(name.GetFullPath()) ? name.GetFullPath() : wxString();
    }
    wxArrayString directories;
    directories.Add(workingDirectory);
    wxStringTokenizer entries(searchPath, ":", wxTOKEN_RET_EMPTY_ALL);
    while (entries.HasMoreTokens()) {
        const wxString entry = entries.GetNextToken();
        // An empty entry means the current directory, which is the working directory.
        directories.Add(entry.empty() ? workingDirectory : entry);
    }
    for (const wxString& directory : directories) {
        const wxString candidate = directory + "/" + program;
        if (IsRunnableFile(candidate))
            return candidate;
    }
    return wxString();
}

wxArrayString SplitCommandLine(const wxString& commandLine) {
    return wxCmdLineParser::ConvertStringToArgs(commandLine, wxCMD_LINE_SPLIT_UNIX);
}

namespace {

void CloseIfOpen(int fd) {
    if (fd >= 0)
        close(fd);
}

// What is left to do once the child is made: onExit waits for its pipes.
ExitHandler AfterOutputTaken(unsigned long long key, ExitHandler onExit) {
    return [key, onExit = std::move(onExit)](int status) {
        pipes::AfterTaken(key, [onExit, status] {
            if (onExit)
                onExit(status);
        });
    };
}

} // namespace

ProcessId Spawn(const wxArrayString& argv, const SpawnOptions& options, ExitHandler onExit) {
    if (argv.empty())
        return ProcessId();
    PreparedChild child(argv, options);
    pipes::Pipe output, standardOutput;
    pipes::InputPipe input;
    if (options.standardOutputSink) {
        standardOutput = pipes::Open(options.standardOutputSink);
        if (standardOutput.childEnd < 0)
            return ProcessId();
        child.standardOutputPipe = standardOutput.childEnd;
    }
    if (options.inputSource) {
        input = pipes::OpenInput();
        if (input.childEnd < 0) {
            CloseIfOpen(standardOutput.childEnd);
            return ProcessId();
        }
        child.inputPipe = input.childEnd;
    }
    if (options.outputSink) {
        output = pipes::Open(options.outputSink);
        child.outputPipe = output.childEnd;
    }
    ChildFailure failure;
    int pidFd = -1;
    const pid_t pid = StartChild(child, failure, pidFd);
    const int startError = errno;
    // The child has its copies by now (or failed to start): with these
    // closed, an output pipe ends when the child and all it started have
    // gone, and the input pipe's feeder learns when the child goes.
    CloseIfOpen(output.childEnd);
    CloseIfOpen(standardOutput.childEnd);
    CloseIfOpen(input.childEnd);
    // The input is fed only to a child that runs its program.
    const auto giveUp = [&](int error, const wxString& about) {
        CloseIfOpen(input.feedEnd);
        Tell(options.error, error, about);
        return ProcessId();
    };
    if (pid < 0)
        return giveUp(startError, wxString());
    // Watched from the start, so that it is reaped whatever comes; a child
    // given up below is reaped without a word.
    auto* watch = new ExitWatch(ProcessId{pid, 0}, pidFd, nullptr, nullptr);
    if (!watch->Watching()) {
        // Without an event loop to tell us, nobody would reap it.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        delete watch;
        return giveUp(ENOSYS, wxString());
    }
    if (failure.step != ChildFailure::None) {
        const wxString about = failure.step == ChildFailure::Directory ? options.workingDirectory
                               : failure.step == ChildFailure::Input   ? options.standardInput
                               : failure.step == ChildFailure::Program ? argv[0]
                                                                       : wxString();
        return giveUp(failure.error, about);
    }
    // Known apart from a later process with its id only by its start time:
    // one that cannot be read cannot be supervised.
    ProcStat stat;
    errno = 0;
    if (!ReadProcStat(pid, stat)) {
        const int readError = errno ? errno : EMFILE;
        kill(pid, SIGKILL);
        return giveUp(readError, wxString());
    }
    ProcessId id;
    id.pid = pid;
    id.startTime = stat.startTime;
    if (input.feedEnd >= 0)
        pipes::Feed(input.feedEnd, options.inputSource);
    // What the child wrote last may still be in its pipes when it ends.
    if (output.childEnd >= 0)
        onExit = AfterOutputTaken(output.key, std::move(onExit));
    if (standardOutput.childEnd >= 0)
        onExit = AfterOutputTaken(standardOutput.key, std::move(onExit));
    trees::Track(pid, id.startTime, options.endWithManager, child.mark,
                 options.endWithManager ? options.port : 0);
    watch->Watch(id, std::move(onExit), options.onBackground);
    return id;
}

bool ProcessAlive(const ProcessId& process) {
    ProcStat stat;
    if (!process.IsSet() || !ReadProcStat(process.pid, stat))
        return false;
    if (stat.state == 'Z' || stat.state == 'X')
        return false;
    return stat.startTime == process.startTime;
}

bool IsStranger(long pid) {
    ProcStat stat;
    return ReadProcStat(pid, stat) && stat.state != 'Z' && stat.state != 'X' && !trees::Ours(pid);
}

bool TreeAlive(const ProcessId& process) {
    return ProcessAlive(process) ||
           (process.IsSet() && trees::TreeRuns(process.pid, process.startTime));
}

void Kill(const ProcessId& process) {
    if (!process.IsSet() || trees::Kill(process.pid, process.startTime, nullptr))
        return;
    if (ProcessAlive(process))
        kill(static_cast<pid_t>(process.pid), SIGKILL);
}

void Terminate(const ProcessId& process) {
    if (!ProcessAlive(process) || trees::Terminate(process.pid, process.startTime))
        return;
    kill(static_cast<pid_t>(process.pid), SIGTERM);
}

void KillAndWait(const std::vector<ProcessId>& processes, int waitMs) {
    std::vector<int> pidFds;
    for (const ProcessId& process : processes) {
        // A tree that drains after a request to end goes too.
        if (!process.IsSet() || trees::Kill(process.pid, process.startTime, &pidFds) ||
            !ProcessAlive(process))
            continue;
        const pid_t pid = static_cast<pid_t>(process.pid);
        const int pidFd = OpenPidFd(pid);
        kill(pid, SIGKILL);
        if (pidFd >= 0)
            pidFds.push_back(pidFd);
    }
    // What trees that ended before left behind, still arriving or not yet
    // claimed, goes too.
    trees::KillLeftovers(&pidFds);
    // Until every process signalled has gone or the time is up; a child's
    // end interrupts the wait without ending it.
    const wxLongLong deadline = wxGetLocalTimeMillis() + waitMs;
    for (const int pidFd : pidFds) {
        pollfd entry{pidFd, POLLIN, 0};
        for (;;) {
            const long left = (deadline - wxGetLocalTimeMillis()).ToLong();
            if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) >= 0 || errno != EINTR)
                break;
        }
        close(pidFd);
    }
}

} // namespace platform
