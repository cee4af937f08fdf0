// The five-minute watchdog and stopping the instances, against real server
// processes of the fixture tree.
#include "support/FrameDriver.h"

#include "app/AppSettings.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

namespace {

const wxString notRunning = "Orvand-Protocol server not running";

wxString FailedLine(const platform::ProcessId& process) {
    return wxString::Format("%ld server failed terminate", process.pid);
}

bool SameProcess(const platform::ProcessId& a, const platform::ProcessId& b) {
    return a.pid == b.pid && a.startTime == b.startTime;
}

// Message boxes go to the real dialog code when asked to; pauses can be
// watched.
class WatchdogHost : public TestHost {
public:
    bool realDialogs = false;
    std::function<void(int ms)> onSleep;

    void Sleep(int ms) override {
        if (onSleep)
            onSleep(ms);
        TestHost::Sleep(ms);
    }

    void ShowMessage(const wxString& message, const wxString& caption, long style,
                     wxWindow* parent) override {
        if (realDialogs)
            Host::ShowMessage(message, caption, style, parent);
        else
            TestHost::ShowMessage(message, caption, style, parent);
    }
};

class WatchdogTest : public ::testing::Test {
protected:
    FixtureTree tree;
    WorkingDirectory root{tree.Root()};
    WatchdogHost host;
    wxWeakRef<MainFrame> frame;

    void SetUp() override {
        UseDefaultSettings(tree.Root());
        host.timings.startupDelayMs = 3600 * 1000; // started by the tests
        host.timings.launchSettleMs = 200;
        host.timings.probeTimeoutSeconds = 1;
    }

    void TearDown() override {
        host.killOverride = nullptr;
        host.onYield = nullptr;
        host.onSleep = nullptr;
        host.realDialogs = false;
        EXPECT_TRUE(CloseFrame(frame));
    }

    void Open() { frame = new MainFrame(wxTheApp); }

    void Start() {
        frame->StartServers(false);
        ASSERT_TRUE(frame->IsRunning());
        ASSERT_TRUE(frame->WatchdogActive());
    }

    void FailAll() {
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            tree.SetBehaviour(frame->InstancePort(i), "exit");
    }

    void HealAll() {
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            wxRemoveFile(tree / wxString::Format("rails_app/behaviour/%d", frame->InstancePort(i)));
    }

    bool Answering(int index) {
        return WaitFor([&] { return frame->ProbeInstance(index); }, 10000);
    }

    bool AllGone() {
        return WaitFor([&] {
            for (int i = 0; i < MainFrame::instanceCount; ++i)
                if (platform::ProcessAlive(frame->InstanceProcess(i)))
                    return false;
            return true;
        });
    }

    std::vector<wxString> Log() const { return EventTexts(tree / "error.log"); }

