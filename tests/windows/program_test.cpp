// The Windows program as an operator gets it: the real executable in a
// Windows-layout tree, in the operator's language, closed from outside, and
// installed from its installer, under wine.
#include "WindowsTestSupport.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

namespace {

wxString ProgramPath() {
    wxFileName program(SelfPath());
    program.RemoveLastDir();
    program.RemoveLastDir();
    program.SetFullName("orvand-protocol-server.exe");
    return program.GetFullPath();
}

wxString Url(int port) {
    return wxString::Format("http://127.0.0.1:%d/time?orvand=true", port);
}

int AnsweringInstances() {
    std::atomic<bool> cancelled{false};
    int answering = 0;
    for (int port = 3000; port <= 3003; ++port)
        answering += platform::HttpAnswers(Url(port).ToStdString(), 2, cancelled) ? 1 : 0;
    return answering;
}

wxString TextOf(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 511);
    return wxString(text);
}

// Every top-level window of the process, hidden ones included.
std::vector<HWND> TopLevelWindowsOf(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* search = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == search->pid)
                search->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The visible top-level window of the process whose title holds the text.
HWND MainWindowOf(DWORD pid, const wxString& title = "Orvand-Protocol") {
    for (HWND window : TopLevelWindowsOf(pid))
        if (IsWindowVisible(window) && TextOf(window).Contains(title))
            return window;
    return nullptr;
}

std::set<wxString> ChildTexts(HWND window) {
    std::set<wxString> texts;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM context) -> BOOL {
            reinterpret_cast<std::set<wxString>*>(context)->insert(TextOf(child));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

wxString Quoted(const std::set<wxString>& texts) {
    wxString all;
    for (const wxString& text : texts)
        all += "\"" + text + "\" ";
    return all;
}

// The program started as the operator starts it, in a directory of choice;
// killed at the end of the test if it still runs.
class Program {
public:
    explicit Program(const wxString& directory, const wxString& path = ProgramPath()) {
        platform::SpawnOptions options;
        options.workingDirectory = directory;
        m_id = platform::Spawn(wxArrayString(1, &path), options, [this](int status) {
            m_ended = true;
            m_status = status;
        });
    }
    ~Program() {
        if (!m_ended && m_id.IsSet())
            platform::Kill(m_id);
        WaitFor([this] { return m_ended || !m_id.IsSet(); }, 10000);
    }
    bool Started() const { return m_id.IsSet(); }
    DWORD Pid() const { return static_cast<DWORD>(m_id.pid); }
    HWND WaitForWindow(const wxString& title = "Orvand-Protocol") const {
        HWND window = nullptr;
        WaitFor([&] { return (window = MainWindowOf(Pid(), title)) != nullptr; }, 30000);
        return window;
    }
    // True when it ended within the time, with this status.
    bool Ends(int status, int timeoutMs = 30000) const {
        return WaitFor([this] { return m_ended; }, timeoutMs) && m_status == status;
    }

private:
    platform::ProcessId m_id;
    bool m_ended = false;
    int m_status = -2;
};

// Runs a system program to its end; its exit status, or -2 when it did not end.
int RunToEnd(const wxArrayString& argv, int timeoutMs = 120000) {
    bool ended = false;
    int status = -2;
    platform::SpawnOptions options;
    options.workingDirectory = wxFileName::GetTempDir();
    const platform::ProcessId id = platform::Spawn(argv, options, [&](int exitStatus) {
        ended = true;
        status = exitStatus;
    });
    if (!id.IsSet())
        return -3;
    if (!WaitFor([&] { return ended; }, timeoutMs)) {
        platform::Kill(id);
        WaitFor([&] { return ended; }, 5000);
        return -2;
    }
    return status;
}

wxString SystemProgram(const wxString& name) {
    wchar_t directory[MAX_PATH] = {};
    GetSystemDirectoryW(directory, MAX_PATH);
    return wxString(directory) + "\\" + name;
}

// The console companion beside the program.
wxString CompanionPath(const wxString& program = ProgramPath()) {
    wxFileName companion(program);
    companion.SetExt("com");
    return companion.GetFullPath();
}

struct CommandRun {
    int status;
    wxString output; // standard output and error, as a console shows them
};

// The control command as an operator's script gives it: a batch file run by
// cmd.exe, its output redirected into a file and its exit status passed on.
CommandRun RunCommand(const wxString& words, const wxString& companion = CompanionPath(),
                      int timeoutMs = 240000) {
    TempDir dir;
    const wxString script = dir / "command.cmd";
    const wxString output = dir / "output.txt";
    WriteFile(script, "@\"" + companion + "\" " + words + " > \"" + output + "\" 2>&1\r\n" +
                          "@exit /b %ERRORLEVEL%\r\n");
    wxArrayString argv;
    argv.Add(SystemProgram("cmd.exe"));
    argv.Add("/c");
    argv.Add(script);
    const int status = RunToEnd(argv, timeoutMs);
    wxString text = ReadFile(output);
    text.Replace("\r\n", "\n");
    return {status, text};
}

} // namespace

