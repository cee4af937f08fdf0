// The five-minute watchdog and stopping the instances, against real server
// processes of the fixture tree.
#include "support/FrameDriver.h"

#include "app/AppSettings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/testing.h>

// Handed to posix_spawn below, so that the child gets this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

const wxString notRunning = "Orvand-Protocol server not running";

// The line names the process that was judged, so a test has to save the id before the tick puts a
// new process in its place.
wxString FailedLine(const platform::ProcessId& process) {
    return wxString::Format("%ld server failed terminate", process.pid);
}

// Message boxes go to the real dialog code when asked to; starts can be
// watched.
class WatchdogHost : public TestHost {
public:
    // While false, boxes are recorded in messages by TestHost and nothing is shown.
    bool realDialogs = false;
    // Called before the launch itself, so a test sees the state of things just before the new
    // process exists.
    std::function<void(const wxArrayString& argv)> onSpawn;

    platform::ProcessId Spawn(const wxArrayString& argv, const platform::SpawnOptions& options,
                              platform::ExitHandler onExit) override {
        if (onSpawn)
            onSpawn(argv);
        return TestHost::Spawn(argv, options, std::move(onExit));
    }

    void ShowMessage(const wxString& message, const wxString& caption, long style,
                     wxWindow* parent) override {
        if (realDialogs)
            Host::ShowMessage(message, caption, style, parent);
        else
            TestHost::ShowMessage(message, caption, style, parent);
    }
};

// Each test gets its own tree, host and window. Members are destroyed in reverse order: the host
// ends its processes first, then the working directory is left, and only then is the tree removed.
class WatchdogTest : public ::testing::Test {
protected:
    FixtureTree tree;
    WorkingDirectory root{tree.Root()};
    WatchdogHost host;
    // Turns null by itself when the window is destroyed, which is how the tests see that a close
    // has finished.
    wxWeakRef<MainFrame> frame;

    void SetUp() override {
        // Must come before Open, and a test that needs other settings or timings changes them in
        // between.
        UseDefaultSettings(tree.Root());
        host.timings.startupDelayMs = 3600 * 1000; // started by the tests
        host.timings.launchSettleMs = 200;
        host.timings.probeTimeoutSeconds = 1;
        // These tests are about what the tick does: an instance that ends
        // waits for it.
        host.timings.relaunchFirstDelayMs = host.timings.watchdogPeriodMs;
    }

    void TearDown() override {
        // The hooks are dropped before the window closes: they refer to local variables of the
        // test body, which are gone by now, and closing ends servers and would call them.
        // Processes a test kept alive through killOverride can then really be ended.
        host.killOverride = nullptr;
        host.onSpawn = nullptr;
        host.realDialogs = false;
        EXPECT_TRUE(CloseFrame(frame));
    }

    // Not part of SetUp, so that a test can first change settings, timings and behaviours.
    void Open() { frame = new MainFrame(wxTheApp); }
    Supervisor& Sup() { return frame->GetSupervisor(); }

    void Start() {
        ASSERT_TRUE(StartServers(frame));
        ASSERT_TRUE(Sup().WatchdogArmed());
    }

    void FailAll() {
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            tree.SetBehaviour(Sup().InstancePort(i), "exit");
    }

    void HealAll() {
        // Removing a file that is not there would log an error; for an instance without a
        // behaviour file that is the normal case.
        wxLogNull absentIsHealthy;
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            wxRemoveFile(tree / wxString::Format("rails_app/behaviour/%d", Sup().InstancePort(i)));
    }

    bool Answering(int index) {
        return WaitFor([&] { return PortAnswers(Sup().InstancePort(index)); }, 10000);
    }

    // Asks for the instance's present process at each look, so one that is relaunched meanwhile
    // counts as alive again.
    bool AllGoneOf(const std::vector<int>& indices) {
        return WaitFor([&] {
            for (int i : indices)
                if (platform::ProcessAlive(Sup().InstanceProcess(i)))
                    return false;
            return true;
        });
    }
    bool AllGone() { return AllGoneOf({0, 1, 2, 3}); }

    // Rings the watchdog and returns while the tick's relaunch settles.
    bool TickUntilRelaunch(size_t launchesBefore) {
        // The launch count tells when the tick has reached its first relaunch. The tick is then
        // still under way, which is the moment the interruption tests need.
        Sup().OnWatchdogAlarm();
        return WaitFor([&] { return host.started.size() > launchesBefore; });
    }

    std::vector<wxString> Log() const { return EventTexts(tree / "error.log"); }

    // The log lines written since the log had `from` lines.
    std::vector<wxString> LogSince(size_t from) const {
        // Read once, so both ends of the range below belong to the same vector.
        const std::vector<wxString> all = Log();
        // Start is clamped to the log's length: from 5 in a log of 3 lines gives an empty result
        // instead of a range that begins past the end.
        return std::vector<wxString>(all.begin() + std::min(from, all.size()), all.end());
    }
};

