// POSIX side of the platform layer: /proc for process identity, fork and
// exec with a death signal for children, pidfds watched by the event loop
// for their ends, libcurl for probes.
#include "platform/Platform.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <curl/curl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Paths, arguments and environment values go to the system as the bytes
// the toolkit's file-name conversion gives, whatever the locale.
std::string Bytes(const wxString& text) {
    const wxCharBuffer buffer = text.fn_str();
    return buffer.data() ? std::string(buffer.data()) : std::string();
}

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

ProcessId IdentifyProcess(long pid) {
    ProcessId id;
    id.pid = pid;
    ProcStat stat;
    if (ReadProcStat(pid, stat))
        id.startTime = stat.startTime;
    return id;
}

int OpenPidFd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Everything the child needs, turned into bytes before the fork: after it,
// only async-signal-safe calls may run.
struct PreparedChild {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<char*> argumentPointers;
    std::vector<char*> environmentPointers;
    std::string workingDirectory;
    std::string standardInput;
    bool discardOutput = false;
    bool endWithManager = true;

    PreparedChild(const wxArrayString& argv, const SpawnOptions& options) {
        for (const wxString& argument : argv)
            arguments.push_back(Bytes(argument));
        std::map<std::string, std::string> overrides;
        for (const auto& entry : options.environment)
            overrides[Bytes(entry.first)] = Bytes(entry.second);
        for (char** entry = environ; *entry; ++entry) {
            const std::string item(*entry);
            if (overrides.count(item.substr(0, item.find('='))) == 0)
                environment.push_back(item);
        }
        for (const auto& entry : overrides)
            environment.push_back(entry.first + "=" + entry.second);
        for (std::string& argument : arguments)
            argumentPointers.push_back(&argument[0]);
        argumentPointers.push_back(nullptr);
        for (std::string& entry : environment)
            environmentPointers.push_back(&entry[0]);
        environmentPointers.push_back(nullptr);
        workingDirectory = Bytes(options.workingDirectory);
        standardInput = Bytes(options.standardInput);
        discardOutput = options.output == ChildOutput::InstanceHidden;
        endWithManager = options.endWithManager;
    }
};

// Runs in the child between fork and exec. A failure ends the child with
// status 127, reported like any other end: the parent never waits for the
// exec, which on a busy machine can take a while.
[[noreturn]] void BecomeChild(const PreparedChild& child, pid_t parent) {
    if (child.endWithManager) {
        // Goes with the manager even when it is killed; the check after it
        // covers a manager that died before the request took effect.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
    }
    // A terminal's Ctrl-C reaches the manager, which ends its children itself.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal)
        ::signal(signal, SIG_DFL);
    if (!child.workingDirectory.empty() && chdir(child.workingDirectory.c_str()) != 0)
        _exit(127);
    if (!child.standardInput.empty()) {
        const int input = open(child.standardInput.c_str(), O_RDONLY);
        if (input < 0 || dup2(input, 0) < 0)
            _exit(127);
    }
    if (child.discardOutput) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
    }
    // Only the three standard descriptors reach the program.
    syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    execve(child.argumentPointers[0], child.argumentPointers.data(),
           child.environmentPointers.data());
    _exit(127);
}

// Watches one child's pidfd in the event loop and reaps it when it ends.
class ExitWatch : public wxEventLoopSourceHandler {
public:
    ExitWatch(pid_t pid, int pidFd, ExitHandler onExit)
        : m_pid(pid), m_pidFd(pidFd), m_onExit(std::move(onExit)) {
        m_source = wxEventLoopBase::AddSourceForFD(m_pidFd, this, wxEVENT_SOURCE_INPUT);
    }

    ~ExitWatch() override {
        delete m_source;
        close(m_pidFd);
    }

    bool Watching() const { return m_source != nullptr; }

