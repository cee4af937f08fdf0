// The statistics job: the period box, runs by hand and the hourly check of
// the watchdog tick.
#include "support/FrameDriver.h"

#include "app/AppSettings.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/textctrl.h>

namespace {

// Drives a real main frame over a fixture tree, with a host whose clock the test sets, and checks
// when the statistics job runs and what it leaves behind. Settings and clock go in before Open,
// because the supervisor takes its statistics mark as the frame is built. A test then either stops
// the held-back start-up or starts with a server command that cannot launch, and triggers the job
// by button or by tick. Outcomes are read back from error.log, the records the runner leaves in
// the tree, and the host's lists of started processes and journal events.
wxDateTime At(int hour, int minute, int second, int ms = 0) {
    return wxDateTime(15, wxDateTime::Mar, 2024, hour, minute, second, ms);
}

class StatisticsTest : public ::testing::Test {
protected:
    FixtureTree tree;
    // Built from tree, so it has to stay declared after it; destruction runs in reverse, so the
    // tree outlives it.
    WorkingDirectory root{tree.Root()};
    TestHost host;
    // The frame is a window that wxWidgets destroys, not the fixture; the weak reference turns
    // null when that happens.
    wxWeakRef<MainFrame> frame;

    void SetUp() override {
        UseDefaultSettings(tree.Root());
        // An hour, far longer than any test waits, so the start-up sequence launches nothing by
        // itself.
        host.timings.startupDelayMs = 3600 * 1000;
        host.now = At(8, 15, 0);
    }

    // gtest calls this even after a fatal assertion in the test body, so a failed test still
    // closes its frame.
    void TearDown() override { EXPECT_TRUE(CloseFrame(frame)); }

    void Open() { frame = new MainFrame(wxTheApp); }
    Supervisor& Sup() { return frame->GetSupervisor(); }
    // Ends the start-up sequence held back at construction.
    void Stopped() {
        Sup().Stop();
        ASSERT_TRUE(WaitSettled(frame));
    }
    // Returns only once the frame has settled, so callers can read the log and the records
    // straight away.
    void Generate() {
        Click(frame, "ID_GENERATE");
        ASSERT_TRUE(WaitSettled(frame));
    }

    // Running with no server program: ticks are quick, and the hour check
    // runs in each of them.
    void StartWithoutServers() {
        appSettings.serverCommand = "no-such-server";
        ASSERT_TRUE(StartServers(frame));
    }

