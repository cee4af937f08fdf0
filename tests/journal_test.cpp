// The system journal: every kind of event the manager reports reaches a
// journal socket of the test's own in the journal's native protocol, with
// its identifier, MESSAGE_ID, priority and fields; error.log keeps its own
// lines only; the program itself reports its start, its start-up and its end.
#include "app/App.h"
#include "app/AppSettings.h"
#include "support/FakeHost.h"
#include "support/JournalSocket.h"
#include "support/ManagerProcess.h"
#include "support/TestSupport.h"
#include "support/WindowPing.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>

namespace {

using Entry = JournalSocket::Entry;

// Virtual time and children, the real journal.
class JournalHost : public FakeHost {
public:
    void Journal(const Event& event) override {
        journal.push_back(event);
        Host::Journal(event);
    }
};

struct Expected {
    const char* messageId;
    int priority;
    std::string message;
    Entry fields; // besides MESSAGE, MESSAGE_ID, PRIORITY and SYSLOG_IDENTIFIER
};

const char started[] = "0fa86590175f49479061521d8d2a42b6";
const char ended[] = "cc6498c31f0c4295b21aa4a28d5f4817";
const char complete[] = "33ecd4aba62f4b659ac87484f6594617";
const char incomplete[] = "ef13ab329ab645ff94b1ff51191a6def";
const char failedStartup[] = "009e8c39cdce42c6b478cc124fc9cec2";
const char instanceFailed[] = "4ac24f7c89834cffa117e043e8cce9a9";
const char launchFailed[] = "30661468c87d47b7bdefcafa9aadcd62";
const char gaveUp[] = "5e35b85c2f4248efbcf09c39d9875a91";
const char serviceRestarted[] = "bdd1cf33201245d88b8e644a64847d07";
const char statistics[] = "d87c1a711e5b40e282f413a9924ced2b";
const char startedByOperator[] = "0464caba666940ab87d9896b4408e733";
const char stoppedByOperator[] = "fa06c462a8434d568291cc694477d0cd";
const char dumpWritten[] = "dd67cb24d63f44799064c8ad8f62e59f";
const char dumpFailed[] = "f5645c5158e64b3a8240814b1c378b2a";
const char dumpLoaded[] = "66429378b46744cb837c9feb17429344";
const char loadFailed[] = "3d6eb5c1583b4b28aa2060a9b9c972a0";
const char loadStopped[] = "8b1f3e6a2c7d4e59a0b4c6d2e1f7a395";
const char instanceEnded[] = "272218766e204faab40e83e135017248";
const char statisticsFailed[] = "eb1e6a1481924387983ad3809fca2fef";
const char answering[] = "d20694f31bc748bc89e0977e146e55b6";

void ExpectEntry(const Expected& expected, const Entry& entry) {
    SCOPED_TRACE(expected.message);
    Entry wanted = expected.fields;
    wanted["MESSAGE"] = expected.message;
    wanted["MESSAGE_ID"] = expected.messageId;
    wanted["PRIORITY"] = std::to_string(expected.priority);
    wanted["SYSLOG_IDENTIFIER"] = "orvand-protocol-server";
    EXPECT_EQ(wanted, entry);
}

std::string U8(const wxString& text) {
    return text.utf8_string();
}

} // namespace