TEST_F(WatchdogTest, OnlyTheFailingInstanceIsLoggedKilledAndRelaunched) {
    Open();
    tree.SetBehaviour(3002, "stall"); // answers once, then holds its port and never answers
    Start();
    for (int i : {0, 1, 3})
        ASSERT_TRUE(Answering(i));
    // Instance 2 cannot be checked with Answering, which might come after its one answer. The end
    // of its boot shows that the answer was seen, so the tick will judge it.
    ASSERT_TRUE(WaitFor([&] { return Sup().InstanceBootingForMs(2) == 0; }));
    // Saved before the tick, to tell afterwards which instances were replaced and to build the log
    // line.
    platform::ProcessId before[MainFrame::instanceCount];
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before[i] = Sup().InstanceProcess(i);
    const size_t launches = host.started.size();

    ASSERT_TRUE(Tick(frame));

    EXPECT_EQ(Log(), std::vector<wxString>{FailedLine(before[2])});
    EXPECT_FALSE(platform::ProcessAlive(before[2]));
    ASSERT_EQ(host.started.size(), launches + 1);
    // The port is the last argument of the server command, so this shows which instance was
    // relaunched.
    EXPECT_EQ(host.started.back().Last(), "3002");
    EXPECT_NE(Sup().InstanceProcess(2), before[2]);
    EXPECT_TRUE(platform::ProcessAlive(Sup().InstanceProcess(2)));
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(Sup().InstanceProcess(i), before[i]) << i;
        EXPECT_TRUE(platform::ProcessAlive(before[i])) << i;
    }
    // A tick counts as failed only when all four instances fail; one out of four leaves the
    // counter at 0.
    EXPECT_EQ(Sup().FailedTicks(), 0);
    EXPECT_EQ(Sup().GetState(), Supervisor::State::Running);
    EXPECT_TRUE(Sup().WatchdogArmed());
}

// The counter goes 1 after four failures, stays 1 after three, goes to 2 after four again, and
// returns to 0 with a new start.
TEST_F(WatchdogTest, CounterCountsAllFailedTicksSinceStartNotInARow) {
    Open();
    FailAll();
    Start();
    ASSERT_TRUE(AllGone());
    platform::ProcessId before[MainFrame::instanceCount];
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before[i] = Sup().InstanceProcess(i);
    // Instance 0 comes back healthy from this tick's relaunch.
    wxRemoveFile(tree / "rails_app/behaviour/3000");

    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(Log(), (std::vector<wxString>{FailedLine(before[0]), FailedLine(before[1]),
                                            FailedLine(before[2]), FailedLine(before[3])}));
    EXPECT_EQ(Sup().FailedTicks(), 1);

    ASSERT_TRUE(Answering(0));
    ASSERT_TRUE(AllGoneOf({1, 2, 3}));
    size_t lines = Log().size();
    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(LogSince(lines).size(), 3u);
    EXPECT_EQ(Sup().FailedTicks(), 1) << "three failures neither count nor reset";

    // Set before the kill, so that the relaunch fails too. Nothing relaunches the instance before
    // the tick, because SetUp made the first delay as long as the watchdog period.
    tree.SetBehaviour(3000, "exit");
    const platform::ProcessId healthy = Sup().InstanceProcess(0);
    platform::Kill(healthy);
    ASSERT_TRUE(WaitFor([&] { return !platform::ProcessAlive(healthy); }));
    // All four must be gone before the tick; an instance still alive might not be counted as
    // failed.
    ASSERT_TRUE(AllGone());
    lines = Log().size();
    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(LogSince(lines).size(), 4u);
    EXPECT_EQ(Sup().FailedTicks(), 2);

    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    ASSERT_TRUE(StartServers(frame));
    EXPECT_EQ(Sup().FailedTicks(), 0);
}

TEST_F(WatchdogTest, GivesUpAtTheTickAfterTheFifteenthAllFailedTick) {
    // Checks the program's own default and then the host's, to show that TestHost's faster timings
    // leave this limit alone.
    EXPECT_EQ(Timings().giveUpAfterFailedTicks, 15);
    ASSERT_EQ(host.timings.giveUpAfterFailedTicks, 15);
    // No server program: nothing starts, so every probe fails at once and
    // every recorded process id stays 0.
    appSettings.serverCommand = "no-such-server";
    int kills = 0;
    // Returning true swallows the request, so a call would be counted without any signal being
    // sent.
    host.killOverride = [&](const platform::ProcessId&) {
        ++kills;
        return true;
    };
    Open();
    Start();

    // No process was ever made: each launch says why, and no id is named.
    std::vector<wxString> allFailed;
    for (int port = 3000; port < 3004; ++port)
        allFailed.push_back(wxString::Format(
            "server on port %d could not be launched: no-such-server: no such program", port));
    // Ticks 1 to 15 each fail, relaunch in vain and raise the counter by one, with the watchdog
    // still armed after the fifteenth.
    for (int tick = 1; tick <= 15; ++tick) {
        const size_t lines = Log().size();
        ASSERT_TRUE(Tick(frame));
        ASSERT_EQ(LogSince(lines), allFailed) << "tick " << tick;
        ASSERT_EQ(Sup().FailedTicks(), tick);
        ASSERT_TRUE(Sup().WatchdogArmed());
    }
    EXPECT_EQ(kills, 0) << "an id of 0 is never killed";

    // The sixteenth tick finds the counter at 15 and gives up: it logs nothing, launches nothing
    // and disarms the watchdog.
    const size_t lines = Log().size();
    ASSERT_TRUE(Tick(frame));
    EXPECT_TRUE(LogSince(lines).empty());
    EXPECT_EQ(Sup().GetState(), Supervisor::State::Stopped);
    EXPECT_FALSE(Sup().WatchdogArmed());
    EXPECT_EQ(StatusText(frame), notRunning);
    EXPECT_EQ(Lamp(frame), "stop");

    ASSERT_TRUE(Tick(frame)); // a ring that was already due does nothing any more
    EXPECT_TRUE(LogSince(lines).empty());
}

