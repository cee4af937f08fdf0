// POSIX side of the platform layer: /proc for process identity, posix_spawn
// for commands that are waited for, no service manager, no console windows.
#include "platform/Platform.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/timer.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

bool IsRunnableFile(const wxString& path) {
    struct stat info;
    const wxCharBuffer native = path.fn_str();
    return stat(native, &info) == 0 && S_ISREG(info.st_mode) && access(native, X_OK) == 0;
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

std::vector<std::string> ToNative(const wxArrayString& strings) {
    std::vector<std::string> result;
    for (const wxString& s : strings)
        result.emplace_back(s.utf8_str().data());
    return result;
}

std::function<void()>& TerminationCallback() {
    static std::function<void()> callback;
    return callback;
}

void HandleTerminationSignal(int) {
    if (TerminationCallback())
        TerminationCallback()();
}

} // namespace

wxString ExecutableName(const wxString& program) {
    return program;
}

wxString FindProgram(const wxString& program, const wxString& workingDirectory) {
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
    wxString path;
    if (wxGetEnv("PATH", &path)) {
        wxStringTokenizer entries(path, ":", wxTOKEN_RET_EMPTY_ALL);
        while (entries.HasMoreTokens()) {
            const wxString entry = entries.GetNextToken();
            // An empty entry means the current directory, which is the working directory.
            directories.Add(entry.empty() ? workingDirectory : entry);
        }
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

ProcessId IdentifyProcess(long pid) {
    ProcessId id;
    ProcStat stat;
    if (ReadProcStat(pid, stat)) {
        id.pid = pid;
        id.startTime = stat.startTime;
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

bool KillProcess(const ProcessId& process, int waitMs) {
    if (!ProcessAlive(process))
        return true;
    if (kill(static_cast<pid_t>(process.pid), SIGKILL) != 0 && errno != ESRCH)
        return false;
    const wxLongLong deadline = wxGetLocalTimeMillis() + waitMs;
    while (ProcessAlive(process)) {
        if (wxGetLocalTimeMillis() >= deadline)
            return false;
        wxMilliSleep(5);
    }
    return true;
}

ProcessId StartProcess(const wxArrayString& argv) {
    if (argv.empty())
        return ProcessId();
    std::vector<const wchar_t*> args;
    for (const wxString& arg : argv)
        args.push_back(arg.wc_str());
    args.push_back(nullptr);
    const long pid = wxExecute(args.data(), wxEXEC_ASYNC);
    if (pid <= 0)
        return ProcessId();
    ProcessId id = IdentifyProcess(pid);
    id.pid = pid;
    return id;
}

int RunAndWait(const wxArrayString& argv, const RunOptions& options) {
    if (argv.empty())
        return -1;
    const std::vector<std::string> args = ToNative(argv);
    std::vector<char*> argPointers;
    for (const std::string& arg : args)
        argPointers.push_back(const_cast<char*>(arg.c_str()));
    argPointers.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string item(*entry);
        const std::string name = item.substr(0, item.find('='));
        bool replaced = false;
        for (const auto& extra : options.extraEnvironment)
            replaced = replaced || name == extra.first.utf8_str().data();
        if (!replaced)
            environment.push_back(item);
    }
    for (const auto& extra : options.extraEnvironment)
        environment.push_back(std::string(extra.first.utf8_str().data()) + "=" +
                              extra.second.utf8_str().data());
    std::vector<char*> environmentPointers;
    for (const std::string& entry : environment)
        environmentPointers.push_back(const_cast<char*>(entry.c_str()));
    environmentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input = options.standardInput.utf8_str().data();
    if (!input.empty())
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argPointers[0], &actions, nullptr, argPointers.data(),
                                  environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;

    // Wait the way the toolkit's synchronous execution does: windows disabled,
    // a nested loop dispatching whatever events arrive meanwhile.
    int status = 0;
    bool exited = false;
    {
        wxWindowDisabler disabler;
        wxGUIEventLoop loop;
        wxTimer poll;
        poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                loop.Exit();
            }
        });
        if (waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        if (!exited) {
            poll.Start(10);
            loop.Run();
            poll.Stop();
        }
    }
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void HideProcessWindow(long, bool) {}

ServiceState QueryService(const wxString&) {
    return ServiceState::ManagerUnavailable;
}

void OnTerminationRequest(std::function<void()> onRequest) {
    TerminationCallback() = std::move(onRequest);
    if (wxTheApp) {
        wxTheApp->SetSignalHandler(SIGTERM, HandleTerminationSignal);
        wxTheApp->SetSignalHandler(SIGINT, HandleTerminationSignal);
    }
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