    wxTextCtrl* PeriodBox() { return XRCCTRL(*frame, "ID_PERIOD_GENERATE", wxTextCtrl); }
    std::vector<wxString> Log() const { return EventTexts(tree / "error.log"); }
    // Counts jobs that reached the runner script; a command that fails to start, or runs something
    // else, adds nothing.
    size_t Runs() const { return tree.Records("runner").size(); }
};

// An accepted entry leaves the text as typed, even "12abc", which sets 12. A number outside the
// range, or too long to hold, keeps the old period and puts it back in the box. Text without a
// leading number counts as 0.
TEST_F(StatisticsTest, PeriodBoxTakesTheLeadingNumberFrom0To720) {
    appSettings.statisticsPeriod = 7;
    Open();
    EXPECT_EQ(PeriodBox()->GetValue(), "7");

    struct Case {
        const char* typed;
        int period;
        const char* shownAfter;
    };
    const Case cases[] = {
        {"5", 5, "5"},          {"720", 720, "720"},
        {"0", 0, "0"},          {"721", 7, "7"},
        {"-1", 7, "7"},         {"99999999999999999999", 7, "7"},
        {"12abc", 12, "12abc"}, {"  +3 h", 3, "  +3 h"},
        {"abc", 0, "abc"},      {"", 0, ""},
    };
    for (const bool enter : {false, true}) {
        for (const Case& c : cases) {
            // Set afresh for each case: after "0" the period would otherwise be 0, and the refused
            // "721" could not be seen to keep 7.
            appSettings.statisticsPeriod = 7;
            // ChangeValue sends no text event, so only the button or Enter below can apply the
            // entry.
            PeriodBox()->ChangeValue(c.typed);
            if (enter) {
                wxCommandEvent event(wxEVT_TEXT_ENTER, PeriodBox()->GetId());
                event.SetEventObject(PeriodBox());
                event.SetString(c.typed);
                PeriodBox()->GetEventHandler()->ProcessEvent(event);
            } else {
                Click(frame, "ID_SET_PERIOD");
            }
            EXPECT_EQ(appSettings.statisticsPeriod, c.period)
                << "'" << c.typed << "' with " << (enter ? "Enter" : "Set");
            EXPECT_EQ(PeriodBox()->GetValue(), c.shownAfter)
                << "'" << c.typed << "' with " << (enter ? "Enter" : "Set");
        }
    }
}

TEST_F(StatisticsTest, GenerateRunsTheJobInTheApplicationAndMovesTheMark) {
    Open();
    EXPECT_EQ(Sup().StatisticsMark(), At(8, 0, 0));
    Stopped();
    host.now = At(10, 37, 25, 250);

    for (int run = 0; run < 3; ++run)
        Generate(); // servers stopped: still runs

    // Only the minutes are dropped from 10:37:25.250; seconds and milliseconds stay.
    EXPECT_EQ(Sup().StatisticsMark(), At(10, 0, 25, 250));
    EXPECT_EQ(Log(), std::vector<wxString>(3, "generate statistics"));
    // The job gets its directory through its start options; the manager's own working directory
    // must not move.
    EXPECT_EQ(wxGetCwd(), tree.Root());

    const auto runs = tree.Records("runner");
    ASSERT_EQ(runs.size(), 3u);
    for (const wxArrayString& run : runs) {
        ASSERT_EQ(run.size(), 2u);
        EXPECT_EQ(run[0], tree / "rails_app");
        EXPECT_EQ(run[1], "PointEventByHour.calc_statistics");
    }
    ASSERT_EQ(host.started.size(), 3u);
    EXPECT_EQ(host.startedOptions.back().workingDirectory, tree / "rails_app");
    const wxArrayString& argv = host.started.back();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_TRUE(argv[0].EndsWith("/ruby")) << argv[0];
    EXPECT_EQ(argv[1], "script/runner");
    EXPECT_EQ(argv[2], "PointEventByHour.calc_statistics");

    // Every run sees the stack's directories in front of PATH, once each.
    const wxString stack = tree.Root() + "/bin/ImageMagick:" + tree.Root() +
                           "/ruby/bin:" + tree.Root() + "/mysql/bin:";
    // The 0 turns off wxSplit's escape character, a backslash by default, so the text is cut at
    // newlines alone.
    wxArrayString environment = wxSplit(ReadFile(tree / "record/runner-env.log"), '\n', 0);
    if (!environment.empty() && environment.Last().empty())
        environment.RemoveAt(environment.size() - 1);
    // Three runs with two lines each, PATH and then MAGICK_HOME.
    ASSERT_EQ(environment.size(), 6u);
    for (size_t i = 0; i < environment.size(); i += 2) {
        wxString path;
        ASSERT_TRUE(environment[i].StartsWith("PATH=", &path));
        EXPECT_TRUE(path.StartsWith(stack)) << path;
        // The root would turn up again here if a later run put its directories in front of a PATH
        // already extended by an earlier one.
        EXPECT_EQ(path.Mid(stack.length()).Find(tree.Root()), wxNOT_FOUND) << path;
        EXPECT_EQ(environment[i + 1], "MAGICK_HOME=" + tree.Root() + "/bin/ImageMagick");
    }
}

TEST_F(StatisticsTest, TicksRunTheJobOnceThePeriodHasPassedInWholeHours) {
    host.now = At(10, 37, 25);
    Open();
    const wxDateTime constructed = At(10, 0, 25);
    ASSERT_EQ(Sup().StatisticsMark(), constructed);
    StartWithoutServers();

    // With the mark at 10:00:25, 12:00:24.999 is a millisecond short of two hours and does not
    // run; 12:07:25 does, and sets the mark to 12:00:25. As the minutes are dropped, the next
    // hourly run is due at 13:00:25, not 13:07:25. Period 0 turns automatic runs off, even after
    // 1000 hours.
    struct Step {
        int period;
        wxDateTime now;
        bool runs;
        wxDateTime markAfter;
    };
    // Each step is one tick; the mark moves only when the job runs.
    const Step steps[] = {
        {0, At(10, 0, 25) + wxTimeSpan::Hours(1000), false, constructed},
        {2, At(12, 0, 24, 999), false, constructed}, // 1 whole hour
        {2, At(12, 7, 25), true, At(12, 0, 25)},
        {1, At(12, 59, 0), false, At(12, 0, 25)},
        {1, At(13, 0, 25), true, At(13, 0, 25)},
        {1, At(12, 30, 0), false, At(13, 0, 25)}, // mark in the future
        {-1, At(13, 0, 25), true, At(13, 0, 25)}, // any count is at least -1
    };
    size_t runs = 0;
    for (const Step& step : steps) {
        appSettings.statisticsPeriod = step.period;
        host.now = step.now;
        ASSERT_TRUE(Tick(frame));
        // A running total, so a missing or surplus run is caught at the very step that caused it.
        runs += step.runs ? 1 : 0;
        ASSERT_EQ(Runs(), runs) << "period " << step.period << " at " << step.now.Format();
        EXPECT_EQ(Sup().StatisticsMark(), step.markAfter) << step.now.Format();
    }
    EXPECT_EQ(CountOf(Log(), "generate statistics"), static_cast<long>(runs));

    // Stopped: no automatic run however long it has been.
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    // With period 1 and 100 hours gone the job would be due, so only the stopped state can hold it
    // back.
    appSettings.statisticsPeriod = 1;
    host.now += wxTimeSpan::Hours(100);
    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(Runs(), runs);
}

TEST_F(StatisticsTest, MissingApplicationDirectoryKeepsTheMarkAndTriesAgain) {
    Open();
    StartWithoutServers();
    const wxDateTime mark = Sup().StatisticsMark();
    ASSERT_TRUE(wxFileName::Rmdir(tree / "rails_app", wxPATH_RMDIR_RECURSIVE));

    host.now += wxTimeSpan::Hours(1);
    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(CountOf(Log(), "generate statistics"), 1);
    EXPECT_EQ(Sup().StatisticsMark(), mark);

    // Had the failed attempt moved the mark to 9:00, no whole hour would have passed at 9:20 and
    // this tick would log nothing. The mark is still 8:00, so the job is tried again.
    host.now += wxTimeSpan::Minutes(5);
    ASSERT_TRUE(Tick(frame));
    EXPECT_EQ(CountOf(Log(), "generate statistics"), 2);
    EXPECT_EQ(Sup().StatisticsMark(), mark);
    EXPECT_EQ(Runs(), 0u);
    EXPECT_TRUE(host.started.empty()) << "nothing runs without its directory";
    EXPECT_EQ(Sup().GetState(), Supervisor::State::Running);
}

// The reported line is the last one the command wrote: "working" comes first and is left out in
// favour of the error after it. A command ended by a signal has no exit status to give, and
// success adds no line beyond the announcement.
TEST_F(StatisticsTest, AJobThatCannotStartOrFailsIsReportedWithItsLastLine) {
    Open();
    Stopped();
    struct Case {
        const char* command;
        const char* logLine; // null: no failure
        int runnerRuns;
    } const cases[] = {
        {"no-such-program script/runner x", "statistics failed: cannot start no-such-program", 0},
        {"sh -c 'echo working; echo \"No such file or directory -- script/runner\" >&2; exit 3'",
         "statistics failed: exit status 3: No such file or directory -- script/runner", 0},
        {"sh -c 'kill -9 $$'", "statistics failed: ended abnormally", 0},
        {"sh -c 'echo all done'", nullptr, 0},
        {"ruby script/runner PointEventByHour.calc_statistics", nullptr, 1},
    };
    size_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        host.journal.clear();
        const size_t before = Log().size();
        appSettings.statisticsCommand = c.command;
        Generate();
        std::vector<wxString> expected = {"generate statistics"};
        if (c.logLine)
            expected.push_back(c.logLine);
        const std::vector<wxString> log = Log();
        // Compares only the lines this case added; the min keeps the start iterator within the
        // vector should the log have become shorter.
        EXPECT_EQ(std::vector<wxString>(log.begin() + std::min(before, log.size()), log.end()),
                  expected);
        // These point into host.journal, so they hold only until the journal changes; the next
        // case clears it.
        std::vector<const Event*> failures;
        for (const Event& event : host.journal)
            if (event.kind == Event::Kind::StatisticsFailed)
                failures.push_back(&event);
        // Fatal on purpose, since failures[0] is read next.
        ASSERT_EQ(failures.size(), c.logLine ? 1u : 0u);
        if (c.logLine) {
            EXPECT_EQ(failures[0]->text, c.logLine);
            const platform::JournalFields fields = failures[0]->JournalFields();
            // Priority 3 is the syslog level for errors.
            EXPECT_NE(std::find(fields.begin(), fields.end(),
                                std::make_pair(std::string("PRIORITY"), wxString("3"))),
                      fields.end());
        }
        runs += c.runnerRuns;
        EXPECT_EQ(Runs(), runs);
        EXPECT_EQ(Sup().GetState(), Supervisor::State::Stopped);
    }
    // A successful job's output goes to its own log, though error.log does not repeat it.
    EXPECT_TRUE(ReadFile(tree / "log/statistics.log").Contains("all done\n"));
}

} // namespace