// Starts the tests from a watchdog that has given up while the servers of its last relaunch are
// up.
class GiveUpTest : public WatchdogTest {
protected:
    platform::ProcessId last[MainFrame::instanceCount];
    int kills = 0;

    // Runs up to a give-up that leaves four live, healthy servers behind.
    void GiveUp() {
        // With a limit of 1 the first failed tick counts and the second gives up, so two ticks
        // replace the sixteen of the default.
        host.timings.giveUpAfterFailedTicks = 1;
        Open();
        FailAll();
        Start();
        ASSERT_TRUE(AllGone());
        // Healed after the servers have gone but before the tick: the tick still finds four
        // failures, and the servers it relaunches stay up.
        HealAll();
        ASSERT_TRUE(Tick(frame));
        ASSERT_EQ(Sup().FailedTicks(), 1);
        for (int i = 0; i < MainFrame::instanceCount; ++i) {
            ASSERT_TRUE(Answering(i));
            last[i] = Sup().InstanceProcess(i);
        }
        // Counts and then returns false, so the real signals are still sent and the servers really
        // end later.
        host.killOverride = [&](const platform::ProcessId&) {
            ++kills;
            return false;
        };
        // The host's clock stands still unless moved. Two hours put it past the period of 1, so
        // the next tick also has statistics to run.
        host.now += wxTimeSpan::Hours(2); // statistics due (period 1)
        const size_t lines = Log().size();

        ASSERT_TRUE(Tick(frame));

        // The tick that gives up still runs the statistics that are due, and reports no server as
        // failed.
        EXPECT_EQ(LogSince(lines), std::vector<wxString>{"generate statistics"});
        EXPECT_EQ(tree.Records("runner").size(), 1u);
        EXPECT_EQ(Sup().GetState(), Supervisor::State::Stopped);
        EXPECT_FALSE(Sup().WatchdogArmed());
        EXPECT_EQ(StatusText(frame), notRunning);
        EXPECT_EQ(Lamp(frame), "stop");
        // Giving up ends supervision, not the servers: none was asked to end and all four stay
        // alive.
        EXPECT_EQ(kills, 0);
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            EXPECT_TRUE(platform::ProcessAlive(last[i])) << i;
    }

    void ExpectLeftBehindEnded() {
        // The hook sees requests to end as well as kills, so four calls for four servers mean that
        // none needed a kill on top of its request.
        EXPECT_EQ(kills, 4);
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            EXPECT_TRUE(WaitFor([&] { return !platform::ProcessAlive(last[i]); })) << i;
    }
};

// The servers a watchdog that gave up left running are ended by Stop, which
// is enabled for them, as by closing.
TEST_F(GiveUpTest, StopEndsTheServersLeftBehind) {
    GiveUp();
    EXPECT_TRUE(ButtonEnabled(frame, "ID_STOP"));
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    ExpectLeftBehindEnded();
    EXPECT_EQ(StatusText(frame), notRunning);
    EXPECT_FALSE(Sup().CanStop());
}

TEST_F(GiveUpTest, ClosingEndsTheServersLeftBehind) {
    GiveUp();
    ASSERT_TRUE(CloseFrame(frame));
    ExpectLeftBehindEnded();
}

TEST_F(GiveUpTest, StartEndsTheOldServersFirst) {
    GiveUp();
    // -1 stands for no launch seen yet. It differs from 0, so the check below also fails if
    // nothing was launched at all.
    int oldAliveAtFirstLaunch = -1;
    host.onSpawn = [&](const wxArrayString&) {
        // Only the first launch is of interest; by the later ones a new server is already
        // starting.
        if (oldAliveAtFirstLaunch >= 0)
            return;
        oldAliveAtFirstLaunch = 0;
        for (const platform::ProcessId& old : last)
            oldAliveAtFirstLaunch += platform::ProcessAlive(old) ? 1 : 0;
    };
    ASSERT_TRUE(StartServers(frame));
    // All the old servers were gone before the first new one was launched, since they held the
    // ports the new ones need.
    EXPECT_EQ(oldAliveAtFirstLaunch, 0);
    for (int i = 0; i < MainFrame::instanceCount; ++i) {
        EXPECT_NE(Sup().InstanceProcess(i), last[i]) << i;
        EXPECT_TRUE(Answering(i)) << "the port was free for instance " << i;
    }

    ASSERT_TRUE(CloseFrame(frame));
    // The list has grown since the first start, so it covers the servers left behind, those
    // launched after them and any that ended long ago.
    for (const platform::ProcessId& id : host.startedIds)
        EXPECT_FALSE(platform::ProcessAlive(id)) << id.pid;
}