// Every kind of event, driven through the supervisor in one run: the
// journal gets each with its own fields; error.log only its four lines.
TEST(Journal, EveryKindOfEventWithItsPriorityAndFields) {
    JournalSocket journal;
    if (!journal.Error().empty())
        GTEST_SKIP() << journal.Error();
    FixtureTree tree("--recording-clients");
    TempDir out;
    UseDefaultSettings(tree.Root());
    appSettings.statisticsPeriod = 0;
    JournalHost host;
    host.timings.giveUpAfterFailedTicks = 1;
    const Timings& t = host.timings;
    host.services["ov_apache"] = platform::ServiceState::Missing;
    host.services["MySQL"] = platform::ServiceState::NotRunning;
    RecordingView view;
    Supervisor supervisor(host, view, tree.Root());

    // Window opened: checks, start-up, all four up.
    supervisor.Begin();
    host.Advance(t.logRemovalPauseMs + t.startupDelayMs + 4 * t.launchSettleMs);
    host.services.clear();
    // A tick: the second instance does not answer and is replaced.
    const long pid3001 = supervisor.InstanceProcess(1).pid;
    supervisor.OnWatchdogAlarm();
    host.Flush();
    host.Answer({true, false, true, true});
    host.Advance(t.launchSettleMs);
    // Statistics.
    supervisor.GenerateStatistics();
    host.Exit(host.LastChild("ruby"), 0);
    host.Flush();
    supervisor.GenerateStatistics();
    host.Exit(host.LastChild("ruby"), 1);
    host.Flush();
    // A dump to a name with a line end in it, then one that fails.
    const wxString odd = out / "two\nlines.sql";
    supervisor.Dump(odd);
    host.Exit(host.LastChild("mysqldump"), 0);
    host.Flush();
    supervisor.Dump(out / "b.sql");
    host.Exit(host.LastChild("mysqldump"), 2);
    host.Flush();
    // Stop; a load that works and one that fails.
    supervisor.Stop();
    host.Advance(t.killWaitMs + t.stopPauseMs);
    supervisor.Restore(odd);
    host.Exit(host.LastChild("mysql"), 0);
    host.Flush();
    supervisor.Restore(out / "missing.sql");
    host.Exit(host.LastChild("mysql"), 1);
    host.Flush();
    // Start; the first instance dies during the start-up.
    supervisor.Start();
    host.Advance(t.logRemovalPauseMs);
    const long pid3000 = host.children.back().id.pid;
    host.Exit(host.children.size() - 1, 1);
    host.Advance(4 * t.launchSettleMs);
    // Stop and start where nothing can be started; then the watchdog gives
    // up after one tick in which nobody answered.
    supervisor.Stop();
    host.Advance(t.killWaitMs + t.stopPauseMs);
    host.spawnFails = true;
    supervisor.Start();
    host.Advance(t.logRemovalPauseMs);
    for (int tick = 0; tick < 2; ++tick) {
        supervisor.OnWatchdogAlarm();
        host.Flush();
        if (!host.probes.empty() && supervisor.GetState() == Supervisor::State::Ticking)
            host.Answer({});
        host.Flush();
    }
    ASSERT_FALSE(supervisor.WatchdogArmed());
    // Closed while a load runs.
    host.spawnFails = false;
    supervisor.Restore(odd);
    host.Flush();
    ASSERT_TRUE(supervisor.LoadUnderWay());
    supervisor.Close();
    host.Advance(t.killWaitMs + t.stopPauseMs + t.closePauseMs);
    ASSERT_TRUE(view.ended);

    const std::string root = U8(tree.Root());
    const std::string oddFile = U8(odd);
    const std::string failedFile = U8(out / "b.sql");
    const std::string missingFile = U8(out / "missing.sql");
    const std::string cannot = U8(host.spawnError);
    const std::vector<Expected> expected = {
        {started, 5, "manager started in " + root, {}},
        {serviceRestarted, 4, "apache restart", {{"SERVICE", "ov_apache"}}},
        {serviceRestarted, 4, "mysql restart", {{"SERVICE", "MySQL"}}},
        {complete, 5, "start-up complete: 4 of 4 server instances run", {}},
        {instanceFailed,
         4,
         std::to_string(pid3001) + " server failed terminate",
         {{"INSTANCE_PORT", "3001"}, {"INSTANCE_PID", std::to_string(pid3001)}}},
        {statistics, 6, "generate statistics", {}},
        {statistics, 6, "generate statistics", {}},
        {statisticsFailed, 3, "statistics failed: exit status 1", {}},
        {dumpWritten, 5, "database dump written to " + oddFile, {{"DUMP_FILE", oddFile}}},
        {dumpFailed,
         3,
         "database dump to " + failedFile + " failed: the client ended with exit status 2",
         {{"DUMP_FILE", failedFile}, {"COMMAND_OUTPUT", "the client ended with exit status 2"}}},
        {stoppedByOperator, 5, "servers stopped by the operator", {}},
        {dumpLoaded, 5, "database dump loaded from " + oddFile, {{"DUMP_FILE", oddFile}}},
        {loadFailed,
         3,
         "loading database dump from " + missingFile + " failed: cannot read " + missingFile,
         {{"DUMP_FILE", missingFile}, {"COMMAND_OUTPUT", "cannot read " + missingFile}}},
        {startedByOperator, 5, "servers started by the operator", {}},
        {instanceEnded,
         4,
         "server on port 3000 ended 0 ms after its launch with exit status 1",
         {{"INSTANCE_PORT", "3000"}, {"INSTANCE_PID", std::to_string(pid3000)}}},
        {incomplete, 4, "start-up incomplete: 3 of 4 server instances run (not running: 3000)", {}},
        {stoppedByOperator, 5, "servers stopped by the operator", {}},
        {startedByOperator, 5, "servers started by the operator", {}},
        {launchFailed,
         3,
         "server on port 3000 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3000"}}},
        {launchFailed,
         3,
         "server on port 3001 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3001"}}},
        {launchFailed,
         3,
         "server on port 3002 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3002"}}},
        {launchFailed,
         3,
         "server on port 3003 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3003"}}},
        {failedStartup, 3, "start-up failed: 0 of 4 server instances run", {}},
        // Instances that never started have a port but no process: each
        // launch says why it was not made.
        {launchFailed,
         3,
         "server on port 3000 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3000"}}},
        {launchFailed,
         3,
         "server on port 3001 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3001"}}},
        {launchFailed,
         3,
         "server on port 3002 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3002"}}},
        {launchFailed,
         3,
         "server on port 3003 could not be launched: " + cannot,
         {{"INSTANCE_PORT", "3003"}}},
        {gaveUp, 2, "watchdog gave up: no server instance answered in 1 checks", {}},
        {loadStopped, 4, "database load stopped by closing the manager", {}},
        {ended, 5, "manager ended", {}},
    };
    // Each instance's first answer after a launch is told too: the first
    // one here, the rest are counted.
    std::vector<Entry> entries = journal.WaitForEntries(host.journal.size());
    ASSERT_EQ(host.journal.size(), entries.size());
    const auto firstAnswer = std::find_if(entries.begin(), entries.end(), [](const Entry& entry) {
        return entry.at("MESSAGE_ID") == answering;
    });
    ASSERT_NE(firstAnswer, entries.end());
    ExpectEntry({answering,
                 6,
                 "server on port 3000 answers 0.5 s after its launch",
                 {{"INSTANCE_PORT", "3000"}, {"INSTANCE_PID", firstAnswer->at("INSTANCE_PID")}}},
                *firstAnswer);
    entries.erase(
        std::remove_if(entries.begin(), entries.end(),
                       [](const Entry& entry) { return entry.at("MESSAGE_ID") == answering; }),
        entries.end());
    ASSERT_EQ(expected.size(), entries.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ExpectEntry(expected[i], entries[i]);

    // error.log gets exactly its own lines, in the same order.
    std::vector<wxString> logLines;
    for (const Expected& e : expected)
        if (e.messageId == serviceRestarted || e.messageId == instanceFailed ||
            e.messageId == statistics || e.messageId == loadStopped ||
            e.messageId == statisticsFailed || e.messageId == launchFailed)
            logLines.push_back(wxString::FromUTF8(e.message));
    EXPECT_EQ(logLines, view.events);

    // One fixed id per kind, none shared.
    std::set<std::string> ids;
    for (const Expected& e : expected)
        ids.insert(e.messageId);
    EXPECT_EQ(19u, ids.size());
}

