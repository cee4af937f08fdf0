// Bringing the four instances up against real servers, and probing them.
#include "app/AppSettings.h"
#include "support/FrameDriver.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A fixture tree with the working directory at its root and a window over it.
struct Stack {
    FixtureTree tree;
    WorkingDirectory inRoot{tree.Root()};
    TestHost host;
    wxWeakRef<MainFrame> frame;

    Stack() { UseDefaultSettings(tree.Root()); }
    ~Stack() {
        if (frame)
            frame->Destroy();
    }
    MainFrame* Build(bool holdStartup = false) {
        if (holdStartup)
            host.timings.startupDelayMs = 3600 * 1000;
        frame = new MainFrame(wxTheApp);
        return frame;
    }
    // Builds the window and lets its own start-up sequence run.
    MainFrame* BuildAndStart() {
        Build();
        EXPECT_TRUE(WaitFor([&] { return StateOf(frame) == Supervisor::State::Running; }, 60000));
        return frame;
    }
    Supervisor& Sup() { return frame->GetSupervisor(); }
    // Waits until the servers on these ports are up and answering.
    bool Answering(std::vector<int> ports = {3000, 3001, 3002, 3003}) {
        for (int port : ports)
            if (!WaitFor([&] { return PortAnswers(port); }))
                return false;
        return true;
    }
    int Alive() {
        int alive = 0;
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            alive += platform::ProcessAlive(Sup().InstanceProcess(i)) ? 1 : 0;
        return alive;
    }
};

// A loopback listener that counts the connections made to it.
class CountingListener {
public:
    explicit CountingListener(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(m_fd, 8) == 0;
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~CountingListener() { close(m_fd); }
    bool Ok() const { return m_ok; }
    int Connections() {
        int fd;
        while ((fd = accept(m_fd, nullptr, nullptr)) >= 0) {
            ++m_count;
            close(fd);
        }
        return m_count;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    int m_count = 0;
};

wxString ProcessEnvironment(long pid, const wxString& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = name.ToStdString() + "=";
    std::string entry;
    while (std::getline(file, entry, '\0'))
        if (entry.rfind(prefix, 0) == 0)
            return wxString::FromUTF8(entry.substr(prefix.size()));
    return wxString();
}

} // namespace

TEST(Startup, LaunchesFourServersAndOpensTheBrowserOnceAtTheFirstAnswer) {
    Stack stack;
    const wxString pathBefore = wxGetenv("PATH");
    MainFrame* frame = stack.BuildAndStart();
    Supervisor& supervisor = stack.Sup();

    // Green once the last one launched answers too.
    ASSERT_TRUE(WaitFor([&] { return StatusText(frame) == "Orvand-Protocol server run"; }));
    EXPECT_EQ("run", Lamp(frame));
    EXPECT_TRUE(supervisor.WatchdogArmed());
    EXPECT_EQ(4, stack.Alive());

    ASSERT_TRUE(stack.Answering());
    const auto servers = stack.tree.Records("server");
    ASSERT_EQ(4u, servers.size());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(stack.tree / "rails_app", servers[i][0]);
        EXPECT_EQ(wxString::Format("mongrel -e production -p %d", 3000 + i),
                  wxJoin(wxArrayString(servers[i].begin() + 1, servers[i].end()), ' '));
    }
    // The browser once, after the first instance, once that one answered.
    ASSERT_EQ(5u, stack.host.started.size());
    size_t browserAt = 0;
    while (browserAt < 5 && stack.host.started[browserAt][0] != stack.tree / "mozilla/firefox")
        ++browserAt;
    ASSERT_LT(browserAt, 5u);
    EXPECT_GE(browserAt, 1u);
    EXPECT_FALSE(stack.host.startedOptions[browserAt].endWithManager)
        << "the browser is the operator's";
    const auto browser = stack.tree.Records("firefox");
    ASSERT_EQ(1u, browser.size());
    EXPECT_EQ(stack.tree / "mozilla", browser[0][0]);
    EXPECT_EQ("localhost", browser[0][1]);
    // The manager's own directory and environment stay as they were.
    EXPECT_EQ(stack.tree.Root(), wxGetCwd());
    EXPECT_EQ(pathBefore, wxGetenv("PATH"));

