// Processes on Windows: CreateProcessW, process handles watched by the
// thread pool for their ends. A child tied to the manager runs in a
// kill-on-close job of its own, which holds all it starts, nested in the
// manager's job, which holds all of them.
#include "platform/Platform.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/windows/OutputPipes.h"
#include "platform/windows/common.h"

namespace platform {

namespace {

// What a killed process reports as its exit code: an error status, which
// the exit handler turns into "did not exit normally".
constexpr DWORD kKilledExitCode = 0xC000013A; // STATUS_CONTROL_C_EXIT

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

HANDLE JobWithLimits(DWORD flags) {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (!created)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = flags;
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        CloseHandle(created);
        return nullptr;
    }
    return created;
}

// A job whose processes all end when its last handle closes.
HANDLE KillOnCloseJob() {
    return JobWithLimits(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
}

// The job that ends the children when the manager ends: its handle closes
// with the manager's process, however that ends.
HANDLE ManagerJob() {
    static HANDLE job = KillOnCloseJob();
    return job;
}

// The job of the children started for the operator (the browser), which
// go on after the manager: nothing ends with it, and a program that asks to
// leave it (a browser's sandbox may) can; it tells what they start from a
// stranger.
HANDLE OperatorJob() {
    static HANDLE job = JobWithLimits(JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    return job;
}

// The jobs of the tied children, by process id and creation time (the pair
// is never reused). A child's job is closed once its end has been handed
// on, which ends whatever it left running, as its end would on Linux; one
// asked to end is kept until Kill, so that what the child started can
// finish too.
using TreeKey = std::pair<long, unsigned long long>;
struct Tree {
    HANDLE job = nullptr;
    bool asked = false;
};
std::mutex treesLock;
std::map<TreeKey, Tree> trees;

TreeKey KeyOf(const ProcessId& process) {
    return {process.pid, process.startTime};
}

bool JobEmpty(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    return !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                      sizeof accounting, nullptr) ||
           accounting.ActiveProcesses == 0;
}

// Called with the lock held.
void ReleaseTree(std::map<TreeKey, Tree>::iterator tree) {
    CloseHandle(tree->second.job);
    trees.erase(tree);
}

// The child's first process has ended and been reported.
void FirstProcessEnded(const TreeKey& key) {
    std::lock_guard<std::mutex> lock(treesLock);
    const auto found = trees.find(key);
    if (found != trees.end() && (!found->second.asked || JobEmpty(found->second.job)))
        ReleaseTree(found);
}

// Ends what is left of the recorded process's tree: its job, or for an
// untied child the process alone (handle: the process, while it runs).
// Hands back a handle of the job ending, to wait by.
HANDLE EndTree(const ProcessId& process, HANDLE handle) {
    std::lock_guard<std::mutex> lock(treesLock);
    const auto found = trees.find(KeyOf(process));
    if (found == trees.end() || !TerminateJobObject(found->second.job, kKilledExitCode)) {
        if (handle)
            TerminateProcess(handle, kKilledExitCode);
        return nullptr;
    }
    HANDLE job = nullptr;
    DuplicateHandle(GetCurrentProcess(), found->second.job, GetCurrentProcess(), &job, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // The first process's end releases the job as usual; once that has
    // come and gone, nothing else would.
    if (handle)
        found->second.asked = false;
    else
        ReleaseTree(found);
    return job;
}

std::vector<DWORD> JobProcesses(HANDLE job) {
    std::vector<ULONG_PTR> buffer(64);
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR));
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        const DWORD room =
            (size - offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList)) / sizeof(ULONG_PTR);
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, size, nullptr) ||
            GetLastError() == ERROR_MORE_DATA) {
            if (list->NumberOfAssignedProcesses > room && buffer.size() < 65536) {
                buffer.resize(buffer.size() * 4);
                continue;
            }
            std::vector<DWORD> pids;
            for (DWORD index = 0; index < list->NumberOfProcessIdsInList && index < room; ++index)
                if (list->ProcessIdList[index])
                    pids.push_back(static_cast<DWORD>(list->ProcessIdList[index]));
            return pids;
        }
        return {};
    }
}

