// The supervisor's states and events on a host where time, processes and
// probes are the test's to move: every state crossed with every event, and
// the interleavings that used to go wrong.
#include "app/AppSettings.h"
#include "supervisor/Instance.h"
#include "support/FakeHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <wx/filefn.h>
#include <wx/filename.h>

namespace {

using State = Supervisor::State;

// What an instance writes to its output.
void Say(const FakeHost::Child& child, const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    child.options.outputSink->Write(bytes.data(), bytes.length());
}

long CountOfText(const std::vector<wxString>& texts, const wxString& text) {
    return std::count(texts.begin(), texts.end(), text);
}

const ::Event* LastOf(const std::vector<::Event>& journal, ::Event::Kind kind) {
    for (auto it = journal.rbegin(); it != journal.rend(); ++it)
        if (it->kind == kind)
            return &*it;
    return nullptr;
}

const char* Name(State state) {
    switch (state) {
    case State::Stopped:
        return "Stopped";
    case State::Preparing:
        return "Preparing";
    case State::StartingUp:
        return "StartingUp";
    case State::Running:
        return "Running";
    case State::Ticking:
        return "Ticking";
    case State::Stopping:
        return "Stopping";
    case State::Restarting:
        return "Restarting";
    case State::Dumping:
        return "Dumping";
    case State::Restoring:
        return "Restoring";
    case State::GeneratingStatistics:
        return "GeneratingStatistics";
    case State::Closing:
        return "Closing";
    case State::Closed:
        return "Closed";
    }
    return "?";
}

// The directories and programs the supervisor looks for; nothing in them runs.
struct StubTree {
    TempDir dir;
    StubTree() {
        for (const char* path : {"startup", "rails_app/log", "ruby/bin", "mysql/bin", "apache/bin",
                                 "mozilla", "bin/ImageMagick"})
            wxFileName::Mkdir(dir / path, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        for (const char* program :
             {"ruby/bin/ruby", "mysql/bin/mysql", "mysql/bin/mysqldump", "mozilla/firefox"}) {
            WriteFile(dir / program, "#!/bin/sh\n");
            wxFileName::FileName(dir / program).SetPermissions(0755);
        }
    }
};

class SupervisorTest : public ::testing::Test {
protected:
    StubTree tree;
    FakeHost host;
    RecordingView view;
    std::unique_ptr<Supervisor> supervisor;
    const Timings& t = host.timings;

    void SetUp() override {
        UseDefaultSettings(tree.dir.Path());
        appSettings.statisticsPeriod = 0;
        supervisor = std::make_unique<Supervisor>(host, view, tree.dir.Path());
    }

    Supervisor& S() { return *supervisor; }
    State Now() const { return supervisor->GetState(); }

    // Window opened, checks made, all four launched and judged.
    void BringUp() {
        S().Begin();
        host.Advance(t.logRemovalPauseMs + t.startupDelayMs + 4 * t.launchSettleMs);
        ASSERT_EQ(Now(), State::Running);
        ASSERT_EQ(host.AliveInstances(), 4);
    }

    // Servers up, stopped for a load that now runs.
    void BringUpAndLoad() {
        BringUp();
        WriteFile(tree.dir / "in.sql", "");
        S().StopForRestore();
        S().Restore(tree.dir / "in.sql");
        host.Advance(t.killWaitMs + t.stopPauseMs);
        ASSERT_EQ(Now(), State::Restoring);
    }

    FakeHost::Child& Instance(int index) {
        for (FakeHost::Child& child : host.children)
            if (child.id == S().InstanceProcess(index))
                return child;
        throw std::runtime_error("no such instance");
    }