TEST(Program, RunsTheStackFromItsStartupDirectoryAndWritesSettingsAtClose) {
    FixtureTree tree;
    Program program(tree / "startup");
    ASSERT_TRUE(program.Started()) << ProgramPath();

    // Four launches, each followed by the settle wait.
    EXPECT_TRUE(WaitFor([] { return AnsweringInstances() == 4; }, 120000));
    const auto servers = tree.Records("server");
    ASSERT_EQ(servers.size(), 4u);
    for (int index = 0; index < 4; ++index) {
        EXPECT_EQ(servers[index][0], tree / "rails_app");
        EXPECT_EQ(servers[index].Last(), wxString::Format("%d", 3000 + index));
    }
    // Both services are missing under wine: registered and started.
    ASSERT_EQ(tree.Records("httpd").size(), 3u);
    EXPECT_EQ(wxJoin(tree.Records("httpd")[2], ' '), tree / "apache\\bin -k start -n ov_apache");
    ASSERT_EQ(tree.Records("net").size(), 1u);
    EXPECT_EQ(wxJoin(tree.Records("net")[0], ' '), tree / "mysql\\bin start mysql");
    EXPECT_EQ(tree.Records("mysqld").size(), 1u);
    const wxString events = ReadFile(tree / "error.log");
    EXPECT_TRUE(events.Contains("apache restart")) << events;
    EXPECT_TRUE(events.Contains("mysql restart")) << events;

    // Closed like the close button does it.
    HWND window = program.WaitForWindow();
    ASSERT_TRUE(window);
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(program.Ends(0));
    EXPECT_EQ(AnsweringInstances(), 0);

    // Written with the system's line ends.
    wxString settings = ReadFile(tree / "startup\\orvand-protocol-server.ini");
    EXPECT_TRUE(settings.Contains("\r\n"));
    settings.Replace("\r\n", "\n");
    // The settings file writes a backslash doubled.
    wxString root = tree.Root();
    root.Replace("\\", "\\\\");
    EXPECT_TRUE(settings.Contains("root-path=" + root + "\n")) << settings;
    EXPECT_TRUE(settings.Contains("[browser]\ncommand=FirefoxPortable.exe localhost\n"))
        << settings;
    EXPECT_FALSE(settings.Contains("passwordDB"));
}

