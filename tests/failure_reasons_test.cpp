// Why something failed, as the window and the journal say it: the last line
// an instance wrote, how many instances run, and the files that keep what
// the stack's programs print.
#include "app/AppSettings.h"
#include "support/FakeHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>

namespace {

using State = Supervisor::State;
using Lamp = SupervisorView::Lamp;

const char refusal[] = "A server is already running. Check tmp/pids/server.pid.";

void Say(const FakeHost::Child& child, const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    child.options.outputSink->Write(bytes.data(), bytes.length());
}

const Event* LastOf(const std::vector<Event>& journal, Event::Kind kind, int port) {
    for (auto it = journal.rbegin(); it != journal.rend(); ++it)
        if (it->kind == kind && it->port == port)
            return &*it;
    return nullptr;
}

TEST(OutputLog, LastLineIsTheRunsLastNonBlankLine) {
    struct Case {
        const char* before; // written by the run before
        const char* during;
        const char* line;
    } const cases[] = {
        {"", "one\ntwo\n", "two"},
        {"", "one\ntwo", "two"}, // not finished: still the last
        {"", "one\r\n  two  \r\n\r\n \n", "two"},
        {"", "one\n  ", "one"},
        {"", "", ""},
        {"old\n", "", ""},         // nothing of this run
        {"old\n", "\n\n", ""},     // blank lines only
        {"old\n", "new\n", "new"}, //
        {"", "caf\xc3\xa9\n", "caf\xc3\xa9"},
        {"", "\xff\xfe bytes\n", "\xc3\xbf\xc3\xbe bytes"}, // not UTF-8: byte by byte
    };
    for (const Case& c : cases) {
        TempDir root;
        OutputLog log(root.Path(), "x.log");
        platform::SpawnOptions before, during;
        log.BeginRun(before);
        before.outputSink->Write(c.before, strlen(c.before));
        log.BeginRun(during);
        // Half a line at a time: how the pipe may bring it.
        const size_t half = strlen(c.during) / 2;
        during.outputSink->Write(c.during, half);
        during.outputSink->Write(c.during + half, strlen(c.during) - half);
        EXPECT_EQ(log.LastLine(), wxString::FromUTF8(c.line)) << "'" << c.during << "'";
        before.outputSink->Close();
        during.outputSink->Close();
        EXPECT_EQ(ReadBytes(log.Path()), std::string(c.before) + c.during);
    }
}

// The supervisor on the fake host; the programs' output is written into the
// sink each launch was given, as its pipe would.
class ReasonsTest : public ::testing::Test {
protected:
    TempDir root;
    FakeHost host;
    RecordingView view;
    std::unique_ptr<Supervisor> supervisor;
    const Timings& t = host.timings;

    void SetUp() override {
        wxFileName::Mkdir(root / "rails_app", wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        WriteFile(root / "rails_app/ruby", "#!/bin/sh\n");
        wxFileName::FileName(root / "rails_app/ruby").SetPermissions(0755);
        UseDefaultSettings(root.Path());
        appSettings.statisticsPeriod = 0;
        supervisor = std::make_unique<Supervisor>(host, view, root.Path());
    }
    Supervisor& S() { return *supervisor; }
    size_t ChildOf(int i) {
        for (size_t k = 0; k < host.children.size(); ++k)
            if (host.children[k].id == S().InstanceProcess(i))
                return k;
        ADD_FAILURE() << "instance " << i << " has no child";
        return 0;
    }
    wxString LogOf(int port) const { return root / wxString::Format("log/instance-%d.log", port); }
};

TEST_F(ReasonsTest, AnInstanceThatEndsEarlySaysWhyInTheJournalAndTheWindow) {
    // A relaunch later than the rest of the start-up, to see the window first.
    host.timings.relaunchFirstDelayMs = 5000;
    WriteFile(LogOf(3001), "left from the last run\n");
    bool refused = false;
    host.onSpawn = [&](const FakeHost::Child& child) {
        if (child.argv.Last() == "3001" && !refused) {
            refused = true;
            Say(child, wxString("=> Booting\n") + refusal + "\n\n");
        }
    };
    // The refused run never answers; its relaunch does.
    host.answersWhileBooting = [&](int port) { return port != 3001 || host.children.size() > 4; };
    S().Begin();
    EXPECT_EQ(ReadFile(LogOf(3001)), "") << "emptied at the manager's start";
    host.Advance(t.logRemovalPauseMs + t.startupDelayMs + t.launchSettleMs);
    ASSERT_EQ(host.children.size(), 2u);
    EXPECT_TRUE(host.children[0].options.outputSink);
    EXPECT_TRUE(host.children[1].options.outputSink);
    host.Advance(700);
    host.Exit(ChildOf(1), 1);
    host.Advance(3 * t.launchSettleMs);
    ASSERT_EQ(S().GetState(), State::Running);

    const Event* ended = LastOf(host.journal, Event::Kind::InstanceEnded, 3001);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->output, refusal);
    EXPECT_EQ(ended->text, wxString("server on port 3001 ended 700 ms after its launch with exit "
                                    "status 1: ") +
                               refusal);
    EXPECT_TRUE(view.events.empty()) << "error.log keeps its own lines";
    const platform::JournalFields fields = ended->JournalFields();
    EXPECT_NE(std::find(fields.begin(), fields.end(),
                        std::make_pair(std::string("INSTANCE_OUTPUT"), wxString(refusal))),
              fields.end());
    EXPECT_EQ(view.status, "3 of 4 server instances answering");
    EXPECT_EQ(view.reason, wxString("3001: ") + refusal);
    EXPECT_EQ(view.lamp, Lamp::Starting);

