// The manager against a real stack: a Rails application served by puma in
// cluster mode, and a MariaDB server. scripts/test-real-stack prepares both
// and runs this program in a network namespace of its own under Xvfb; the
// environment names what it prepared:
//   REAL_STACK_TREE      installation tree, rails_app holding the application
//   REAL_STACK_DB_USER   database account of the application and the manager
//   REAL_STACK_DB_PASSWORD
// The application's config/puma.rb writes tmp/clean-exit/PID when a puma
// master with that id ends by itself (never when it is killed); the tree's
// browser stand-in (mozilla/firefox) appends a line to record/firefox.log.
#include "XRC_resource/resource.h"
#include "app/AppSettings.h"
#include "supervisor/FrontBalancer.h"
#include "support/FrameDriver.h"
#include "support/FrontServer.h"
#include "support/ManagerProcess.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/time.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const int bootTimeoutMs = 240000; // four clusters booting on a loaded machine

wxString Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? wxString::FromUTF8(value) : wxString();
}

wxString Tree() {
    return Env("REAL_STACK_TREE");
}

// The HTTP status of GET url, "000" when nothing answered.
wxString Status(int port, const wxString& path = "/time") {
    return CommandOutput({"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}",
                          wxString::Format("http://127.0.0.1:%d%s", port, path).ToStdString()})
        .Trim();
}

bool AllAnswer() {
    for (int port = 3000; port < 3004; ++port)
        if (Status(port) != "200")
            return false;
    return true;
}

long ParentOf(long pid) {
    const wxString stat(ReadBytes(wxString::Format("/proc/%ld/stat", pid)));
    long parent = 0;
    stat.AfterLast(')').Trim(false).AfterFirst(' ').BeforeFirst(' ').ToLong(&parent);
    return parent;
}

// The command line, arguments separated by blanks; puma puts its title there.
wxString CommandLine(long pid) {
    std::string line = ReadBytes(wxString::Format("/proc/%ld/cmdline", pid));
    std::replace(line.begin(), line.end(), '\0', ' ');
    return wxString::FromUTF8(line.c_str()).Trim();
}

// The puma masters of the tree (the manager's children there), by port.
std::map<int, long> Masters(long manager) {
    std::map<int, long> masters;
    for (long pid : ProcessesWorkingIn(Tree() + "/rails_app")) {
        if (ParentOf(pid) != manager)
            continue;
        // "puma 5.6.5 (tcp://0.0.0.0:3001) [rails_app]" once booted.
        const wxString line = CommandLine(pid);
        for (int port = 3000; port < 3004; ++port)
            if (line.Contains(wxString::Format(":%d)", port)) ||
                line.EndsWith(wxString::Format(" -p %d", port)))
                masters[port] = pid;
    }
    return masters;
}

std::vector<long> ChildrenOf(long parent) {
    std::vector<long> children;
    for (long pid : ProcessesWorkingIn(Tree() + "/rails_app"))
        if (ParentOf(pid) == parent)
            children.push_back(pid);
    return children;
}

bool Alive(long pid) {
    const wxString stat(ReadBytes(wxString::Format("/proc/%ld/stat", pid)));
    return !stat.empty() && !stat.AfterLast(')').Trim(false).StartsWith("Z");
}

bool EndedCleanly(long master) {
    return wxFileExists(Tree() + wxString::Format("/rails_app/tmp/clean-exit/%ld", master));
}

// Every row of the application's table, in order, as the client prints it.
wxString Rows() {
    int status = -1;
    const wxString rows = CommandOutput(
        {"mariadb", "-N", "-e", "SELECT id, value FROM readings ORDER BY id", "ov_development"},
        &status);
    EXPECT_EQ(status, 0);
    return rows;
}

void Sql(const std::string& statement) {
    int status = -1;
    CommandOutput({"mariadb", "-e", statement, "ov_development"}, &status);
    ASSERT_EQ(status, 0) << statement;
}

using Clock = std::chrono::system_clock;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// When the file was last written; the epoch when it is not there.
Clock::time_point WrittenAt(const wxString& path) {
    struct stat status {};
    if (stat(path.fn_str(), &status) != 0)
        return Clock::time_point();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) +
        std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// A client of the application on a thread of its own: every 100 ms it asks