// The catalogs lie beside the program, where the toolkit looks on Windows.
TEST(Program, SpeaksTheLanguageOfItsSettings) {
    const struct {
        const char* language;
        const char* title;
        const char* status; // no stack below the root: nothing starts
        std::vector<const char*> buttons;
    } cases[] = {
        {"russian",
         "Диспетчер Orvand-Protocol",
         "Не удалось запустить сервер Orvand-Protocol",
         {"Запустить", "Остановить", "Создать дамп", "Загрузить дамп", "Запустить браузер"}},
        {"ukrainian",
         "Диспетчер Orvand-Protocol",
         "Не вдалося запустити сервер Orvand-Protocol",
         {"Запустити", "Зупинити", "Створити дамп"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        TempDir root;
        WriteFile(root / "startup\\orvand-protocol-server.ini",
                  wxString("[i18n]\r\nLanguage=") + c.language + "\r\n");
        Program program(root / "startup");
        const HWND window = program.WaitForWindow(wxString::FromUTF8(c.title));
        ASSERT_TRUE(window) << "no window titled " << c.title;
        const wxString status = wxString::FromUTF8(c.status);
        EXPECT_TRUE(WaitFor([&] { return ChildTexts(window).count(status) == 1; }))
            << Quoted(ChildTexts(window));
        const std::set<wxString> texts = ChildTexts(window);
        for (const char* button : c.buttons)
            EXPECT_EQ(texts.count(wxString::FromUTF8(button)), 1u)
                << button << " not among " << Quoted(texts);
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(program.Ends(0));
        EXPECT_TRUE(ReadFile(root / "startup\\orvand-protocol-server.ini")
                        .Contains(wxString("Language=") + c.language));
    }
}

// taskkill without /f, and installers replacing a running program, post
// WM_CLOSE to every top-level window of the process, hidden ones included.
TEST(Program, EndsAsByItsCloseButtonWhenAskedFromOutside) {
    const struct {
        const char* how;
        bool taskkill; // else a close request to each hidden top-level window only
    } cases[] = {{"taskkill without /f", true}, {"WM_CLOSE to the hidden windows", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        FixtureTree tree;
        Program program(tree / "startup");
        ASSERT_TRUE(program.WaitForWindow());
        // Under way: an instance runs and the start-up sequence's timers wait.
        ASSERT_TRUE(WaitFor(
            [] {
                std::atomic<bool> cancelled{false};
                return platform::HttpAnswers(Url(3000).ToStdString(), 2, cancelled);
            },
            60000));
        if (c.taskkill) {
            wxArrayString taskkill;
            taskkill.Add(SystemProgram("taskkill.exe"));
            taskkill.Add("/pid");
            taskkill.Add(wxString::Format("%lu", program.Pid()));
            EXPECT_EQ(RunToEnd(taskkill), 0);
        } else {
            int hidden = 0;
            for (HWND window : TopLevelWindowsOf(program.Pid()))
                if (!IsWindowVisible(window)) {
                    PostMessageW(window, WM_CLOSE, 0, 0);
                    ++hidden;
                }
            EXPECT_GT(hidden, 0);
        }
        EXPECT_TRUE(program.Ends(0));
        EXPECT_EQ(AnsweringInstances(), 0);
        EXPECT_TRUE(ReadFile(tree / "startup\\orvand-protocol-server.ini").Contains("root-path="));
    }
}

namespace {

// The process of each instance as `status --json` tells it, by port.
std::vector<long> InstanceProcesses(const wxString& json) {
    std::vector<long> pids;
    const nlohmann::json status = nlohmann::json::parse(json.utf8_string(), nullptr, false);
    if (!status.is_object() || !status.contains("instances"))
        return pids;
    for (const auto& instance : status["instances"])
        pids.push_back(instance.value("pid", 0L));
    return pids;
}

} // namespace

// The commands from a console, as a deploy script or a scheduled task gives
// them: the companion talks to the running window program over its pipe and
// passes on the output and the documented exit status.
TEST(Program, AnswersControlCommandsFromAConsole) {
    ASSERT_TRUE(wxFileExists(CompanionPath())) << CompanionPath();
    CommandRun none = RunCommand("status");
    EXPECT_EQ(none.status, 4) << none.output;
    EXPECT_TRUE(none.output.Contains("no manager is running for this user")) << none.output;

    FixtureTree tree;
    Program program(tree / "startup");
    ASSERT_TRUE(program.WaitForWindow());
    // Until all four answer the status says so (3).
    CommandRun status{-1, wxString()};
    ASSERT_TRUE(WaitFor([&] { return (status = RunCommand("status")).status == 0; }, 180000))
        << status.status << "\n"
        << status.output;
    for (int port = 3000; port <= 3003; ++port)
        EXPECT_TRUE(status.output.Contains(wxString::Format("%d  pid ", port))) << status.output;
    // The start-up may still wait after its last launch: "starting" or
    // "running".
    EXPECT_TRUE(status.output.Contains(": 4 of 4 answering")) << status.output;

    const CommandRun json = RunCommand("status --json");
    EXPECT_EQ(json.status, 0);
    const std::vector<long> before = InstanceProcesses(json.output);
    ASSERT_EQ(before.size(), 4u) << json.output;

    const struct {
        const char* words;
        int status;
        const char* says;
    } usage[] = {{"status --xml", 2, "usage:"}, {"dump", 2, "usage:"}};
    for (const auto& c : usage) {
        const CommandRun run = RunCommand(c.words);
        EXPECT_EQ(run.status, c.status) << c.words << "\n" << run.output;
        EXPECT_TRUE(run.output.Contains(c.says)) << c.words << "\n" << run.output;
    }

    // Restart waits until all four were replaced, saying how far it got.
    const CommandRun restart = RunCommand("restart");
    EXPECT_EQ(restart.status, 0) << restart.output;
    for (int step = 1; step <= 4; ++step)
        EXPECT_TRUE(restart.output.Contains(wxString::Format("restart %d of 4", step)))
            << restart.output;
    const std::vector<long> after = InstanceProcesses(RunCommand("status --json").output);
    ASSERT_EQ(after.size(), 4u);
    for (size_t index = 0; index < 4; ++index)
        EXPECT_NE(after[index], before[index]) << index;
    EXPECT_TRUE(ReadFile(tree / "error.log").Contains("asked by the control command"))
        << ReadFile(tree / "error.log");

    // A dump into a folder of the caller's.
    TempDir dumps;
    const CommandRun dump = RunCommand("dump \"" + (dumps / "nightly.sql") + "\"");
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_TRUE(wxFileExists(dumps / "nightly.sql"));

    const CommandRun stop = RunCommand("stop");
    EXPECT_EQ(stop.status, 0) << stop.output;
    EXPECT_EQ(AnsweringInstances(), 0);
    const CommandRun stopped = RunCommand("status");
    EXPECT_EQ(stopped.status, 3) << stopped.output;
    EXPECT_TRUE(stopped.output.Contains("0 of 4 answering")) << stopped.output;

    const CommandRun start = RunCommand("start");
    EXPECT_EQ(start.status, 0) << start.output;
    EXPECT_EQ(AnsweringInstances(), 4);

    HWND window = program.WaitForWindow();
    ASSERT_TRUE(window);
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(program.Ends(0));
    EXPECT_EQ(RunCommand("status").status, 4);
}

namespace {

struct Shortcut {
    wxString target;
    wxString workingDirectory;
};

bool ReadShortcut(const wxString& path, Shortcut& shortcut) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return false;
    IPersistFile* file = nullptr;
    bool read = false;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        wchar_t target[MAX_PATH] = {};
        wchar_t directory[MAX_PATH] = {};
        read = SUCCEEDED(file->Load(path.wc_str(), STGM_READ)) &&
               SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0)) &&
               SUCCEEDED(link->GetWorkingDirectory(directory, MAX_PATH));
        shortcut.target = target;
        shortcut.workingDirectory = directory;
        file->Release();
    }
    link->Release();
    return read;
}