// The program itself, in a tree where no instance can start: its start,
// the failed start-up and its end, from its own process; nothing printed.
TEST(Journal, TheProgramReportsItsStartStartupAndEnd) {
    JournalSocket journal;
    if (!journal.Error().empty())
        GTEST_SKIP() << journal.Error();
    TempDir root, home;
    wxFileName::Mkdir(root / "startup");
    const wxString errors = home / "manager.err";
    ManagerProcess manager(MANAGER_BINARY, root / "startup", home.Path(), {}, {}, errors);
    ASSERT_EQ(APP_TITLE, manager.WaitForTitle());
    // Each launch says why it was not made, and so does each relaunch after
    // its backoff: those are looked at apart.
    const auto withoutLaunches = [](std::vector<Entry> entries) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const Entry& entry) {
                                         return entry.at("MESSAGE_ID") == launchFailed;
                                     }),
                      entries.end());
        return entries;
    };
    std::vector<Entry> entries = journal.WaitForEntries(6);
    ASSERT_EQ(6u, entries.size());
    for (int k = 1; k <= 4; ++k)
        ExpectEntry({launchFailed,
                     3,
                     "server on port " + std::to_string(2999 + k) +
                         " could not be launched: " + U8(root / "rails_app") + ": no such folder",
                     {{"INSTANCE_PORT", std::to_string(2999 + k)}}},
                    entries[k]);
    EXPECT_EQ(0, manager.Terminate());
    entries = withoutLaunches(journal.WaitForEntries(1000, 3000));
    ASSERT_EQ(3u, entries.size());
    ExpectEntry({started, 5, "manager started in " + U8(root.Path()), {}}, entries[0]);
    ExpectEntry({failedStartup, 3, "start-up failed: 0 of 4 server instances run", {}}, entries[1]);
    ExpectEntry({ended, 5, "manager ended", {}}, entries[2]);
    EXPECT_EQ("", ReadFile(errors));
}