// the four ports at once (any HTTP status within 2 s is an answer) and
// keeps when each round began and how many answered.
class PortSampler {
public:
    struct Sample {
        Clock::time_point began;
        int answering;
    };

    PortSampler() : m_thread([this] { Run(); }) {}
    ~PortSampler() { Finish(); }

    std::vector<Sample> Samples() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }

    // Ends the sampling; the samples taken, in order.
    std::vector<Sample> Finish() {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        return Samples();
    }

private:
    void Run() {
        std::vector<std::string> urls;
        for (int port = 3000; port < 3004; ++port)
            urls.push_back(wxString::Format("http://127.0.0.1:%d/time", port).ToStdString());
        while (!m_done) {
            const Clock::time_point began = Clock::now();
            const std::vector<bool> answers = platform::HttpAnswersAll(urls, 2, m_done);
            if (m_done)
                break; // a round cut short says nothing
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_samples.push_back(
                    {began, static_cast<int>(std::count(answers.begin(), answers.end(), true))});
            }
            std::this_thread::sleep_until(began + std::chrono::milliseconds(100));
        }
    }

    std::atomic<bool> m_done{false};
    mutable std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::thread m_thread;
};

// The fewest ports answering at any round that began at or after from;
// -1 when none did.
int FewestAnsweringFrom(const std::vector<PortSampler::Sample>& samples, Clock::time_point from) {
    int fewest = -1;
    for (const PortSampler::Sample& sample : samples)
        if (sample.began >= from && (fewest < 0 || sample.answering < fewest))
            fewest = sample.answering;
    return fewest;
}

// When the first round that found a port answering began (a request a
// booting puma held may be answered once it is up); the epoch when none did.
Clock::time_point FirstAnswer(const std::vector<PortSampler::Sample>& samples) {
    for (const PortSampler::Sample& sample : samples)
        if (sample.answering > 0)
            return sample.began;
    return Clock::time_point();
}

// The event log's lines without their times, as one text.
std::string EventLogText() {
    std::string text;
    for (const wxString& line : EventTexts(Tree() + "/error.log"))
        text += line.ToStdString() + "\n";
    return text;
}

// The journal's events of a kind, from the index given on.
std::vector<Event> EventsOf(const std::vector<Event>& journal, Event::Kind kind, size_t from = 0) {
    std::vector<Event> found;
    for (size_t i = from; i < journal.size(); ++i)
        if (journal[i].kind == kind)
            found.push_back(journal[i]);
    return found;
}

// How many ports have said they answer since their launch.
int PortsAnswering(const std::vector<Event>& journal) {
    std::vector<int> ports;
    for (const Event& event : EventsOf(journal, Event::Kind::InstanceAnswering))
        if (std::find(ports.begin(), ports.end(), event.port) == ports.end())
            ports.push_back(event.port);
    return static_cast<int>(ports.size());
}

// Notes when the browser stand-in starts and how many instances had
// answered by then.
class StackHost : public TestHost {
public:
    int browsersStarted = 0;
    Clock::time_point browserAt;
    int answeringAtBrowser = 0;

    platform::ProcessId Spawn(const wxArrayString& argv, const platform::SpawnOptions& options,
                              platform::ExitHandler onExit) override {
        if (!argv.empty() && argv[0].AfterLast('/') == "firefox" && browsersStarted++ == 0) {
            browserAt = Clock::now();
            answeringAtBrowser = PortsAnswering(journal);
        }
        return TestHost::Spawn(argv, options, std::move(onExit));
    }
};

class RealStack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Tree().empty()) << "run by scripts/test-real-stack";
        ASSERT_TRUE(wxDirExists(Tree() + "/rails_app/app"));
    }
};