    // Start while running is disabled and changes nothing.
    EXPECT_FALSE(ButtonEnabled(frame, "ID_START"));
    EXPECT_TRUE(ButtonEnabled(frame, "ID_STOP"));
    WriteFile(stack.tree / "rails_app/log/production.log", "kept\n");
    Click(frame, "ID_START");
    Pump(50);
    EXPECT_EQ(5u, stack.host.started.size());
    EXPECT_TRUE(wxFileExists(stack.tree / "rails_app/log/production.log"));

    // Stop, then Start: logs removed, the sequence again, no browser.
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_EQ(Supervisor::State::Stopped, supervisor.GetState());
    EXPECT_FALSE(supervisor.WatchdogArmed());
    EXPECT_TRUE(ButtonEnabled(frame, "ID_START"));
    EXPECT_FALSE(ButtonEnabled(frame, "ID_STOP"));
    WriteFile(stack.tree / "rails_app/log/development.log", "old\n");
    ASSERT_TRUE(StartServers(frame));
    EXPECT_FALSE(wxFileExists(stack.tree / "rails_app/log/production.log"));
    EXPECT_FALSE(wxFileExists(stack.tree / "rails_app/log/development.log"));
    EXPECT_EQ(9u, stack.host.started.size());
    EXPECT_EQ(1u, stack.tree.Records("firefox").size());
    EXPECT_EQ(4, stack.Alive());
    // The sequence ends at the last launch; that instance still boots then.
    EXPECT_TRUE(WaitFor([&] { return StatusText(frame) == "Orvand-Protocol server run"; }))
        << StatusText(frame);
}

TEST(Startup, StatusCountsTheInstancesThatAnswer) {
    const struct {
        std::vector<int> exitingPorts;
        const char* status;
        const char* lamp;
    } cases[] = {{{3000, 3001, 3002, 3003}, "Starting Orvand-Protocol server failed", "stop"},
                 {{3000, 3001, 3002}, "1 of 4 server instances answering", "starting"},
                 {{3002}, "3 of 4 server instances answering", "starting"},
                 {{}, "Orvand-Protocol server run", "run"}};
    for (const auto& c : cases) {
        Stack stack;
        for (int port : c.exitingPorts)
            stack.tree.SetBehaviour(port, "exit");
        // Long enough for a server told to exit to be gone when the sequence ends.
        stack.host.timings.launchSettleMs = 2000;
        MainFrame* frame = stack.BuildAndStart();
        EXPECT_EQ(wxString(c.status), StatusText(frame));
        EXPECT_EQ(wxString(c.lamp), Lamp(frame));
        EXPECT_TRUE(stack.Sup().WatchdogArmed());
    }
}

// Stop or close in the middle of the start-up sequence: what was launched
// goes, and nothing more is launched.
TEST(Startup, StopOrCloseDuringTheSequenceEndsIt) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        Stack stack;
        stack.host.timings.launchSettleMs = 1500;
        // Still booting when the sequence ends: no browser either.
        for (int port : {3000, 3001})
            stack.tree.SetBehaviour(port, "boot-30");
        MainFrame* frame = stack.Build();
        ASSERT_TRUE(WaitFor([&] { return stack.host.started.size() == 2; }));
        ASSERT_EQ(Supervisor::State::StartingUp, stack.Sup().GetState());
        if (close) {
            frame->Close(true);
            ASSERT_TRUE(WaitFor([&] { return !stack.frame; }));
        } else {
            Click(frame, "ID_STOP");
            ASSERT_TRUE(WaitSettled(frame));
            EXPECT_EQ(Supervisor::State::Stopped, stack.Sup().GetState());
            EXPECT_EQ("Orvand-Protocol server not running", StatusText(frame));
            EXPECT_FALSE(stack.Sup().WatchdogArmed());
        }
        Pump(2000); // past the next launch, had it still been due
        EXPECT_EQ(2u, stack.host.started.size());
        EXPECT_TRUE(stack.tree.Records("firefox").empty());
        for (const platform::ProcessId& id : stack.host.startedIds)
            EXPECT_FALSE(platform::ProcessAlive(id)) << id.pid;
    }
}

