// Whatever an instance starts ends with it, against real processes: a server
// run by a wrapper as its child, one that a launcher leaves listening in the
// background (fork, setsid, the launcher exits; the server is then the
// instance's), one whose launcher ends before it listens (an end). Stop, closing, the watchdog's
// relaunch and a SIGTERM of the real program each end them, and free the ports. A tree asked to end
// may finish after its first process has gone, until it is killed.
#include "app/AppSettings.h"
#include "support/FrameDriver.h"
#include "support/ManagerProcess.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>

namespace {

struct Kind {
    const char* name;
    const char* script;
    bool stays; // the instance runs on while its server does
};

// Ends once the server of the port given as "-p PORT" listens, as a
// launcher that forks its server into the background does.
#define UNTIL_LISTENING                                                                            \
    "listening=$(printf ':%04X 00000000:0000 0A' \"$2\")\n"                                        \
    "tries=0\n"                                                                                    \
    "until grep -q \"$listening\" /proc/net/tcp; do\n"                                             \
    "  tries=$((tries + 1)); [ $tries -lt 600 ] || exit 1; sleep 0.1\n"                            \
    "done\n"                                                                                       \
    "exit 0\n"

// Each records its start as the fixture's programs do.
const Kind kinds[] = {
    {"wrapper",
     "#!/bin/sh\n"
     "printf '%s\\t%s\\n' \"$PWD\" \"$*\" >> ../record/wrapper.log\n"
     "# Runs the server as its child and waits for it.\n"
     "script/server \"$@\"\n"
     "exit $?\n",
     true},
    {"daemon",
     "#!/bin/sh\n"
     "printf '%s\\t%s\\n' \"$PWD\" \"$*\" >> ../record/daemon.log\n"
     "# Leaves the server running in a session of its own and ends.\n"
     "setsid script/server \"$@\" </dev/null >/dev/null 2>&1 &\n" UNTIL_LISTENING,
     true},
    {"slow_daemon",
     "#!/bin/sh\n"
     "printf '%s\\t%s\\n' \"$PWD\" \"$*\" >> ../record/slow_daemon.log\n"
     "# Forks twice: the server, orphaned a second after the launch, reaches\n"
     "# the manager while the launcher still runs.\n"
     "setsid sh -c 'sleep 1; script/server \"$@\" & exit 0' sh \"$@\" "
     "</dev/null >/dev/null 2>&1 &\n" UNTIL_LISTENING,
     true},
    {"hasty_daemon",
     "#!/bin/sh\n"
     "printf '%s\\t%s\\n' \"$PWD\" \"$*\" >> ../record/hasty_daemon.log\n"
     "# Ends before its server listens: an end like any other.\n"
     "setsid script/server \"$@\" </dev/null >/dev/null 2>&1 &\n",
     false},
    {"session_worker",
     "#!/bin/sh\n"
     "printf '%s\\t%s\\n' \"$PWD\" \"$*\" >> ../record/session_worker.log\n"
     "# Tied to the instance only by the session a member made: the server,\n"
     "# orphaned in it, clears its environment and takes a group of its own.\n"
     "setsid sh -c '(env -i /usr/bin/python3 -c \"import os, sys; os.setpgid(0, 0); "
     "os.execv(sys.argv[1], sys.argv[1:])\" script/server \"$@\" &); exec sleep 300' "
     "sh \"$@\" </dev/null >/dev/null 2>&1 &\n"
     "exec sleep 300\n",
     true},
};

void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

const std::vector<int> ports = {3000, 3001, 3002, 3003};

void InstallCommand(const FixtureTree& tree, const Kind& kind) {
    const wxString path = tree / wxString("rails_app/script/") + kind.name;
    WriteFile(path, kind.script);
    chmod(path.utf8_str(), 0755);
}

class ProcessTree : public ::testing::TestWithParam<Kind> {
protected:
    FixtureTree tree;
    WorkingDirectory inRoot{tree.Root()};
    TestHost host;
    wxWeakRef<MainFrame> frame;