TEST_F(WatchdogTest, StopEndsEveryInstanceThenPausesAndOnlyWhileRunning) {
    Open();
    Start();
    host.timings.stopPauseMs = 1500; // long enough to look at the window during it
    std::vector<wxString> seen;      // status while killing
    // Notes what the window shows at the moment of each request, then lets the request through.
    host.killOverride = [&](const platform::ProcessId&) {
        seen.push_back(StatusText(frame) + "|" + Lamp(frame));
        return false;
    };
    Click(frame, "ID_STOP");
    EXPECT_FALSE(ButtonEnabled(frame, "ID_STOP"));
    EXPECT_FALSE(ButtonEnabled(frame, "ID_START"));

    // Four equal entries: one request per instance, with the shutdown text and the lamp already
    // set before the first.
    EXPECT_EQ(seen, std::vector<wxString>(4, "Shutdown Orvand-Protocol server... |starting"));
    // Every instance gone, and the pause still under way.
    ASSERT_TRUE(AllGone());
    // The processes have ended but the 1500 ms pause has not, so the state is Stopping and not yet
    // Stopped.
    EXPECT_EQ(Sup().GetState(), Supervisor::State::Stopping);
    EXPECT_EQ(StatusText(frame), "Shutdown Orvand-Protocol server... ");
    EXPECT_EQ(Lamp(frame), "starting");

    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_EQ(StatusText(frame), notRunning);
    EXPECT_EQ(Lamp(frame), "stop");
    EXPECT_EQ(Sup().GetState(), Supervisor::State::Stopped);
    EXPECT_FALSE(Sup().WatchdogArmed());
    EXPECT_TRUE(ButtonEnabled(frame, "ID_START"));
    EXPECT_FALSE(ButtonEnabled(frame, "ID_STOP"));

    // Stopped with nothing left: Stop does nothing at all.
    seen.clear();
    Click(frame, "ID_STOP");
    // Gives a stop that was wrongly begun the time to show itself before the checks.
    Pump(50);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(Sup().GetState(), Supervisor::State::Stopped);
}

// A server that takes a second to finish on SIGTERM gets to finish; one
// that ignores it is killed after the grace.
TEST_F(WatchdogTest, StopLetsAServerFinishAndKillsOneThatIgnoresTheRequest) {
    tree.SetBehaviour(3000, "slow-stop");
    tree.SetBehaviour(3001, "ignore-term");
    Open();
    Start();
    // The servers must be up before the stop, or they would be ended while booting and their way
    // of stopping would not be seen.
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        ASSERT_TRUE(Answering(i)) << i;
    // Written by the slow server when it has finished, so its presence shows that the server was
    // not cut short.
    const wxString mark = tree / "record/stopped-3000";
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_TRUE(wxFileExists(mark)) << "the server was killed before it finished";
    // Asked without a wait: once the window has settled nothing of the servers may be left,
    // including anything they started themselves.
    EXPECT_TRUE(NothingRunsIn(tree / "rails_app"));
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_FALSE(platform::ProcessAlive(Sup().InstanceProcess(i))) << i;
    EXPECT_EQ(StatusText(frame), notRunning);
}

// Checks the box's text and caption, then presses OK.
class ExpectStopError : public wxExpectModal<wxMessageDialog> {
public:
    explicit ExpectStopError(int* shown) : wxExpectModal<wxMessageDialog>(wxOK), m_shown(shown) {}

protected:
    // The method is const, so the count is kept outside and reached through the pointer. The base
    // class then supplies the wxOK given to the constructor as the answer.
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
    const platform::ProcessId stubborn[] = {Sup().InstanceProcess(1), Sup().InstanceProcess(3)};
    // True means handled, so instances 1 and 3 never get a signal; the other two get the real one.
    // TearDown clears the hook, and closing the window can then end the two as well.
    host.killOverride = [&](const platform::ProcessId& process) {
        return process == stubborn[0] || process == stubborn[1];
    };
    // Needed for the macro below, which catches real wxWidgets dialogs; TestHost would merely
    // record the text.
    host.realDialogs = true;

    int shown = 0;
    // Expects exactly two boxes, one for each instance that stays alive. The wait is inside the
    // block because the boxes may come after the click has returned, and they are caught only
    // while the block runs.
    wxTEST_DIALOG(
        {
            Click(frame, "ID_STOP");
            EXPECT_TRUE(WaitFor([&] { return shown == 2 && Settled(frame); }));
        },
        ExpectStopError(&shown), ExpectStopError(&shown));