// The program's shortcut in the first of the shell folders that holds one:
// the all-users folder, where the installer asks for it, or the user's own
// (where wine's msiexec puts it).
wxString ShortcutIn(std::initializer_list<int> folders) {
    for (int folder : folders) {
        wchar_t path[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path);
        const wxString shortcut = wxString(path) + "\\Orvand-Protocol manager.lnk";
        if (wxFileExists(shortcut))
            return shortcut;
    }
    return wxString();
}

wxString StartMenuShortcut() {
    return ShortcutIn({CSIDL_COMMON_PROGRAMS, CSIDL_PROGRAMS});
}

wxString StartupShortcut() {
    return ShortcutIn({CSIDL_COMMON_STARTUP, CSIDL_STARTUP});
}

// msiexec, silently: /i with the properties, or /x.
int RunInstaller(const wxString& action, const wxString& msi,
                 const std::vector<wxString>& properties = {}) {
    wxArrayString argv;
    for (const wxString& argument : {SystemProgram("msiexec.exe"), action, msi, wxString("/qn")})
        argv.Add(argument);
    for (const wxString& property : properties)
        argv.Add(property);
    return RunToEnd(argv);
}

wxString InstallerPath() {
    wxString msi;
    if (!wxGetEnv("ORVAND_MSI", &msi) || !wxFileExists(msi))
        return wxString();
    return msi;
}

// COM for the shell's link objects, on this thread, for the life of the object.
class ComUse {
public:
    ComUse() : m_result(CoInitialize(nullptr)) {}
    ~ComUse() {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }

private:
    HRESULT m_result;
};

wxString WithoutTrailingSeparator(wxString path) {
    while (path.EndsWith("\\"))
        path.RemoveLast();
    return path;
}

// The installer (ORVAND_MSI) and a start-up directory to install into.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(msi.empty()) << "no installer in ORVAND_MSI (scripts/test-windows sets it)";
    }
    const wxString msi = InstallerPath();
    const ComUse com;
    TempDir root;
    const wxString startup = root / "startup";
};

} // namespace