    // The log lines written since the log had `from` lines.
    std::vector<wxString> LogSince(size_t from) const {
        const std::vector<wxString> all = Log();
        return std::vector<wxString>(all.begin() + std::min(from, all.size()), all.end());
    }
};

TEST_F(WatchdogTest, OnlyTheFailingInstanceIsLoggedKilledAndRelaunched) {
    Open();
    tree.SetBehaviour(3002, "hang"); // alive and holding its port, never answering
    Start();
    for (int i : {0, 1, 3})
        ASSERT_TRUE(Answering(i));
    platform::ProcessId before[MainFrame::instanceCount];
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before[i] = frame->InstanceProcess(i);
    const size_t launches = host.started.size();

    Tick(frame);

    EXPECT_EQ(Log(), std::vector<wxString>{FailedLine(before[2])});
    EXPECT_FALSE(platform::ProcessAlive(before[2]));
    ASSERT_EQ(host.started.size(), launches + 1);
    EXPECT_EQ(host.started.back().Last(), "3002");
    EXPECT_FALSE(SameProcess(frame->InstanceProcess(2), before[2]));
    EXPECT_TRUE(platform::ProcessAlive(frame->InstanceProcess(2)));
    for (int i : {0, 1, 3}) {
        EXPECT_TRUE(SameProcess(frame->InstanceProcess(i), before[i])) << i;
        EXPECT_TRUE(platform::ProcessAlive(before[i])) << i;
    }
    EXPECT_EQ(frame->FailedTicks(), 0);
    EXPECT_TRUE(frame->IsRunning());
}

TEST_F(WatchdogTest, CounterCountsAllFailedTicksSinceStartNotInARow) {
    Open();
    FailAll();
    Start();
    ASSERT_TRUE(AllGone());
    platform::ProcessId before[MainFrame::instanceCount];
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before[i] = frame->InstanceProcess(i);
    // Instance 0 comes back healthy from this tick's relaunch.
    wxRemoveFile(tree / "rails_app/behaviour/3000");

    Tick(frame);
    EXPECT_EQ(Log(), (std::vector<wxString>{FailedLine(before[0]), FailedLine(before[1]),
                                            FailedLine(before[2]), FailedLine(before[3])}));
    EXPECT_EQ(frame->FailedTicks(), 1);

    ASSERT_TRUE(Answering(0));
    size_t lines = Log().size();
    Tick(frame);
    EXPECT_EQ(LogSince(lines).size(), 3u);
    EXPECT_EQ(frame->FailedTicks(), 1) << "three failures neither count nor reset";

    tree.SetBehaviour(3000, "exit");
    ASSERT_TRUE(platform::KillProcess(frame->InstanceProcess(0), 2000));
    lines = Log().size();
    Tick(frame);
    EXPECT_EQ(LogSince(lines).size(), 4u);
    EXPECT_EQ(frame->FailedTicks(), 2);

    Click(frame, "ID_STOP");
    Click(frame, "ID_START");
    EXPECT_TRUE(frame->IsRunning());
    EXPECT_EQ(frame->FailedTicks(), 0);
}

TEST_F(WatchdogTest, GivesUpAtTheTickAfterTheFifteenthAllFailedTick) {
    EXPECT_EQ(Timings().giveUpAfterFailedTicks, 15);
    ASSERT_EQ(host.timings.giveUpAfterFailedTicks, 15);
    // No server program: nothing starts, so every probe fails at once and
    // every recorded process id stays 0.
    appSettings.serverCommand = "no-such-server";
    int kills = 0;
    host.killOverride = [&](const platform::ProcessId&) {
        ++kills;
        return true;
    };
    Open();
    Start();

    const std::vector<wxString> allFailed(4, "0 server failed terminate");
    for (int tick = 1; tick <= 15; ++tick) {
        const size_t lines = Log().size();
        Tick(frame);
        ASSERT_EQ(LogSince(lines), allFailed) << "tick " << tick;
        ASSERT_EQ(frame->FailedTicks(), tick);
        ASSERT_TRUE(frame->IsRunning());
    }
    EXPECT_EQ(kills, 0) << "an id of 0 is never killed";

    const size_t lines = Log().size();
    Tick(frame);
    EXPECT_TRUE(LogSince(lines).empty());
    EXPECT_FALSE(frame->IsRunning());
    EXPECT_FALSE(frame->WatchdogActive());
    EXPECT_EQ(StatusText(frame), notRunning);
    EXPECT_EQ(Lamp(frame), "stop");

    Tick(frame); // a tick that was already queued does nothing any more
    EXPECT_TRUE(LogSince(lines).empty());
}

class GiveUpTest : public WatchdogTest {
protected:
    platform::ProcessId last[MainFrame::instanceCount];
    int kills = 0;