// The program itself, as the operator starts it: four clusters come up one
// after another, the browser opens once one answers, a killed master is
// replaced, and closing lets every master end by itself and leaves nothing
// of puma behind.
TEST_F(RealStack, TheProgramRunsFourClustersOpensTheBrowserOnAnAnswerAndEndsThemCleanly) {
    TempDir home;
    const wxString browserRecord = Tree() + "/record/firefox.log";
    if (wxFileExists(browserRecord))
        wxRemoveFile(browserRecord);
    PortSampler client;
    const Clock::time_point startedAt = Clock::now();
    const std::string runtime = "XDG_RUNTIME_DIR=" + home.Path().utf8_string();
    ManagerProcess manager(MANAGER_BINARY, Tree() + "/startup", home.Path(), {}, {runtime});
    ASSERT_TRUE(manager.Started());
    ASSERT_TRUE(WaitFor([&] { return wxFileExists(browserRecord); }, bootTimeoutMs))
        << "the browser was not opened";
    const Clock::time_point browserAt = WrittenAt(browserRecord);
    // A round that began after the stand-in wrote its line found an answer:
    // puma, once up, stays up.
    ASSERT_TRUE(
        WaitFor([&] { return FewestAnsweringFrom(client.Samples(), browserAt) >= 0; }, 20000));
    ASSERT_TRUE(WaitFor(AllAnswer, bootTimeoutMs)) << "not all four instances answered";
    const std::vector<PortSampler::Sample> samples = client.Finish();
    std::cout << "first answering round began " << SecondsBetween(startedAt, FirstAnswer(samples))
              << " s after the manager's start, the browser after "
              << SecondsBetween(startedAt, browserAt) << " s\n";
    EXPECT_GE(FewestAnsweringFrom(samples, browserAt), 1)
        << "the browser was opened before any instance answered";
    EXPECT_EQ(ReadFile(browserRecord).Freq('\n'), 1) << "the browser was opened more than once";
    EXPECT_EQ(Status(3000, "/time?orvand=true"), "200"); // what the watchdog asks
    std::map<int, long> masters = Masters(manager.Pid());
    ASSERT_EQ(masters.size(), 4u);

    // A cluster whose master is killed outright: its workers go with it and
    // the manager starts it again between ticks.
    const long killed = masters[3001];
    const std::vector<long> workers = ChildrenOf(killed);
    EXPECT_EQ(workers.size(), 2u);
    kill(static_cast<pid_t>(killed), SIGKILL);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::map<int, long> now = Masters(manager.Pid());
            return now.count(3001) && now.at(3001) != killed && Status(3001) == "200";
        },
        bootTimeoutMs))
        << "the killed master was not replaced";
    for (long worker : workers)
        EXPECT_FALSE(Alive(worker)) << "worker " << worker << " of the killed master";
    EXPECT_FALSE(EndedCleanly(killed));

    // A deploy script's last step: the control command restarts the four
    // clusters one at a time while a client keeps asking them.
    {
        masters = Masters(manager.Pid());
        ASSERT_EQ(masters.size(), 4u);
        PortSampler restartClient;
        ASSERT_TRUE(WaitFor([&] { return !restartClient.Samples().empty(); }, 20000));
        int status = -1;
        const wxString output = CommandOutput(
            {"env", "HOME=" + home.Path().utf8_string(), runtime, MANAGER_BINARY, "restart"},
            &status);
        const std::vector<PortSampler::Sample> samples = restartClient.Finish();
        const int fewest = FewestAnsweringFrom(samples, Clock::time_point());
        std::cout << "restart through the control command: fewest ports answering " << fewest
                  << " of 4 in " << samples.size() << " rounds\n";
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(output.Contains("restart 4 of 4")) << output;
        EXPECT_GE(fewest, 3);
        const std::map<int, long> now = Masters(manager.Pid());
        for (const auto& master : masters) {
            EXPECT_TRUE(now.count(master.first) && now.at(master.first) != master.second)
                << "port " << master.first << " was not replaced";
            EXPECT_TRUE(EndedCleanly(master.second)) << "port " << master.first << " was killed";
        }
    }

    masters = Masters(manager.Pid());
    ASSERT_EQ(masters.size(), 4u);
    manager.Signal(SIGTERM); // closes as the close button does
    EXPECT_EQ(manager.WaitForExit(10000), 0);
    EXPECT_TRUE(NothingRunsIn(Tree() + "/rails_app"));
    for (const auto& master : masters)
        EXPECT_TRUE(EndedCleanly(master.second)) << "port " << master.first << " was killed";
}