struct Started {
    DWORD error = 0; // why nothing was started
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE job = nullptr;             // the tied child's own
    unsigned long long outputKey = 0; // its output pipe's, 0: none
    unsigned long long standardOutputKey = 0;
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

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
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
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        break;
    case ChildOutput::InstanceShown:
        flags |= CREATE_NEW_CONSOLE;
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_SHOWNOACTIVATE;
        break;
    }

    Handle input;
    Handle output;
    Handle standardOutput;
    Handle feed;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    if (options.inputSource) {
        HANDLE childEnd = nullptr, feedEnd = nullptr;
        if (!pipes::OpenInput(&childEnd, &feedEnd))
            return started;
        input.Reset(childEnd);
        feed.Reset(feedEnd);
    } else if (!options.standardInput.empty()) {
        input.Reset(CreateFileW(Wide(options.standardInput).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!input.Valid())
            return started;
    }
    // A pipe that cannot be made leaves the output where it would go
    // without one.
    if (options.standardOutputSink) {
        const pipes::Pipe pipe = pipes::Open(options.standardOutputSink);
        if (!pipe.childEnd)
            return started;
        standardOutput.Reset(pipe.childEnd);
        started.standardOutputKey = pipe.key;
    }
    if (options.outputSink) {
        const pipes::Pipe pipe = pipes::Open(options.outputSink);
        output.Reset(pipe.childEnd);
        started.outputKey = pipe.key;
    }
    BOOL inheritHandles = FALSE;
    // Only this child's own handles are inherited, not those another thread
    // makes inheritable for its child at the same moment.
    std::vector<HANDLE> handles;
    std::vector<char> attributes;
    if (input.Valid() || output.Valid() || standardOutput.Valid()) {
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput =
            input.Valid() ? input.Get() : GetStdHandle(STD_INPUT_HANDLE);
        startup.StartupInfo.hStdOutput = standardOutput.Valid() ? standardOutput.Get()
                                         : output.Valid()       ? output.Get()
                                                                : GetStdHandle(STD_OUTPUT_HANDLE);
        startup.StartupInfo.hStdError =
            output.Valid() ? output.Get() : GetStdHandle(STD_ERROR_HANDLE);
        inheritHandles = TRUE;
        for (const Handle* handle : {&input, &output, &standardOutput})
            if (handle->Valid())
                handles.push_back(handle->Get());
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                          nullptr)) {
                startup.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            } else {
                DeleteProcThreadAttributeList(list);
            }
        }
    }

    // Children inherit whether Ctrl+C is ignored, which would turn away a
    // request to end; whoever started the manager may have set it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    PROCESS_INFORMATION info = {};
    const BOOL created = CreateProcessW(
        application.c_str(), &commandLine[0], nullptr, nullptr, inheritHandles, flags,
        environment.empty() ? nullptr : &environment[0],
        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info);
    // Read before any other call can change it.
    const DWORD createError = created ? 0 : GetLastError();
    if (startup.lpAttributeList)
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    // The child holds its own copy of the pipes now: with these closed, an
    // output pipe ends when the child and all it started have gone, and the
    // input pipe's feeder learns when the child goes.
    output.Reset();
    standardOutput.Reset();
    if (feed.Valid())
        input.Reset();
    if (!created) {
        started.error = createError;
        return started;
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // Joined while still suspended, so not even its first child escapes.
    Handle job;
    if (options.endWithManager) {
        if (!ManagerJob() || !AssignProcessToJobObject(ManagerJob(), process.Get())) {
            started.error = ManagerJob() ? GetLastError() : ERROR_INVALID_HANDLE;
            TerminateProcess(process.Get(), kKilledExitCode);
            return started;
        }
        // The child's own job nests in the manager's. A system without
        // nested jobs (before Windows 8) refuses it: the child then runs
        // on, and ending it ends that process alone.
        job.Reset(KillOnCloseJob());
        if (job.Valid() && !AssignProcessToJobObject(job.Get(), process.Get()))
            job.Reset();
    } else if (OperatorJob()) {
        // Refused where jobs do not nest: the child then looks a stranger.
        AssignProcessToJobObject(OperatorJob(), process.Get());
    }
    if (input.Valid())
        KeepInput(info.dwProcessId, input.Release());
    if (feed.Valid()) {
        HANDLE waitable = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), process.Get(), GetCurrentProcess(), &waitable,
                             SYNCHRONIZE, FALSE, 0)) {
            TerminateProcess(process.Get(), kKilledExitCode);
            return started;
        }
        pipes::Feed(feed.Release(), waitable, options.inputSource);
    }
    ResumeThread(thread.Get());
    started.process = process.Release();
    started.pid = info.dwProcessId;
    started.job = job.Release();
    return started;
}

int ExitStatus(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code) || code == STILL_ACTIVE)
        return -1;
    // Error statuses (0xC...) are crashes and kills, not exits.
    return (code & 0xC0000000) == 0xC0000000 ? -1 : static_cast<int>(code);
}