    // Runs up to a give-up that leaves four live, healthy servers behind.
    void GiveUp() {
        host.timings.giveUpAfterFailedTicks = 1;
        Open();
        FailAll();
        Start();
        ASSERT_TRUE(AllGone());
        HealAll();
        Tick(frame);
        ASSERT_EQ(frame->FailedTicks(), 1);
        for (int i = 0; i < MainFrame::instanceCount; ++i) {
            ASSERT_TRUE(Answering(i));
            last[i] = frame->InstanceProcess(i);
        }
        host.killOverride = [&](const platform::ProcessId& process) {
            ++kills;
            return platform::KillProcess(process, host.timings.killWaitMs);
        };
        host.now += wxTimeSpan::Hours(2); // statistics due (period 1)
        const size_t lines = Log().size();

        Tick(frame);

        EXPECT_EQ(LogSince(lines), std::vector<wxString>{"generate statistics"});
        EXPECT_EQ(tree.Records("runner").size(), 1u);
        EXPECT_FALSE(frame->IsRunning());
        EXPECT_FALSE(frame->WatchdogActive());
        EXPECT_EQ(StatusText(frame), notRunning);
        EXPECT_EQ(Lamp(frame), "stop");
        EXPECT_EQ(kills, 0);
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            EXPECT_TRUE(platform::ProcessAlive(last[i])) << i;
    }
};

TEST_F(GiveUpTest, LeavesServersRunningUntilTheWindowCloses) {
    GiveUp();
    const int slept = host.sleptMs;
    Click(frame, "ID_STOP");
    EXPECT_EQ(kills, 0) << "Stop does nothing while not running";
    EXPECT_EQ(host.sleptMs, slept);
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_TRUE(platform::ProcessAlive(last[i])) << i;

    ASSERT_TRUE(CloseFrame(frame));
    EXPECT_EQ(kills, 4);
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_FALSE(platform::ProcessAlive(last[i])) << i;
}

TEST_F(GiveUpTest, StartEndsTheOldServersFirst) {
    GiveUp();
    int oldAliveAtFirstLaunch = -1;
    host.onYield = [&] {
        oldAliveAtFirstLaunch = 0;
        for (const platform::ProcessId& old : last)
            oldAliveAtFirstLaunch += platform::ProcessAlive(old) ? 1 : 0;
    };
    Click(frame, "ID_START");
    EXPECT_EQ(oldAliveAtFirstLaunch, 0);
    EXPECT_TRUE(frame->IsRunning());
    for (int i = 0; i < MainFrame::instanceCount; ++i) {
        EXPECT_FALSE(SameProcess(frame->InstanceProcess(i), last[i])) << i;
        EXPECT_TRUE(Answering(i)) << "the port was free for instance " << i;
    }

    ASSERT_TRUE(CloseFrame(frame));
    for (const platform::ProcessId& id : host.startedIds)
        EXPECT_FALSE(platform::ProcessAlive(id)) << id.pid;
}

TEST_F(WatchdogTest, StopEndsEveryInstanceAndOnlyWhileRunning) {
    Open();
    std::vector<wxString> seen; // status while killing and pausing
    host.killOverride = [&](const platform::ProcessId& process) {
        seen.push_back("kill: " + StatusText(frame) + "|" + Lamp(frame));
        return platform::KillProcess(process, host.timings.killWaitMs);
    };
    host.onSleep = [&](int ms) {
        seen.push_back(wxString::Format("pause %d: ", ms) + StatusText(frame) + "|" + Lamp(frame));
    };
    Click(frame, "ID_STOP"); // not running yet: nothing at all
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(StatusText(frame), "Starting Orvand-Protocol server failed");

    Start();
    seen.clear();
    Click(frame, "ID_STOP");

    std::vector<wxString> expected(4, "kill: Shutdown Orvand-Protocol server... |starting");
    expected.push_back(wxString::Format("pause %d: Shutdown Orvand-Protocol server... |starting",
                                        host.timings.stopPauseMs));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(StatusText(frame), notRunning);
    EXPECT_EQ(Lamp(frame), "stop");
    EXPECT_FALSE(frame->IsRunning());
    EXPECT_FALSE(frame->WatchdogActive());
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_FALSE(platform::ProcessAlive(frame->InstanceProcess(i))) << i;

    seen.clear();
    Click(frame, "ID_STOP");
    EXPECT_TRUE(seen.empty());
}

// Checks the box's text and caption, then presses OK.
class ExpectStopError : public wxExpectModal<wxMessageDialog> {
public:
    explicit ExpectStopError(int* shown) : wxExpectModal<wxMessageDialog>(wxOK), m_shown(shown) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        ++*m_shown;
        EXPECT_EQ(dialog->GetMessage(), "Error server stopping. Please restart computer");
        EXPECT_EQ(dialog->GetCaption(), "Message");
        EXPECT_TRUE(dialog->GetMessageDialogStyle() & wxOK);
        return wxExpectModal<wxMessageDialog>::OnInvoked(dialog);
    }

private:
    int* m_shown;
};

TEST_F(WatchdogTest, KillThatDoesNotEndTheProcessShowsOneBoxPerInstance) {
    Open();
    Start();
    // Instances 1 and 3 outlive their kill.
    const platform::ProcessId stubborn[] = {frame->InstanceProcess(1), frame->InstanceProcess(3)};
    host.killOverride = [&](const platform::ProcessId& process) {
        for (const platform::ProcessId& s : stubborn)
            if (SameProcess(s, process))
                return false;
        return platform::KillProcess(process, host.timings.killWaitMs);
    };
    host.realDialogs = true;

    int shown = 0;
    wxTEST_DIALOG(Click(frame, "ID_STOP"), ExpectStopError(&shown), ExpectStopError(&shown));

    EXPECT_EQ(shown, 2);
    EXPECT_FALSE(platform::ProcessAlive(frame->InstanceProcess(0)));
    EXPECT_FALSE(platform::ProcessAlive(frame->InstanceProcess(2)));
    EXPECT_TRUE(platform::ProcessAlive(stubborn[0]));
    EXPECT_TRUE(platform::ProcessAlive(stubborn[1]));
    EXPECT_FALSE(frame->IsRunning());
    EXPECT_EQ(StatusText(frame), notRunning);
}

