// Keeping the web server and database services up: at construction and at
// the start of every watchdog tick, through the host's service manager and
// the recording programs of the fixture tree.
#include "support/FrameDriver.h"

#include "app/AppSettings.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>

namespace {

using platform::ServiceState;

// Remembers the event log as it was when each command started.
class SnapshotHost : public TestHost {
public:
    wxString logPath;
    std::vector<std::vector<wxString>> logAtCommand;

    int RunAndWait(const wxArrayString& argv, const platform::RunOptions& options) override {
        logAtCommand.push_back(EventTexts(logPath));
        return TestHost::RunAndWait(argv, options);
    }
};

// "program arg arg..." of every command waited for, in order.
std::vector<wxString> Commands(const TestHost& host) {
    std::vector<wxString> commands;
    for (const wxArrayString& argv : host.waitedFor) {
        wxString command = wxFileName(argv[0]).GetFullName();
        for (size_t i = 1; i < argv.size(); ++i)
            command += " " + argv[i];
        commands.push_back(command);
    }
    return commands;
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
};

struct ServiceCase {
    const char* name;
    std::map<wxString, ServiceState> services; // absent: no service manager
    std::vector<wxString> log;
    std::vector<wxString> commands;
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

    // The log is new, and the restart lines are its first lines.
    EXPECT_EQ(Log(), c.log);
    EXPECT_EQ(Commands(host), c.commands);
    EXPECT_EQ(wxGetCwd(), tree.Root());

    // Each command ran from its bin directory after its line was logged.
    ASSERT_EQ(host.logAtCommand.size(), c.commands.size());
    for (size_t i = 0; i < c.commands.size(); ++i) {
        const bool apache = c.commands[i].StartsWith("httpd");
        EXPECT_EQ(CountOf(host.logAtCommand[i], apache ? "apache restart" : "mysql restart"), 1)
            << c.commands[i];
    }
    size_t recorded = 0;
    for (const char* program : {"httpd", "mysqld", "net"}) {
        for (const wxArrayString& record : tree.Records(program)) {
            ++recorded;
            EXPECT_EQ(record[0],
                      tree / (wxString(program) == "httpd" ? "apache/bin" : "mysql/bin"));
        }
    }
    EXPECT_EQ(recorded, c.commands.size());
}

const wxString apacheInstall = "httpd -k install -n ov_apache";
const wxString apacheStart = "httpd -k start -n ov_apache";
const wxString mysqlInstall = "mysqld --install";
const wxString mysqlStart = "net start mysql";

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
                    {apacheInstall, apacheStart}},
        ServiceCase{"ApacheMissing",
                    {{"ov_apache", ServiceState::Missing}, {"MySQL", ServiceState::Running}},
                    {"apache restart"},
                    {apacheInstall, apacheInstall, apacheStart}},
        ServiceCase{"MySqlNotRunning",
                    {{"ov_apache", ServiceState::Running}, {"MySQL", ServiceState::NotRunning}},
                    {"mysql restart"},
                    {mysqlStart}},
        ServiceCase{"MySqlMissing",
                    {{"ov_apache", ServiceState::Running}, {"MySQL", ServiceState::Missing}},
                    {"mysql restart"},
                    {mysqlInstall, mysqlStart}},
        ServiceCase{"BothDown",
                    {{"ov_apache", ServiceState::Missing}, {"MySQL", ServiceState::NotRunning}},
                    {"apache restart", "mysql restart"},
                    {apacheInstall, apacheInstall, apacheStart, mysqlStart}},
        ServiceCase{"NoServiceManager", {}, {}, {}}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

TEST_F(ServiceUpkeepTest, TickChecksServicesFirstAndOnlyWhileRunning) {
    appSettings.serverCommand = "no-such-server"; // every probe fails at once
    frame = new MainFrame(wxTheApp);
    host.services = {{"ov_apache", ServiceState::NotRunning}, {"MySQL", ServiceState::Missing}};

    Tick(frame); // not running
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(host.waitedFor.empty());

    frame->StartServers(false);
    Tick(frame);
    std::vector<wxString> expected{"apache restart", "mysql restart"};
    expected.insert(expected.end(), 4, "0 server failed terminate");
    EXPECT_EQ(Log(), expected);
    EXPECT_EQ(Commands(host),
              (std::vector<wxString>{apacheInstall, apacheStart, mysqlInstall, mysqlStart}));
}

TEST_F(ServiceUpkeepTest, MissingBinDirectoryRunsAndLogsNothing) {
    ASSERT_TRUE(wxFileName::Rmdir(tree / "apache", wxPATH_RMDIR_RECURSIVE));
    host.services = {{"ov_apache", ServiceState::Missing}, {"MySQL", ServiceState::NotRunning}};
    frame = new MainFrame(wxTheApp);
    EXPECT_EQ(Log(), std::vector<wxString>{"mysql restart"});
    EXPECT_EQ(Commands(host), std::vector<wxString>{mysqlStart});
    EXPECT_EQ(wxGetCwd(), tree.Root());
}

} // namespace
