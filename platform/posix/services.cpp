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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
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
//
// The system's service manager is systemd, asked over the system bus. Every
// call is answered within kCallLimitUsec or counts as not answered, and none
// may ask the operator for a password.

namespace {

constexpr uint64_t kCallLimitUsec = 1000 * 1000;

// Where an administrator's own unit files live; the only place the upkeep
// writes to.
const char kUnitDirectory[] = "/etc/systemd/system";

const char kSystemd[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
const char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
const char kProperties[] = "org.freedesktop.DBus.Properties";

struct BusCloser {
    // Closing without flushing: every call waited for its answer already,
    // and a flush could wait on a stuck bus for good.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageReleaser {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;

// Windows service names ignore case; unit names do not.
std::string UnitName(const wxString& service) {
    return Bytes(service.Lower()) + ".service";
}

Bus OpenSystemBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return nullptr;
    sd_bus_set_allow_interactive_authorization(bus, 0);
    sd_bus_set_method_call_timeout(bus, kCallLimitUsec);
    return Bus(bus);
}

uint64_t MonotonicUsec() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

int KeepReply(sd_bus_message* reply, void* slot, sd_bus_error*) {
    static_cast<Message*>(slot)->reset(sd_bus_message_ref(reply));
    return 0;
}

enum class Answer { Returned, ServiceError, NoAnswer };

// Sends the call and drives the connection ourselves until the answer comes
// or the limit passes: sd_bus_call waits out the connection's handshake
// first, up to 90 s with a stuck bus daemon, whatever its own timeout.
Answer Call(sd_bus* bus, sd_bus_message* call, Message& reply) {
    reply.reset();
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus, &slot, call, KeepReply, &reply, kCallLimitUsec) < 0)
        return Answer::NoAnswer;
    const uint64_t deadline = MonotonicUsec() + kCallLimitUsec;
    while (!reply) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0)
            break;
        if (reply || processed > 0)
            continue;
        const uint64_t now = MonotonicUsec();
        if (now >= deadline || sd_bus_wait(bus, deadline - now) < 0)
            break;
    }
    sd_bus_slot_unref(slot);
    if (!reply)
        return Answer::NoAnswer;
    if (!sd_bus_message_is_method_error(reply.get(), nullptr))
        return Answer::Returned;
    // Errors of the bus itself: nobody owns the name, the policy refused the
    // call, the reply timed out, the peer went away.
    const sd_bus_error* error = sd_bus_message_get_error(reply.get());
    const char busErrors[] = "org.freedesktop.DBus.Error.";
    if (error && error->name && std::strncmp(error->name, busErrors, sizeof busErrors - 1) == 0)
        return Answer::NoAnswer;
    return Answer::ServiceError;
}

Message NewCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                const char* member) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, destination, path, interface, member) < 0)
        return nullptr;
    sd_bus_message_set_allow_interactive_authorization(call, 0);
    // systemd runs or it does not; polkit may be started on demand.
    if (std::strcmp(destination, kSystemd) == 0)
        sd_bus_message_set_auto_start(call, 0);
    return Message(call);
}

// Manager method with string arguments whose answer, if any, is kept.
Answer CallManager(sd_bus* bus, const char* member, std::initializer_list<const char*> arguments,
                   Message& reply) {
    Message call = NewCall(bus, kSystemd, kManagerPath, kManagerInterface, member);
    if (!call)
        return Answer::NoAnswer;
    for (const char* argument : arguments) {
        if (sd_bus_message_append_basic(call.get(), 's', argument) < 0)
            return Answer::NoAnswer;
    }
    return Call(bus, call.get(), reply);
}

// The object path a GetUnit or LoadUnit answer carries.
bool ReadPath(sd_bus_message* reply, std::string& path) {
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "o", &text) < 0 || !text)
        return false;
    path = text;
    return true;
}

bool ReadUnitProperty(sd_bus* bus, const std::string& unitPath, const char* property,
                      std::string& value) {
    Message call = NewCall(bus, kSystemd, unitPath.c_str(), kProperties, "Get");
    Message reply;
    const char* text = nullptr;
    if (!call || sd_bus_message_append(call.get(), "ss", kUnitInterface, property) < 0 ||
        Call(bus, call.get(), reply) != Answer::Returned ||
        sd_bus_message_read(reply.get(), "v", "s", &text) < 0 || !text)
        return false;
    value = text;
    return true;
}

// systemd lets a caller with CAP_SYS_ADMIN manage units and reload without
// asking anyone; for everyone else it asks polkit, and so do we, the same
// question (action and details) and without a prompt.
bool HoldsSysAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