    void SetUp() override {
        InstallCommand(tree, GetParam());
        UseDefaultSettings(tree.Root());
        appSettings.serverCommand = wxString("script/") + GetParam().name;
        host.timings.startupDelayMs = 3600 * 1000; // started by the tests
        host.timings.launchSettleMs = 300;
        host.timings.probeTimeoutSeconds = 1;
    }
    void TearDown() override { EXPECT_TRUE(CloseFrame(frame)); }

    Supervisor& Sup() { return frame->GetSupervisor(); }

    std::vector<long> Servers() const { return ProcessesWorkingIn(tree / "rails_app"); }

    bool Wrapped() const { return GetParam().stays; }

    // Opens the window and starts the servers; returns once the servers
    // that stay on these ports answer, or once the hasty ones had the time to.
    void Start(const std::vector<int>& answering = ports) {
        frame = new MainFrame(wxTheApp);
        ASSERT_TRUE(StartServers(frame));
        if (Wrapped()) {
            for (int port : answering)
                ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, 30000)) << port;
        } else {
            WaitFor([&] { return !PortFree(3003); }, 3000);
        }
    }

    // Nothing of the instances runs, no port is held and nothing waits to
    // be reaped.
    void ExpectAllGone() {
        EXPECT_TRUE(NothingRunsIn(tree / "rails_app", 3000));
        for (int port : ports)
            EXPECT_TRUE(PortIsFree(port));
        EXPECT_TRUE(WaitFor([] { return ZombieChildren().empty(); }, 3000));
    }
};

TEST_P(ProcessTree, StopAndClosingEndEverythingTheInstancesStarted) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        Start();
        if (close) {
            ASSERT_TRUE(CloseFrame(frame));
        } else {
            Click(frame, "ID_STOP");
            ASSERT_TRUE(WaitSettled(frame));
            ASSERT_EQ(Supervisor::State::Stopped, Sup().GetState());
        }
        ExpectAllGone();
        CloseFrame(frame);
    }
}

TEST_P(ProcessTree, WatchdogRelaunchEndsTheOldTreeAndTheNewServerGetsThePort) {
    if (Wrapped()) {
        // Answers once, then holds its port and never answers: the tick replaces it.
        tree.SetBehaviour(3001, "stall");
        Start({3000, 3002, 3003});
        ASSERT_TRUE(WaitFor(
            [&] { return Sup().InstanceRunning(1) && Sup().InstanceBootingForMs(1) == 0; }, 30000));
    } else {
        // The instance itself has ended: the tick launches it again.
        Start();
    }
    // A launcher that ends once its server listens may still be looking:
    // counted before it has gone, it would be missed after the relaunch.
    const std::string launcher = std::string("script/") + GetParam().name;
    if (Wrapped() && launcher.find("daemon") != std::string::npos)
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const long pid : Servers())
                    if (DescribeProcess(pid).find(launcher) != std::string::npos)
                        return false;
                return true;
            },
            30000));
    const size_t before = Servers().size();
    tree.SetBehaviour(3001, wxString());

    ASSERT_TRUE(Tick(frame));

    if (Wrapped()) {
        EXPECT_TRUE(WaitFor([] { return PortAnswers(3001); }, 30000))
            << "the new server did not get the port";
        EXPECT_TRUE(WaitFor([&] { return Servers().size() == before; }, 30000))
            << before << " processes before, " << Servers().size() << " after";
    } else {
        ExpectAllGone();
    }
}