    EXPECT_EQ(shown, 2);
    EXPECT_FALSE(platform::ProcessAlive(Sup().InstanceProcess(0)));
    EXPECT_FALSE(platform::ProcessAlive(Sup().InstanceProcess(2)));
    EXPECT_TRUE(platform::ProcessAlive(stubborn[0]));
    EXPECT_TRUE(platform::ProcessAlive(stubborn[1]));
    EXPECT_FALSE(Sup().WatchdogArmed());
    EXPECT_EQ(StatusText(frame), notRunning);
    // What would not die can be stopped again.
    EXPECT_TRUE(ButtonEnabled(frame, "ID_STOP"));
}

// What the operator does while a tick waits for a relaunched instance.
enum class Interruption { StopClick, WindowClose, StopThenStart };

// gtest finds this function by its name and uses it for the test names too, which may hold only
// letters, digits and underscores.
void PrintTo(Interruption interruption, std::ostream* out) {
    *out << (interruption == Interruption::StopClick     ? "StopClick"
             : interruption == Interruption::WindowClose ? "WindowClose"
                                                         : "StopThenStart");
}

class WatchdogInterruptTest : public WatchdogTest,
                              public ::testing::WithParamInterface<Interruption> {};

TEST_P(WatchdogInterruptTest, EndsTheTickAndLeavesNoServerOfIt) {
    Open();
    // Two failing instances, so that the tick still has work left when it is interrupted during
    // the first.
    tree.SetBehaviour(3001, "exit");
    tree.SetBehaviour(3003, "exit");
    Start();
    ASSERT_TRUE(Answering(0));
    ASSERT_TRUE(Answering(2));
    ASSERT_TRUE(AllGoneOf({1, 3}));
    const platform::ProcessId old1 = Sup().InstanceProcess(1);
    const size_t launches = host.started.size();
    // A leftover log, so that the start at the end can be seen to remove it.
    WriteFile(tree / "rails_app/log/production.log", "old\n");
    host.timings.launchSettleMs = 5000; // the relaunch of instance 1 settles

    // Returns once instance 1 has been launched again, while the tick waits out the 5000 ms for it
    // and has not reached instance 3.
    ASSERT_TRUE(TickUntilRelaunch(launches));
    ASSERT_EQ(Sup().GetState(), Supervisor::State::Ticking);
    switch (GetParam()) {
    case Interruption::WindowClose:
        frame->Close(true);
        break;
    // Both remaining values begin with a stop; StopThenStart goes on further down.
    default:
        Click(frame, "ID_STOP");
        break;
    }
    // A closed window leaves the reference null, which has to be asked first: Settled is for a
    // window that still exists.
    ASSERT_TRUE(WaitFor([&] { return !frame || Settled(frame); }));

    // Instance 3 failed too but is neither logged nor relaunched.
    EXPECT_EQ(Log(), std::vector<wxString>{FailedLine(old1)});
    // One launch more than before: that of instance 1.
    EXPECT_EQ(host.started.size(), launches + 1);
    if (GetParam() == Interruption::WindowClose) {
        EXPECT_TRUE(WaitFor([&] { return !frame; }, 10000));
    } else {
        EXPECT_EQ(Sup().GetState(), Supervisor::State::Stopped);
        EXPECT_FALSE(Sup().WatchdogArmed());
        EXPECT_EQ(StatusText(frame), notRunning);
        EXPECT_EQ(Sup().FailedTicks(), 0);
    }
    // Includes the server launched by the interrupted tick, which must not outlive it.
    for (const platform::ProcessId& id : host.startedIds)
        EXPECT_FALSE(platform::ProcessAlive(id)) << id.pid;
    if (GetParam() != Interruption::StopThenStart)
        return;

    // A start after it is a whole start: logs removed, each instance in the
    // application directory with the stack's PATH, all four up.
    HealAll();
    host.timings.launchSettleMs = 200;
    ASSERT_TRUE(StartServers(frame));
    EXPECT_TRUE(WaitFor([&] { return StatusText(frame) == "Orvand-Protocol server run"; }));
    EXPECT_FALSE(wxFileExists(tree / "rails_app/log/production.log"));
    // Four launches from the first start, one from the tick and four from this start: 4 + 1 + 4 =
    // 9.
    ASSERT_EQ(host.started.size(), launches + 1 + MainFrame::instanceCount);
    // Begins after the tick's launch, so with launches at 4 it covers entries 5 to 8, the four of
    // the new start.
    for (size_t k = launches + 1; k < host.started.size(); ++k) {
        const platform::SpawnOptions& options = host.startedOptions[k];
        EXPECT_EQ(options.workingDirectory, tree / "rails_app");
        // The tree's own directory comes first and the colon shows that more follows, so its
        // programs are found before others of the same name.
        EXPECT_TRUE(options.environment.at("PATH").StartsWith(tree / "bin/ImageMagick:"));
        EXPECT_EQ(options.environment.at("MAGICK_HOME"), tree / "bin/ImageMagick");
    }
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_TRUE(Answering(i)) << i;
    // The servers' directory was passed as a launch option; the manager itself has not moved.
    EXPECT_EQ(wxGetCwd(), tree.Root());
}

