// The supervision core on the real host under wine, its waits shortened:
// the four instances come up from a Windows-layout tree, a killed one is
// relaunched by the next watchdog tick, Stop ends servers that a wrapper
// started, and Restart replaces them one at a time.
#include "WindowsTestSupport.h"
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>
#include <wx/filefn.h>
#include <wx/filename.h>

namespace {

class RecordingView : public SupervisorView {
public:
    std::vector<wxString> events;
    bool ended = false;

    void ShowStatus(const wxString&) override {}
    void ShowLamp(Lamp) override {}
    void ShowBusy(const wxString&) override {}
    void ShowProgress(const wxString&) override {}
    void LogEvent(const wxString& text) override { events.push_back(text); }
    void ShowMessage(const wxString& text, long) override { ADD_FAILURE() << text; }
    void StateChanged() override {}
    void Ended() override { ended = true; }
};

bool Answers(int port) {
    std::atomic<bool> cancelled{false};
    return platform::HttpAnswers(
        wxString::Format("http://127.0.0.1:%d/time?orvand=true", port).ToStdString(), 2, cancelled);
}

bool AllAnswer() {
    return Answers(3000) && Answers(3001) && Answers(3002) && Answers(3003);
}

bool NoneAnswers() {
    return !Answers(3000) && !Answers(3001) && !Answers(3002) && !Answers(3003);
}

// The settings for the tree, and waits short enough for a run of seconds.
class SupervisorRun {
public:
    explicit SupervisorRun(const FixtureTree& tree) : supervisor(host, view, tree.Root()) {
        appSettings = AppSettings();
        appSettings.serverCommand = "ruby script/server mongrel -e production";
        appSettings.rootPath = tree.Root();
        appSettings.startupDirectory = tree / "startup";
        appSettings.browserCommand = "FirefoxPortable.exe localhost";
        host.timings.startupDelayMs = 10;
        host.timings.launchSettleMs = 300;
        host.timings.logRemovalPauseMs = 10;
        host.timings.stopPauseMs = 10;
        host.timings.closePauseMs = 10;
        host.timings.watchdogPeriodMs = 2000;
        host.timings.probeTimeoutSeconds = 2;
    }

    Host host;
    RecordingView view;
    Supervisor supervisor;
};

} // namespace

TEST(Supervisor, KilledInstanceIsRelaunchedAlone) {
    FixtureTree tree;
    SupervisorRun run(tree);
    Supervisor& supervisor = run.supervisor;
    RecordingView& view = run.view;
    supervisor.Begin();
    ASSERT_TRUE(WaitFor([&] { return supervisor.WatchdogArmed(); }, 60000));
    ASSERT_TRUE(WaitFor(AllAnswer));

    const platform::ProcessId before[] = {
        supervisor.InstanceProcess(0), supervisor.InstanceProcess(1), supervisor.InstanceProcess(2),
        supervisor.InstanceProcess(3)};
    platform::Kill(before[2]);
    ASSERT_TRUE(WaitFor(
        [&] {
            return supervisor.InstanceProcess(2) != before[2] &&
                   platform::ProcessAlive(supervisor.InstanceProcess(2)) && Answers(3002);
        },
        30000));
    for (int index : {0, 1, 3})
        EXPECT_EQ(supervisor.InstanceProcess(index), before[index]);
    EXPECT_EQ(tree.Records("server").size(), 5u);

    supervisor.Close();
    ASSERT_TRUE(WaitFor([&] { return view.ended; }));
    for (int index = 0; index < Supervisor::instanceCount; ++index)
        EXPECT_FALSE(platform::ProcessAlive(supervisor.InstanceProcess(index)));
}

// The stack's real server command runs the server as a child of what the
// manager starts.
TEST(Supervisor, StopEndsServersStartedThroughAWrapper) {
    FixtureTree tree;
    const wxString bin = tree / "ruby\\bin";
    ASSERT_TRUE(wxRenameFile(bin + "\\ruby.exe", bin + "\\test_server.exe"));
    ASSERT_TRUE(wxCopyFile(wxFileName(SelfPath()).GetPath() + "\\wrapper.exe", bin + "\\ruby.exe"));
    SupervisorRun run(tree);
    Supervisor& supervisor = run.supervisor;
    supervisor.Begin();
    ASSERT_TRUE(WaitFor([&] { return supervisor.WatchdogArmed(); }, 60000));
    ASSERT_TRUE(WaitFor(AllAnswer));
    HeldProcesses started;
    std::vector<HANDLE> servers;
    for (int index = 0; index < Supervisor::instanceCount; ++index) {
        const DWORD wrapper = static_cast<DWORD>(supervisor.InstanceProcess(index).pid);
        ASSERT_TRUE(WaitFor([&] { return ServerStartedBy(wrapper) != 0; }));
        servers.push_back(started.Hold(ServerStartedBy(wrapper)));
        ASSERT_NE(servers.back(), nullptr);
    }

    supervisor.Stop();
    ASSERT_TRUE(WaitFor([&] { return supervisor.GetState() == Supervisor::State::Stopped; }));
    for (HANDLE server : servers)
        EXPECT_TRUE(Ended(server, 3000)) << "a server outlived its stopped instance";
    EXPECT_TRUE(NoneAnswers());

    supervisor.Close();
    EXPECT_TRUE(WaitFor([&] { return run.view.ended; }));
}

// Restart replaces every instance in turn while the other three keep
// answering: at no look do fewer than three answer.
TEST(Supervisor, RestartKeepsThreeAnswering) {
    FixtureTree tree;
    SupervisorRun run(tree);
    Supervisor& supervisor = run.supervisor;
    supervisor.Begin();
    ASSERT_TRUE(WaitFor([&] { return supervisor.WatchdogArmed(); }, 60000));
    ASSERT_TRUE(WaitFor(AllAnswer));
    std::vector<platform::ProcessId> before;
    for (int index = 0; index < Supervisor::instanceCount; ++index)
        before.push_back(supervisor.InstanceProcess(index));

    ASSERT_TRUE(supervisor.CanRestart());
    supervisor.Restart();
    int fewest = Supervisor::instanceCount;
    ASSERT_TRUE(WaitFor(
        [&] {
            int answering = 0;
            for (int port = 3000; port < 3004; ++port)
                answering += Answers(port) ? 1 : 0;
            fewest = std::min(fewest, answering);
            return supervisor.GetState() == Supervisor::State::Running;
        },
        60000));
    EXPECT_GE(fewest, 3);
    for (int index = 0; index < Supervisor::instanceCount; ++index)
        EXPECT_NE(supervisor.InstanceProcess(index), before[index]) << index;
    EXPECT_TRUE(AllAnswer());

    supervisor.Close();
    EXPECT_TRUE(WaitFor([&] { return run.view.ended; }));
}