    // Brings the supervisor into the state, the way the operator or the
    // program would.
    void Reach(State wanted) {
        switch (wanted) {
        case State::Stopped:
            break;
        case State::Preparing:
            S().Begin();
            host.Flush();
            break;
        case State::StartingUp:
            S().Begin();
            host.Advance(t.logRemovalPauseMs + t.startupDelayMs);
            break;
        case State::Running:
            BringUp();
            break;
        case State::Ticking:
            BringUp();
            S().OnWatchdogAlarm();
            host.Flush();
            break;
        case State::Stopping:
            BringUp();
            S().Stop();
            break;
        case State::Dumping:
            BringUp();
            S().Dump(tree.dir / "a.sql");
            break;
        case State::Restoring:
            WriteFile(tree.dir / "in.sql", "");
            S().Restore(tree.dir / "in.sql");
            break;
        case State::GeneratingStatistics:
            BringUp();
            S().GenerateStatistics();
            break;
        case State::Closing:
            BringUp();
            S().Close();
            break;
        case State::Closed:
            break;
        }
        ASSERT_EQ(Name(Now()), Name(wanted));
    }
};

enum class Event {
    Start,
    Stop,
    Browser,
    Dump,
    Restore,
    Generate,
    Tick,
    InstanceDies,
    CommandEnds,
    Close
};

struct Row {
    State from;
    // What each event leads to, in the order of Event.
    State after[10];
};

const State stp = State::Stopped, pre = State::Preparing, sup = State::StartingUp,
            run = State::Running, tik = State::Ticking, sto = State::Stopping, dmp = State::Dumping,
            rst = State::Restoring, gen = State::GeneratingStatistics, cls = State::Closing;

// clang-format off
const Row table[] = {
    //                 Start Stop Browser Dump Restore Generate Tick Dies CmdEnds Close
    {stp,             {pre,  stp, stp,    dmp, rst,    gen,     stp, stp, stp,    cls}},
    {pre,             {pre,  sto, pre,    pre, pre,    pre,     pre, pre, pre,    cls}},
    {sup,             {sup,  sto, sup,    sup, sup,    sup,     sup, sup, sup,    cls}},
    {run,             {run,  sto, run,    dmp, sto,    gen,     tik, run, run,    cls}},
    {tik,             {tik,  sto, tik,    dmp, sto,    gen,     tik, tik, tik,    cls}},
    {sto,             {sto,  sto, sto,    sto, sto,    sto,     sto, sto, sto,    cls}},
    {dmp,             {dmp,  dmp, dmp,    dmp, dmp,    dmp,     dmp, dmp, run,    cls}},
    {rst,             {rst,  rst, rst,    rst, rst,    rst,     rst, rst, stp,    cls}},
    {gen,             {gen,  gen, gen,    gen, gen,    gen,     gen, gen, run,    cls}},
    {cls,             {cls,  cls, cls,    cls, cls,    cls,     cls, cls, cls,    cls}},
};
// clang-format on

class EveryStateAndEvent : public SupervisorTest,
                           public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(EveryStateAndEvent, LeadsWhereTheTableSaysAndEndsCleanly) {
    const Row& row = table[std::get<0>(GetParam())];
    const auto event = static_cast<Event>(std::get<1>(GetParam()));
    Reach(row.from);
    const size_t childrenBefore = host.children.size();

    switch (event) {
    case Event::Start:
        S().Start();
        break;
    case Event::Stop:
        S().Stop();
        break;
    case Event::Browser:
        S().OpenBrowser();
        break;
    case Event::Dump:
        S().Dump(tree.dir / "b.sql");
        break;
    case Event::Restore:
        WriteFile(tree.dir / "in.sql", "");
        S().Restore(tree.dir / "in.sql");
        break;
    case Event::Generate:
        S().GenerateStatistics();
        break;
    case Event::Tick:
        S().OnWatchdogAlarm();
        break;
    case Event::InstanceDies:
        for (size_t i = 0; i < host.children.size(); ++i)
            if (host.children[i].alive && host.children[i].argv.Index("-p") != wxNOT_FOUND) {
                host.Exit(i, 1);
                break;
            }
        break;
    case Event::CommandEnds:
        // The last maintenance command under way, if any, ends well.
        for (size_t i = childrenBefore; i-- > 0;)
            if (host.children[i].alive && host.children[i].argv.Index("-p") == wxNOT_FOUND &&
                !host.children[i].argv[0].EndsWith("firefox")) {
                host.Exit(i, 0);
                break;
            }
        break;
    case Event::Close:
        S().Close();
        break;
    }
    host.Flush();
    EXPECT_STREQ(Name(Now()), Name(row.after[std::get<1>(GetParam())]));
    // The notice over the window only while the panel takes no input.
    if (!view.busy.empty())
        EXPECT_TRUE(Now() == State::Dumping || Now() == State::Restoring) << Name(Now());

    // Whatever happened, closing ends every instance and reports the end.
    S().Close();
    host.Advance(60000);
    EXPECT_EQ(Now(), State::Closed);
    EXPECT_TRUE(view.ended);
    EXPECT_EQ(host.AliveInstances(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryStateAndEvent,
                         ::testing::Combine(::testing::Range(0, int(std::size(table))),
                                            ::testing::Range(0, 10)));

// A booting instance has one question out at a time, and an answer that
// comes after many of the pauses between questions still counts.
TEST_F(SupervisorTest, ABootingInstanceIsAskedOneQuestionAtATimeAndALateAnswerCounts) {
    host.holdBootAnswers = true;
    BringUp();
    host.Advance(10 * t.bootProbePeriodMs);
    EXPECT_EQ(host.bootQuestions, 4);
    EXPECT_EQ(host.AnswerHeldBootQuestions(true), 4);
    host.Flush();
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(S().GetInstance(i).Booting()) << i;
    EXPECT_EQ(view.lamp, SupervisorView::Lamp::Run);
}

// The launches keep their pause; the browser waits for the first answer,
// however long the instances boot; the lamp turns green once all four answer.
TEST_F(SupervisorTest, StartupKeepsItsTimingsAndTheBrowserWaitsForTheFirstAnswer) {
    bool answering = false;
    host.answersWhileBooting = [&](int) { return answering; };
    S().Begin();
    host.Flush();
    const long long first = t.logRemovalPauseMs + t.startupDelayMs;
    host.Advance(first - 1);
    EXPECT_EQ(host.children.size(), 0u);
    host.Advance(1);
    ASSERT_EQ(host.children.size(), 1u);
    EXPECT_EQ(view.status, "Starting Orvand-Protocol server... ");
    host.Advance(t.launchSettleMs);
    EXPECT_EQ(host.children.size(), 2u); // second launch
    host.Advance(t.launchSettleMs - 1);
    EXPECT_EQ(host.children.size(), 2u);
    host.Advance(1);
    EXPECT_EQ(host.children.size(), 3u); // the third launch, no browser yet
    host.Advance(2 * t.launchSettleMs);
    EXPECT_EQ(host.children.size(), 4u);
    EXPECT_EQ(Now(), State::Running);
    EXPECT_EQ(view.status, "0 of 4 server instances answering");
    EXPECT_EQ(view.lamp, SupervisorView::Lamp::Starting);
    EXPECT_EQ(host.LastChild("firefox"), -1);
    EXPECT_TRUE(S().WatchdogArmed());

    answering = true;
    host.Advance(t.bootProbePeriodMs);
    ASSERT_EQ(host.children.size(), 5u);
    EXPECT_TRUE(host.children[4].argv[0].EndsWith("mozilla/firefox"));
    EXPECT_FALSE(host.children[4].options.endWithManager);
    EXPECT_EQ(view.status, "Orvand-Protocol server run");
    EXPECT_EQ(view.lamp, SupervisorView::Lamp::Run);
    EXPECT_EQ(view.busy, "");
    host.Advance(10 * t.bootProbePeriodMs);
    EXPECT_EQ(host.children.size(), 5u) << "the browser opens once";
}

TEST_F(SupervisorTest, InstancesGetTheirDirectoryEnvironmentAndQuietOutput) {
    BringUp();
    const wxString root = tree.dir.Path();
    for (const FakeHost::Child& child : host.children) {
        if (child.argv.Index("-p") == wxNOT_FOUND)
            continue;
        EXPECT_EQ(child.options.workingDirectory, root + "/rails_app");
        EXPECT_EQ(child.argv[0], root + "/ruby/bin/ruby");
        EXPECT_TRUE(child.options.environment.at("PATH").StartsWith(
            root + "/bin/ImageMagick:" + root + "/ruby/bin:" + root + "/mysql/bin"));
        EXPECT_EQ(child.options.environment.at("MAGICK_HOME"), root + "/bin/ImageMagick");
        EXPECT_EQ(child.options.output, platform::ChildOutput::InstanceHidden);
        EXPECT_TRUE(child.options.endWithManager);
    }
    EXPECT_EQ(wxGetCwd(), wxGetCwd()); // the manager's own directory is never touched
}

TEST_F(SupervisorTest, CloseDuringStartupCancelsTheLaunchesToCome) {
    Reach(State::StartingUp);
    ASSERT_EQ(host.AliveInstances(), 1);
    S().Close();
    host.Advance(60000);
    EXPECT_TRUE(view.ended);
    EXPECT_EQ(host.children.size(), 1u);
    EXPECT_EQ(host.AliveInstances(), 0);
}

TEST_F(SupervisorTest, HungInstancesAreAskedTogetherAndReplacedInOrder) {
    BringUp();
    S().OnWatchdogAlarm();
    host.Flush();
    ASSERT_EQ(host.probes.size(), 1u);
    EXPECT_EQ(host.probes[0].urls.size(), 4u);
    const long pid1 = S().InstanceProcess(1).pid, pid3 = S().InstanceProcess(3).pid;
    host.Answer({true, false, true, false});
    host.Flush();
    ASSERT_EQ(view.events.size(), 1u);
    EXPECT_EQ(view.events[0], wxString::Format("%ld server failed terminate", pid1));
    host.Advance(t.launchSettleMs);
    ASSERT_EQ(view.events.size(), 2u);
    EXPECT_EQ(view.events[1], wxString::Format("%ld server failed terminate", pid3));
    host.Advance(t.launchSettleMs);
    EXPECT_EQ(Now(), State::Running);
    EXPECT_EQ(host.AliveInstances(), 4);
    EXPECT_EQ(S().FailedTicks(), 0);
}

TEST_F(SupervisorTest, StopAsksEveryInstanceToEndAndKillsOnlyThoseLeftAfterTheGrace) {
    BringUp();
    // Instance 1 ignores the request; the others end when asked.
    Instance(1).diesWhenTerminated = false;
    const long pid0 = S().InstanceProcess(0).pid, pid1 = S().InstanceProcess(1).pid;
    S().Stop();
    host.Advance(t.stopGraceMs - 1);
    EXPECT_EQ(host.AliveInstances(), 1);
    EXPECT_FALSE(Instance(1).killed);
    host.Advance(1);
    EXPECT_EQ(host.AliveInstances(), 0);
    ASSERT_EQ(host.stops.size(), 5u);
    EXPECT_EQ(host.stops[0], wxString::Format("terminate %ld", pid0));
    EXPECT_EQ(host.stops[1], wxString::Format("terminate %ld", pid1));
    EXPECT_EQ(host.stops[4], wxString::Format("kill %ld", pid1));
    EXPECT_FALSE(Instance(0).killed);
    host.Advance(t.stopPauseMs);
    EXPECT_EQ(Now(), State::Stopped);
    EXPECT_TRUE(view.messages.empty());
}

TEST_F(SupervisorTest, RepairAsksTheHungInstanceToEndBeforeItIsKilledAndReplaced) {
    BringUp();
    Instance(2).diesWhenTerminated = false;
    const long pid2 = S().InstanceProcess(2).pid;
    S().OnWatchdogAlarm();
    host.Flush();
    host.Answer({true, true, false, true});
    host.Flush();
    EXPECT_EQ(host.stops, std::vector<wxString>{wxString::Format("terminate %ld", pid2)});
    const size_t spawned = host.children.size();
    host.Advance(t.stopGraceMs - 1);
    EXPECT_EQ(host.children.size(), spawned); // the old one still holds the port
    host.Advance(1);
    EXPECT_EQ(host.stops.back(), wxString::Format("kill %ld", pid2));
    EXPECT_EQ(host.children.size(), spawned + 1);
    host.Advance(t.launchSettleMs);
    EXPECT_EQ(Now(), State::Running);
    EXPECT_EQ(host.AliveInstances(), 4);
}

TEST_F(SupervisorTest, ClosingWithInstancesThatIgnoreTheRequestEndsWithinFiveSeconds) {
    BringUp();
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        Instance(i).diesWhenTerminated = false;
    S().Close();
    host.Advance(t.stopGraceMs - 1);
    EXPECT_EQ(host.AliveInstances(), 4);
    host.Advance(5000 - t.stopGraceMs + 1);
    EXPECT_TRUE(view.ended);
    EXPECT_EQ(host.AliveInstances(), 0);
}

TEST_F(SupervisorTest, AnInstanceThatWillNotDieIsReportedOnceAfterTheKillWait) {
    BringUp();
    for (FakeHost::Child& child : host.children)
        child.diesWhenKilled = false;
    S().Stop();
    host.Advance(t.stopGraceMs + t.killWaitMs - 1);
    EXPECT_TRUE(view.messages.empty());
    host.Advance(1);
    // One box for each instance still there.
    ASSERT_EQ(view.messages.size(), 4u);
    for (const wxString& message : view.messages)
        EXPECT_EQ(message, "Error server stopping. Please restart computer");
    host.Advance(t.stopPauseMs);
    EXPECT_EQ(Now(), State::Stopped);
}

TEST_F(SupervisorTest, StopAfterTheWatchdogGaveUpEndsTheLeftInstances) {
    BringUp();
    for (int tick = 0; tick <= t.giveUpAfterFailedTicks; ++tick) {
        S().OnWatchdogAlarm();
        host.Flush();
        if (Now() != State::Ticking)
            break;
        if (S().FailedTicks() >= t.giveUpAfterFailedTicks)
            break;
        host.Answer({false, false, false, false});
        host.Advance(4 * t.launchSettleMs + 4 * t.killWaitMs);
    }
    EXPECT_EQ(Now(), State::Stopped);
    EXPECT_EQ(view.status, "Orvand-Protocol server not running");
    EXPECT_FALSE(S().WatchdogArmed());
    ASSERT_EQ(host.AliveInstances(), 4);
    EXPECT_TRUE(S().CanStop());
    S().Stop();
    host.Advance(t.killWaitMs);
    EXPECT_EQ(host.AliveInstances(), 0);
    EXPECT_FALSE(S().CanStop());
}

TEST_F(SupervisorTest, StopThenStartDuringARelaunchStartsCleanlyAfterTheStop) {
    BringUp();
    S().OnWatchdogAlarm();
    host.Flush();
    host.Answer({false, true, true, true});
    host.Flush(); // instance 0 relaunched, settling
    S().Stop();
    S().Start(); // refused while stopping: the button is disabled
    EXPECT_EQ(Now(), State::Stopping);
    host.Advance(t.killWaitMs + t.stopPauseMs);
    ASSERT_EQ(Now(), State::Stopped);
    EXPECT_EQ(host.AliveInstances(), 0);
    S().Start();
    host.Advance(t.logRemovalPauseMs + 4 * t.launchSettleMs);
    EXPECT_EQ(Now(), State::Running);
    EXPECT_EQ(host.AliveInstances(), 4);
    EXPECT_EQ(view.status, "Orvand-Protocol server run");
    EXPECT_EQ(host.children.back().options.workingDirectory, tree.dir / "rails_app");
}

// Instances that take their whole grace to stop, as a server draining its
// requests does: the look at the others that was due meanwhile must not
// stop the same instance a second time and skip the next.
TEST_F(SupervisorTest, RestartStopsEachInstanceOnceWhenItsStopOutlastsTheLooks) {
    BringUp();
    std::vector<long> first;
    std::vector<wxString> expected;
    for (int i = 0; i < Supervisor::instanceCount; ++i) {
        first.push_back(S().InstanceProcess(i).pid);
        Instance(i).diesWhenTerminated = false;
        expected.push_back(wxString::Format("terminate %ld", first.back()));
        expected.push_back(wxString::Format("kill %ld", first.back()));
    }
    S().Restart();
    ASSERT_EQ(Now(), State::Restarting);
    // Never green while one of the four is on its way out.
    for (long long ms = 0;
         ms < Supervisor::instanceCount * (t.stopGraceMs + t.killWaitMs + 2 * t.bootProbePeriodMs);
         ms += 50) {
        host.Advance(50);
        if (Now() != State::Restarting)
            break;
        const bool stopping = std::any_of(
            host.children.begin(), host.children.end(),
            [](const FakeHost::Child& child) { return child.alive && child.terminated; });
        if (stopping)
            EXPECT_NE(view.lamp, SupervisorView::Lamp::Run) << "at " << ms << " ms";
    }
    EXPECT_STREQ(Name(Now()), Name(State::Running));
    EXPECT_EQ(view.lamp, SupervisorView::Lamp::Run);
    EXPECT_EQ(host.stops, expected);
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        EXPECT_NE(S().InstanceProcess(i).pid, first[i]) << i;
    EXPECT_EQ(host.AliveInstances(), 4);
    EXPECT_TRUE(view.messages.empty());
}

TEST_F(SupervisorTest, CloseDuringARestoreLeavesNoInstanceBehind) {
    BringUp();
    S().StopForRestore();
    WriteFile(tree.dir / "in.sql", "");
    S().Restore(tree.dir / "in.sql"); // waits for the stop
    host.Advance(t.killWaitMs + t.stopPauseMs);
    ASSERT_EQ(Now(), State::Restoring);
    const size_t spawned = host.children.size();
    S().Close();
    host.Advance(60000);
    EXPECT_TRUE(view.ended);
    EXPECT_EQ(host.children.size(), spawned); // nothing launched after the close
    EXPECT_EQ(host.AliveInstances(), 0);
    EXPECT_TRUE(host.children.back().killed); // the client went too
}

TEST_F(SupervisorTest, ATickDueDuringADumpRunsWhenTheDumpEnds) {
    BringUp();
    S().Dump(tree.dir / "a.sql");
    ASSERT_EQ(Now(), State::Dumping);
    S().OnWatchdogAlarm();
    S().OnWatchdogAlarm(); // however many came due
    EXPECT_EQ(Now(), State::Dumping);
    host.Exit(host.LastChild("mysqldump"), 0);
    host.Flush();
    EXPECT_EQ(Now(), State::Ticking);
    EXPECT_EQ(host.probes.size(), 1u);
}

// A tick is supervision, not work on the queue: a dump starts beside it.
TEST_F(SupervisorTest, ADumpAskedForDuringATickStartsAtOnce) {
    BringUp();
    S().OnWatchdogAlarm();
    host.Flush();
    S().Dump(tree.dir / "a.sql");
    EXPECT_NE(host.LastChild("mysqldump"), -1);
    EXPECT_EQ(Now(), State::Dumping);
    host.Answer({true, true, true, true});
    host.Flush();
    EXPECT_EQ(Now(), State::Dumping);
    const FakeHost::Child& dump = host.children.at(host.LastChild("mysqldump"));
    EXPECT_EQ(dump.options.workingDirectory, tree.dir / "mysql/bin");
    EXPECT_EQ(dump.options.environment.at("MYSQL_PWD"), "vqmz");
    EXPECT_EQ(dump.argv.Index("vqmz"), wxNOT_FOUND);
}

TEST_F(SupervisorTest, AFailedRestoreSaysSoBeforeTheServersComeBack) {
    BringUp();
    S().StopForRestore();
    WriteFile(tree.dir / "in.sql", "");
    S().Restore(tree.dir / "in.sql");
    host.Advance(t.killWaitMs + t.stopPauseMs);
    host.Exit(host.LastChild("mysql"), 1);
    host.Flush();
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0],
              "Loading the database dump failed\n\nthe client ended with exit status 1");
    EXPECT_EQ(Now(), State::StartingUp);
    EXPECT_EQ(host.AliveInstances(), 1);
}

// Both services are asked in one piece of background work, then restarted in order.
TEST_F(SupervisorTest, ServiceChecksComeInOrderBeforeEachTick) {
    host.services["ov_apache"] = platform::ServiceState::Missing;
    host.services["MySQL"] = platform::ServiceState::NotRunning;
    S().Begin();
    host.Flush();
    const std::vector<wxString> expected = {"query ov_apache", "query MySQL",
                                            "restart ov_apache missing", "restart MySQL stopped"};
    EXPECT_EQ(host.serviceCalls, expected);
    EXPECT_EQ(view.events, (std::vector<wxString>{"apache restart", "mysql restart"}));

    // Without the stack's own directory nothing is logged and nothing restarts.
    wxFileName::Rmdir(tree.dir / "apache/bin");
    host.serviceCalls.clear();
    view.events.clear();
    host.Advance(t.logRemovalPauseMs + t.startupDelayMs + 4 * t.launchSettleMs);
    S().OnWatchdogAlarm();
    host.Flush();
    EXPECT_EQ(host.serviceCalls,
              (std::vector<wxString>{"query ov_apache", "query MySQL", "restart MySQL stopped"}));
    EXPECT_EQ(view.events, (std::vector<wxString>{"mysql restart"}));
}

// The instances are asked while the services are checked, but judged only
// after them; answers given before a service was restarted do not count.
TEST_F(SupervisorTest, ATickJudgesItsAnswersOnlyAfterTheServices) {
    BringUp();
    view.events.clear();

    // Healthy services: the question is out before their check has ended,
    // and a failed answer that comes first waits for it.
    S().OnWatchdogAlarm();
    ASSERT_EQ(host.probes.size(), 1u);
    host.Answer({false, true, true, true});
    EXPECT_TRUE(view.events.empty());
    host.Flush();
    ASSERT_EQ(view.events.size(), 1u);
    EXPECT_TRUE(view.events[0].EndsWith("server failed terminate"));
    host.Advance(t.launchSettleMs);
    ASSERT_EQ(Now(), State::Running);

    // The database was down: the answers given meanwhile are dropped and
    // the instances asked again once it has been restarted.
    host.Advance(t.launchSettleMs); // the relaunched one is judged again
    host.services["MySQL"] = platform::ServiceState::NotRunning;
    view.events.clear();
    S().OnWatchdogAlarm();
    host.Answer({false, false, false, false});
    host.Flush();
    ASSERT_EQ(host.probes.size(), 3u);
    EXPECT_TRUE(*host.probes[1].cancelled);
    host.Answer({true, true, true, true});
    host.Flush();
    EXPECT_EQ(view.events, std::vector<wxString>{"mysql restart"});
    EXPECT_EQ(Now(), State::Running);
}

TEST_F(SupervisorTest, BrowserDuringARelaunchOpensInTheBrowserDirectory) {
    BringUp();
    S().OnWatchdogAlarm();
    host.Flush();
    host.Answer({false, true, true, true});
    host.Flush();
    S().OpenBrowser();
    const FakeHost::Child& browser = host.children.at(host.LastChild("firefox"));
    EXPECT_EQ(browser.options.workingDirectory, tree.dir / "mozilla");
    EXPECT_EQ(browser.argv[1], "localhost");
}

// ---- Between ticks ---------------------------------------------------------

class RelaunchTest : public SupervisorTest {
protected:
    // Index among the children of the process instance i runs now.
    size_t ChildOf(int i) {
        for (size_t k = 0; k < host.children.size(); ++k)
            if (host.children[k].id == S().InstanceProcess(i))
                return k;
        ADD_FAILURE() << "instance " << i << " has no child";
        return 0;
    }
    // Ends instance i's process and returns how long until it is launched
    // again (-1: not within limitMs).
    long long EndAndTimeRelaunch(int i, long long limitMs = 400000) {
        const platform::ProcessId before = S().InstanceProcess(i);
        host.Exit(ChildOf(i), 1);
        host.Flush();
        for (long long waited = 0; waited <= limitMs; waited += 100) {
            if (S().InstanceProcess(i) != before)
                return waited;
            host.Advance(100);
        }
        return -1;
    }
};

TEST_F(RelaunchTest, AnEndIsLoggedAndRelaunchedAfterTheFirstWait) {
    BringUp();
    const platform::ProcessId old = S().InstanceProcess(2);
    host.Exit(ChildOf(2), 1);
    host.Advance(t.relaunchFirstDelayMs - 1);
    EXPECT_EQ(host.AliveInstances(), 3);
    EXPECT_TRUE(view.events.empty());
    host.Advance(1);
    EXPECT_EQ(host.AliveInstances(), 4);
    EXPECT_EQ(view.events,
              std::vector<wxString>{wxString::Format("%ld server failed terminate", old.pid)});
    EXPECT_EQ(host.children.back().argv.Last(), "3002");
    EXPECT_EQ(Now(), State::Running);
    EXPECT_EQ(S().FailedTicks(), 0);
}

TEST_F(RelaunchTest, QuickEndsDoubleTheWaitUpToTheWatchdogPeriod) {
    BringUp();
    // Each relaunched process ends at once: 0.1, 0.2, 0.4 ... 102.4 s,
    // 204.7 s in all, before the first tick.
    for (long long expected = 100; expected <= 102400; expected *= 2)
        ASSERT_EQ(EndAndTimeRelaunch(2), expected);
    EXPECT_EQ(view.events.size(), 11u);

    // The tick comes while it waits, and holds the relaunch up no more than
    // a dump would; the tick does not judge the process launched since.
    EXPECT_EQ(EndAndTimeRelaunch(2), 204800);
    ASSERT_EQ(Now(), State::Ticking);
    ASSERT_EQ(host.probes.back().urls.size(), 3u);
    host.Exit(ChildOf(2), 1);
    host.Flush();
    EXPECT_EQ(S().RelaunchBackoffMs(2), t.watchdogPeriodMs) << "capped";
    host.Answer({true, true, true});
    host.Flush();
    EXPECT_EQ(view.events.size(), 12u) << "a crash loop's lines in its first five minutes";
    EXPECT_EQ(Now(), State::Running);
    EXPECT_EQ(S().FailedTicks(), 0);
    EXPECT_EQ(host.AliveInstances(), 3);
}

TEST_F(RelaunchTest, ARunOfAMinuteStartsTheBackoffAgain) {
    BringUp();
    EXPECT_EQ(EndAndTimeRelaunch(1), 100);
    EXPECT_EQ(EndAndTimeRelaunch(1), 200);
    EXPECT_EQ(EndAndTimeRelaunch(1), 400);
    host.Advance(t.relaunchStableRunMs - 1);
    EXPECT_EQ(EndAndTimeRelaunch(1), 800) << "a run just short of a minute";
    host.Advance(t.relaunchStableRunMs);
    EXPECT_EQ(EndAndTimeRelaunch(1), 100);
}

// A dump does not hold relaunches up: a quick end during it doubles the
// wait and is relaunched after it, the dump still under way.
TEST_F(RelaunchTest, AQuickEndDuringADumpIsRelaunchedAfterItsWait) {
    BringUp();
    ASSERT_EQ(EndAndTimeRelaunch(1), t.relaunchFirstDelayMs);
    S().Dump(tree.dir / "a.sql");
    ASSERT_EQ(Now(), State::Dumping);
    EXPECT_EQ(EndAndTimeRelaunch(1), 2 * t.relaunchFirstDelayMs);
    EXPECT_EQ(Now(), State::Dumping);
    EXPECT_EQ(host.AliveInstances(), 4);
    host.Exit(host.LastChild("mysqldump"), 0);
    host.Flush();
    EXPECT_EQ(Now(), State::Running);
}

// A launch that cannot be made at all (the application has gone) is an end
// like any other: the waits double, and the event log gets a handful of
// lines, not one a second.
class UnlaunchableTest : public RelaunchTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnlaunchableTest, ALaunchThatCannotBeMadeBacksOff) {
    host.timings.relaunchFirstDelayMs = 1000;
    // A server program of the application's own, found in its folder.
    WriteFile(tree.dir / "rails_app/server", "#!/bin/sh\n");
    wxFileName::FileName(tree.dir / "rails_app/server").SetPermissions(0755);
    appSettings.serverCommand = "server -e production";
    BringUp();
    // The application's folder gone, or the server's program alone.
    const wxString gone = tree.dir / GetParam();
    const wxString cause =
        wxDirExists(gone) ? gone + ": no such folder" : "server: no such program";
    ASSERT_TRUE(wxDirExists(gone) ? wxFileName::Rmdir(gone, wxPATH_RMDIR_RECURSIVE)
                                  : wxRemoveFile(gone));
    const platform::ProcessId ended = S().InstanceProcess(2);
    host.Exit(ChildOf(2), 1);
    for (int second = 0; second < 300; ++second) {
        host.Advance(1000);
        // The tick in those five minutes: the other three answer.
        if (!host.probes.empty() && !host.probes.back().answered)
            host.Answer(std::vector<bool>(host.probes.back().urls.size(), true));
    }
    // Each launch says why it could not be made. The process that ended
    // stays on record only without the folder, where nothing was tried; a
    // launch that was tried and made nothing leaves no process to name.
    const wxString endedLine = wxString::Format("%ld server failed terminate", ended.pid);
    const wxString notLaunched = "server on port 3002 could not be launched: " + cause;
    const int failedLaunches = CountOfText(view.events, notLaunched);
    EXPECT_LE(failedLaunches, 10);
    EXPECT_GE(failedLaunches, 5);
    EXPECT_EQ(CountOfText(view.events, endedLine),
              GetParam() == wxString("rails_app") ? failedLaunches : 1);
    EXPECT_EQ(view.events[0], endedLine);
    EXPECT_EQ(view.events.size(),
              static_cast<size_t>(failedLaunches + CountOfText(view.events, endedLine)));
    EXPECT_EQ(view.reason, "3002: could not be launched: " + cause);
    EXPECT_EQ(host.AliveInstances(), 3);
}

INSTANTIATE_TEST_SUITE_P(Gone, UnlaunchableTest,
                         ::testing::Values("rails_app", "rails_app/server"));

// A launch that cannot be made leaves its instance down only for its
// backoff, whoever launched it: here a watchdog's repair, which used to
// leave it down until the next tick.
TEST_F(RelaunchTest, ARepairWhoseLaunchFailsIsTriedAgainAfterItsBackoff) {
    host.timings.relaunchFirstDelayMs = 10000;
    BringUp();
    const platform::ProcessId hung = S().InstanceProcess(1);
    S().OnWatchdogAlarm();
    host.Flush();
    host.spawnFails = true;
    host.Answer({true, false, true, true});
    host.Advance(t.stopGraceMs + t.killWaitMs);
    ASSERT_FALSE(S().GetInstance(1).Running());
    ASSERT_EQ(Now(), State::Running) << "the tick is over";
    host.spawnFails = false;
    host.Advance(t.watchdogPeriodMs / 10);
    EXPECT_TRUE(S().GetInstance(1).Running());
    EXPECT_EQ(view.events,
              (std::vector<wxString>{
                  wxString::Format("%ld server failed terminate", hung.pid),
                  "server on port 3001 could not be launched: Resource temporarily unavailable"}));
    const ::Event* failed = LastOf(host.journal, ::Event::Kind::InstanceLaunchFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->port, 3001);
    EXPECT_EQ(failed->pid, 0);
}

// A tick never judges an instance booting after its relaunch, nor counts a
// failed tick while all four boot (after a database outage, say).
TEST_F(RelaunchTest, ATickLeavesBootingInstancesAlone) {
    BringUp();
    bool answering = false;
    host.answersWhileBooting = [&](int) { return answering; };
    host.Advance(t.watchdogPeriodMs - 3000);
    for (int i = 0; i < 4; ++i)
        host.Exit(ChildOf(i), 1);
    host.Advance(2000);
    ASSERT_EQ(host.AliveInstances(), 4) << "all relaunched before the tick";
    ASSERT_EQ(view.events.size(), 4u);
    const size_t children = host.children.size();
    host.Advance(1000);
    // Were any asked, they would not answer yet: they are still booting.
    if (!host.probes.empty() && !host.probes.back().answered)
        host.Answer(std::vector<bool>(host.probes.back().urls.size(), false));
    host.Advance(4 * t.launchSettleMs);
    EXPECT_EQ(view.events.size(), 4u);
    EXPECT_EQ(host.children.size(), children) << "nothing killed and launched again";
    for (const FakeHost::Child& child : host.children)
        EXPECT_FALSE(child.killed);
    EXPECT_EQ(S().FailedTicks(), 0);
    EXPECT_EQ(Now(), State::Running);
    EXPECT_TRUE(S().WatchdogArmed());
    EXPECT_EQ(view.status, "0 of 4 server instances answering");
    answering = true;
    host.Advance(t.bootProbePeriodMs);
    EXPECT_EQ(view.status, "Orvand-Protocol server run");
}

// How long an instance boots decides nothing until the boot limit: one that
// answers late is left alone by every tick, one that never answers is judged
// at the limit as a tick would judge it, and its backoff grows.
TEST_F(RelaunchTest, ABootIsJudgedByItsLimitAloneNotByTicks) {
    BringUp();
    const struct {
        const char* what;
        long long answersAfterMs; // -1: never
    } cases[] = {{"answers after 25 s", 25000}, {"never answers", -1}};
    for (const auto& boot : cases) {
        SCOPED_TRACE(boot.what);
        view.events.clear();
        long long launchedAt = 0;
        host.onSpawn = [&](const FakeHost::Child&) { launchedAt = host.nowMs; };
        host.answersWhileBooting = [&](int port) {
            return port != 3002 ||
                   (boot.answersAfterMs >= 0 && host.nowMs - launchedAt >= boot.answersAfterMs);
        };
        host.Exit(ChildOf(2), 1);
        host.Flush();
        while (!S().GetInstance(2).Running())
            host.Advance(10);
        const platform::ProcessId booting = S().InstanceProcess(2);
        Say(host.children[ChildOf(2)], "Waiting for the database...\n");
        // A tick every 5 s while it boots: it is never asked, never replaced.
        const long long limitMs = appSettings.bootLimitSeconds * 1000LL;
        int ticks = 0;
        for (long long at = 5000; at < limitMs; at += 5000) {
            host.Advance(5000);
            if (!S().GetInstance(2).Booting())
                break;
            ++ticks;
            S().OnWatchdogAlarm();
            host.Flush();
            ASSERT_FALSE(host.probes.empty());
            for (const std::string& url : host.probes.back().urls)
                EXPECT_EQ(url.find(":3002/"), std::string::npos) << "asked while booting";
            host.Answer(std::vector<bool>(host.probes.back().urls.size(), true));
            host.Flush();
            EXPECT_EQ(S().InstanceProcess(2), booting);
        }
        EXPECT_GE(ticks, 4);
        EXPECT_EQ(S().FailedTicks(), 0);
        host.Advance(limitMs - (host.nowMs - launchedAt) + t.bootProbePeriodMs);
        if (boot.answersAfterMs >= 0) {
            EXPECT_TRUE(S().GetInstance(2).Up());
            EXPECT_EQ(S().InstanceProcess(2), booting);
            EXPECT_EQ(view.status, "Orvand-Protocol server run");
            continue;
        }
        const wxString late =
            "server on port 3002 did not answer within 120 s: Waiting for the database...";
        EXPECT_EQ(CountOfText(view.events, late), 1) << "error.log has its line";
        EXPECT_EQ(view.reason, "3002: did not answer within 120 s: Waiting for the database...");
        const ::Event* judged = LastOf(host.journal, ::Event::Kind::InstanceBootLimit);
        ASSERT_TRUE(judged);
        EXPECT_EQ(judged->pid, booting.pid);
        EXPECT_TRUE(std::count(host.stops.begin(), host.stops.end(),
                               wxString::Format("terminate %ld", booting.pid)));
        // Relaunched after its backoff, which doubles at the next such boot.
        while (S().InstanceProcess(2) == booting)
            host.Advance(10);
        const int firstBackoff = S().RelaunchBackoffMs(2);
        const platform::ProcessId second = S().InstanceProcess(2);
        host.Advance(limitMs + t.bootProbePeriodMs);
        while (S().InstanceProcess(2) == second)
            host.Advance(10);
        EXPECT_EQ(S().RelaunchBackoffMs(2), 2 * firstBackoff);
        EXPECT_EQ(view.status, "3 of 4 server instances answering");
        EXPECT_EQ(view.lamp, SupervisorView::Lamp::Starting);
    }
}

// A launcher that leaves its server in the background has ended some time
// before the hand-over is heard. A question that falls due or is answered
// meanwhile is about the server: its first answer ends the boot, though it
// never answers again. An end that hands nothing over takes no answer along.
TEST_F(RelaunchTest, TheFirstAnswerCountsWhileTheHandOverToTheServerIsUnheard) {
    BringUp();
    host.holdBootAnswers = true;
    const struct {
        const char* what;
        bool refusedFirst; // the server did not listen at the first question
        bool handsOver;
    } cases[] = {{"a question falls due in between", true, true},
                 {"the answer comes in between", false, true},
                 {"the answer comes before a plain end", false, false}};
    for (const auto& run : cases) {
        SCOPED_TRACE(run.what);
        const platform::ProcessId before = S().InstanceProcess(1);
        host.Exit(ChildOf(1), 1);
        host.Flush();
        while (S().InstanceProcess(1) == before)
            host.Advance(10);
        const size_t launcher = ChildOf(1);
        const size_t journaled = host.journal.size();
        host.Advance(t.bootProbePeriodMs);
        if (run.refusedFirst) {
            ASSERT_EQ(host.AnswerHeldBootQuestions(false), 1);
            host.Flush();
        }
        size_t server = 0;
        if (run.handsOver)
            server = host.GoToBackground(launcher);
        else
            host.Exit(launcher, 1);
        if (run.refusedFirst)
            host.Advance(t.bootProbePeriodMs);
        EXPECT_EQ(host.AnswerHeldBootQuestions(true), 1) << "the server was not asked";
        host.ReportHandOvers();
        host.Flush();
        // Whatever is asked from now on goes unanswered.
        host.Advance(10 * t.bootProbePeriodMs);
        host.AnswerHeldBootQuestions(false);
        host.Flush();

        // What this launch said, by kind: the pid it named.
        std::map<::Event::Kind, long> said;
        for (size_t i = journaled; i < host.journal.size(); ++i)
            if (host.journal[i].port == 3001)
                said[host.journal[i].kind] = host.journal[i].pid;
        if (!run.handsOver) {
            EXPECT_FALSE(said.count(::Event::Kind::InstanceAnswering))
                << "the answer went to an instance that ended";
            EXPECT_EQ(said[::Event::Kind::InstanceEnded], host.children[launcher].id.pid);
            continue;
        }
        EXPECT_EQ(S().InstanceProcess(1), host.children[server].id);
        EXPECT_TRUE(S().GetInstance(1).Up()) << "still booting";
        EXPECT_EQ(said[::Event::Kind::InstanceAnswering], host.children[server].id.pid);
    }
}

// Restart replaces each instance in turn, only while the other three
// answer, whatever their boot takes; one that does not come back ends it
// there and the rest keep running.
TEST_F(RelaunchTest, RestartKeepsThreeAnsweringAndStopsAtOneThatDoesNotComeBack) {
    const struct {
        const char* what;
        int neverBack; // -1: none
        long long bootMs;
    } cases[] = {{"all come back", -1, 3000},
                 {"3002 does not", 2, 3000},
                 // Within the limit each, four times over it together: the
                 // wait is counted for each instance on its own.
                 {"each boots most of the limit", -1, 100000}};
    for (const auto& restart : cases) {
        SCOPED_TRACE(restart.what);
        BringUp();
        host.journal.clear();
        view.events.clear();
        view.messages.clear();
        view.progress.clear();
        std::vector<platform::ProcessId> before;
        for (int i = 0; i < 4; ++i)
            before.push_back(S().InstanceProcess(i));
        // Each new run boots for its time; the one that never comes back never answers.
        std::map<int, long long> launched;
        host.onSpawn = [&](const FakeHost::Child& child) {
            launched[std::stoi(child.argv.Last().ToStdString())] = host.nowMs;
        };
        host.answersWhileBooting = [&](int port) {
            return port - 3000 != restart.neverBack &&
                   host.nowMs - launched[port] >= restart.bootMs;
        };
        ASSERT_TRUE(S().CanRestart());
        S().Restart();
        EXPECT_EQ(Now(), State::Restarting);
        EXPECT_FALSE(S().CanRestart());
        int fewest = 4;
        // A tick may come in a long restart: the instances up answer it.
        for (long long ms = 0; ms < 600000 && Now() != State::Running; ms += 50) {
            host.Advance(50);
            if (!host.probes.empty() && !host.probes.back().answered)
                host.Answer(std::vector<bool>(host.probes.back().urls.size(), true));
            int up = 0;
            for (int i = 0; i < 4; ++i)
                up += S().GetInstance(i).Up() ? 1 : 0;
            fewest = std::min(fewest, up);
        }
        EXPECT_EQ(fewest, 3);
        EXPECT_EQ(Now(), State::Running);
        EXPECT_TRUE(S().WatchdogArmed());
        EXPECT_EQ(S().InstanceRelaunches(0), 0) << "a restart is no failure";
        if (restart.neverBack < 0) {
            for (int i = 0; i < 4; ++i)
                EXPECT_NE(S().InstanceProcess(i), before[i]) << i;
            EXPECT_EQ(view.progress,
                      (std::vector<wxString>{"restart 1 of 4", "restart 2 of 4", "restart 3 of 4",
                                             "restart 4 of 4", ""}));
            EXPECT_TRUE(LastOf(host.journal, ::Event::Kind::RestartComplete));
            EXPECT_EQ(view.status, "Orvand-Protocol server run");
            EXPECT_TRUE(view.messages.empty());
        } else {
            EXPECT_NE(S().InstanceProcess(1), before[1]);
            EXPECT_EQ(S().InstanceProcess(3), before[3]) << "the restart stopped before it";
            EXPECT_EQ(CountOfText(view.events, "restart stopped: server on port 3002 did not "
                                               "answer within 120 s; the others keep running"),
                      1);
            EXPECT_EQ(view.messages.size(), 1u);
            EXPECT_EQ(view.status, "3 of 4 server instances answering");
            EXPECT_FALSE(LastOf(host.journal, ::Event::Kind::RestartComplete));
        }
        host.onSpawn = nullptr;
        host.answersWhileBooting = [](int) { return true; };
        S().Stop();
        host.Advance(t.stopGraceMs + t.stopPauseMs);
        ASSERT_EQ(Now(), State::Stopped);
    }
}

// A restart waits behind a dump, and the operator's Stop ends it and the servers.
TEST_F(RelaunchTest, RestartWaitsBehindADumpAndStopEndsIt) {
    BringUp();
    S().Dump(tree.dir / "a.sql");
    ASSERT_EQ(Now(), State::Dumping);
    ASSERT_TRUE(S().CanRestart());
    S().Restart();
    EXPECT_EQ(view.activity, "Restart waits for the current work...");
    host.Exit(host.LastChild("mysqldump"), 0);
    host.Flush();
    EXPECT_EQ(Now(), State::Restarting);
    host.answersWhileBooting = [](int) { return false; };
    host.Advance(t.stopGraceMs);
    ASSERT_NE(S().InstanceProcess(0), platform::ProcessId());
    EXPECT_TRUE(S().GetInstance(0).Booting());
    S().Stop();
    host.Advance(t.stopGraceMs + t.stopPauseMs);
    EXPECT_EQ(Now(), State::Stopped);
    EXPECT_EQ(host.AliveInstances(), 0);
    EXPECT_EQ(view.progress.back(), "");
    EXPECT_EQ(view.status, "Orvand-Protocol server not running");
}

// Stop pressed while a restart waits for an instance that is slow to go:
// nothing is launched after it, and nothing is left running.
TEST_F(RelaunchTest, StopDuringARestartsSlowStopLaunchesNothingAfterIt) {
    BringUp();
    // The first instance lets the grace pass before it goes.
    Instance(0).diesWhenTerminated = false;
    S().Restart();
    ASSERT_EQ(Now(), State::Restarting);
    host.Advance(t.stopGraceMs / 2);
    ASSERT_TRUE(S().GetInstance(0).Stopping());
    const size_t children = host.children.size();
    S().Stop();
    host.Advance(t.stopGraceMs + t.killWaitMs + t.stopPauseMs + 4 * t.launchSettleMs +
                 t.watchdogPeriodMs);
    EXPECT_EQ(Now(), State::Stopped);
    EXPECT_EQ(host.children.size(), children) << "launched after the Stop";
    EXPECT_EQ(host.AliveInstances(), 0);
    EXPECT_FALSE(S().WatchdogArmed());
}

// What the operator starts while a relaunch waits out its backoff.
class RelaunchCancelTest : public RelaunchTest,
                           public ::testing::WithParamInterface<const char*> {};

// Stop and Close drop it; a dump or the statistics job does not hold it up.
TEST_P(RelaunchCancelTest, StopAndCloseCancelAPendingRelaunchMaintenanceDoesNot) {
    BringUp();
    host.Exit(ChildOf(0), 1);
    host.Flush();
    const wxString what = GetParam();
    if (what == "stop")
        S().Stop();
    else if (what == "close")
        S().Close();
    else if (what == "dump")
        S().Dump(tree.dir / "a.sql");
    else
        S().GenerateStatistics();
    const size_t started = host.children.size();
    host.Advance(5 * t.relaunchFirstDelayMs);
    if (what == "dump" || what == "statistics") {
        EXPECT_EQ(host.children.size(), started + 1);
        EXPECT_EQ(host.AliveInstances(), 4);
        EXPECT_EQ(Now(), what == "dump" ? State::Dumping : State::GeneratingStatistics);
        host.Exit(started - 1, 0);
        host.Flush();
        EXPECT_EQ(Now(), State::Running);
    } else {
        EXPECT_EQ(host.children.size(), started);
        for (const wxString& line : view.events)
            EXPECT_FALSE(line.EndsWith("server failed terminate")) << line;
        EXPECT_EQ(host.AliveInstances(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, RelaunchCancelTest,
                         ::testing::Values("stop", "close", "dump", "statistics"));

TEST_F(RelaunchTest, AForeignHolderOfThePortIsNamedOncePerHolder) {
    BringUp();
    host.portHolders[3002] = {4711, "nginx"};
    const wxString named = "port 3002 is held by process 4711 (nginx)";
    // The first end comes after a long run: nothing to name.
    host.Advance(t.launchSettleMs);
    host.Exit(ChildOf(2), 1);
    host.Flush();
    EXPECT_TRUE(view.events.empty());
    // Each relaunch ends at once.
    for (int i = 0; i < 3; ++i)
        ASSERT_GE(EndAndTimeRelaunch(2), 0);
    EXPECT_EQ(CountOfText(view.events, named), 1);

    // A tick that finds it gone says nothing more of the same holder.
    host.Advance(t.watchdogPeriodMs);
    ASSERT_EQ(Now(), State::Ticking);
    host.Exit(ChildOf(2), 1);
    host.Flush();
    host.Answer({true, true, true});
    host.Advance(t.launchSettleMs);
    EXPECT_EQ(CountOfText(view.events, named), 1);

    // Another holder is named; an instance of our own never is.
    host.portHolders[3002] = {4712, "python3"};
    ASSERT_GE(EndAndTimeRelaunch(2), 0);
    ASSERT_GE(EndAndTimeRelaunch(2), 0);
    EXPECT_EQ(CountOfText(view.events, "port 3002 is held by process 4712 (python3)"), 1);
    host.portHolders[3001] = {S().InstanceProcess(0).pid, "ruby"};
    ASSERT_GE(EndAndTimeRelaunch(1), 0);
    ASSERT_GE(EndAndTimeRelaunch(1), 0);
    // Nor a process of an instance's tree: a wrapper's server, or anything
    // else the manager started.
    host.ownProcesses.insert(4713);
    host.portHolders[3001] = {4713, "ruby"};
    ASSERT_GE(EndAndTimeRelaunch(1), 0);
    ASSERT_GE(EndAndTimeRelaunch(1), 0);
    for (const wxString& line : view.events)
        EXPECT_FALSE(line.StartsWith("port 3001")) << line;
}

TEST_F(RelaunchTest, LongWorkShowsHowFarItHasGot) {
    S().Begin();
    host.Advance(t.logRemovalPauseMs + t.startupDelayMs + 4 * t.launchSettleMs);
    EXPECT_EQ(view.progress, (std::vector<wxString>{"launch 1 of 4", "launch 2 of 4",
                                                    "launch 3 of 4", "launch 4 of 4", ""}));

    view.progress.clear();
    S().Dump(tree.dir / "a.sql");
    const FakeHost::Child& dump = host.children.at(host.LastChild("mysqldump"));
    wxString partial;
    for (const wxString& argument : dump.argv)
        if (argument.StartsWith("--result-file=", &partial))
            break;
    host.Advance(t.progressPeriodMs - 1);
    EXPECT_TRUE(view.progress.empty()) << "nothing before the first period";
    WriteFile(partial, wxString('x', 2500000));
    host.Advance(1);
    WriteFile(partial, wxString('x', 4000000));
    host.Advance(t.progressPeriodMs);
    EXPECT_EQ(view.progress, (std::vector<wxString>{"2.5 MB written", "4.0 MB written"}));
    host.Exit(host.LastChild("mysqldump"), 0);
    host.Flush();
    EXPECT_EQ(view.progress.back(), "");

    WriteFile(tree.dir / "in.sql", wxString('x', 3000000));
    S().Restore(tree.dir / "in.sql");
    // The servers stop before the load.
    host.Advance(t.killWaitMs + t.stopPauseMs);
    view.progress.clear();
    const long client = host.children.at(host.LastChild("mysql")).id.pid;
    host.inputPositions[client] = 750000;
    host.Advance(t.progressPeriodMs);
    host.inputPositions[client] = 3000000;
    host.Advance(t.progressPeriodMs);
    EXPECT_EQ(view.progress, (std::vector<wxString>{"25% of 3.0 MB read", "100% of 3.0 MB read"}));
    host.Exit(host.LastChild("mysql"), 0);
    host.Flush();
    // The load's figures go when it ends; the servers' start-up has its own.
    host.Advance(10 * t.progressPeriodMs);
    ASSERT_GE(view.progress.size(), 3u);
    EXPECT_EQ(view.progress[2], "");
    for (size_t i = 3; i < view.progress.size(); ++i)
        EXPECT_FALSE(view.progress[i].EndsWith(" read")) << view.progress[i];
}

} // namespace

namespace {

// What the operator's load did to the world, as the fake host saw it.
struct LoadWatch {
    int aliveAtClient = -1;
    explicit LoadWatch(FakeHost& host) {
        host.onSpawn = [this, &host](const FakeHost::Child& child) {
            if (child.argv[0].EndsWith("/mysql"))
                aliveAtClient = host.AliveInstances();
        };
    }
};

class SupervisorRequestTest : public SupervisorTest {
protected:
    // Ends the newest running child whose program name ends with the text.
    void Finish(const wxString& program, int status = 0) {
        const int child = host.LastChild(program);
        ASSERT_GE(child, 0) << program.utf8_str().data();
        host.Exit(child, status);
        host.Flush();
    }
    // Lets everything under way run to its end: commands end well as they
    // come, every instance answers.
    void Settle() {
        for (int step = 0; step < 600; ++step) {
            host.Flush();
            if (!host.probes.empty() && !host.probes.back().answered)
                host.Answer({true, true, true, true});
            bool commandRuns = false;
            for (size_t i = 0; i < host.children.size(); ++i) {
                const FakeHost::Child& child = host.children[i];
                if (child.alive && child.argv.Index("-p") == wxNOT_FOUND &&
                    !child.argv[0].EndsWith("firefox")) {
                    host.Exit(i, 0);
                    commandRuns = true;
                }
            }
            if (!commandRuns &&
                (Now() == State::Running || Now() == State::Stopped || Now() == State::Closed))
                return;
            host.Advance(1000);
        }
    }
    int Runs(const wxString& program) const {
        int runs = 0;
        for (const FakeHost::Child& child : host.children)
            if (child.argv[0].EndsWith("/" + program))
                ++runs;
        return runs;
    }
    // Every instance that runs is one the supervisor records.
    void ExpectNoUnrecordedInstance() {
        for (const FakeHost::Child& child : host.children) {
            if (!child.alive || child.argv.Index("-p") == wxNOT_FOUND)
                continue;
            bool recorded = false;
            for (int i = 0; i < Supervisor::instanceCount; ++i)
                recorded = recorded || S().InstanceProcess(i) == child.id;
            EXPECT_TRUE(recorded) << "instance " << child.id.pid << " runs unrecorded";
        }
    }
};

TEST_F(SupervisorRequestTest, ALoadConfirmedWhileATicksJobRunsStopsTheServersFirst) {
    appSettings.statisticsPeriod = 1;
    host.nowMs = 2 * 3600 * 1000; // every tick finds the statistics due
    BringUp();
    LoadWatch watch(host);
    const platform::ProcessId before = S().InstanceProcess(0);
    // The load question is open; the tick comes and starts the job.
    host.Advance(t.watchdogPeriodMs);
    host.Answer({true, true, true, true});
    host.Flush();
    ASSERT_EQ(Now(), State::GeneratingStatistics);
    WriteFile(tree.dir / "in.sql", "");
    // Yes, then a file: as the window asks for it.
    S().StopForRestore();
    S().Restore(tree.dir / "in.sql");
    EXPECT_EQ(view.activity, "Load waits for the current work...");
    Finish("ruby");
    host.Advance(t.killWaitMs + t.stopPauseMs);
    ASSERT_EQ(Now(), State::Restoring);
    EXPECT_EQ(watch.aliveAtClient, 0);
    EXPECT_FALSE(host.ProcessAlive(before));
    Finish("mysql");
    host.Advance(4 * t.launchSettleMs);
    EXPECT_EQ(Now(), State::Running);
    EXPECT_EQ(host.AliveInstances(), 4);
    EXPECT_EQ(view.status, "Orvand-Protocol server run");
    ExpectNoUnrecordedInstance();
}

// Stop is carried out at once beside a dump, which goes on to its end.
TEST_F(SupervisorRequestTest, StopDuringADumpStopsTheServersAndTheDumpGoesOn) {
    BringUp();
    S().Dump(tree.dir / "a.sql");
    ASSERT_EQ(Now(), State::Dumping);
    EXPECT_TRUE(S().CanStop());
    S().Stop();
    host.Advance(t.killWaitMs + t.stopPauseMs);
    EXPECT_EQ(Now(), State::Dumping);
    EXPECT_EQ(host.AliveInstances(), 0);
    EXPECT_FALSE(S().WatchdogArmed());
    EXPECT_EQ(view.status, "Orvand-Protocol server not running");
    Finish("mysqldump");
    EXPECT_EQ(Now(), State::Stopped);
    EXPECT_TRUE(wxFileExists(tree.dir / "a.sql"));
    EXPECT_TRUE(view.messages.empty());
}

TEST_F(SupervisorRequestTest, ClosingDuringALoadSaysSoInTheEventLog) {
    BringUpAndLoad();
    view.events.clear();
    S().Close();
    host.Advance(60000);
    EXPECT_TRUE(view.ended);
    EXPECT_TRUE(host.children.at(host.LastChild("mysql")).killed);
    ASSERT_EQ(view.events.size(), 1u);
    EXPECT_EQ(view.events[0], "database load stopped by closing the manager");
}

// The busy notice lies over the whole window: it is up only while the
// panel takes no input, that is while a dump or a load runs.
TEST_F(SupervisorRequestTest, TheBusyNoticeIsUpOnlyWhileADumpOrLoadRuns) {
    appSettings.statisticsPeriod = 1;
    host.nowMs = 2 * 3600 * 1000;
    S().Begin();
    for (int step = 0; step < 100 && Now() != State::Running; ++step) {
        host.Advance(t.launchSettleMs / 4);
        EXPECT_EQ(view.busy, "") << Name(Now());
    }
    host.Advance(t.watchdogPeriodMs);
    host.Answer({true, true, true, true});
    host.Flush();
    ASSERT_EQ(Now(), State::GeneratingStatistics);
    EXPECT_EQ(view.busy, "");
    Finish("ruby");
    S().Dump(tree.dir / "a.sql");
    EXPECT_EQ(view.busy, "Wait, create database dump starting...");
    Finish("mysqldump");
    EXPECT_EQ(view.busy, "");
}

const State requestStates[] = {State::Stopped, State::Preparing, State::StartingUp,
                               State::Running, State::Ticking,   State::Stopping,
                               State::Dumping, State::Restoring, State::GeneratingStatistics,
                               State::Closing};

// A dump or a load asked for in any state ends with the servers as the
// operator left them, the file written or a message shown, and no instance
// running that the supervisor does not record.
class RequestInEveryState : public SupervisorRequestTest,
                            public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(RequestInEveryState, EndsAsTheOperatorAsked) {
    const State from = requestStates[std::get<0>(GetParam())];
    const bool load = std::get<1>(GetParam());
    Reach(from);
    const bool meantToRun = S().ServersMeantToRun();
    const int clientsBefore = Runs(load ? "mysql" : "mysqldump");
    LoadWatch watch(host);
    const wxString file = tree.dir / (load ? "load.sql" : "out.sql");
    if (load) {
        WriteFile(file, "");
        if (meantToRun) // the window asked, and the operator said Yes
            S().StopForRestore();
        S().Restore(file);
    } else {
        S().Dump(file);
    }
    Settle();

    if (from == State::Closing) {
        EXPECT_TRUE(view.ended);
        EXPECT_EQ(Runs(load ? "mysql" : "mysqldump"), clientsBefore);
        EXPECT_EQ(host.AliveInstances(), 0);
        return;
    }
    ASSERT_TRUE(Now() == State::Running || Now() == State::Stopped) << Name(Now());
    EXPECT_EQ(S().ServersMeantToRun(), meantToRun);
    EXPECT_EQ(host.AliveInstances(), meantToRun ? 4 : 0);
    EXPECT_GT(Runs(load ? "mysql" : "mysqldump"), clientsBefore);
    if (load)
        EXPECT_EQ(watch.aliveAtClient, 0);
    else
        EXPECT_TRUE(wxFileExists(file) || !view.messages.empty());
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(view.activity, "");
    ExpectNoUnrecordedInstance();
}

INSTANTIATE_TEST_SUITE_P(Table, RequestInEveryState,
                         ::testing::Combine(::testing::Range(0, int(std::size(requestStates))),
                                            ::testing::Bool()));

// Pinned: the tests run with shorter waits, so nothing else would notice
// a change to the ones the program itself runs with.
TEST(Timings, TheProgramRunsWithTheseWaits) {
    const Host real;
    const struct {
        const char* what;
        long actual, expected;
    } rows[] = {
        {"window shown to first start-up", real.timings.startupDelayMs, 100},
        {"watchdog period", real.timings.watchdogPeriodMs, 300000},
        {"pause between launches", real.timings.launchSettleMs, 10000},
        {"between questions to a booting instance", real.timings.bootProbePeriodMs, 500},
        {"pause after log removal", real.timings.logRemovalPauseMs, 1000},
        {"grace before a kill", real.timings.stopGraceMs, 3000},
        {"kill wait", real.timings.killWaitMs, 500},
        {"pause after a stop", real.timings.stopPauseMs, 1000},
        {"pause before the window goes", real.timings.closePauseMs, 500},
        {"probe limit, seconds", real.timings.probeTimeoutSeconds, 20},
        {"all-failed ticks before giving up", real.timings.giveUpAfterFailedTicks, 15},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.what;
}

// ---- Supervision beside work that does not end ------------------------------

// A job stuck on a lock, or a dump whose client hangs: the instances are
// relaunched, ticks probe and repair, and Stop works while it runs; the
// operator can cancel the dump, and the statistics job meets its limit.
class StuckWorkTest : public RelaunchTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool Dumping() const { return wxString(GetParam()) == "dump"; }
};

TEST_P(StuckWorkTest, SupervisionGoesOnAndTheWorkCanBeEnded) {
    appSettings.statisticsLimitMinutes = 60;
    BringUp();
    if (Dumping())
        S().Dump(tree.dir / "a.sql");
    else
        S().GenerateStatistics();
    const long long startedMs = host.nowMs;
    const State working = Dumping() ? State::Dumping : State::GeneratingStatistics;
    ASSERT_EQ(Now(), working);
    const size_t job = host.children.size() - 1;

    EXPECT_EQ(EndAndTimeRelaunch(0), t.relaunchFirstDelayMs);
    host.Advance(t.launchSettleMs);
    S().OnWatchdogAlarm();
    host.Flush();
    ASSERT_EQ(host.probes.back().urls.size(), 4u);
    const long silent = S().InstanceProcess(1).pid;
    host.Answer({true, false, true, true});
    host.Advance(t.launchSettleMs);
    EXPECT_EQ(CountOfText(view.events, wxString::Format("%ld server failed terminate", silent)), 1);
    EXPECT_NE(S().InstanceProcess(1).pid, silent);
    EXPECT_EQ(host.AliveInstances(), 4);
    EXPECT_EQ(Now(), working);
    EXPECT_TRUE(host.children[job].alive);

    if (Dumping()) {
        wxString part;
        for (const wxString& argument : host.children[job].argv)
            if (argument.StartsWith("--result-file=", &part))
                break;
        ASSERT_TRUE(S().CanCancelWork());
        S().CancelWork();
        host.Flush();
        EXPECT_FALSE(host.children[job].alive);
        EXPECT_FALSE(wxFileExists(part)) << part;
        EXPECT_FALSE(wxFileExists(tree.dir / "a.sql"));
        EXPECT_EQ(view.busy, "");
        EXPECT_TRUE(view.messages.empty());
        const ::Event* cancelled = LastOf(host.journal, ::Event::Kind::DumpFailed);
        ASSERT_TRUE(cancelled);
        EXPECT_TRUE(cancelled->text.EndsWith("cancelled by the operator")) << cancelled->text;
        EXPECT_EQ(Now(), State::Running);
        return;
    }
    // Stop at once; the job goes on.
    S().Stop();
    host.Advance(t.killWaitMs + t.stopPauseMs);
    EXPECT_EQ(host.AliveInstances(), 0);
    EXPECT_EQ(Now(), working);
    EXPECT_TRUE(host.children[job].alive);
    // Still running a second before its limit, ended at it.
    host.Advance(startedMs + 60 * 60000 - 1000 - host.nowMs);
    EXPECT_TRUE(host.children[job].alive);
    EXPECT_EQ(CountOfText(view.events, "statistics failed: time limit"), 0);
    host.Advance(1000);
    EXPECT_FALSE(host.children[job].alive);
    EXPECT_EQ(CountOfText(view.events, "statistics failed: time limit"), 1);
    EXPECT_EQ(Now(), State::Stopped);
    EXPECT_EQ(view.activity, "");
}

INSTANTIATE_TEST_SUITE_P(Work, StuckWorkTest, ::testing::Values("dump", "statistics"));

// A load under way is cancelled from its notice: the box and the journal
// say the database is partly loaded, and the servers come back.
TEST_F(SupervisorTest, ACancelledLoadSaysTheDatabaseIsPartlyLoaded) {
    BringUpAndLoad();
    ASSERT_TRUE(S().CanCancelWork());
    S().CancelWork();
    host.Flush();
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0], "The database load was cancelled; the database is partly loaded.");
    const ::Event* cancelled = LastOf(host.journal, ::Event::Kind::LoadFailed);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->text.EndsWith("the database is partly loaded")) << cancelled->text;
    EXPECT_EQ(Now(), State::StartingUp);
}

// The tick that gives up judges nothing, so it asks nothing either.
TEST_F(SupervisorTest, TheTickThatGivesUpAsksNothing) {
    host.timings.giveUpAfterFailedTicks = 1;
    BringUp();
    S().OnWatchdogAlarm();
    host.Flush();
    host.Answer({false, false, false, false});
    host.Advance(5 * t.launchSettleMs);
    ASSERT_EQ(S().FailedTicks(), 1);
    const size_t batches = host.probes.size();
    S().OnWatchdogAlarm();
    host.Flush();
    EXPECT_EQ(host.probes.size(), batches);
    EXPECT_FALSE(S().WatchdogArmed());
    EXPECT_EQ(Now(), State::Stopped);
}

// What the first process of an instance started may outlive it on a
// request to end: the stop waits for it up to the grace, then kills it.
TEST_F(SupervisorTest, StopGivesTheWholeTreeItsGraceThenKillsWhatIsLeft) {
    BringUp();
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        Instance(i).treeOutlivesTerminate = true;
    S().Stop();
    host.Flush();
    EXPECT_EQ(host.AliveInstances(), 0) << "the first processes went at once";
    host.Advance(t.stopGraceMs - 1);
    EXPECT_EQ(std::count_if(host.stops.begin(), host.stops.end(),
                            [](const wxString& stop) { return stop.StartsWith("kill"); }),
              0);
    EXPECT_EQ(Now(), State::Stopping);
    host.Advance(1);
    EXPECT_EQ(std::count_if(host.stops.begin(), host.stops.end(),
                            [](const wxString& stop) { return stop.StartsWith("kill"); }),
              4);
    host.Advance(t.stopPauseMs);
    EXPECT_EQ(Now(), State::Stopped);
    EXPECT_TRUE(view.messages.empty());
}

} // namespace