INSTANTIATE_TEST_SUITE_P(Watchdog, WatchdogInterruptTest,
                         ::testing::Values(Interruption::StopClick, Interruption::WindowClose,
                                           Interruption::StopThenStart),
                         ::testing::PrintToStringParamName());

// A tick is supervision: the statistics job and the browser work beside it.
TEST_F(WatchdogTest, DuringARelaunchGenerateAndTheBrowserWork) {
    Open();
    tree.SetBehaviour(3001, "exit");
    Start();
    ASSERT_TRUE(AllGoneOf({1}));
    const size_t launches = host.started.size();
    // Long enough for both clicks to fall within the relaunch.
    host.timings.launchSettleMs = 2000;
    ASSERT_TRUE(TickUntilRelaunch(launches));

    EXPECT_TRUE(ButtonEnabled(frame, "ID_GENERATE"));
    EXPECT_TRUE(ButtonEnabled(frame, "ID_START_BROWSER"));
    Click(frame, "ID_GENERATE");
    Click(frame, "ID_START_BROWSER");
    ASSERT_TRUE(WaitSettled(frame));

    // The job ran once although it was asked for in the middle of a tick.
    EXPECT_EQ(CountOf(Log(), "generate statistics"), 1);
    EXPECT_EQ(tree.Records("runner").size(), 1u);
    const auto browser = tree.Records("firefox");
    ASSERT_EQ(browser.size(), 1u);
    // The first field of a record is the working directory the program was started in.
    EXPECT_EQ(browser[0][0], tree / "mozilla");
}

// A tick that comes due while the statistics job runs is not put off.
TEST_F(WatchdogTest, ATickDueDuringStatisticsRunsAtOnce) {
    // A job that takes a while, so the tick comes while it runs.
    WriteFile(tree / "rails_app/script/runner", "sleep 0.6\n");
    appSettings.serverCommand = "no-such-server"; // a tick is cheap and visible
    Open();
    Start();
    // Gives the tick something to do that shows at once: a restart recorded by the host.
    host.services["MySQL"] = platform::ServiceState::NotRunning;

    Click(frame, "ID_GENERATE");
    ASSERT_EQ(Sup().GetState(), Supervisor::State::GeneratingStatistics);
    Sup().OnWatchdogAlarm();
    EXPECT_TRUE(WaitFor([&] { return host.restarts.size() == 1u; }, 5000));
    // Port 3003 is the last of the four, so its line marks the end of a round of launches. The
    // start-up writes it once and the tick a second time.
    const wxString notLaunched =
        "server on port 3003 could not be launched: no-such-server: no such program";
    EXPECT_TRUE(WaitFor([&] { return CountOf(Log(), notLaunched) == 2; }, 5000));
    // The job is still running after the tick has finished its launches, so the tick did not wait
    // for it.
    EXPECT_EQ(Sup().GetState(), Supervisor::State::GeneratingStatistics);
    EXPECT_TRUE(WaitSettled(frame));
    // The start-up's four launches, then the tick's.
    const std::vector<wxString> log = Log();
    // Four launch failures from the start-up, the statistics line, the restart line and four more
    // failures from the tick make 10.
    ASSERT_EQ(log.size(), 10u);
    // Entries 4 and 5 lie between the two rounds of launches: the job began first, and the tick
    // checked the services before it launched servers.
    EXPECT_EQ(std::vector<wxString>(log.begin() + 4, log.begin() + 6),
              (std::vector<wxString>{"generate statistics", "mysql restart"}));
    EXPECT_EQ(log.back(), notLaunched);
    EXPECT_EQ(Sup().FailedTicks(), 1);
}

// ---- Between ticks ---------------------------------------------------------

TEST_F(WatchdogTest, AKilledInstanceAnswersAgainWithinSecondsWithOneLogLine) {
    // Puts back the program's own delay, which SetUp had stretched to a whole watchdog period;
    // this test is about the relaunch without a tick.
    host.timings.relaunchFirstDelayMs = Timings().relaunchFirstDelayMs;
    Open();
    Start();
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        ASSERT_TRUE(Answering(i));
    const platform::ProcessId old = Sup().InstanceProcess(1);
    // Sent directly and not through the host, so to the supervisor the server has ended by itself.
    ASSERT_EQ(kill(static_cast<pid_t>(old.pid), SIGKILL), 0);
    // The port must first fall silent, or the next wait could be met by the old server.
    ASSERT_TRUE(WaitFor([&] { return !PortAnswers(3001); }, 5000));

    EXPECT_TRUE(WaitFor([&] { return PortAnswers(3001); }, 5000));
    EXPECT_NE(Sup().InstanceProcess(1), old);
    // Leaves time for a second log line to appear, if there were one.
    Pump(500);
    EXPECT_EQ(Log(), std::vector<wxString>{FailedLine(old)});
    EXPECT_EQ(Sup().GetState(), Supervisor::State::Running);
    EXPECT_EQ(Sup().FailedTicks(), 0);
}