TEST(Launch, FailuresStartNothing) {
    Stack stack;
    // A program that does not exist: id 0, and no launch pause after it
    // (a wait this long would never end here).
    appSettings.serverCommand = "no-such-server-program mongrel";
    stack.host.timings.launchSettleMs = 3600 * 1000;
    MainFrame* frame = stack.BuildAndStart();
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_EQ(0, stack.Sup().InstanceProcess(i).pid) << i;
    EXPECT_TRUE(stack.host.started.empty()) << "no browser either: nothing answers";
    EXPECT_EQ("Starting Orvand-Protocol server failed", StatusText(frame));
}

TEST(Launch, RelaunchWithoutTheApplicationDirectoryKeepsTheOldId) {
    Stack stack;
    MainFrame* frame = stack.BuildAndStart();
    ASSERT_TRUE(stack.Answering());
    const platform::ProcessId first = stack.Sup().InstanceProcess(1);
    ASSERT_NE(0, first.pid);
    const size_t starts = stack.host.started.size();
    platform::Kill(first);
    ASSERT_TRUE(WaitFor([&] { return !platform::ProcessAlive(first); }));
    ASSERT_TRUE(wxRenameFile(stack.tree / "rails_app", stack.tree / "rails_app.moved"));

    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ((std::vector<wxString>{wxString::Format("%ld server failed terminate", first.pid),
                                     "server on port 3001 could not be launched: " +
                                         stack.tree / "rails_app: no such folder"}),
              EventTexts(stack.tree / "error.log"));
    EXPECT_EQ(first, stack.Sup().InstanceProcess(1));
    EXPECT_EQ(starts, stack.host.started.size());
}

TEST(Launch, StackDirectoriesGoInFrontOfPathOnce) {
    Stack stack;
    const wxString root = stack.tree.Root();
    const wxString front = root + "/bin/ImageMagick:" + root + "/ruby/bin:" + root + "/mysql/bin:";
    MainFrame* frame = stack.BuildAndStart();

    // Two start-ups: the second instance gets what the first got.
    const long firstPid = stack.Sup().InstanceProcess(0).pid;
    ASSERT_NE(0, firstPid);
    const wxString path = ProcessEnvironment(firstPid, "PATH");
    EXPECT_TRUE(path.StartsWith(front)) << path;
    const wxString rest = path.Mid(front.length());
    EXPECT_EQ(wxGetenv("PATH"), rest) << "the manager's own PATH follows, once";
    EXPECT_FALSE(path.EndsWith(":")) << "an empty entry would search the current directory";
    EXPECT_EQ(root + "/bin/ImageMagick", ProcessEnvironment(firstPid, "MAGICK_HOME"));

    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    ASSERT_TRUE(StartServers(frame));
    const long secondPid = stack.Sup().InstanceProcess(0).pid;
    ASSERT_NE(0, secondPid);
    ASSERT_NE(firstPid, secondPid);
    EXPECT_EQ(path, ProcessEnvironment(secondPid, "PATH"));
    EXPECT_EQ(root + "/bin/ImageMagick", ProcessEnvironment(secondPid, "MAGICK_HOME"));
}