// A journal that takes entries but does not read them holds nothing up:
// what it cannot take is dropped and counted, and the count comes first
// once it reads again. An entry too large for one datagram comes whole.
TEST(Journal, AJournalThatDoesNotReadIsToldHowManyEntriesWereDropped) {
    JournalSocket journal(false);
    if (!journal.Error().empty())
        GTEST_SKIP() << journal.Error();
    const auto entry = [](int n) {
        return Event{Event::Kind::StatisticsStarted, wxString::Format("entry %d", n)};
    };
    Host host;
    // More than the socket's queue and the manager's backlog hold.
    const int sent = 2000;
    for (int n = 0; n < sent; ++n)
        host.Journal(entry(n)); // a blocking send waits here for good
    journal.StartReading();
    // What was kept comes; then the next entry finds room.
    size_t kept = 0;
    for (size_t now = 1; now != kept;) {
        kept = now;
        now = journal.WaitForEntries(sent + 1, 500).size();
    }
    ASSERT_LT(kept, static_cast<size_t>(sent)) << "nothing was dropped";
    host.Journal(entry(sent));
    const std::string large(1 << 20, 'x');
    host.Journal(Event{Event::Kind::StatisticsStarted, wxString::FromUTF8(large)});

    const std::vector<Entry> entries = journal.WaitForEntries(kept + 3);
    ASSERT_EQ(kept + 3, entries.size());
    for (size_t n = 0; n < kept; ++n)
        EXPECT_EQ("entry " + std::to_string(n), entries[n].at("MESSAGE"));
    ExpectEntry({"7c3e91b5d04a4f62a8e1b96d2f5c0a47",
                 4,
                 std::to_string(sent - kept) +
                     " journal entries were dropped while the journal did not read",
                 {}},
                entries[kept]);
    EXPECT_EQ("entry " + std::to_string(sent), entries[kept + 1].at("MESSAGE"));
    EXPECT_EQ(large, entries[kept + 2].at("MESSAGE"));
}