bool PolkitAllows(sd_bus* bus, const char* action, const std::string& unit) {
    const char* self = nullptr;
    if (sd_bus_get_unique_name(bus, &self) < 0 || !self)
        return false;
    Message call =
        NewCall(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    Message reply;
    int authorized = 0;
    const bool appended =
        call &&
        sd_bus_message_append(call.get(), "(sa{sv})s", "system-bus-name", 1, "name", "s", self,
                              action) >= 0 &&
        (unit.empty() ? sd_bus_message_append(call.get(), "a{ss}", 0)
                      : sd_bus_message_append(call.get(), "a{ss}", 2, "unit", unit.c_str(), "verb",
                                              "start")) >= 0 &&
        sd_bus_message_append(call.get(), "us", 0u, "") >= 0;
    return appended && Call(bus, call.get(), reply) == Answer::Returned &&
           sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") >= 0 &&
           sd_bus_message_read(reply.get(), "b", &authorized) >= 0 && authorized;
}

// Starting takes the right to manage the unit; registering it also the
// right to reload and a unit directory we may write to.
bool MayRestart(sd_bus* bus, const std::string& unit, bool missing) {
    if (missing && access(kUnitDirectory, W_OK) != 0)
        return false;
    if (HoldsSysAdmin())
        return true;
    return PolkitAllows(bus, "org.freedesktop.systemd1.manage-units", unit) &&
           (!missing || PolkitAllows(bus, "org.freedesktop.systemd1.reload-daemon", {}));
}

// The executable of an ExecStart= line as systemd reads it back: quoted for
// blanks, "%" doubled against its specifiers, and the ":" prefix so that "$"
// is never taken for a variable. systemd refuses quotes, backslashes and
// control characters in an executable's path: empty then.
std::string UnitFileExecutable(const std::string& path) {
    std::string quoted = ":\"";
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\')
            return std::string();
        quoted += c;
        if (c == '%')
            quoted += c;
    }
    return quoted + "\"";
}

// The stack's own server, kept in the foreground for systemd to watch.
// Empty when its path cannot be written in a unit file.
std::string UnitFileText(const wxString& service, const wxString& stackDirectory) {
    const bool apache = service.Lower() == "ov_apache";
    const std::string executable =
        UnitFileExecutable(Bytes(stackDirectory + (apache ? "/httpd" : "/mysqld")));
    if (executable.empty())
        return std::string();
    return "[Unit]\nDescription=" + Bytes(service) +
           " of the Orvand-Protocol stack\n\n[Service]\nExecStart=" + executable +
           (apache ? " -DFOREGROUND" : "") + "\n\n[Install]\nWantedBy=multi-user.target\n";
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// Whole or not at all, and never over a file that is there already: one
// systemd did not load is the administrator's, not ours. True when the unit
// file is there afterwards.
bool WriteUnitFile(const std::string& unit, const std::string& text) {
    const std::string path = std::string(kUnitDirectory) + "/" + unit;
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0)
        return true;
    if (text.empty())
        return false;
    // A hidden name without the unit suffix: systemd never reads it.
    std::string temporary = std::string(kUnitDirectory) + "/." + unit + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return false;
    const bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    close(fd);
    if (written &&
        renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without the no-replace rename: a hard link refuses too.
    bool placed = written && (errno == EINVAL || errno == ENOSYS) &&
                  link(temporary.c_str(), path.c_str()) == 0;
    const bool appeared = written && !placed && errno == EEXIST;
    unlink(temporary.c_str());
    return placed || appeared;
}

} // namespace

ServiceState QueryService(const wxString& name) {
    Bus bus = OpenSystemBus();
    if (!bus)
        return ServiceState::ManagerUnavailable;
    const std::string unit = UnitName(name);
    Message reply;
    std::string unitPath;
    // GetUnit knows only units in memory; LoadUnit also finds the others on
    // disk, and answers "not-found" for a unit that has no file.
    Answer answer = CallManager(bus.get(), "GetUnit", {unit.c_str()}, reply);
    if (answer == Answer::ServiceError)
        answer = CallManager(bus.get(), "LoadUnit", {unit.c_str()}, reply);
    if (answer == Answer::NoAnswer)
        return ServiceState::ManagerUnavailable;
    std::string loadState, activeState;
    if (answer == Answer::ServiceError) {
        loadState = "not-found";
    } else if (!ReadPath(reply.get(), unitPath) ||
               !ReadUnitProperty(bus.get(), unitPath, "LoadState", loadState) ||
               !ReadUnitProperty(bus.get(), unitPath, "ActiveState", activeState)) {
        // Found but its state unreadable: leave it to the next check.
        return ServiceState::ManagerUnavailable;
    }
    if (activeState == "active")
        return ServiceState::Running;
    const bool missing = loadState == "not-found";
    // Without the rights to act, as silent as without a manager.
    if (!MayRestart(bus.get(), unit, missing))
        return ServiceState::ManagerUnavailable;
    return missing ? ServiceState::Missing : ServiceState::NotRunning;
}

void RestartService(const wxString& name, bool missing, const wxString& stackDirectory) {
    Bus bus = OpenSystemBus();
    if (!bus)
        return;
    const std::string unit = UnitName(name);
    Message reply;
    if (missing) {
        // Nothing is written for a manager that is not there to load it.
        if (CallManager(bus.get(), "GetUnit", {unit.c_str()}, reply) == Answer::NoAnswer ||
            !WriteUnitFile(unit, UnitFileText(name, stackDirectory)))
            return;
        CallManager(bus.get(), "Reload", {}, reply);
    }
    CallManager(bus.get(), "StartUnit", {unit.c_str(), "replace"}, reply);
}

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
