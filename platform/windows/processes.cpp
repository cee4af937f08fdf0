// Windows side of the platform layer: CreateProcessW with a kill-on-close
// job for children, process handles watched by the thread pool for their
// ends, the service control manager for services, WinHTTP for probes.
#include "platform/Platform.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// What a killed process reports as its exit code: an error status, which
// the exit handler turns into "did not exit normally".
constexpr DWORD kKilledExitCode = 0xC000013A; // STATUS_CONTROL_C_EXIT

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }
    void Reset(HANDLE handle = nullptr) {
        if (Valid())
            CloseHandle(m_handle);
        m_handle = handle;
    }

private:
    HANDLE m_handle;
};

std::wstring Wide(const wxString& text) {
    return text.ToStdWstring();
}

bool IsFile(const wxString& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A program named without extension is found as NAME.exe too, as
// CreateProcess itself would.
wxString RunnableAt(const wxString& path) {
    if (IsFile(path))
        return path;
    if (wxFileName(path).GetExt().empty() && IsFile(path + ".exe"))
        return path + ".exe";
    return wxString();
}

unsigned long long CreationTime(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool IsRunning(HANDLE process) {
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
           WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Opens the recorded process only while it is still that process: opening
// an id whose process has ended still succeeds, and ids get reused.
HANDLE OpenRecorded(const ProcessId& process, DWORD access) {
    if (!process.IsSet())
        return nullptr;
    Handle handle(OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                              static_cast<DWORD>(process.pid)));
    if (!handle.Valid() || !IsRunning(handle.Get()) ||
        CreationTime(handle.Get()) != process.startTime)
        return nullptr;
    return handle.Release();
}

// One argument as CommandLineToArgvW reads it back: backslashes count
// double only before a quote, which is escaped.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (auto it = argument.begin();; ++it) {
        size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += *it;
        }
    }
    line += L'"';
}

std::wstring CommandLine(const wxArrayString& argv) {
    // The program name follows simpler rules: quotes delimit it, backslashes
    // are plain, and it cannot hold a quote.
    std::wstring line = L"\"" + Wide(argv[0]) + L"\"";
    for (size_t index = 1; index < argv.size(); ++index) {
        line += L' ';
        AppendQuoted(line, Wide(argv[index]));
    }
    return line;
}

struct NameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
};

// The manager's environment with the overrides on top, as a block sorted
// by name, names compared without case as Windows does.
std::wstring EnvironmentBlock(const std::map<wxString, wxString>& overrides) {
    std::map<std::wstring, std::wstring, NameLess> entries;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
            const std::wstring item(entry);
            // Names of the hidden per-drive entries ("=C:") begin with '='.
            const size_t equals = item.find(L'=', 1);
            if (equals != std::wstring::npos)
                entries[item.substr(0, equals)] = item.substr(equals + 1);
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const auto& entry : overrides)
        entries[Wide(entry.first)] = Wide(entry.second);
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry.first + L'=' + entry.second;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The job that ends the children when the manager ends: its handle closes
// with the manager's process, however that ends.
HANDLE ManagerJob() {
    static HANDLE job = []() -> HANDLE {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (!created)
            return nullptr;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            CloseHandle(created);
            return nullptr;
        }
        return created;
    }();
    return job;
}

struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

// Starts a child and hands back its process handle; nothing when it could
// not be started (or could not be tied to the manager when asked to be).
Started StartChild(const wxArrayString& argv, const SpawnOptions& options) {
    Started started;
    if (argv.empty())
        return started;
    const std::wstring application = Wide(argv[0]);
    std::wstring commandLine = CommandLine(argv);
    const std::wstring directory = Wide(options.workingDirectory);
    std::wstring environment;
    if (!options.environment.empty())
        environment = EnvironmentBlock(options.environment);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    switch (options.output) {
    case ChildOutput::Inherited:
        // A manager without a console has no output to share; a console
        // program would otherwise get a window of its own.
        if (!GetConsoleWindow())
            flags |= CREATE_NO_WINDOW;
        break;
    case ChildOutput::InstanceHidden:
        // Started hidden rather than hidden afterwards: it never flashes up.
        flags |= CREATE_NEW_CONSOLE;
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        break;
    case ChildOutput::InstanceShown:
        flags |= CREATE_NEW_CONSOLE;
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWNOACTIVATE;
        break;
    }

    Handle input;
    BOOL inheritHandles = FALSE;
    if (!options.standardInput.empty()) {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        input.Reset(CreateFileW(Wide(options.standardInput).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!input.Valid())
            return started;
        startup.dwFlags |= STARTF_USESTDHANDLES;
        startup.hStdInput = input.Get();
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        inheritHandles = TRUE;
    }

    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, inheritHandles,
                        flags, environment.empty() ? nullptr : &environment[0],
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info))
        return started;
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // Joined while still suspended, so not even its first child escapes.
    if (options.endWithManager &&
        (!ManagerJob() || !AssignProcessToJobObject(ManagerJob(), process.Get()))) {
        TerminateProcess(process.Get(), kKilledExitCode);
        return started;
    }
    ResumeThread(thread.Get());
    started.process = process.Release();
    started.pid = info.dwProcessId;
    return started;
}