// At the end, entries the journal has yet to take get a while to go; those
// still waiting when it is over are counted, not lost unseen.
TEST(Journal, AtTheEndWaitingEntriesGoOrAreCounted) {
    JournalSocket journal(false);
    if (!journal.Error().empty())
        GTEST_SKIP() << journal.Error();
    Host host;
    // More than the socket's queue holds, fewer than the manager's backlog.
    long queue = 10;
    ReadFile("/proc/sys/net/unix/max_dgram_qlen").Trim().ToLong(&queue);
    const int sent = static_cast<int>(queue) + 100;
    for (int n = 0; n < sent; ++n)
        host.Journal(Event{Event::Kind::StatisticsStarted, wxString::Format("entry %d", n)});
    const long lost = host.FlushJournal(200);
    EXPECT_LT(0, lost) << "the journal does not read: entries must still wait";
    EXPECT_GT(sent, lost);
    // A journal that reads again while the end waits gets every entry.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        journal.StartReading();
    });
    EXPECT_EQ(0, host.FlushJournal(20000));
    reader.join();
    const std::vector<Entry> entries = journal.WaitForEntries(sent);
    ASSERT_EQ(static_cast<size_t>(sent), entries.size());
    EXPECT_EQ("entry " + std::to_string(sent - 1), entries.back().at("MESSAGE"));
}

// The program with a journal that takes entries but never reads them: the
// window answers every click, Start still starts the servers, and the
// program ends at once with its settings written when the system asks.
TEST(Journal, AJournalThatNeverReadsHoldsTheWindowUpNever) {
    JournalSocket journal(false);
    if (!journal.Error().empty())
        GTEST_SKIP() << journal.Error();
    FixtureTree tree;
    TempDir home;
    const wxString settings = tree.StartupDir() + "/orvand-protocol-server.ini";
    wxRemoveFile(settings);
    const wxString errors = home / "manager.err";
    ManagerProcess manager(MANAGER_BINARY, tree.StartupDir(), home.Path(), {}, {}, errors);
    ASSERT_FALSE(manager.WaitForTitle().empty());
    const wxArrayString windows = manager.Windows();
    ASSERT_EQ(1u, windows.size());
    const std::string window(windows[0].utf8_str());
    unsigned long windowId = 0;
    ASSERT_TRUE(windows[0].ToULong(&windowId));
    const auto instances = [&] { return ProcessesWorkingIn(tree / "rails_app").size(); };
    // A click by the button's place in the panel; the window manager's ping
    // right after it is answered, as a window that is not held up answers.
    const auto click = [&](const char* x, const char* y) {
        CommandOutput({"xdotool", "mousemove", "--window", window, x, y, "click", "1"});
        const long answer = PingWindow(windowId, 5000);
        EXPECT_LE(0, answer) << "no answer";
        EXPECT_GE(250, answer);
        return answer >= 0;
    };
    const auto stop = [&] { return click("133", "167"); };
    const auto start = [&] { return click("133", "128"); };
    ASSERT_TRUE(WaitFor([&] { return instances() >= 1; }));

    for (int pair = 0; pair < 20; ++pair) {
        SCOPED_TRACE(pair);
        ASSERT_TRUE(stop());
        ASSERT_TRUE(WaitFor([&] { return instances() == 0; }, 10000));
        // Start comes back once the stop's pause is over.
        bool started = false;
        for (int attempt = 0; attempt < 20 && !started; ++attempt) {
            ASSERT_TRUE(start());
            started = WaitFor([&] { return instances() >= 1; }, 1000);
        }
        ASSERT_TRUE(started);
    }
    EXPECT_TRUE(WaitFor([&] { return instances() == 4; }, 60000)) << instances();

    manager.Signal(SIGTERM);
    EXPECT_EQ(0, manager.WaitForExit(3000));
    EXPECT_TRUE(wxFileExists(settings));
    // What the journal never took is counted where the operator sees it.
    EXPECT_NE(wxNOT_FOUND, ReadFile(errors).Find(" journal entries were lost at the end"))
        << ReadFile(errors);
    EXPECT_TRUE(NothingRunsIn(tree / "rails_app", 3000));
}