TEST_P(ProcessTree, SigtermOfTheProgramEndsEverythingTheInstancesStarted) {
    TempDir home;
    WriteFile(tree.StartupDir() + "/orvand-protocol-server.ini",
              wxString("[server]\ncommand=script/") + GetParam().name + "\n");
    ManagerProcess manager(MANAGER_BINARY, tree.StartupDir(), home.Path());
    // The first instance is launched; the next follows ten seconds later.
    ASSERT_TRUE(WaitFor([&] { return tree.Records(GetParam().name).size() == 1; }));
    // A hasty launcher's server is killed at its end, or goes at the next
    // look: the signal comes at any point of that.
    if (Wrapped())
        ASSERT_TRUE(WaitFor([] { return !PortFree(3000); }, 30000));
    manager.Signal(SIGTERM);
    // How soon is the signal tests' concern; this one is about what remains.
    EXPECT_EQ(manager.WaitForExit(20000), 0);
    EXPECT_TRUE(NothingRunsIn(tree / "rails_app", 3000));
    EXPECT_TRUE(PortIsFree(3000));
}

// A launcher that leaves its server listening in the background hands the
// instance over to it: the server is the instance's process, and not ended
// and launched again in a loop; its end is the instance's end.
class ServerInTheBackground : public ProcessTree {};

TEST_P(ServerInTheBackground, IsTheInstancesProcessUntilItEnds) {
    Start();
    const char* name = GetParam().name;
    long server = 0;
    ASSERT_TRUE(WaitFor([&] { return (server = platform::PortHolder(3000).pid) != 0; }));
    EXPECT_TRUE(WaitFor([&] { return Sup().InstanceProcess(0).pid == server; }));
    bool freed = false;
    WaitFor(
        [&] {
            freed = freed || PortFree(3000);
            return false;
        },
        3000);
    EXPECT_FALSE(freed) << "the server was ended";
    EXPECT_EQ(4u, tree.Records(name).size());
    const wxString said =
        wxString::Format("server on port 3000 went to the background as process %ld", server);
    EXPECT_TRUE(std::any_of(host.journal.begin(), host.journal.end(), [&](const Event& event) {
        return event.kind == Event::Kind::InstanceInBackground && event.text == said &&
               event.port == 3000 && event.pid == server;
    })) << said;

    kill(static_cast<pid_t>(server), SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return tree.Records(name).size() == 5u; }, 30000))
        << "not launched again after the server's end";
    EXPECT_TRUE(WaitFor([] { return PortAnswers(3000); }, 30000));
}

// A wrapper whose first process ends on SIGTERM while its child takes its
// time over it, as an instance started through "sh -c" does.
class PoliteStop : public ::testing::Test {
protected:
    TempDir dir;
    platform::ProcessId wrapper;
    bool wrapperEnded = false;

    // Starts "sh -c 'CHILD & wait'" in the folder and returns once the
    // child has written its id to "ready" (after it set its traps).
    void Start(const wxString& child) {
        wxArrayString argv;
        argv.Add("/bin/sh");
        argv.Add("-c");
        argv.Add("sh -c '" + child + "' & wait");
        platform::SpawnOptions options;
        options.workingDirectory = dir.Path();
        wrapper = platform::Spawn(argv, options, [this](int) { wrapperEnded = true; });
        ASSERT_TRUE(wrapper.IsSet());
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir / "ready").empty(); }));
    }

    // Asks the tree to end and waits for the wrapper alone to go.
    void TerminateAndWaitForTheWrapper() {
        platform::Terminate(wrapper);
        ASSERT_TRUE(WaitFor([&] { return wrapperEnded; }));
        EXPECT_FALSE(platform::ProcessAlive(wrapper));
    }

    void TearDown() override { platform::KillAndWait({wrapper}, 2000); }

    std::vector<long> Running() const { return ProcessesWorkingIn(dir.Path()); }
};