int ExitStatus(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code) || code == STILL_ACTIVE)
        return -1;
    // Error statuses (0xC...) are crashes and kills, not exits.
    return (code & 0xC0000000) == 0xC0000000 ? -1 : static_cast<int>(code);
}

// Waits in the system's thread pool for one child to end and hands its
// status to the GUI thread.
struct ExitWatch {
    HANDLE process = nullptr;
    HANDLE wait = nullptr;
    ExitHandler onExit;

    static void CALLBACK Ended(void* context, BOOLEAN) {
        auto* watch = static_cast<ExitWatch*>(context);
        const int status = ExitStatus(watch->process);
        if (!wxTheApp)
            return; // the manager is going away itself
        wxTheApp->CallAfter([watch, status]() {
            UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);
            CloseHandle(watch->process);
            ExitHandler onExit = std::move(watch->onExit);
            delete watch;
            if (onExit)
                onExit(status);
        });
    }
};

std::function<void()>& TerminationCallback() {
    static std::function<void()> callback;
    return callback;
}

// Console events arrive on a thread of their own; after a close, logoff or
// shutdown event returns the system ends the process, so the handler waits
// until the window has been closed on the GUI thread.
BOOL WINAPI ConsoleEvent(DWORD event) {
    if (!wxTheApp || !TerminationCallback())
        return FALSE;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wxTheApp->CallAfter([done]() {
        if (TerminationCallback())
            TerminationCallback()();
        SetEvent(done);
    });
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(done, 4000);
    CloseHandle(done);
    return TRUE;
}

// Logging off or shutting down: the system first asks, then announces the
// end. The window is closed at the first of the two; after the announcement
// the toolkit's own handler runs the application's exit and ends the
// process before the system does.
void CloseForSessionEnd() {
    static bool closed = false;
    if (!closed && TerminationCallback()) {
        closed = true;
        TerminationCallback()();
    }
}

void OnQueryEndSession(wxCloseEvent&) {
    // Handled here, without a veto: the toolkit would otherwise close the
    // window a second time on its own.
    CloseForSessionEnd();
}

void OnEndSession(wxCloseEvent& event) {
    CloseForSessionEnd();
    event.Skip();
}

// Runs one stack command to its end, out of sight; its outcome is not used.
void RunToEnd(const wxArrayString& argv, const wxString& workingDirectory) {
    SpawnOptions options;
    options.workingDirectory = workingDirectory;
    const Started started = StartChild(argv, options);
    if (!started.process)
        return;
    WaitForSingleObject(started.process, INFINITE);
    CloseHandle(started.process);
}

class WinHttpHandle {
public:
    explicit WinHttpHandle(HINTERNET handle) : m_handle(handle) {}
    ~WinHttpHandle() {
        if (m_handle)
            WinHttpCloseHandle(m_handle);
    }
    WinHttpHandle(const WinHttpHandle&) = delete;
    WinHttpHandle& operator=(const WinHttpHandle&) = delete;
    HINTERNET Get() const { return m_handle; }

private:
    HINTERNET m_handle;
};