    void OnReadWaiting() override {
        int status = 0;
        const pid_t reaped = waitpid(m_pid, &status, WNOHANG);
        if (reaped == 0)
            return; // not quite gone yet
        const int exitStatus = reaped == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ExitHandler onExit = std::move(m_onExit);
        delete this;
        if (onExit)
            onExit(exitStatus);
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    pid_t m_pid;
    int m_pidFd;
    ExitHandler m_onExit;
    wxEventLoopSource* m_source = nullptr;
};

std::function<void()>& TerminationCallback() {
    static std::function<void()> callback;
    return callback;
}

void HandleTerminationSignal(int) {
    if (TerminationCallback())
        TerminationCallback()();
}

size_t SwallowBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

int AbortWhenCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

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

wxString DefaultBrowserCommand() {
    return "firefox localhost";
}

ProcessId Spawn(const wxArrayString& argv, const SpawnOptions& options, ExitHandler onExit) {
    if (argv.empty())
        return ProcessId();
    const PreparedChild child(argv, options);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        BecomeChild(child, parent);
    if (pid < 0)
        return ProcessId();
    const ProcessId id = IdentifyProcess(pid);
    const int pidFd = OpenPidFd(pid);
    auto* watch = pidFd >= 0 ? new ExitWatch(pid, pidFd, std::move(onExit)) : nullptr;
    if (!watch || !watch->Watching()) {
        // Without an event loop to tell us, nobody would reap it.
        delete watch;
        if (pidFd < 0)
            waitpid(pid, nullptr, WNOHANG);
    }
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

void Kill(const ProcessId& process) {
    if (ProcessAlive(process))
        kill(static_cast<pid_t>(process.pid), SIGKILL);
}

void KillAndWait(const std::vector<ProcessId>& processes, int waitMs) {
    std::vector<pollfd> watched;
    for (const ProcessId& process : processes) {
        if (!ProcessAlive(process))
            continue;
        const int pidFd = OpenPidFd(static_cast<pid_t>(process.pid));
        kill(static_cast<pid_t>(process.pid), SIGKILL);
        if (pidFd >= 0)
            watched.push_back(pollfd{pidFd, POLLIN, 0});
    }
    const wxLongLong deadline = wxGetLocalTimeMillis() + waitMs;
    for (pollfd& entry : watched) {
        const long left = (deadline - wxGetLocalTimeMillis()).ToLong();
        if (left > 0)
            poll(&entry, 1, static_cast<int>(left));
        close(entry.fd);
    }
}

bool HttpAnswers(const std::string& url, long timeoutSeconds, const std::atomic<bool>& cancelled) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, SwallowBody);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy also keeps proxy variables of the environment out.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));
    curl_easy_perform(curl);
    long responseCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
    curl_easy_cleanup(curl);
    return responseCode != 0;
}

void OnTerminationRequest(std::function<void()> onRequest) {
    TerminationCallback() = std::move(onRequest);
    if (wxTheApp) {
        wxTheApp->SetSignalHandler(SIGTERM, HandleTerminationSignal);
        wxTheApp->SetSignalHandler(SIGINT, HandleTerminationSignal);
        // The terminal that started the manager went away.
        wxTheApp->SetSignalHandler(SIGHUP, HandleTerminationSignal);
    }
}

// ---- Services ------------------------------------------------------------

ServiceState QueryService(const wxString&) {
    return ServiceState::ManagerUnavailable;
}

void RestartService(const wxString&, bool, const wxString&) {}

} // namespace platform

namespace platform {

namespace {

bool UsableDirectory(const wxString& path) {
    struct stat info;
    const wxCharBuffer native = path.fn_str();
    return !path.empty() && stat(native, &info) == 0 && S_ISDIR(info.st_mode) &&
           access(native, W_OK | X_OK) == 0;
}

// A variable's value as the file name bytes it holds, whatever the locale.
wxString FileNameVariable(const char* name) {
    const char* value = getenv(name);
    return value ? wxString(value, *wxConvFileName) : wxString();
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

wxString InstanceLockDirectory() {
    for (const char* variable : {"XDG_RUNTIME_DIR", "HOME"}) {
        const wxString directory = FileNameVariable(variable);
        if (UsableDirectory(directory))
            return directory;
    }
    // Shared temporary space: only a directory this user owns and nobody
    // else may enter is trusted with the lock.
    wxString base = FileNameVariable("TMPDIR");
    if (base.empty())
        base = "/tmp";
    const wxString own = wxString::Format("%s/orvand-protocol-server-%lu", base,
                                          static_cast<unsigned long>(getuid()));
    const wxCharBuffer native = own.fn_str();
    mkdir(native, 0700);
    struct stat info;
    if (lstat(native, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0 || access(native, W_OK | X_OK) != 0)
        return wxString();
    return own;
}

wxString AllFilesWildcard() {
    return "*";
}

wxArrayString FallbackBrowserCommand() {
    wxArrayString command;
    command.Add("xdg-open");
    command.Add("http://localhost/");
    return command;
}

wxString FollowLinks(const wxString& path) {
    wxString current = path;
    // A bound on the chain, as the system has for lookups.
    for (int hops = 0; hops < 40; ++hops) {
        const wxCharBuffer native = current.fn_str();
        struct stat info;
        if (lstat(native, &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = readlink(native, target.data(), target.size() - 1);
        if (length < 0)
            return current;
        target[static_cast<size_t>(length)] = '\0';
        const wxString next(target.data(), *wxConvFileName);
        if (next.StartsWith("/"))
            current = next;
        else {
            const int slash = current.Find('/', true);
            current = (slash == wxNOT_FOUND ? wxString() : current.Left(slash + 1)) + next;
        }
    }
    return current;
}

bool MoveFileOver(const wxString& source, const wxString& target) {
    const wxCharBuffer from = source.fn_str();
    const wxCharBuffer to = target.fn_str();
    struct stat info;
    const mode_t mode = stat(to, &info) == 0 ? (info.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (chmod(from, mode) != 0)
        return false;
    return rename(from, to) == 0;
}

} // namespace platform
