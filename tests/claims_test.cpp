// What the manager may end, against real processes: a tree that ends takes
// its double-forked daemon along, while the browser's helper and the
// session bus the toolkit starts for itself (both adopted by the manager,
// both in sessions of their own) outlive every kind of end.
#include "app/AppSettings.h"
#include "support/FrameDriver.h"
#include "support/ManagerProcess.h"

#include "supervisor/OutputLog.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Leaves a process in a session of its own whose parent has already ended,
// so that it comes to the manager; it writes its id to the record file.
wxString DaemonLine(const wxString& record) {
    return "(setsid sh -c 'echo $$ >> \"" + record +
           "\"; exec sleep 300' </dev/null >/dev/null 2>&1 &)\n";
}

void WriteScript(const wxString& path, const wxString& text) {
    WriteFile(path, text);
    ASSERT_TRUE(wxFileName(path).SetPermissions(0755));
}

std::vector<long> Ids(const wxString& record) {
    std::vector<long> ids;
    wxStringTokenizer lines(ReadFile(record), "\n");
    while (lines.HasMoreTokens()) {
        long id = 0;
        if (lines.GetNextToken().ToLong(&id))
            ids.push_back(id);
    }
    return ids;
}

bool Running(long pid) {
    const std::string stat = ReadBytes(wxString::Format("/proc/%ld/stat", pid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

enum class End { Stop, Close, InstanceKilled, TickRepair, DumpEnded, StatisticsEnded };

struct Case {
    const char* name;
    End end;
    const char* ended; // the record of the daemons that must go
};

const Case cases[] = {
    {"stop", End::Stop, "daemon-3001"},
    {"close", End::Close, "daemon-3001"},
    {"instance_killed_and_relaunched", End::InstanceKilled, "daemon-3001"},
    {"tick_repair", End::TickRepair, "daemon-3001"},
    {"dump_ended", End::DumpEnded, "daemon-dump"},
    {"statistics_ended", End::StatisticsEnded, "daemon-statistics"},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Claims : public ::testing::TestWithParam<Case> {
protected:
    FixtureTree tree{"--recording-clients"};
    WorkingDirectory inRoot{tree.Root()};
    TestHost host;
    wxWeakRef<MainFrame> frame;
    std::vector<long> outsiders;

    wxString Record(const wxString& name) const { return tree / "record/" + name; }

    void SetUp() override {
        // An instance leaves a daemon and serves; so do the dump and the job
        // in their way, and the browser leaves a helper and stays.
        WriteScript(
            tree / "rails_app/script/spawner",
            "#!/bin/sh\nport=$(echo \"$*\" | sed 's/.*-p \\([0-9]*\\).*/\\1/')\nexport port\n" +
                DaemonLine(Record("daemon-$port")) + "exec script/server \"$@\"\n");
        const wxString dump = tree / "mysql/bin/mysqldump";
        ASSERT_TRUE(wxRenameFile(dump, dump + "-record"));
        WriteScript(dump, "#!/bin/sh\n" + DaemonLine(Record("daemon-dump")) + "sleep 3\nexec \"" +
                              dump + "-record\" \"$@\"\n");
        WriteFile(tree / "rails_app/script/runner",
                  "system(%q{" + DaemonLine(Record("daemon-statistics")).Trim() + "})\nsleep 3\n");
        WriteScript(tree / "mozilla/browser", "#!/bin/sh\necho $$ >> \"" + Record("helpers") +
                                                  "\"\n" + DaemonLine(Record("helpers")) +
                                                  "exec sleep 300\n");
        UseDefaultSettings(tree.Root());
        appSettings.serverCommand = "script/spawner";
        appSettings.browserCommand = tree / "mozilla/browser";
        host.timings.startupDelayMs = 3600 * 1000; // started by the test
        host.timings.launchSettleMs = 300;
        host.timings.probeTimeoutSeconds = 1;
        host.timings.relaunchFirstDelayMs = 200;
    }

    void TearDown() override {
        EXPECT_TRUE(CloseFrame(frame));
        for (const wxString& record : {"helpers", "daemon-3000", "daemon-3001", "daemon-3002",
                                       "daemon-3003", "daemon-dump", "daemon-statistics"})
            for (const long pid : Ids(Record(record)))
                kill(static_cast<pid_t>(pid), SIGKILL);
        for (const long pid : outsiders)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }

    Supervisor& Sup() { return frame->GetSupervisor(); }

    // What the operator and the toolkit start meanwhile: the browser, and a
    // session bus started the way GLib starts one for a file chooser.
    void StartOutsiders() {
        Sup().OpenBrowser();
        ASSERT_TRUE(WaitFor([&] { return Ids(Record("helpers")).size() == 2; }, 5000));
        const wxString bus = CommandOutput({"dbus-launch", "--sh-syntax"});
        const wxString pid = bus.AfterFirst('\n').AfterFirst('\n').AfterFirst('=').BeforeFirst(';');
        long busPid = 0;
        ASSERT_TRUE(pid.ToLong(&busPid)) << bus;
        outsiders = Ids(Record("helpers"));
        outsiders.push_back(busPid);
        // The bus daemon has come to the manager.
        ASSERT_TRUE(WaitFor([&] {
            const std::string stat = ReadBytes(wxString::Format("/proc/%ld/stat", busPid));
            return wxString(stat).AfterLast(')').Trim(false).AfterFirst(' ').BeforeFirst(' ') ==
                   wxString::Format("%d", getpid());
        }));
    }
};

TEST_P(Claims, AnEndTakesItsOwnDaemonAndLeavesTheBrowserAndTheBus) {
    const Case& c = GetParam();
    // Answers once, then hangs: the tick judges it.
    if (c.end == End::TickRepair)
        tree.SetBehaviour(3001, "stall");
    frame = new MainFrame(wxTheApp);
    ASSERT_TRUE(StartServers(frame));
    ASSERT_TRUE(WaitFor([&] { return Ids(Record("daemon-3001")).size() == 1; }));
    if (c.end == End::DumpEnded) {
        host.chosenFiles = {tree / "out.sql"};
        Click(frame, "ID_MAKE_DUMP");
    } else if (c.end == End::StatisticsEnded) {
        Click(frame, "ID_GENERATE");
    }
    // The helpers and the bus start after the process whose end is tried.
    ASSERT_TRUE(WaitFor([&] { return Ids(Record(c.ended)).size() == 1; }));
    StartOutsiders();
    const std::vector<long> daemons = Ids(Record(c.ended));

    switch (c.end) {
    case End::Stop:
        Click(frame, "ID_STOP");
        break;
    case End::Close:
        ASSERT_TRUE(CloseFrame(frame));
        break;
    case End::InstanceKilled: {
        const platform::ProcessId instance = Sup().InstanceProcess(1);
        kill(static_cast<pid_t>(instance.pid), SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return Sup().InstanceProcess(1) != instance; }));
        break;
    }
    case End::TickRepair:
        tree.SetBehaviour(3001, wxString());
        ASSERT_TRUE(WaitFor([&] { return frame->GetSupervisor().InstanceBootingForMs(1) == 0; }));
        ASSERT_TRUE(Tick(frame));
        break;
    case End::DumpEnded:
    case End::StatisticsEnded:
        break;
    }
    if (frame)
        ASSERT_TRUE(WaitSettled(frame));
    if (c.end == End::DumpEnded)
        EXPECT_TRUE(wxFileExists(tree / "out.sql"));

    for (const long pid : daemons)
        EXPECT_TRUE(WaitFor([&] { return !Running(pid); }, 3000)) << "daemon " << pid << " runs";
    Pump(500);
    for (const long pid : outsiders)
        EXPECT_TRUE(Running(pid)) << "process " << pid << " was ended";
    if (frame && c.end != End::Stop) {
        EXPECT_EQ(Supervisor::State::Running, Sup().GetState());
        // Untouched, they may still be busy under load: waited for, not looked at once.
        for (const int port : {3000, 3002})
            EXPECT_TRUE(WaitFor([&] { return PortAnswers(port); }, 10000)) << port;
    }
}

// Who may be named as the holder of a port: only a process nothing ties to
// the manager.
TEST(PortHolders, OnlyAProcessNothingTiesToTheManagerIsAStranger) {
    PortLock ports;
    const auto listen = [](int port) {
        return wxString::Format("/usr/bin/python3 -c 'import socket, time\n"
                                "s = socket.socket()\n"
                                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                "s.bind((\"127.0.0.1\", %d))\n"
                                "s.listen()\n"
                                "time.sleep(60)'",
                                port);
    };
    const auto start = [](const wxString& script, bool tied) {
        wxArrayString argv;
        argv.Add("/bin/sh");
        argv.Add("-c");
        argv.Add(script);
        platform::SpawnOptions options;
        options.endWithManager = tied;
        return platform::Spawn(argv, options, nullptr);
    };
    // A wrapper's server, a daemon an instance left, a helper the browser left.
    const platform::ProcessId wrapper = start(listen(3000) + "; exit 0", true);
    const platform::ProcessId daemon =
        start("(setsid " + listen(3001) + " </dev/null >/dev/null 2>&1 &); exec sleep 60", true);
    const platform::ProcessId browser =
        start("(setsid " + listen(3002) + " </dev/null >/dev/null 2>&1 &); exec sleep 60", false);
    const std::string foreignScript(listen(3003).AfterFirst('\'').BeforeLast('\'').utf8_str());
    const char* argv[] = {"/usr/bin/python3", "-c", foreignScript.c_str(), nullptr};
    pid_t foreign = 0;
    ASSERT_EQ(0,
              posix_spawn(&foreign, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ));

    std::vector<long> holders;
    for (const int port : {3000, 3001, 3002, 3003}) {
        long pid = 0;
        EXPECT_TRUE(WaitFor([&] { return (pid = platform::PortHolder(port).pid) != 0; })) << port;
        holders.push_back(pid);
    }
    EXPECT_NE(wrapper.pid, holders[0]);
    EXPECT_FALSE(platform::IsStranger(holders[0])) << "a wrapper's server";
    EXPECT_FALSE(platform::IsStranger(holders[1])) << "an instance's daemon";
    EXPECT_FALSE(platform::IsStranger(holders[2])) << "the browser's helper";
    EXPECT_EQ(foreign, holders[3]);
    EXPECT_TRUE(platform::IsStranger(foreign));

    platform::KillAndWait({wrapper, daemon}, 3000);
    EXPECT_FALSE(platform::IsStranger(holders[0])) << "gone";
    for (const long pid : {holders[2], browser.pid, static_cast<long>(foreign)})
        kill(static_cast<pid_t>(pid), SIGKILL);
    waitpid(foreign, nullptr, 0);
}

// A name a process gave itself reaches the operator as one line: control
// characters, line ends among them, come as '?'.
TEST(PortHolders, TheHoldersNameComesWithoutControlCharacters) {
    TempDir dir;
    wxArrayString argv;
    argv.Add("/usr/bin/python3");
    argv.Add("-c");
    argv.Add("import socket, time\n"
             "open('/proc/self/comm', 'w').write('port\\nholder\\x1b')\n"
             "s = socket.socket()\n"
             "s.bind(('127.0.0.1', 0))\n"
             "s.listen()\n"
             "print(s.getsockname()[1], flush=True)\n"
             "time.sleep(60)\n");
    platform::SpawnOptions options;
    OutputLog portOutput(dir.Path(), "port");
    portOutput.BeginRun(options);
    const platform::ProcessId holder = platform::Spawn(argv, options, nullptr);
    long port = 0;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "log/port").Trim().ToLong(&port); }));
    const platform::PortUser user = platform::PortHolder(static_cast<int>(port));
    EXPECT_EQ(holder.pid, user.pid);
    EXPECT_EQ("port?holder?", user.name);
    platform::KillAndWait({holder}, 2000);
}

INSTANTIATE_TEST_SUITE_P(Ends, Claims, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