TEST_F(PoliteStop, AChildThatTakesItsTimeOverTheRequestFinishesAfterTheWrapper) {
    Start("trap \"sleep 1; echo done > mark; exit 0\" TERM; echo $$ > ready; "
          "while :; do sleep 0.1; done");
    TerminateAndWaitForTheWrapper();
    EXPECT_TRUE(platform::TreeAlive(wrapper)) << "the child was not left to finish";
    bool endedUnfinished = false;
    EXPECT_TRUE(WaitFor([&] {
        // A tree seen gone has written its mark by then, if ever.
        const bool alive = platform::TreeAlive(wrapper);
        const bool marked = wxFileExists(dir / "mark");
        endedUnfinished = endedUnfinished || (!alive && !marked);
        return !alive;
    }));
    EXPECT_FALSE(endedUnfinished);
    EXPECT_EQ("done\n", ReadFile(dir / "mark"));
    EXPECT_TRUE(NothingRunsIn(dir.Path()));
}

// What does not heed the request is still there at the end of the grace,
// and a kill ends it though the process it was asked through has gone.
TEST_F(PoliteStop, WhatIgnoresTheRequestLivesOnUntilKilled) {
    for (const bool lastMoments : {false, true}) {
        SCOPED_TRACE(lastMoments ? "kill and wait" : "kill");
        if (wxFileExists(dir / "ready"))
            wxRemoveFile(dir / "ready");
        wrapperEnded = false;
        Start("trap \"\" TERM; echo $$ > ready; exec sleep 300");
        TerminateAndWaitForTheWrapper();
        Pump(300); // a grace
        EXPECT_TRUE(platform::TreeAlive(wrapper));
        EXPECT_EQ(1u, Running().size());
        if (lastMoments) {
            platform::KillAndWait({wrapper}, 2000);
        } else {
            platform::Kill(wrapper);
            EXPECT_TRUE(WaitFor([&] { return !platform::TreeAlive(wrapper); }));
        }
        EXPECT_TRUE(WaitFor([&] { return Running().empty(); }, 3000))
            << Running().size() << " processes left";
        EXPECT_FALSE(platform::TreeAlive(wrapper));
    }
}

// A wrapper that ends without being asked takes its child along at once.
TEST_F(PoliteStop, AnUnaskedEndOfTheWrapperEndsItsChildAtOnce) {
    Start("trap \"sleep 1; echo done > mark; exit 0\" TERM; echo $$ > ready; "
          "while :; do sleep 0.1; done");
    long child = 0;
    ASSERT_TRUE(ReadFile(dir / "ready").Trim().ToLong(&child));
    kill(static_cast<pid_t>(wrapper.pid), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return wrapperEnded; }));
    EXPECT_TRUE(WaitFor([&] { return Running().empty(); }, 3000));
    EXPECT_FALSE(platform::TreeAlive(wrapper));
    Pump(1500);
    EXPECT_FALSE(wxFileExists(dir / "mark")) << "the child was asked, not killed";
}

INSTANTIATE_TEST_SUITE_P(Servers, ProcessTree, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

const Kind backgroundKinds[] = {kinds[1], kinds[2]};

INSTANTIATE_TEST_SUITE_P(Servers, ServerInTheBackground, ::testing::ValuesIn(backgroundKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

// A wrapper that ends at once on a request to end, while its server needs a
// second to finish: the server gets that second, and then nothing is left.
const Kind hastyWrapper[] = {
    {"hasty-wrapper", "#!/bin/sh\n"
                      "trap 'exit 0' TERM\n"
                      "script/server \"$@\" &\n"
                      "wait\n"},
};

class PoliteStopOfTheServers : public ProcessTree {};

TEST_P(PoliteStopOfTheServers, TheWrappersServerFinishesItsWorkAndNothingIsLeft) {
    for (int port : ports)
        tree.SetBehaviour(port, "slow-stop");
    frame = new MainFrame(wxTheApp);
    ASSERT_TRUE(StartServers(frame));
    for (int port : ports)
        ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, 30000)) << port;
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    for (int port : ports)
        EXPECT_EQ(ReadBytes(tree / wxString::Format("record/stopped-%d", port)), "clean\n") << port;
    ExpectAllGone();
}

INSTANTIATE_TEST_SUITE_P(Wrapped, PoliteStopOfTheServers, ::testing::ValuesIn(hastyWrapper),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string("hasty_wrapper");
                         });

} // namespace