// The manager's own code in this process, with its waits shortened and the
// watchdog rung by the test: the lamp turns green and the browser opens only
// once puma answers, the probe gets its answer, Restart keeps three of four
// clusters answering throughout, a tick leaves a relaunched master alone
// while it boots, Stop lets every master finish, and a dump loaded back
// gives the same rows.
TEST_F(RealStack, TheManagersOwnCodeBootsRestartsRepairsStopsDumpsAndLoads) {
    WorkingDirectory root(Tree());
    StackHost host;
    // Healthy clusters beside one that boots may take more than the tests'
    // usual two seconds to answer: the program's own limit.
    host.timings.probeTimeoutSeconds = Timings().probeTimeoutSeconds;
    UseDefaultSettings(Tree());
    appSettings.serverCommand = "puma -e production -w 2";
    appSettings.statisticsPeriod = 0;
    appSettings.databaseUser = Env("REAL_STACK_DB_USER");
    appSettings.databasePassword = Env("REAL_STACK_DB_PASSWORD");
    // Four clusters booting at once on a loaded machine.
    appSettings.bootLimitSeconds = bootTimeoutMs / 1000;

    // The window's first start-up: yellow until all four answer, the
    // browser at the first answer.
    PortSampler client;
    const Clock::time_point shownAt = Clock::now();
    wxWeakRef<MainFrame> frame = new MainFrame(wxTheApp);
    frame->Show(true);
    bool yellowSeen = false;
    wxString wrongLamp;
    ASSERT_TRUE(WaitFor(
        [&] {
            const wxString lamp = Lamp(frame);
            const int answering = PortsAnswering(host.journal);
            yellowSeen = yellowSeen || lamp == "starting";
            if (wrongLamp.empty() && ((lamp == "run" && answering < 4) ||
                                      (yellowSeen && lamp != "starting" && lamp != "run")))
                wrongLamp = wxString::Format("%s with %d answering", lamp, answering);
            return lamp == "run";
        },
        bootTimeoutMs))
        << "the lamp did not turn green";
    const Clock::time_point greenAt = Clock::now();
    ASSERT_TRUE(
        WaitFor([&] { return FewestAnsweringFrom(client.Samples(), greenAt) >= 0; }, 20000));
    const std::vector<PortSampler::Sample> booting = client.Finish();
    std::cout << "first answering round began " << SecondsBetween(shownAt, FirstAnswer(booting))
              << " s after the window opened, the browser after "
              << SecondsBetween(shownAt, host.browserAt) << " s, green after "
              << SecondsBetween(shownAt, greenAt) << " s\n";
    EXPECT_TRUE(yellowSeen);
    EXPECT_TRUE(wrongLamp.empty()) << "the lamp showed " << wrongLamp;
    EXPECT_EQ(FewestAnsweringFrom(booting, greenAt), 4) << "green while a port did not answer";
    EXPECT_EQ(host.browsersStarted, 1);
    EXPECT_EQ(host.answeringAtBrowser, 1) << "the browser did not open at the first answer";
    EXPECT_GE(FewestAnsweringFrom(booting, host.browserAt), 1)
        << "the browser was opened before any port answered";

    ASSERT_TRUE(WaitFor(AllAnswer, bootTimeoutMs)) << "not all four instances answered";
    Supervisor& supervisor = frame->GetSupervisor();
    std::vector<platform::ProcessId> before;
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before.push_back(supervisor.InstanceProcess(i));

    ASSERT_TRUE(Tick(frame, 120000));
    EXPECT_EQ(EventLogText(), "") << "an instance failed the probe";
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_EQ(supervisor.InstanceProcess(i), before[i]) << "instance " << i << " replaced";

    // Restart, while a client asks: one cluster at a time, each stopped
    // politely, the other three answering.
    {
        const size_t from = host.journal.size();
        PortSampler restartClient;
        ASSERT_TRUE(WaitFor([&] { return !restartClient.Samples().empty(); }, 20000));
        ASSERT_TRUE(supervisor.CanRestart());
        Click(frame, "ID_RESTART");
        ASSERT_TRUE(WaitFor(
            [&] {
                return !EventsOf(host.journal, Event::Kind::RestartComplete, from).empty() ||
                       !EventsOf(host.journal, Event::Kind::RestartStopped, from).empty();
            },
            4 * bootTimeoutMs))
            << "the restart did not end";
        const std::vector<PortSampler::Sample> samples = restartClient.Finish();
        const int fewest = FewestAnsweringFrom(samples, Clock::time_point());
        std::cout << "restart: fewest ports answering " << fewest << " of 4 in " << samples.size()
                  << " rounds over " << SecondsBetween(samples.front().began, samples.back().began)
                  << " s\n";
        EXPECT_GE(fewest, 3);
        EXPECT_EQ(EventsOf(host.journal, Event::Kind::RestartComplete, from).size(), 1u);
        EXPECT_TRUE(host.messages.empty()) << host.messages.front();
        ASSERT_TRUE(WaitSettled(frame));
        EXPECT_EQ(Lamp(frame), "run");
        const std::map<int, long> masters = Masters(getpid());
        for (int i = 0; i < MainFrame::instanceCount; ++i) {
            EXPECT_NE(supervisor.InstanceProcess(i).pid, before[i].pid) << "port " << 3000 + i;
            EXPECT_TRUE(EndedCleanly(before[i].pid)) << "port " << 3000 + i << " was killed";
            EXPECT_TRUE(masters.count(3000 + i) &&
                        masters.at(3000 + i) == supervisor.InstanceProcess(i).pid)
                << "port " << 3000 + i << " has no new master";
        }
        EXPECT_EQ(EventLogText(), "");
    }

    // A master killed outright is relaunched between ticks; ticks rung while
    // its successor boots leave it alone, and it comes back answering.
    {
        const int victim = 2;
        const platform::ProcessId killed = supervisor.InstanceProcess(victim);
        std::vector<platform::ProcessId> others;
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            others.push_back(supervisor.InstanceProcess(i));
        const size_t from = host.journal.size();
        kill(static_cast<pid_t>(killed.pid), SIGKILL);
        ASSERT_TRUE(WaitFor(
            [&] {
                return supervisor.InstanceProcess(victim) != killed &&
                       supervisor.InstanceBootingForMs(victim) > 0;
            },
            30000))
            << "the killed master was not relaunched";
        const platform::ProcessId successor = supervisor.InstanceProcess(victim);
        int ticks = 0;
        const wxLongLong end = wxGetLocalTimeMillis() + bootTimeoutMs;
        while (supervisor.InstanceBootingForMs(victim) > 0 && wxGetLocalTimeMillis() < end) {
            ++ticks;
            ASSERT_TRUE(Tick(frame, 60000));
            EXPECT_EQ(supervisor.InstanceProcess(victim).pid, successor.pid)
                << "replaced by tick " << ticks;
            Pump(500);
        }
        ASSERT_TRUE(WaitFor([&] { return Lamp(frame) == "run"; }, 30000))
            << "the successor did not answer";
        std::cout << ticks << " ticks while port " << 3000 + victim << " booted\n";
        EXPECT_GT(ticks, 0);
        EXPECT_EQ(supervisor.InstanceProcess(victim).pid, successor.pid);
        EXPECT_EQ(supervisor.FailedTicks(), 0);
        EXPECT_EQ(Status(3000 + victim), "200");
        // The one line is the relaunch's own, for the killed master.
        EXPECT_EQ(EventLogText(),
                  wxString::Format("%ld server failed terminate\n", killed.pid).ToStdString());
        EXPECT_TRUE(EventsOf(host.journal, Event::Kind::InstanceBootLimit, from).empty());
        const std::vector<Event> answered =
            EventsOf(host.journal, Event::Kind::InstanceAnswering, from);
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered.front().pid, successor.pid);
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            if (i != victim)
                EXPECT_EQ(supervisor.InstanceProcess(i).pid, others[i].pid) << "port " << 3000 + i;
    }

    std::vector<platform::ProcessId> serving;
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        serving.push_back(supervisor.InstanceProcess(i));
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_EQ(StateOf(frame), Supervisor::State::Stopped);
    EXPECT_TRUE(NothingRunsIn(Tree() + "/rails_app"));
    for (const platform::ProcessId& master : serving)
        EXPECT_TRUE(EndedCleanly(master.pid)) << "master " << master.pid << " was killed";

    const wxString rows = Rows();
    ASSERT_GT(rows.Freq('\n'), 1000);
    TempDir dumps;
    const wxString dump = dumps / "dump.sql";
    host.chosenFiles = {dump};
    Click(frame, "ID_MAKE_DUMP");
    ASSERT_TRUE(WaitSettled(frame, 120000));
    ASSERT_TRUE(wxFileExists(dump));
    EXPECT_TRUE(host.messages.empty()) << host.messages.front();

    Sql("DELETE FROM readings WHERE id % 3 = 0; UPDATE readings SET value = 'changed'");
    ASSERT_NE(Rows(), rows);
    host.answers = {wxYES};
    host.chosenFiles = {dump};
    Click(frame, "ID_LOAD_DUMP");
    ASSERT_TRUE(WaitSettled(frame, 120000));
    EXPECT_TRUE(host.messages.empty()) << host.messages.front();
    EXPECT_EQ(Rows(), rows);
    EXPECT_TRUE(NothingRunsIn(Tree() + "/rails_app"));
    EXPECT_TRUE(CloseFrame(frame));
}

