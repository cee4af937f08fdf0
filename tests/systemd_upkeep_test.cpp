// The supervisor's service checks carried out by the real platform code
// against the systemd mock on a private bus: the order, the event-log lines
// and what systemd is told.
#include "app/AppSettings.h"
#include "support/FakeHost.h"
#include "support/SystemdBus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/filename.h>

namespace {

using Strings = std::vector<std::string>;

// Fake time and children, but the system's own service manager.
class SystemdHost : public FakeHost {
public:
    // The qualified call goes straight to Host, past FakeHost, and so reaches the mock on the
    // private bus.
    platform::ServiceState QueryService(const wxString& name) override {
        return Host::QueryService(name);
    }
    void RestartService(const wxString& name, bool missing,
                        const wxString& stackDirectory) override {
        Host::RestartService(name, missing, stackDirectory);
    }
};

class SystemdUpkeepTest : public ::testing::Test {
protected:
    PrivateUnitDirectory units;
    SystemdBus bus;
    TempDir root;
    SystemdHost host;
    RecordingView view;
    // Declared last and so destroyed first, while the host and the view it was given still exist.
    std::unique_ptr<Supervisor> supervisor;

    void SetUp() override {
        // A machine that cannot offer the unit directory skips the test; a bus that does not come
        // up fails it.
        if (!units.Error().empty())
            GTEST_SKIP() << units.Error();
        ASSERT_EQ(bus.Error(), "");
        for (const char* path : {"startup", "apache/bin", "mysql/bin"})
            wxFileName::Mkdir(root / path, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        UseDefaultSettings(root.Path());
        appSettings.statisticsPeriod = 0;
        supervisor = std::make_unique<Supervisor>(host, view, root.Path());
    }
};

TEST_F(SystemdUpkeepTest, MissingUnitsAreRegisteredWebServerFirst) {
    supervisor->Begin();
    host.Flush();

    EXPECT_EQ(view.events, (std::vector<wxString>{"apache restart", "mysql restart"}));
    // Each unit is followed by its own Reload, as systemd does not know a new unit file until it
    // reloads, and only then started.
    EXPECT_EQ(bus.ManagerActions(), (Strings{"Reload", R"(StartUnit "ov_apache.service" "replace")",
                                             "Reload", R"(StartUnit "mysql.service" "replace")"}));
    // Listed by name, not in the order of registration seen above.
    EXPECT_EQ(units.Entries(), (Strings{"mysql.service", "ov_apache.service"}));
    const std::string apache = (root / "apache/bin/httpd").ToStdString();
    // The colon is systemd's prefix that turns off variable expansion in a command line, and
    // -DFOREGROUND keeps httpd from detaching.
    EXPECT_NE(units.Read("ov_apache.service").find(":\"" + apache + "\" -DFOREGROUND"),
              std::string::npos);
}

TEST_F(SystemdUpkeepTest, RunningUnitsAreLeftAlone) {
    bus.AddUnit("ov_apache.service", "active");
    bus.AddUnit("mysql.service", "active");
    ASSERT_EQ(bus.Error(), "");

    supervisor->Begin();
    host.Flush();

    EXPECT_EQ(view.events, std::vector<wxString>());
    // One query per unit and nothing else: an active unit causes neither a Reload nor a start.
    EXPECT_EQ(bus.ManagerCalls(),
              (Strings{R"(GetUnit "ov_apache.service")", R"(GetUnit "mysql.service")"}));
}

TEST_F(SystemdUpkeepTest, WithoutTheStackDirectoryNothingIsLoggedOrStarted) {
    bus.AddUnit("ov_apache.service", "failed");
    bus.AddUnit("mysql.service", "inactive");
    ASSERT_EQ(bus.Error(), "");
    // The failed web server would be due for a restart, but without this directory it is passed
    // over.
    wxFileName::Rmdir(root / "apache/bin");

    supervisor->Begin();
    host.Flush();

    EXPECT_EQ(view.events, (std::vector<wxString>{"mysql restart"}));
    // No Reload this time: the unit is already known to systemd, so no file is written and
    // starting it is enough.
    EXPECT_EQ(bus.ManagerActions(), Strings{R"(StartUnit "mysql.service" "replace")"});
    EXPECT_EQ(units.Entries(), Strings());
}

} // namespace