    // Relaunched after its wait: the failure's line goes with it, and the
    // new run starts with nothing of its own to say.
    const long oldPid = S().InstanceProcess(1).pid;
    for (int waited = 0; waited < t.relaunchFirstDelayMs && host.AliveInstances() < 4; waited += 10)
        host.Advance(10);
    ASSERT_EQ(host.AliveInstances(), 4);
    const Event* failed = LastOf(host.journal, Event::Kind::InstanceFailed, 3001);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->pid, oldPid);
    EXPECT_EQ(failed->output, refusal);
    EXPECT_EQ(view.events,
              std::vector<wxString>{wxString::Format("%ld server failed terminate", oldPid)});
    // The reason stays in sight while the new run boots, then the count
    // takes it in.
    EXPECT_EQ(view.status, "3 of 4 server instances answering");
    EXPECT_EQ(view.reason, wxString("3001: ") + refusal);
    host.Advance(t.bootProbePeriodMs);
    EXPECT_EQ(view.status, "Orvand-Protocol server run");
    EXPECT_EQ(view.reason, "");

    // All four answer: the plain status comes back.
    S().OnWatchdogAlarm();
    host.Flush();
    host.Answer({true, true, true, true});
    host.Flush();
    EXPECT_EQ(view.status, "Orvand-Protocol server run");
    EXPECT_EQ(view.lamp, Lamp::Run);
}

TEST_F(ReasonsTest, StatusCountsWhatRunsAndAnswersAndTheLampIsNotGreenWhenNoneDoes) {
    S().Begin();
    host.Advance(t.logRemovalPauseMs + t.startupDelayMs + 4 * t.launchSettleMs);
    ASSERT_EQ(view.status, "Orvand-Protocol server run");

    struct Step {
        const char* what;
        std::vector<bool> answers; // empty: no tick, instance 3 ends instead
        const char* statusDuring;  // while a replacement boots; null: none
        const char* statusAfter;
        Lamp lamp;
    } const steps[] = {
        {"one ends between ticks",
         {},
         nullptr,
         "3 of 4 server instances answering",
         Lamp::Starting},
        {"all answer", {true, true, true, true}, nullptr, "Orvand-Protocol server run", Lamp::Run},
        {"3002 hangs and is replaced",
         {true, true, false, true},
         "3 of 4 server instances answering",
         "Orvand-Protocol server run",
         Lamp::Run},
        // All four replaced: counted again as they answer.
        {"none answers",
         {false, false, false, false},
         nullptr,
         "Orvand-Protocol server run",
         Lamp::Run},
        {"all answer again",
         {true, true, true, true},
         nullptr,
         "Orvand-Protocol server run",
         Lamp::Run},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.answers.empty()) {
            host.Exit(ChildOf(3), 1);
            host.Flush();
        } else {
            if (step.statusDuring)
                Say(host.children[ChildOf(2)], "out of memory\n");
            S().OnWatchdogAlarm();
            host.Flush();
            host.Answer(step.answers);
            host.Flush();
            if (step.statusDuring) {
                EXPECT_EQ(view.status, step.statusDuring);
                EXPECT_EQ(view.reason, "3002: out of memory");
                const Event* failed = LastOf(host.journal, Event::Kind::InstanceFailed, 3002);
                ASSERT_TRUE(failed);
                EXPECT_EQ(failed->output, "out of memory");
            }
            host.Advance(4 * t.launchSettleMs);
        }
        EXPECT_EQ(view.status, step.statusAfter);
        EXPECT_EQ(view.lamp, step.lamp);
        if (step.answers.empty())
            host.Advance(t.relaunchFirstDelayMs); // back to four
    }
}

TEST_F(ReasonsTest, WithLogTheOutputGoesWhereItWentAndNoFileIsMade) {
    appSettings.logMode = true;
    S().Begin();
    host.Advance(t.logRemovalPauseMs + t.startupDelayMs + 4 * t.launchSettleMs);
    ASSERT_EQ(host.AliveInstances(), 4);
    for (const FakeHost::Child& child : host.children)
        EXPECT_FALSE(child.options.outputSink) << child.argv[0];
    EXPECT_FALSE(wxDirExists(root / "log"));
}

} // namespace