// A private Apache in front of the clusters, as the stack's web server.
// With the front settings, a client sending requests through it throughout
// two Restarts sees none fail, and every member is back in rotation after.
TEST_F(RealStack, ThroughTheFrontWebServerTwoRestartsFailNoRequest) {
    ASSERT_TRUE(FrontServerAvailable()) << "apache2-bin is not installed";
    WorkingDirectory root(Tree());
    StackHost host;
    host.timings.probeTimeoutSeconds = Timings().probeTimeoutSeconds;
    UseDefaultSettings(Tree());
    appSettings.serverCommand = "puma -e production -w 2";
    appSettings.statisticsPeriod = 0;
    appSettings.databaseUser = Env("REAL_STACK_DB_USER");
    appSettings.databasePassword = Env("REAL_STACK_DB_PASSWORD");
    appSettings.bootLimitSeconds = bootTimeoutMs / 1000;
    FrontServer apache(8089);
    ASSERT_TRUE(apache.Ready()) << apache.ErrorLog();
    appSettings.frontManagerUrl = apache.ManagerUrl();
    appSettings.frontBalancer = "orvand";

    wxWeakRef<MainFrame> frame = new MainFrame(wxTheApp);
    frame->Show(true);
    const auto journal = [&] {
        std::string text;
        for (const Event& event : host.journal)
            text += event.text.ToStdString() + "\n";
        return text;
    };
    ASSERT_TRUE(WaitFor([&] { return Lamp(frame) == "run"; }, bootTimeoutMs))
        << "the lamp did not turn green; the journal:\n"
        << journal();
    ASSERT_TRUE(WaitFor(AllAnswer, bootTimeoutMs)) << "not all four instances answered";
    Supervisor& supervisor = frame->GetSupervisor();
    FrontClient client(apache.Url("/time"));
    ASSERT_TRUE(WaitFor([&] { return client.Sent() > 0; }, 60000));
    for (int round = 1; round <= 2; ++round) {
        const size_t from = host.journal.size();
        ASSERT_TRUE(supervisor.CanRestart());
        Click(frame, "ID_RESTART");
        ASSERT_TRUE(WaitFor(
            [&] {
                return !EventsOf(host.journal, Event::Kind::RestartComplete, from).empty() ||
                       !EventsOf(host.journal, Event::Kind::RestartStopped, from).empty();
            },
            4 * bootTimeoutMs))
            << "restart " << round << " did not end; the journal:\n"
            << journal();
        EXPECT_EQ(EventsOf(host.journal, Event::Kind::RestartComplete, from).size(), 1u);
        ASSERT_TRUE(WaitSettled(frame));
    }
    const int sent = client.Sent();
    ASSERT_TRUE(WaitFor([&] { return client.Sent() > sent + 10; }, 60000));
    client.Finish();
    std::cout << "through the front web server: " << client.Failed() << " of " << client.Sent()
              << " requests failed over two restarts\n";
    EXPECT_EQ(client.Failed(), 0);
    EXPECT_TRUE(EventsOf(host.journal, Event::Kind::FrontBalancerFailed).empty())
        << EventsOf(host.journal, Event::Kind::FrontBalancerFailed).front().text;
    const std::optional<BalancerPage> page = ReadBalancerPage(apache.ManagerPage(), "orvand");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->members.size(), 4u);
    for (const BalancerPage::Member& member : page->members)
        EXPECT_EQ(member.status, "Init Ok ") << member.name;
    EXPECT_TRUE(host.messages.empty()) << host.messages.front();
    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_TRUE(ProcessesWorkingIn(Tree() + "/rails_app").empty()) << "puma left running";
    EXPECT_TRUE(CloseFrame(frame));
}

} // namespace

int main(int argc, char** argv) {
    return RunTestsInToolkit(argc, argv, [] {
        wxImage::AddHandler(new wxXPMHandler);
        wxXmlResource::Get()->InitAllHandlers();
        InitXmlResource();
    });
}
