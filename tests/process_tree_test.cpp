// Whatever an instance starts ends with it, against real processes: a server
// run by a wrapper as its child, and one that leaves as a daemon (fork,
// setsid, the parent exits). Stop, closing, the watchdog's relaunch and a
// SIGTERM of the real program each end them, and free the ports.
#include "app/AppSettings.h"
#include "support/FrameDriver.h"
#include "support/ManagerProcess.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>

#include <csignal>
#include <sys/stat.h>

namespace {

struct Kind {
    const char* name;
    const char* script;
};

// Each records its start as the fixture's programs do.
const Kind kinds[] = {
    {"wrapper", "#!/bin/sh\n"
                "printf '%s\\t%s\\n' \"$PWD\" \"$*\" >> ../record/wrapper.log\n"
                "# Runs the server as its child and waits for it.\n"
                "script/server \"$@\"\n"
                "exit $?\n"},
    {"daemon", "#!/bin/sh\n"
               "printf '%s\\t%s\\n' \"$PWD\" \"$*\" >> ../record/daemon.log\n"
               "# Leaves the server running in a session of its own and ends.\n"
               "setsid script/server \"$@\" </dev/null >/dev/null 2>&1 &\n"},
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

    bool Wrapped() const { return GetParam().name == std::string("wrapper"); }

    // Opens the window and starts the servers; returns once the wrapped
    // servers on these ports answer, or once the daemons had the time to.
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
        EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 3000))
            << Servers().size() << " processes left";
        for (int port : ports)
            EXPECT_TRUE(PortFree(port)) << port;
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
        // Holds its port and never answers: the tick replaces it.
        tree.SetBehaviour(3001, "hang");
        Start({3000, 3002, 3003});
        ASSERT_TRUE(WaitFor([] { return !PortFree(3001); }, 10000));
    } else {
        // The instance itself has ended: the tick launches it again.
        Start();
    }
    const size_t before = Servers().size();
    tree.SetBehaviour(3001, wxString());

    ASSERT_TRUE(Tick(frame));

    if (Wrapped()) {
        EXPECT_TRUE(WaitFor([] { return PortAnswers(3001); }, 30000))
            << "the new server did not get the port";
        EXPECT_TRUE(WaitFor([&] { return Servers().size() == before; }, 3000))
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
    WaitFor([] { return !PortFree(3000); }, 3000);
    manager.Signal(SIGTERM);
    // How soon is the signal tests' concern; this one is about what remains.
    EXPECT_EQ(manager.WaitForExit(20000), 0);
    EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 3000))
        << Servers().size() << " processes left";
    EXPECT_TRUE(PortFree(3000));
}

INSTANTIATE_TEST_SUITE_P(Servers, ProcessTree, ::testing::ValuesIn(kinds),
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

class PoliteStop : public ProcessTree {};

TEST_P(PoliteStop, TheWrappersServerFinishesItsWorkAndNothingIsLeft) {
    for (int port : ports)
        tree.SetBehaviour(port, "slow-stop");
    frame = new MainFrame(wxTheApp);
    ASSERT_TRUE(StartServers(frame));
    for (int port : ports)
        ASSERT_TRUE(WaitFor([&] { return PortAnswers(port); }, 30000)) << port;
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    for (int port : ports)
        EXPECT_EQ(ReadBytes(tree / wxString::Format("record/stopped-%d", port)), "clean\n")
            << port;
    ExpectAllGone();
}

INSTANTIATE_TEST_SUITE_P(Wrapped, PoliteStop, ::testing::ValuesIn(hastyWrapper),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string("hasty_wrapper");
                         });

} // namespace