// The process of the ended launcher's job that serves its port, when the
// launcher ended with status 0 and left it running there; else null. Of
// several left, the listener the system names; where it names none (wine),
// only a job with a single process left (console hosts aside) gives one.
HANDLE ServerLeftBehind(const TreeKey& launcher, int port, int status) {
    if (port == 0 || status != 0)
        return nullptr;
    std::vector<DWORD> left;
    {
        std::lock_guard<std::mutex> lock(treesLock);
        const auto found = trees.find(launcher);
        if (found == trees.end() || found->second.asked)
            return nullptr;
        left = JobProcesses(found->second.job);
    }
    // The console's host serves no port: wine puts one beside every console
    // program, in its job.
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&](DWORD pid) {
                                  return pid == static_cast<DWORD>(launcher.first) ||
                                         ImageName(pid).Lower() == "conhost.exe";
                              }),
               left.end());
    DWORD owner = 0;
    if (left.empty() || !ListensOn(port, &owner))
        return nullptr;
    DWORD server = 0;
    if (owner != 0 && std::find(left.begin(), left.end(), owner) != left.end())
        server = owner;
    else if (owner == 0 && left.size() == 1)
        server = left.front();
    if (server == 0)
        return nullptr;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server);
    if (process && !IsRunning(process)) {
        CloseHandle(process);
        return nullptr;
    }
    return process;
}

// The job is known by its leader: the server leads it from now on.
void HandOver(const TreeKey& launcher, const TreeKey& server) {
    std::lock_guard<std::mutex> lock(treesLock);
    auto node = trees.extract(launcher);
    if (node.empty())
        return;
    node.key() = server;
    trees.insert(std::move(node));
}

// Waits in the system's thread pool for one child to end and hands its
// status to the GUI thread. A launcher that leaves its server running in
// the background hands the watch over to that server.
struct ExitWatch {
    HANDLE process = nullptr;
    TreeKey tree;
    HANDLE wait = nullptr;
    ExitHandler onExit;
    int port = 0;
    std::function<void(const ProcessId&)> onBackground;

    bool Start() {
        return RegisterWaitForSingleObject(&wait, process, &ExitWatch::Ended, this, INFINITE,
                                           WT_EXECUTEONLYONCE) != 0;
    }

    static void CALLBACK Ended(void* context, BOOLEAN) {
        auto* watch = static_cast<ExitWatch*>(context);
        const int status = ExitStatus(watch->process);
        if (!wxTheApp)
            return; // the manager is going away itself
        wxTheApp->CallAfter([watch, status]() {
            UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);
            watch->wait = nullptr;
            DropInput(GetProcessId(watch->process));
            CloseHandle(watch->process);
            watch->process = nullptr;
            if (HANDLE server = ServerLeftBehind(watch->tree, watch->port, status)) {
                ProcessId id;
                id.pid = static_cast<long>(GetProcessId(server));
                id.startTime = CreationTime(server);
                HandOver(watch->tree, KeyOf(id));
                watch->process = server;
                watch->tree = KeyOf(id);
                watch->port = 0;
                if (watch->Start()) {
                    if (watch->onBackground)
                        watch->onBackground(id);
                    return;
                }
                // Its end could not be watched: an end like any other.
                CloseHandle(server);
                watch->process = nullptr;
                if (HANDLE job = EndTree(id, nullptr))
                    CloseHandle(job);
            }
            FirstProcessEnded(watch->tree);
            ExitHandler onExit = std::move(watch->onExit);
            delete watch;
            if (onExit)
                onExit(status);
        });
    }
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

// Says why no child was made, where the caller asked.
void Tell(LaunchError* error, DWORD code, const wxString& about) {
    if (!error)
        return;
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    error->text = length ? wxString(text, length) : wxString::Format("error %lu", code);
    if (text)
        LocalFree(text);
    error->text.Trim().Trim(false);
    if (error->text.EndsWith("."))
        error->text.RemoveLast();
    error->localText = wxSysErrorMsgStr(code);
    if (!about.empty()) {
        error->text = about + ": " + error->text;
        error->localText = about + ": " + error->localText;
    }
}