// One GET, start to end; true when a status line came back.
bool AskServer(const std::wstring& url, int timeoutMs) {
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTP)
        return false;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    WinHttpHandle session(WinHttpOpen(L"orvand-protocol-server", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.Get())
        return false;
    WinHttpHandle connection(WinHttpConnect(session.Get(), host.c_str(), parts.nPort, 0));
    if (!connection.Get())
        return false;
    WinHttpHandle request(WinHttpOpenRequest(connection.Get(), L"GET", path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request.Get())
        return false;
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // On the request handle: timeouts set on the session only are not
    // honoured everywhere.
    WinHttpSetTimeouts(request.Get(), timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    if (!WinHttpSendRequest(request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.Get(), nullptr))
        return false;
    DWORD status = 0;
    DWORD size = sizeof status;
    return WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX) &&
           status != 0;
}

struct PendingAnswer {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool answered = false;
};

} // namespace

wxString ExecutableName(const wxString& program) {
    return program.Lower().EndsWith(".exe") ? program : program + ".exe";
}

wxString FindProgram(const wxString& program, const wxString& workingDirectory,
                     const wxString& searchPath) {
    if (program.empty())
        return wxString();
    if (program.find_first_of("\\/:") != wxString::npos) {
        wxFileName name(program);
        if (name.IsRelative())
            name.MakeAbsolute(workingDirectory);
        return RunnableAt(name.GetFullPath());
    }
    wxArrayString directories;
    directories.Add(workingDirectory);
    wxStringTokenizer entries(searchPath, ";", wxTOKEN_STRTOK);
    while (entries.HasMoreTokens())
        directories.Add(entries.GetNextToken());
    for (const wxString& directory : directories) {
        const wxString found = RunnableAt(wxFileName(directory, program).GetFullPath());
        if (!found.empty())
            return found;
    }
    return wxString();
}

wxArrayString SplitCommandLine(const wxString& commandLine) {
    wxArrayString arguments;
    // An empty line would give back the manager's own name.
    if (commandLine.find_first_not_of(" \t") == wxString::npos)
        return arguments;
    int count = 0;
    if (wchar_t** split = CommandLineToArgvW(Wide(commandLine).c_str(), &count)) {
        for (int index = 0; index < count; ++index)
            arguments.Add(wxString(split[index]));
        LocalFree(split);
    }
    return arguments;
}

wxString DefaultBrowserCommand() {
    return "FirefoxPortable.exe localhost";
}

ProcessId Spawn(const wxArrayString& argv, const SpawnOptions& options, ExitHandler onExit) {
    const Started started = StartChild(argv, options);
    if (!started.process)
        return ProcessId();
    ProcessId id;
    id.pid = static_cast<long>(started.pid);
    id.startTime = CreationTime(started.process);
    auto* watch = new ExitWatch{started.process, nullptr, std::move(onExit)};
    if (!wxTheApp || !RegisterWaitForSingleObject(&watch->wait, started.process, ExitWatch::Ended,
                                                  watch, INFINITE, WT_EXECUTEONLYONCE)) {
        // Nobody to tell: the child runs on untracked.
        CloseHandle(started.process);
        delete watch;
    }
    return id;
}

bool ProcessAlive(const ProcessId& process) {
    Handle handle(OpenRecorded(process, 0));
    return handle.Valid();
}

void Kill(const ProcessId& process) {
    Handle handle(OpenRecorded(process, PROCESS_TERMINATE));
    if (handle.Valid())
        TerminateProcess(handle.Get(), kKilledExitCode);
}