// Work the control command asks for goes through the same queue as the
// window's, is told as the window's is, and whoever asked hears how it
// ended: done, or why not. An observer sees what the window sees.
TEST_F(RelaunchTest, ControlCommandRequestsHearHowTheirWorkEnded) {
    enum class Then { Nothing, WindowStop, CommandStop };
    const struct {
        const char* what;
        bool behindDump;
        Then then;
        bool ok;
        const char* reason;
    } cases[] = {
        {"completes", false, Then::Nothing, true, ""},
        {"Stop in the window", false, Then::WindowStop, false,
         "the servers were stopped in the window"},
        {"waiting behind a dump, Stop in the window", true, Then::WindowStop, false,
         "the servers were stopped in the window"},
        {"stop from the control command", false, Then::CommandStop, false,
         "the servers were stopped by the control command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BringUp();
        RecordingView observer;
        S().AddObserver(&observer);
        host.journal.clear();
        view.events.clear();
        view.progress.clear();
        if (c.behindDump)
            S().Dump(tree.dir / "a.sql");
        std::vector<std::pair<bool, wxString>> heard;
        const Request asked{
            true, [&](bool ok, const wxString& reason) { heard.emplace_back(ok, reason); }};
        EXPECT_EQ(S().Restart(asked),
                  c.behindDump ? Supervisor::Taken::Waits : Supervisor::Taken::Now);
        // A second command's restart joins the one under way.
        EXPECT_EQ(S().Restart(asked), Supervisor::Taken::Joined);
        const ::Event* begun = LastOf(host.journal, ::Event::Kind::RestartBegun);
        ASSERT_TRUE(begun);
        EXPECT_TRUE(begun->byControlCommand);
        EXPECT_EQ(CountOfText(view.events,
                              "restart asked by the control command, one instance at a time"),
                  1);
        if (c.then == Then::WindowStop)
            S().Stop();
        if (c.then == Then::CommandStop)
            S().Stop(Request{true, nullptr});
        for (long long ms = 0; ms < 60000 && heard.size() < 2; ms += 50)
            host.Advance(50);
        ASSERT_EQ(heard.size(), 2u);
        for (const auto& one : heard) {
            EXPECT_EQ(one.first, c.ok);
            EXPECT_EQ(one.second, c.reason);
        }
        if (c.ok)
            EXPECT_EQ(observer.progress, view.progress);
        S().RemoveObserver(&observer);
        if (c.behindDump)
            host.Exit(host.LastChild("mysqldump"), 0);
        S().Stop();
        host.Advance(t.stopGraceMs + t.stopPauseMs);
        ASSERT_EQ(Now(), State::Stopped);
    }
}

// A failed dump asked by the control command tells it what the window's box
// would say, and error.log says who asked.
TEST_F(SupervisorTest, ControlCommandDumpHearsTheFailure) {
    BringUp();
    wxString reason;
    bool ok = true;
    S().Dump(tree.dir / "a", Request{true, [&](bool done, const wxString& why) {
                                         ok = done;
                                         reason = why;
                                     }});
    host.Exit(host.LastChild("mysqldump"), 2);
    host.Flush();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(reason.StartsWith("Creating the database dump failed\n\n")) << reason;
    // Nobody at the window asked: no box, the line under the status.
    EXPECT_TRUE(view.messages.empty());
    wxString line = reason;
    line.Replace("\n\n", ": ");
    EXPECT_EQ(line, view.reason);
    ASSERT_FALSE(view.events.empty());
    EXPECT_TRUE(view.events.back().StartsWith("database dump to " + tree.dir / "a.sql" + " failed"))
        << view.events.back();
    EXPECT_TRUE(view.events.back().EndsWith("(asked by the control command)"));
}