// The tooltip over the lamp and the status lines: each instance's port,
// process, launch, relaunches and last answer, following them while shown.
TEST_F(WatchdogTest, TheTooltipTellsEachInstancesStory) {
    // A fixed time, so that the launch times in the tooltip are known beforehand.
    host.now = wxDateTime(15, wxDateTime::Dec, 2026, 9, 41, 7);
    Open();
    wxStaticText* status = XRCCTRL(*frame, "ID_STATUS", wxStaticText);
    wxStaticBitmap* lamp = XRCCTRL(*frame, "ID_IMAGE", wxStaticBitmap);
    ASSERT_TRUE(status && lamp);
    // Each line is kept whole: it has no space the toolkit could wrap it at.
    auto lines = [&] {
        wxArrayString shown = wxSplit(status->GetToolTipText(), '\n');
        for (wxString& line : shown) {
            EXPECT_EQ(line.Find(' '), wxNOT_FOUND) << line;
            line.Replace(wxString(wxUniChar(0x00A0)), " ");
        }
        return shown;
    };
    ASSERT_EQ(size_t(MainFrame::instanceCount), lines().size()) << status->GetToolTipText();
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_EQ(wxString::Format("Port %d: not running, relaunches: 0, watchdog: not asked yet",
                                   3000 + i),
                  lines()[i]);

    tree.SetBehaviour(3002, "stall");
    Start();
    for (int i : {0, 1, 3})
        ASSERT_TRUE(Answering(i));
    // All four must have finished booting, instance 2 by its single answer, so that the tick
    // judges every one of them.
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            if (Sup().InstanceBootingForMs(i) > 0)
                return false;
        return true;
    }));
    // Moved on before the tick: the instance it relaunches shows 10:15:30, while the others keep
    // 09:41:07.
    host.now = wxDateTime(15, wxDateTime::Dec, 2026, 10, 15, 30);
    ASSERT_TRUE(Tick(frame)); // relaunches 3002, which did not answer
    ASSERT_TRUE(WaitFor([&] { return Sup().InstanceBootingForMs(2) == 0; }));

    wxArrayString expected;
    // Only instance 2 differs: it has a new process and start time, one relaunch, and no answer to
    // the last question.
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        expected.Add(wxString::Format(
            "Port %d: process %ld, running since %s, relaunches: %d, watchdog: %s", 3000 + i,
            Sup().InstanceProcess(i).pid, i == 2 ? "10:15:30" : "09:41:07", i == 2 ? 1 : 0,
            i == 2 ? "no answer" : "answered"));
    EXPECT_EQ(expected, lines()) << wxJoin(lines(), '|');
    EXPECT_EQ(status->GetToolTipText(), lamp->GetToolTipText());

    // With the pointer on the lamp, an instance that ends shows at once,
    // and its relaunch while it boots.
    wxWindow* around = lamp->GetParent();
    // A made-up pointer movement, sent to the window around the lamp. The lamp's place is
    // converted to that window's coordinates and 2 pixels are added each way to land inside it.
    wxMouseEvent over(wxEVT_MOTION);
    over.SetEventObject(around);
    over.SetPosition(around->ScreenToClient(lamp->GetScreenPosition()) + wxPoint(2, 2));
    around->GetEventHandler()->ProcessEvent(over);
    // Set before the kill, so that the next launch of this port boots slowly enough to be seen
    // booting.
    tree.SetBehaviour(3000, "boot-30");
    ASSERT_EQ(0, kill(static_cast<pid_t>(Sup().InstanceProcess(0).pid), SIGKILL));
    // The end shows without a tick. The relaunch count is still 0 and the last answer is kept.
    EXPECT_TRUE(WaitFor([&] {
        return lines()[0] == "Port 3000: not running, relaunches: 0, watchdog: answered";
    })) << lines()[0];
    // Relaunches 3000, which boots for a while, and 3002 again, which still
    // holds its port without answering.
    ASSERT_TRUE(Tick(frame));
    // The text changes as the boot goes on, so the wait looks repeatedly until it reads 1 s.
    EXPECT_TRUE(WaitFor([&] {
        return lines()[0] ==
               wxString::Format("Port 3000: process %ld, booting for 1 s, relaunches: 1",
                                Sup().InstanceProcess(0).pid);
    })) << lines()[0];

    // Stopped: nothing runs, the counts and answers stay.
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    expected.clear();
    // Instance 2 was relaunched by both ticks and instance 0 by the second. Instance 0 had ended
    // before that tick and still keeps its earlier answer.
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        expected.Add(wxString::Format("Port %d: not running, relaunches: %d, watchdog: %s",
                                      3000 + i,
                                      i == 0   ? 1
                                      : i == 2 ? 2
                                               : 0,
                                      i == 2 ? "no answer" : "answered"));
    EXPECT_EQ(expected, lines()) << wxJoin(lines(), '|');
}