TEST(Probe, AnyStatusLineIsAnAnswerAndSilenceIsNot) {
    Stack stack;
    stack.tree.SetBehaviour(3001, "404");
    stack.tree.SetBehaviour(3002, "500");
    stack.tree.SetBehaviour(3003, "hang");
    stack.BuildAndStart();
    ASSERT_TRUE(stack.Answering({3000, 3001, 3002}));
    std::vector<std::string> urls;
    for (int port = 3000; port < 3004; ++port)
        urls.push_back(
            wxString::Format("http://localhost:%d/time?orvand=true", port).ToStdString());

    std::vector<bool> answers;
    bool done = false;
    const std::shared_ptr<void> batch = stack.host.Probe(urls, 2, [&](std::vector<bool> got) {
        answers = got;
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done; }));
    EXPECT_EQ((std::vector<bool>{true, true, true, false}), answers);

    // A batch given up (its token dropped) never answers.
    bool late = false;
    std::shared_ptr<void> dropped =
        stack.host.Probe({urls[3]}, 1, [&](std::vector<bool>) { late = true; });
    dropped.reset();
    Pump(1500);
    EXPECT_FALSE(late);
}

TEST(Probe, NothingListeningIsNoAnswerAtOnce) {
    // A port that was just free.
    int port;
    {
        CountingListener probe(0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        close(fd);
    }
    const wxLongLong before = wxGetLocalTimeMillis();
    EXPECT_FALSE(PortAnswers(port, 20));
    EXPECT_LT((wxGetLocalTimeMillis() - before).ToLong(), 1000);
}

TEST(Probe, AnInstanceWithoutALiveProcessIsNotContacted) {
    Stack stack;
    CountingListener listener(3000);
    ASSERT_TRUE(listener.Ok());
    // Never started: id 0. The instances wait for the ticks.
    stack.host.timings.relaunchFirstDelayMs = stack.host.timings.watchdogPeriodMs;
    appSettings.serverCommand = "no-such-server";
    MainFrame* frame = stack.BuildAndStart();
    ASSERT_EQ(0, stack.Sup().InstanceProcess(0).pid);
    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(0, listener.Connections());

    // Started and ended at once.
    appSettings.serverCommand = "sh -c true";
    ASSERT_TRUE(Tick(frame));
    const platform::ProcessId ended = stack.Sup().InstanceProcess(0);
    ASSERT_NE(0, ended.pid);
    ASSERT_TRUE(WaitFor([&] { return !platform::ProcessAlive(ended); }));
    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(0, listener.Connections());
    // Every instance failed, and was relaunched, in each of the three ticks;
    // the listener, this test's own, is named once as the holder of 3000.
    const std::vector<wxString> log = EventTexts(stack.tree / "error.log");
    // Each launch that made no process said why, the start-up's too; no
    // line names an id of 0.
    EXPECT_EQ(13u, log.size());
    EXPECT_EQ(1, CountOf(log, wxString::Format("port 3000 is held by process %lu (manager_tests)",
                                               wxGetProcessId())));
    EXPECT_EQ(2, CountOf(log, "server on port 3000 could not be launched: no-such-server: no "
                              "such program"));
    EXPECT_EQ(0, CountOf(log, "0 server failed terminate"));
    EXPECT_EQ(1, CountOf(log, wxString::Format("%ld server failed terminate", ended.pid)));

    // The listener does count a real contact.
    EXPECT_FALSE(PortAnswers(3000, 1));
    EXPECT_EQ(1, listener.Connections());
}

TEST(ProcessIdentity, AReusedOrDeadIdIsNeitherCountedNorKilled) {
    TempDir dir;
    wxArrayString sleeper;
    sleeper.Add(platform::FindProgram("sleep", dir.Path(), wxGetenv("PATH")));
    sleeper.Add("30");
    bool ended = false;
    const platform::ProcessId real =
        platform::Spawn(sleeper, platform::SpawnOptions(), [&](int) { ended = true; });
    ASSERT_NE(0, real.pid);
    ASSERT_TRUE(platform::ProcessAlive(real));

    // Same id, another start time: some other process now.
    platform::ProcessId other = real;
    other.startTime += 1;
    EXPECT_FALSE(platform::ProcessAlive(other));
    platform::Kill(other);
    platform::KillAndWait({other}, 100);
    Pump(50);
    EXPECT_TRUE(platform::ProcessAlive(real));
    EXPECT_FALSE(ended);

    // Until the event loop reaps it the child is a zombie: gone all the same.
    platform::KillAndWait({real}, 2000);
    EXPECT_FALSE(platform::ProcessAlive(real));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(WaitFor([&] { return ended; }));
    EXPECT_FALSE(platform::ProcessAlive(real));
    EXPECT_FALSE(platform::ProcessAlive(platform::ProcessId()));
}

TEST(ProgramLookup, WorkingDirectoryFirstThenPath) {
    TempDir dir;
    WriteFile(dir / "tool", "#!/bin/sh\n");
    wxFileName(dir / "tool").SetPermissions(0755);
    WriteFile(dir / "sh", "#!/bin/sh\n");
    wxFileName(dir / "sh").SetPermissions(0755);
    WriteFile(dir / "plain", "not executable\n");
    wxFileName::Mkdir(dir / "adir");

    const wxString path = wxGetenv("PATH");
    EXPECT_EQ(dir / "tool", platform::FindProgram("tool", dir.Path(), path));
    EXPECT_EQ(dir / "sh", platform::FindProgram("sh", dir.Path(), path)); // before PATH's sh
    EXPECT_TRUE(platform::FindProgram("sh", dir / "adir", path).EndsWith("/sh"));
    EXPECT_NE(dir / "sh", platform::FindProgram("sh", dir / "adir", path));
    EXPECT_EQ("", platform::FindProgram("plain", dir.Path(), path));
    EXPECT_EQ("", platform::FindProgram("adir", dir.Path(), path));
    EXPECT_EQ("", platform::FindProgram("no-such-program-anywhere", dir.Path(), path));
    EXPECT_EQ(dir / "tool", platform::FindProgram("./tool", dir.Path(), path));
    // The search path is the one given (the children's), not the manager's.
    EXPECT_EQ(dir / "tool",
              platform::FindProgram("tool", dir / "adir", "/nonexistent:" + dir.Path()));
    EXPECT_EQ("", platform::FindProgram("sh", dir / "adir", "/nonexistent"));
}

// A child that cannot begin its program runs nothing, never in the
// manager's directory instead, and is no process to the caller: the launch
// was not made, and the system's reason says why.
TEST(Launch, ChildThatCannotBeginItsProgramRunsNothingAndSaysWhy) {
    TempDir dir;
    WorkingDirectory inDir(dir.Path());
    const wxString marker = dir / "ran-in";
    WriteFile(dir / "not-runnable", "#!/bin/sh\npwd > '" + marker + "'\n");
    const struct {
        const char* what;
        wxString program, directory, input, error;
    } cases[] = {
        {"directory gone", "/bin/sh", dir / "gone", "", dir / "gone: No such file or directory"},
        {"input gone", "/bin/sh", dir.Path(), dir / "in.sql",
         dir / "in.sql: No such file or directory"},
        {"program not runnable", dir / "not-runnable", dir.Path(), "",
         dir / "not-runnable: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wxArrayString argv;
        argv.Add(c.program);
        argv.Add("-c");
        argv.Add("pwd > '" + marker + "'");
        platform::SpawnOptions options;
        options.workingDirectory = c.directory;
        options.standardInput = c.input;
        platform::LaunchError error;
        options.error = &error;
        bool ended = false;
        const platform::ProcessId child =
            platform::Spawn(argv, options, [&](int) { ended = true; });
        EXPECT_FALSE(child.IsSet());
        EXPECT_EQ(error.text, c.error);
        EXPECT_FALSE(error.localText.empty());
        Pump(200);
        EXPECT_FALSE(ended) << "no end of a process never made";
        EXPECT_FALSE(wxFileExists(marker)) << ReadFile(marker);
    }
}
