// The Windows program as an operator starts it: the real executable in a
// Windows-layout tree, under wine.
#include "WindowsTestSupport.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <windows.h>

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

HWND MainWindowOf(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found = nullptr;
    } search{pid};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* search = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t title[256] = {};
            GetWindowTextW(window, title, 255);
            if (owner != search->pid || !IsWindowVisible(window) ||
                !wcsstr(title, L"Orvand-Protocol"))
                return TRUE;
            search->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

} // namespace

TEST(Program, RunsTheStackFromItsStartupDirectoryAndWritesSettingsAtClose) {
    FixtureTree tree;
    const wxString program = ProgramPath();
    platform::SpawnOptions options;
    options.workingDirectory = tree / "startup";
    bool ended = false;
    int status = -2;
    const platform::ProcessId manager =
        platform::Spawn(wxArrayString(1, &program), options, [&](int exitStatus) {
            ended = true;
            status = exitStatus;
        });
    ASSERT_TRUE(manager.IsSet()) << program;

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
    HWND window = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (window = MainWindowOf(manager.pid)) != nullptr; }));
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return ended; }, 30000));
    EXPECT_EQ(status, 0);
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