void KillAndWait(const std::vector<ProcessId>& processes, int waitMs) {
    std::vector<HANDLE> ending;
    for (const ProcessId& process : processes) {
        HANDLE handle = OpenRecorded(process, PROCESS_TERMINATE);
        if (!handle)
            continue;
        TerminateProcess(handle, kKilledExitCode);
        ending.push_back(handle);
    }
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(waitMs > 0 ? waitMs : 0);
    for (HANDLE handle : ending) {
        const ULONGLONG now = GetTickCount64();
        WaitForSingleObject(handle, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
        CloseHandle(handle);
    }
}

bool HttpAnswers(const std::string& url, long timeoutSeconds, const std::atomic<bool>& cancelled) {
    // The blocking calls run on a thread of their own that owns every
    // handle: a caller who gives up returns at once, and the thread ends by
    // itself within the time-outs.
    auto pending = std::make_shared<PendingAnswer>();
    const int timeoutMs = static_cast<int>(timeoutSeconds * 1000);
    std::thread([pending, timeoutMs, wideUrl = Wide(wxString::FromUTF8(url))]() {
        const bool answered = AskServer(wideUrl, timeoutMs);
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->answered = answered;
        pending->done = true;
        pending->finished.notify_all();
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::unique_lock<std::mutex> lock(pending->mutex);
    while (!pending->done && !cancelled.load() && std::chrono::steady_clock::now() < deadline)
        pending->finished.wait_for(lock, std::chrono::milliseconds(50));
    return pending->done && pending->answered;
}

void OnTerminationRequest(std::function<void()> onRequest) {
    TerminationCallback() = std::move(onRequest);
    static bool installed = false;
    if (installed || !wxTheApp)
        return;
    installed = true;
    wxTheApp->Bind(wxEVT_QUERY_END_SESSION, OnQueryEndSession);
    wxTheApp->Bind(wxEVT_END_SESSION, OnEndSession);
    SetConsoleCtrlHandler(ConsoleEvent, TRUE);
}

// ---- Services ------------------------------------------------------------

ServiceState QueryService(const wxString& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return ServiceState::ManagerUnavailable;
    ServiceState state = ServiceState::Missing;
    if (SC_HANDLE service = OpenServiceW(manager, Wide(name).c_str(), SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status = {};
        // A status that cannot be read counts as not running: the restart
        // then tries again.
        state = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING
                    ? ServiceState::Running
                    : ServiceState::NotRunning;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

void RestartService(const wxString& name, bool missing, const wxString& stackDirectory) {
    if (!wxFileName::DirExists(stackDirectory))
        return;
    const auto inStack = [&](const char* program) {
        return wxFileName(stackDirectory, program).GetFullPath();
    };
    std::vector<wxArrayString> commands;
    const auto add = [&](std::initializer_list<wxString> arguments) {
        commands.emplace_back();
        for (const wxString& argument : arguments)
            commands.back().Add(argument);
    };
    if (name.CmpNoCase("ov_apache") == 0) {
        const wxString httpd = inStack("httpd.exe");
        add({httpd, "-k", "install", "-n", "ov_apache"});
        // Registering twice when missing: the second run's failure is harmless.
        if (missing)
            add({httpd, "-k", "install", "-n", "ov_apache"});
        add({httpd, "-k", "start", "-n", "ov_apache"});
    } else if (name.CmpNoCase("MySQL") == 0) {
        if (missing)
            add({inStack("mysqld.exe"), "--install"});
        wxString path;
        wxGetEnv("PATH", &path);
        add({FindProgram("net.exe", stackDirectory, path), "start", "mysql"});
    }
    for (const wxArrayString& command : commands) {
        if (!command[0].empty())
            RunToEnd(command, stackDirectory);
    }
}

} // namespace platform

// ---- Desktop integration and file replacement ----------------------------

namespace platform {

wxString InstanceLockDirectory() {
    // The guard is a named mutex here: the directory is never written to.
    return wxFileName::GetTempDir();
}

wxString AllFilesWildcard() {
    return "*.*";
}

wxArrayString FallbackBrowserCommand() {
    // The shell opens an address with the desktop's default browser.
    wxArrayString command;
    command.Add("explorer.exe");
    command.Add("http://localhost/");
    return command;
}

wxString FollowLinks(const wxString& path) {
    // The handle of a file opened through links is the file itself; a path
    // that cannot be opened (a dangling link, no file yet) stays as given.
    Handle file(CreateFileW(Wide(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid())
        return path;
    std::wstring final(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(
        file.Get(), &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    if (length >= final.size()) {
        final.resize(length + 1);
        length = GetFinalPathNameByHandleW(file.Get(), &final[0], static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= final.size())
        return path;
    final.resize(length);
    // "\\?\C:\..." back to the usual form; network paths keep the prefix.
    if (final.compare(0, 4, L"\\\\?\\") == 0 && final.size() > 6 && final[5] == L':')
        final.erase(0, 4);
    return wxString(final);
}

bool MoveFileOver(const wxString& source, const wxString& target) {
    const std::wstring from = Wide(source);
    const std::wstring to = Wide(target);
    // Over an existing file: the replacement keeps that file's security and
    // attributes.
    if (IsFile(target) && ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return true;
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace platform