ProcessId Spawn(const wxArrayString& argv, const SpawnOptions& options, ExitHandler onExit) {
    const Started started = StartChild(argv, options);
    if (!started.process) {
        Tell(options.error, started.error ? started.error : ERROR_INVALID_PARAMETER,
             started.error == ERROR_DIRECTORY ? options.workingDirectory
             : argv.empty()                   ? wxString()
                                              : argv[0]);
        return ProcessId();
    }
    ProcessId id;
    id.pid = static_cast<long>(started.pid);
    id.startTime = CreationTime(started.process);
    if (started.job) {
        std::lock_guard<std::mutex> lock(treesLock);
        trees[KeyOf(id)].job = started.job;
    }
    // What the child wrote last may still be in its pipes when it ends.
    for (const unsigned long long key : {started.outputKey, started.standardOutputKey}) {
        if (!key)
            continue;
        onExit = [key, onExit = std::move(onExit)](int status) {
            pipes::AfterTaken(key, [onExit, status] {
                if (onExit)
                    onExit(status);
            });
        };
    }
    auto* watch = new ExitWatch{
        started.process,     KeyOf(id), nullptr, std::move(onExit), started.job ? options.port : 0,
        options.onBackground};
    if (!wxTheApp || !watch->Start()) {
        // Nobody would hear of its end: a child that runs is always watched,
        // so this one is ended, its tree with it, and was never made.
        const DWORD why = wxTheApp ? GetLastError() : ERROR_INVALID_HANDLE;
        if (HANDLE job = EndTree(id, started.process))
            CloseHandle(job);
        FirstProcessEnded(KeyOf(id));
        DropInput(started.pid);
        CloseHandle(started.process);
        delete watch;
        Tell(options.error, why, wxString());
        return ProcessId();
    }
    return id;
}

bool ProcessAlive(const ProcessId& process) {
    Handle handle(OpenRecorded(process, 0));
    return handle.Valid();
}

bool IsStranger(long pid) {
    // The full query right: the job check needs it under wine, and the
    // manager's own children always grant it.
    Handle handle(
        OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!handle.Valid())
        return GetLastError() == ERROR_ACCESS_DENIED; // another user's
    if (!IsRunning(handle.Get()))
        return false;
    // All the children and what they start are in one of the two jobs.
    for (HANDLE job : {ManagerJob(), OperatorJob()}) {
        BOOL inJob = FALSE;
        if (job && IsProcessInJob(handle.Get(), job, &inJob) && inJob)
            return false;
    }
    return true;
}

bool TreeAlive(const ProcessId& process) {
    {
        std::lock_guard<std::mutex> lock(treesLock);
        const auto found = trees.find(KeyOf(process));
        if (found != trees.end()) {
            if (!JobEmpty(found->second.job))
                return true;
            // Nothing joins an empty job: it is done with.
            ReleaseTree(found);
            return false;
        }
    }
    return ProcessAlive(process);
}

void Kill(const ProcessId& process) {
    Handle handle(OpenRecorded(process, PROCESS_TERMINATE));
    if (HANDLE job = EndTree(process, handle.Get()))
        CloseHandle(job);
}

void Terminate(const ProcessId& process) {
    std::vector<DWORD> pids;
    HANDLE job = nullptr;
    {
        std::lock_guard<std::mutex> lock(treesLock);
        const auto found = trees.find(KeyOf(process));
        if (found != trees.end() &&
            DuplicateHandle(GetCurrentProcess(), found->second.job, GetCurrentProcess(), &job, 0,
                            FALSE, DUPLICATE_SAME_ACCESS)) {
            found->second.asked = true;
            pids = JobProcesses(job);
        }
    }
    if (job) {
        // Whatever a process asked shares its console or windows with, only
        // the job's own are reached.
        Handle jobHandle(job);
        AskToEnd(pids, [&jobHandle](DWORD pid) {
            Handle member(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
            BOOL inJob = FALSE;
            return member.Valid() && IsProcessInJob(member.Get(), jobHandle.Get(), &inJob) && inJob;
        });
    } else if (ProcessAlive(process)) {
        const DWORD pid = static_cast<DWORD>(process.pid);
        AskToEnd({pid}, [pid](DWORD other) { return other == pid; });
    }
}

void KillAndWait(const std::vector<ProcessId>& processes, int waitMs) {
    std::vector<HANDLE> ending;
    std::vector<HANDLE> jobs;
    for (const ProcessId& process : processes) {
        HANDLE handle = OpenRecorded(process, PROCESS_TERMINATE);
        if (HANDLE job = EndTree(process, handle))
            jobs.push_back(job);
        if (handle)
            ending.push_back(handle);
    }
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(waitMs > 0 ? waitMs : 0);
    const auto left = [deadline] {
        const ULONGLONG now = GetTickCount64();
        return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    };
    for (HANDLE handle : ending) {
        WaitForSingleObject(handle, left());
        CloseHandle(handle);
    }
    // A job tells no waiter when its last process has gone: it is asked.
    for (HANDLE job : jobs) {
        while (!JobEmpty(job) && left() > 0)
            Sleep(10);
        CloseHandle(job);
    }
}

void RunToEnd(const wxArrayString& argv, const wxString& workingDirectory) {
    SpawnOptions options;
    options.workingDirectory = workingDirectory;
    const Started started = StartChild(argv, options);
    if (!started.process)
        return;
    WaitForSingleObject(started.process, INFINITE);
    CloseHandle(started.process);
    if (started.job)
        CloseHandle(started.job);
}

} // namespace platform
