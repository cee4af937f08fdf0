// The supervision core on the real host under wine, its waits shortened:
// the four instances come up from a Windows-layout tree, a killed one is
// relaunched by the next watchdog tick, Stop ends servers that a wrapper
// started, and Restart replaces them one at a time, draining each at the
// front web server's balancer first when the settings name one. Dumps and
// loads go through the clients' pipes, compressed where the name asks.
#include "StandInBalancer.h"
#include "WindowsTestSupport.h"
#include "app/AppSettings.h"
#include "fixture/DumpText.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <vector>
#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <zlib.h>

namespace {

class RecordingView : public SupervisorView {
public:
    std::vector<wxString> events;
    std::vector<wxString> messages;
    bool messagesExpected = false;
    bool ended = false;

    void ShowStatus(const wxString&) override {}
    void ShowLamp(Lamp) override {}
    void ShowBusy(const wxString&) override {}
    void ShowProgress(const wxString&) override {}
    void LogEvent(const wxString& text) override { events.push_back(text); }
    void ShowMessage(const wxString& text, long) override {
        messages.push_back(text);
        if (!messagesExpected)
            ADD_FAILURE() << text;
    }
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

// The real host, its journal's entries kept for the test too.
class JournalingHost : public Host {
public:
    std::vector<Event> journal;
    void Journal(const Event& event) override {
        journal.push_back(event);
        Host::Journal(event);
    }
    std::vector<Event> Entries(Event::Kind kind, size_t from = 0) const {
        std::vector<Event> found;
        for (size_t index = from; index < journal.size(); ++index)
            if (journal[index].kind == kind)
                found.push_back(journal[index]);
        return found;
    }
};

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

