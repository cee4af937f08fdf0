// Keeping the web server and database services up: at construction and at
// the start of every watchdog tick, through the host's service manager.
#include "support/FrameDriver.h"

#include "app/AppSettings.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>

namespace {

using platform::ServiceState;

// Remembers the event log as it was when each restart began.
class SnapshotHost : public TestHost {
public:
    wxString logPath;
    std::vector<std::vector<wxString>> logAtRestart;

    void RestartService(const wxString& name, bool missing,
                        const wxString& stackDirectory) override {
        logAtRestart.push_back(EventTexts(logPath));
        TestHost::RestartService(name, missing, stackDirectory);
    }
};

// "name" or "name (missing)" of every restart, in order.
std::vector<wxString> Restarts(const TestHost& host) {
    std::vector<wxString> restarts;
    for (const TestHost::ServiceRestart& restart : host.restarts)
        restarts.push_back(restart.name + (restart.missing ? " (missing)" : ""));
    return restarts;
}

class ServiceUpkeepTest : public ::testing::Test {
protected:
    FixtureTree tree;
    WorkingDirectory root{tree.Root()};
    SnapshotHost host;
    wxWeakRef<MainFrame> frame;

    void SetUp() override {
        UseDefaultSettings(tree.Root());
        host.timings.startupDelayMs = 3600 * 1000;
        host.logPath = tree / "error.log";
    }

    void TearDown() override { EXPECT_TRUE(CloseFrame(frame)); }

    std::vector<wxString> Log() const { return EventTexts(tree / "error.log"); }

    // Waits until the checks have logged and restarted this much, then a
    // little longer for anything more.
    void WaitForChecks(size_t lines, size_t restarts) {
        EXPECT_TRUE(
            WaitFor([&] { return Log().size() >= lines && host.restarts.size() >= restarts; }));
        Pump(100);
    }
};

struct ServiceCase {
    const char* name;
    std::map<wxString, ServiceState> services; // absent: no service manager
    std::vector<wxString> log;
    std::vector<wxString> restarts;
};

void PrintTo(const ServiceCase& c, std::ostream* out) {
    *out << c.name;
}

class ServiceUpkeepCaseTest : public ServiceUpkeepTest,
                              public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceUpkeepCaseTest, ConstructionRestartsWhatDoesNotRun) {
    const ServiceCase& c = GetParam();
    WriteFile(tree / "error.log", "1:2:3: from an earlier run\n");
    host.services = c.services;

    frame = new MainFrame(wxTheApp);
    WaitForChecks(c.log.size(), c.restarts.size());

    // The log is new, and the restart lines are its first lines.
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(Restarts(host), c.restarts);

    // Each restart is of its bin directory and began after its line was logged.
    ASSERT_EQ(host.logAtRestart.size(), c.restarts.size());
    for (size_t i = 0; i < c.restarts.size(); ++i) {
        const bool apache = host.restarts[i].name == "ov_apache";
        EXPECT_EQ(host.restarts[i].directory, tree / (apache ? "apache/bin" : "mysql/bin"));
        EXPECT_EQ(CountOf(host.logAtRestart[i], apache ? "apache restart" : "mysql restart"), 1)
            << c.restarts[i];
    }
}

// A service that is start-pending, paused or stopped is NotRunning here.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceUpkeepCaseTest,
    ::testing::Values(
        ServiceCase{"BothRunning",
                    {{"ov_apache", ServiceState::Running}, {"MySQL", ServiceState::Running}},
                    {},
                    {}},
        ServiceCase{"ApacheNotRunning",
                    {{"ov_apache", ServiceState::NotRunning}, {"MySQL", ServiceState::Running}},
                    {"apache restart"},
                    {"ov_apache"}},
        ServiceCase{"ApacheMissing",
                    {{"ov_apache", ServiceState::Missing}, {"MySQL", ServiceState::Running}},
                    {"apache restart"},
                    {"ov_apache (missing)"}},
        ServiceCase{"MySqlNotRunning",
                    {{"ov_apache", ServiceState::Running}, {"MySQL", ServiceState::NotRunning}},
                    {"mysql restart"},
                    {"MySQL"}},
        ServiceCase{"MySqlMissing",
                    {{"ov_apache", ServiceState::Running}, {"MySQL", ServiceState::Missing}},
                    {"mysql restart"},
                    {"MySQL (missing)"}},
        ServiceCase{"BothDown",
                    {{"ov_apache", ServiceState::Missing}, {"MySQL", ServiceState::NotRunning}},
                    {"apache restart", "mysql restart"},
                    {"ov_apache (missing)", "MySQL"}},
        ServiceCase{"NoServiceManager", {}, {}, {}}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

TEST_F(ServiceUpkeepTest, TickChecksServicesFirstAndOnlyWhileRunning) {
    appSettings.serverCommand = "no-such-server"; // every probe fails at once
    frame = new MainFrame(wxTheApp);
    WaitForChecks(0, 0);
    host.services = {{"ov_apache", ServiceState::NotRunning}, {"MySQL", ServiceState::Missing}};

    frame->GetSupervisor().OnWatchdogAlarm(); // not running
    Pump(100);
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(host.restarts.empty());

    ASSERT_TRUE(StartServers(frame));
    EXPECT_TRUE(host.restarts.empty()) << "Start checks no service";
    ASSERT_TRUE(Tick(frame));
    std::vector<wxString> expected{"apache restart", "mysql restart"};
    for (int port = 3000; port < 3004; ++port)
        expected.push_back(wxString::Format(
            "server on port %d could not be launched: no-such-server: no such program", port));
    const std::vector<wxString> log = Log();
    // After the start-up's four launches.
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(std::vector<wxString>(log.begin() + 4, log.end()), expected);
    EXPECT_EQ(Restarts(host), (std::vector<wxString>{"ov_apache", "MySQL (missing)"}));
}

TEST_F(ServiceUpkeepTest, MissingBinDirectoryRestartsAndLogsNothing) {
    ASSERT_TRUE(wxFileName::Rmdir(tree / "apache", wxPATH_RMDIR_RECURSIVE));
    host.services = {{"ov_apache", ServiceState::Missing}, {"MySQL", ServiceState::NotRunning}};
    frame = new MainFrame(wxTheApp);
    WaitForChecks(1, 1);
    EXPECT_EQ(Log(), std::vector<wxString>{"mysql restart"});
    EXPECT_EQ(Restarts(host), std::vector<wxString>{"MySQL"});
}

} // namespace