// A Stop click or the closing of the window let through by the yield of a
// relaunch inside a tick.
enum class Interruption { StopClick, WindowClose };

void PrintTo(Interruption interruption, std::ostream* out) {
    *out << (interruption == Interruption::StopClick ? "StopClick" : "WindowClose");
}

class WatchdogInterruptTest : public WatchdogTest,
                              public ::testing::WithParamInterface<Interruption> {};

TEST_P(WatchdogInterruptTest, EndsTheTickAndLeavesNoServer) {
    Open();
    tree.SetBehaviour(3001, "exit");
    tree.SetBehaviour(3003, "exit");
    Start();
    ASSERT_TRUE(Answering(0));
    ASSERT_TRUE(Answering(2));
    const platform::ProcessId old1 = frame->InstanceProcess(1);
    const size_t launches = host.started.size();
    host.onYield = [&] {
        if (GetParam() == Interruption::StopClick)
            Click(frame, "ID_STOP");
        else
            frame->Close(true);
    };

    Tick(frame);

    // Instance 3 failed too but is neither logged nor relaunched.
    EXPECT_EQ(Log(), std::vector<wxString>{FailedLine(old1)});
    EXPECT_EQ(host.started.size(), launches + 1);
    if (GetParam() == Interruption::WindowClose) {
        EXPECT_TRUE(WaitFor([&] { return !frame; }, 10000)) << "the window goes after the tick";
    } else {
        EXPECT_FALSE(frame->IsRunning());
        EXPECT_FALSE(frame->WatchdogActive());
        EXPECT_EQ(StatusText(frame), notRunning);
        EXPECT_EQ(frame->FailedTicks(), 0);
        EXPECT_FALSE(frame->OperationInProgress());
    }
    for (const platform::ProcessId& id : host.startedIds)
        EXPECT_FALSE(platform::ProcessAlive(id)) << id.pid;
}

INSTANTIATE_TEST_SUITE_P(Watchdog, WatchdogInterruptTest,
                         ::testing::Values(Interruption::StopClick, Interruption::WindowClose),
                         ::testing::PrintToStringParamName());

TEST_F(WatchdogTest, GenerateClickedDuringATickIsIgnored) {
    Open();
    tree.SetBehaviour(3001, "exit");
    Start();
    bool clickedInsideTick = false;
    host.onYield = [&] {
        clickedInsideTick = frame->OperationInProgress();
        Click(frame, "ID_GENERATE");
    };

    Tick(frame);

    EXPECT_TRUE(clickedInsideTick);
    EXPECT_EQ(CountOf(Log(), "generate statistics"), 0);
    EXPECT_TRUE(tree.Records("runner").empty());

    Click(frame, "ID_GENERATE"); // and outside a tick it works
    EXPECT_EQ(CountOf(Log(), "generate statistics"), 1);
    EXPECT_EQ(tree.Records("runner").size(), 1u);
}

TEST_F(WatchdogTest, TicksDueDuringStatisticsRunOnceAfterIt) {
    // A job that takes a while, so ticks come due while it is waited for.
    WriteFile(tree / "rails_app/script/runner", "sleep 0.6\n");
    appSettings.serverCommand = "no-such-server"; // a tick is cheap and visible
    Open();
    Start();
    host.services["MySQL"] = platform::ServiceState::NotRunning;

    int ticksSent = 0;
    int ranInside = 0;
    wxTimer clock;
    clock.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ++ticksSent;
        Tick(frame);
        ranInside += static_cast<int>(tree.Records("net").size());
    });
    clock.Start(50);
    Click(frame, "ID_GENERATE");
    clock.Stop();

    EXPECT_GE(ticksSent, 3);
    EXPECT_EQ(ranInside, 0);
    EXPECT_EQ(Log(), std::vector<wxString>{"generate statistics"});

    EXPECT_TRUE(WaitFor([&] { return tree.Records("net").size() == 1; }));
    Pump(300);
    EXPECT_EQ(tree.Records("net").size(), 1u);
    const std::vector<wxString> log = Log();
    EXPECT_EQ(CountOf(log, "mysql restart"), 1);
    EXPECT_EQ(CountOf(log, "0 server failed terminate"), 4);
    EXPECT_EQ(frame->FailedTicks(), 1);
}

} // namespace