// Installed silently into a chosen start-up directory, started from its
// shortcut, removed silently.
TEST_F(Installer, InstallsIntoTheStartupDirectoryAndUninstallsCleanly) {
    ASSERT_EQ(RunInstaller("/i", msi, {"STARTUPDIR=" + startup + "\\"}), 0);
    EXPECT_EQ(StartupShortcut(), "") << "starts at log-on without being asked to";

    for (const char* file :
         {"orvand-protocol-server.exe", "orvand-protocol-server.com",
          "ru\\LC_MESSAGES\\orvand-protocol-server.mo", "ru\\LC_MESSAGES\\wxstd-3.2.mo",
          "uk\\LC_MESSAGES\\orvand-protocol-server.mo", "uk\\LC_MESSAGES\\wxstd-3.2.mo"})
        EXPECT_TRUE(wxFileExists(startup + "\\" + file)) << file;
    Shortcut shortcut;
    ASSERT_TRUE(ReadShortcut(StartMenuShortcut(), shortcut)) << "no Start-menu shortcut";
    EXPECT_EQ(shortcut.target.Lower(), (startup + "\\orvand-protocol-server.exe").Lower());
    EXPECT_EQ(WithoutTrailingSeparator(shortcut.workingDirectory).Lower(), startup.Lower());

    // Started as the shortcut starts it, in Russian: the catalogs came along.
    WriteFile(startup + "\\orvand-protocol-server.ini", "[i18n]\r\nLanguage=russian\r\n");
    {
        Program program(shortcut.workingDirectory, shortcut.target);
        const HWND window = program.WaitForWindow(wxString::FromUTF8("Диспетчер Orvand-Protocol"));
        ASSERT_TRUE(window);
        // The installed companion reaches the installed program (its
        // instances may still boot: 3).
        const CommandRun status = RunCommand("status", CompanionPath(shortcut.target));
        EXPECT_TRUE(status.status == 0 || status.status == 3) << status.output;
        EXPECT_TRUE(status.output.Contains("of 4 answering")) << status.output;
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(program.Ends(0));
    }
    EXPECT_TRUE(ReadFile(startup + "\\orvand-protocol-server.ini").Contains("root-path="));
    EXPECT_TRUE(wxFileExists(root / "error.log"));

    ASSERT_EQ(RunInstaller("/x", msi), 0);
    EXPECT_FALSE(wxFileExists(startup + "\\orvand-protocol-server.exe"));
    EXPECT_FALSE(wxFileExists(startup + "\\orvand-protocol-server.com"));
    EXPECT_FALSE(wxFileExists(startup + "\\ru\\LC_MESSAGES\\orvand-protocol-server.mo"));
    EXPECT_FALSE(wxDirExists(startup + "\\uk"));
    EXPECT_EQ(StartMenuShortcut(), "");
    // What the program wrote itself stays.
    EXPECT_TRUE(wxFileExists(startup + "\\orvand-protocol-server.ini"));
    EXPECT_TRUE(wxFileExists(root / "error.log"));
}

// AUTOSTART=1: a shortcut in the Startup folder starts the program in the
// start-up directory at log-on; a second start beside a running copy ends
// quietly and brings the running window to the front; uninstalling takes the
// shortcut away.
TEST_F(Installer, AutostartShortcutOnlyWhenChosen) {
    ASSERT_EQ(RunInstaller("/i", msi, {"STARTUPDIR=" + startup + "\\", "AUTOSTART=1"}), 0);
    Shortcut shortcut;
    ASSERT_TRUE(ReadShortcut(StartupShortcut(), shortcut)) << "no Startup shortcut";
    EXPECT_EQ(shortcut.target.Lower(), (startup + "\\orvand-protocol-server.exe").Lower());
    EXPECT_EQ(WithoutTrailingSeparator(shortcut.workingDirectory).Lower(), startup.Lower());
    {
        Program first(shortcut.workingDirectory, shortcut.target);
        const HWND window = first.WaitForWindow();
        ASSERT_TRUE(window);
        // Started again at log-on while the first runs: it ends by itself,
        // which a box waiting for a click would not let it do, with the
        // toolkit's status for a start that was refused (0xFFFFFFFF, which
        // the platform reports as -1; 255 on Linux).
        // The first's window, minimized, comes back to the front.
        SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        EXPECT_TRUE(WaitFor([&] { return IsIconic(window) != 0; }, 10000));
        Program second(shortcut.workingDirectory, shortcut.target);
        EXPECT_TRUE(second.Ends(-1));
        EXPECT_TRUE(WaitFor([&] { return !IsIconic(window) && IsWindowVisible(window); }, 10000))
            << "the running window was not brought back";
        EXPECT_TRUE(MainWindowOf(first.Pid()));
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(first.Ends(0));
    }
    ASSERT_EQ(RunInstaller("/x", msi), 0);
    EXPECT_EQ(StartupShortcut(), "");
    EXPECT_EQ(StartMenuShortcut(), "");
}