// Holds a port the way another program would, until destroyed. Started
// outside the manager's own ways, so that nothing ties it to the manager.
class ForeignListener {
public:
    explicit ForeignListener(int port) {
        // Listens on all addresses of the port and ends by itself after 120 seconds, should the
        // destructor never run.
        const std::string program = wxString::Format("import socket, time\n"
                                                     "s = socket.socket()\n"
                                                     "s.setsockopt(socket.SOL_SOCKET, "
                                                     "socket.SO_REUSEADDR, 1)\n"
                                                     "s.bind(('0.0.0.0', %d))\n"
                                                     "s.listen()\n"
                                                     "time.sleep(120)\n",
                                                     port)
                                        .ToStdString();
        const char* argv[] = {"/usr/bin/python3", "-c", program.c_str(), nullptr};
        // posix_spawn returns an error number and may leave the id undefined, so the id is set to
        // 0 to mark that there is no child.
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = 0;
        // Waits until the system names this very process as the port's holder, so a test that
        // finds Listening true can start its servers at once.
        m_listening = m_pid > 0 && WaitFor([&] { return platform::PortHolder(port).pid == m_pid; });
    }
    ~ForeignListener() {
        // Must not go on with 0: kill would then signal this process's whole group.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        // Reaps the child, so that no zombie is left for later checks and the port is free on
        // return.
        waitpid(m_pid, nullptr, 0);
    }
    bool Listening() const { return m_listening; }
    long Pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
    bool m_listening = false;
};

TEST_F(WatchdogTest, AForeignListenerOnAPortIsNamedOnce) {
    ForeignListener foreign(3002);
    ASSERT_TRUE(foreign.Listening());
    // A short first delay in place of the long one from SetUp, so that relaunches happen between
    // ticks.
    host.timings.relaunchFirstDelayMs = 100;
    Open();
    Start();
    // Instance 2 ends at once, again and again.
    const size_t launches = host.started.size();
    // Three more launches of the blocked instance give the message three more chances to be
    // repeated.
    ASSERT_TRUE(WaitFor([&] { return host.started.size() >= launches + 3; }, 30000));
    // The tick finds it gone: one still settling after a relaunch is not judged.
    ASSERT_TRUE(WaitFor([&] { return !platform::ProcessAlive(Sup().InstanceProcess(2)); }, 30000));
    ASSERT_TRUE(Tick(frame));
    const wxString named =
        wxString::Format("port 3002 is held by process %ld (python3)", foreign.Pid());
    const std::vector<wxString> log = Log();
    // Named once, although every launch since met the same listener.
    EXPECT_EQ(CountOf(log, named), 1);
    // Beyond that line the log may hold only reports of failed instances, whose number depends on
    // how many relaunches fitted in.
    for (const wxString& line : log)
        EXPECT_TRUE(line == named || line.EndsWith("server failed terminate")) << line;
}

} // namespace

// A server that refuses to start says why on its standard error: the line
// reaches the journal and the window, and the instance's log keeps it all.
TEST_F(WatchdogTest, AnInstanceThatRefusesToStartSaysWhy) {
    const wxString refusal = "A server is already running. Check tmp/pids/server.pid.";
    tree.SetBehaviour(3001, "refuse");
    host.timings.launchSettleMs = 3000; // ruby's start included
    Open();
    Start();
    // The server ends by itself after its launch, so the journal entry has to be waited for.
    ASSERT_TRUE(WaitFor([&] {
        return std::any_of(host.journal.begin(), host.journal.end(), [](const Event& e) {
            return e.kind == Event::Kind::InstanceEnded && e.port == 3001;
        });
    }));
    // Takes the first end of any port: the comparison of its output also shows that no other
    // instance ended before 3001.
    const auto ended = std::find_if(host.journal.begin(), host.journal.end(), [](const Event& e) {
        return e.kind == Event::Kind::InstanceEnded;
    });
    // The journal gets the last line alone, while the instance's own log below also keeps the line
    // before it.
    EXPECT_EQ(ended->output, refusal);
    EXPECT_TRUE(ended->text.EndsWith("with exit status 1: " + refusal)) << ended->text;
    EXPECT_EQ(ReadFile(tree / "log/instance-3001.log"), "=> Booting\n" + refusal + "\n");
    // Each instance writes to a log of its own, so nothing of the refusal turns up in a
    // neighbour's.
    EXPECT_EQ(ReadFile(tree / "log/instance-3000.log"), "");
    const wxString status = XRCCTRL(*frame, "ID_STATUS", wxStaticText)->GetLabel();
    // The other three count as answering: one refusal does not make the start as a whole fail.
    EXPECT_TRUE(status.Contains("3 of 4 server instances answering")) << status;
    // Why, on the line under the status.
    const wxString reason = XRCCTRL(*frame, "ID_PROGRESS", wxStaticText)->GetLabel();
    EXPECT_EQ(reason, "3001: " + refusal);
}