    JournalingHost host;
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

// A server command that starts its server, leaves it running in the
// background and ends with status 0: the server becomes the instance's
// process instead of being ended with its launcher and launched again, and
// its own end is the instance's end.
TEST(Supervisor, AServerLeftInTheBackgroundBecomesTheInstance) {
    FixtureTree tree;
    const wxString bin = tree / "ruby\\bin";
    ASSERT_TRUE(wxRenameFile(bin + "\\ruby.exe", bin + "\\test_server.exe"));
    ASSERT_TRUE(wxCopyFile(wxFileName(SelfPath()).GetPath() + "\\background_wrapper.exe",
                           bin + "\\ruby.exe"));
    SupervisorRun run(tree);
    Supervisor& supervisor = run.supervisor;
    supervisor.Begin();
    ASSERT_TRUE(WaitFor([&] { return supervisor.WatchdogArmed(); }, 60000));
    ASSERT_TRUE(WaitFor(AllAnswer)) << [&] {
        wxString all;
        for (const Event& event : run.host.journal)
            all += event.text + "\n";
        for (const wxString& event : run.view.events)
            all += event + "\n";
        return all;
    }();
    ASSERT_TRUE(WaitFor(
        [&] { return run.host.Entries(Event::Kind::InstanceInBackground).size() == 4; }, 30000))
        << run.host.Entries(Event::Kind::InstanceInBackground).size();
    std::vector<platform::ProcessId> servers;
    for (int index = 0; index < Supervisor::instanceCount; ++index) {
        servers.push_back(supervisor.InstanceProcess(index));
        EXPECT_TRUE(platform::ProcessAlive(servers.back())) << index;
    }

    // Over a few looks of the watchdog nothing is launched again.
    bool allAnswered = true;
    WaitFor(
        [&] {
            allAnswered = allAnswered && AllAnswer();
            return false;
        },
        5000);
    EXPECT_TRUE(allAnswered);
    EXPECT_EQ(tree.Records("server").size(), 4u);
    for (int index = 0; index < Supervisor::instanceCount; ++index)
        EXPECT_EQ(supervisor.InstanceProcess(index), servers[index]) << index;

    platform::Kill(servers[1]);
    EXPECT_TRUE(WaitFor(
        [&] { return supervisor.InstanceProcess(1) != servers[1] && Answers(3001); }, 30000));

    supervisor.Stop();
    ASSERT_TRUE(WaitFor([&] { return supervisor.GetState() == Supervisor::State::Stopped; }));
    EXPECT_TRUE(NoneAnswers());
    for (const platform::ProcessId& server : servers)
        EXPECT_FALSE(platform::ProcessAlive(server));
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

namespace {

std::string Bytes(const wxString& path) {
    std::string bytes;
    wxFile file;
    if (wxFileExists(path) && file.Open(path)) {
        char buffer[65536];
        ssize_t got;
        while ((got = file.Read(buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

void WriteBytes(const wxString& path, const std::string& bytes) {
    wxFile file(path, wxFile::write);
    file.Write(bytes.data(), bytes.size());
}

// The whole of a gzip file, as zlib reads it; false when it is not whole.
bool Gunzip(const std::string& compressed, std::string* text) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    char buffer[65536];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        text->append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END && stream.avail_in == 0;
}

// Waits for the first of the kinds in the journal after from; its kind, or
// nothing after the wait.
std::optional<Event> Outcome(const JournalingHost& host, size_t from,
                             std::initializer_list<Event::Kind> kinds) {
    std::optional<Event> found;
    WaitFor(
        [&] {
            for (size_t index = from; index < host.journal.size() && !found; ++index)
                if (std::find(kinds.begin(), kinds.end(), host.journal[index].kind) != kinds.end())
                    found = host.journal[index];
            return found.has_value();
        },
        60000);
    return found;
}

} // namespace

// A dump named *.sql.gz takes the client's output through a pipe and writes
// it compressed; a load of one feeds it back decompressed into the client's
// input. Both cross the pipes' buffers many times. A plain dump still has
// the client write its own file.
TEST(Supervisor, CompressedDumpAndLoadGoThroughTheClientsPipes) {
    FixtureTree tree;
    SupervisorRun run(tree);
    appSettings.databaseUser = "orvand";
    const std::string text = StandInDumpText();
    ASSERT_GT(text.size(), 300000u);
    const wxString dumps = tree / "dumps";
    ASSERT_TRUE(wxMkdir(dumps));

    for (const char* name : {"x.sql.gz", "x.sql"}) {
        SCOPED_TRACE(name);
        const bool compressed = wxString(name).EndsWith(".gz");
        const size_t from = run.host.journal.size();
        run.supervisor.Dump(dumps + "\\" + name);
        const std::optional<Event> outcome =
            Outcome(run.host, from, {Event::Kind::DumpWritten, Event::Kind::DumpFailed});
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->kind, Event::Kind::DumpWritten) << outcome->text;
        const std::string written = Bytes(dumps + "\\" + name);
        std::string content = written;
        if (compressed) {
            EXPECT_EQ(written.substr(0, 2), "\x1f\x8b");
            content.clear();
            EXPECT_TRUE(Gunzip(written, &content));
            EXPECT_LT(written.size(), text.size() / 2);
        }
        EXPECT_TRUE(content == text) << content.size() << " bytes, not " << text.size();
        const wxArrayString call = tree.Records("mysqldump").back();
        const bool resultFile = std::any_of(call.begin(), call.end(), [](const wxString& argument) {
            return argument.StartsWith("--result-file=");
        });
        EXPECT_EQ(resultFile, !compressed);
        EXPECT_NE(call.Index("--single-transaction"), wxNOT_FOUND);
    }
    wxArrayString files;
    wxDir::GetAllFiles(dumps, &files);
    EXPECT_EQ(files.size(), 2u) << "no part file is left";

    // Loaded back: the client reads exactly what was dumped.
    size_t from = run.host.journal.size();
    run.supervisor.Restore(dumps + "\\x.sql.gz");
    std::optional<Event> outcome =
        Outcome(run.host, from, {Event::Kind::DumpLoaded, Event::Kind::LoadFailed});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Event::Kind::DumpLoaded) << outcome->text;
    const std::string loaded = Bytes(tree / "record\\mysql.stdin");
    EXPECT_TRUE(loaded == text) << loaded.size() << " bytes, not " << text.size();
    EXPECT_EQ(tree.Records("mysql").back().Last(), "ov_development");

    // A file that is not whole fails the load, and says why.
    const std::string compressedDump = Bytes(dumps + "\\x.sql.gz");
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } corrupt[] = {
        {"not compressed", text.substr(0, 5000), "incorrect header check"},
        {"cut short", compressedDump.substr(0, compressedDump.size() / 2), "cut short"},
    };
    run.view.messagesExpected = true;
    for (const auto& c : corrupt) {
        SCOPED_TRACE(c.what);
        const wxString file = dumps + "\\bad.sql.gz";
        WriteBytes(file, c.bytes);
        run.view.messages.clear();
        from = run.host.journal.size();
        run.supervisor.Restore(file);
        outcome = Outcome(run.host, from, {Event::Kind::DumpLoaded, Event::Kind::LoadFailed});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, Event::Kind::LoadFailed) << outcome->text;
        EXPECT_TRUE(outcome->text.Contains(c.reason)) << outcome->text;
        ASSERT_EQ(run.view.messages.size(), 1u);
        EXPECT_TRUE(run.view.messages[0].Contains(c.reason)) << run.view.messages[0];
    }

    run.supervisor.Close();
    EXPECT_TRUE(WaitFor([&] { return run.view.ended; }));
}

namespace {

constexpr int kManagerPort = 8089;

// The processes of the instances as they were when taken, to look at from
// any thread.
struct InstanceHandles {
    HANDLE processes[Supervisor::instanceCount] = {};
    void Take(const Supervisor& supervisor) {
        for (int index = 0; index < Supervisor::instanceCount; ++index)
            processes[index] = OpenProcess(
                SYNCHRONIZE, FALSE, static_cast<DWORD>(supervisor.InstanceProcess(index).pid));
    }
    ~InstanceHandles() {
        for (HANDLE process : processes)
            if (process)
                CloseHandle(process);
    }
    bool Alive(int port) const {
        HANDLE process = processes[port - 3000];
        return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    }
};

// Starts the four and restarts them; fewest is the fewest seen answering
// during the restart. False when either does not end.
bool StartAndRestart(SupervisorRun& run, const std::function<void()>& beforeRestart, int* fewest) {
    Supervisor& supervisor = run.supervisor;
    supervisor.Begin();
    if (!WaitFor([&] { return supervisor.WatchdogArmed(); }, 60000) || !WaitFor(AllAnswer))
        return false;
    std::vector<platform::ProcessId> before;
    for (int index = 0; index < Supervisor::instanceCount; ++index)
        before.push_back(supervisor.InstanceProcess(index));
    beforeRestart();
    const size_t from = run.host.journal.size();
    supervisor.Restart();
    *fewest = Supervisor::instanceCount;
    if (!WaitFor(
            [&] {
                int answering = 0;
                for (int port = 3000; port < 3004; ++port)
                    answering += Answers(port) ? 1 : 0;
                *fewest = std::min(*fewest, answering);
                return !run.host.Entries(Event::Kind::RestartComplete, from).empty();
            },
            120000))
        return false;
    for (int index = 0; index < Supervisor::instanceCount; ++index)
        EXPECT_NE(supervisor.InstanceProcess(index), before[index]) << index;
    return true;
}

} // namespace

// With the front web server's balancer manager named, each instance of a
// restart is set to drain while it still runs, stopped only once no request
// is busy on it, and put back once its successor answers: one member out of
// rotation at a time.
TEST(Supervisor, RestartDrainsEachInstanceAtTheFrontBalancerFirst) {
    FixtureTree tree;
    SupervisorRun run(tree);
    // Taken before the restart; the balancer looks at them only for a
    // member set to drain.
    InstanceHandles old;
    StandInBalancer balancer(kManagerPort, StandInBalancer::Answer::Manager, 1500);
    ASSERT_TRUE(balancer.Listening());
    balancer.oldProcessAlive = [&](int port) { return old.Alive(port); };
    balancer.answering = Answers;
    // The return of a member overtaken by the next member's drain would
    // leave two out of rotation.
    balancer.slowLookMs = 1000;
    appSettings.frontManagerUrl = balancer.ManagerUrl();
    appSettings.frontBalancer = "orvand";
    int fewest = 0;
    ASSERT_TRUE(StartAndRestart(
        run,
        [&] {
            // The start-up found every member in rotation already.
            EXPECT_TRUE(balancer.Changes().empty());
            old.Take(run.supervisor);
        },
        &fewest));
    // The last member's return may follow the end of the restart.
    EXPECT_TRUE(WaitFor([&] { return balancer.Changes().size() >= 8; }));

    EXPECT_GE(fewest, 3);
    const std::vector<StandInBalancer::Change> changes = balancer.Changes();
    for (int port = 3000; port < 3004; ++port) {
        SCOPED_TRACE(port);
        std::vector<StandInBalancer::Change> ofPort;
        for (const StandInBalancer::Change& change : changes)
            if (change.port == port)
                ofPort.push_back(change);
        EXPECT_EQ(ofPort.size(), 2u);
        if (ofPort.size() != 2u)
            continue;
        EXPECT_TRUE(ofPort[0].drain);
        EXPECT_TRUE(ofPort[0].oldProcessAlive) << "drained after its stop";
        EXPECT_FALSE(ofPort[1].drain);
        EXPECT_FALSE(ofPort[1].oldProcessAlive);
        EXPECT_TRUE(ofPort[1].answering) << "back in rotation before its successor answers";
    }
    EXPECT_EQ(balancer.MostDraining(), 1);
    // The manager looked again while the member was still busy, and stopped
    // it only after.
    for (int reads : balancer.BusyReads())
        EXPECT_GE(reads, 2);
    EXPECT_EQ(balancer.BusyReadsAfterTheStop(), 0);
    EXPECT_EQ(balancer.Refused(), 0);
    EXPECT_EQ(balancer.Draining(), std::vector<bool>(4, false));
    EXPECT_TRUE(run.host.Entries(Event::Kind::FrontBalancerFailed).empty());

    run.supervisor.Close();
    EXPECT_TRUE(WaitFor([&] { return run.view.ended; }));
}

// A manager page that cannot be used costs the restart nothing but one
// journal entry saying why.
TEST(Supervisor, AFrontBalancerThatCannotBeUsedLetsTheRestartGoOn) {
    const struct {
        const char* what;
        StandInBalancer::Answer answer;
        const char* said;
    } cases[] = {
        {"missing", StandInBalancer::Answer::NotFound, "answered with status 404"},
        {"garbage", StandInBalancer::Answer::Garbage, "shows no balancer orvand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree tree;
        SupervisorRun run(tree);
        StandInBalancer balancer(kManagerPort, c.answer);
        ASSERT_TRUE(balancer.Listening());
        appSettings.frontManagerUrl = balancer.ManagerUrl();
        appSettings.frontBalancer = "orvand";
        int fewest = 0;
        ASSERT_TRUE(StartAndRestart(
            run, [] {}, &fewest));
        EXPECT_GE(fewest, 3);
        const std::vector<Event> said = run.host.Entries(Event::Kind::FrontBalancerFailed);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(said[0].text.Contains(c.said)) << said[0].text;

        run.supervisor.Close();
        EXPECT_TRUE(WaitFor([&] { return run.view.ended; }));
    }
}
