// The system side of the service upkeep: what systemd is asked and told,
// against a real dbus-daemon carrying the systemd mock.
#include "platform/Platform.h"
#include "support/SystemdBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::ServiceState;
using Strings = std::vector<std::string>;

// Turns the state into text so that a failed EXPECT_STREQ prints "Running" or "Missing" instead of
// a bare number. With no default label, a compiler can warn when the enum gains a value; the "?"
// is reached only by a value outside the four cases.
const char* StateName(ServiceState state) {
    switch (state) {
    case ServiceState::ManagerUnavailable:
        return "ManagerUnavailable";
    case ServiceState::Missing:
        return "Missing";
    case ServiceState::Running:
        return "Running";
    case ServiceState::NotRunning:
        return "NotRunning";
    }
    return "?";
}

// The stack's directory of a server, with a do-nothing program of the
// server's name in it, below a folder whose name the unit syntax must escape.
class StackDirectory {
public:
    StackDirectory(const std::string& folder, const std::string& program) {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvand-stack-XXXXXX";
        m_root = mkdtemp(pattern) ? pattern : "";
        m_bin = m_root + "/" + folder;
        // The folder may be several levels deep, such as "stack/apache/bin", and each missing
        // level is created.
        std::filesystem::create_directories(m_bin);
        std::ofstream(m_bin + "/" + program) << "#!/bin/sh\n";
        // The stream above is a temporary, closed at the end of its statement, so the script is on
        // disk by now. A file created by ofstream has no execute bit, hence the explicit mode.
        chmod((m_bin + "/" + program).c_str(), 0755);
    }
    ~StackDirectory() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    const std::string& Path() const { return m_bin; }

private:
    std::string m_root, m_bin;
};

// Ties the name handed to platform:: calls to the unit expected on the bus and to the program
// expected in a written unit file. The arguments are compared directly after the closing quote of
// the program, so they are either empty or begin with a blank.
struct Service {
    const char* name;    // as the upkeep names it
    const char* unit;    // as systemd knows it
    const char* folder;  // its stack directory
    const char* program; // its server
    const char* arguments;
};

const Service kApache{"ov_apache", "ov_apache.service", "apache/bin", "httpd", " -DFOREGROUND"};
// The unit is not simply the name plus ".service": "MySQL" must reach systemd as "mysql.service"
// in lower case.
const Service kMySql{"MySQL", "mysql.service", "mysql/bin", "mysqld", ""};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Service. Without it a failure would show the struct as raw bytes.
void PrintTo(const Service& service, std::ostream* out) {
    *out << service.name;
}

// Builds the call as the mock records it; for kApache that is StartUnit "ov_apache.service"
// "replace". In systemd the "replace" mode lets the new job displace a conflicting one already
// queued.
std::string StartCall(const Service& service) {
    return std::string("StartUnit \"") + service.unit + "\" \"replace\"";
}

// ASSERT_EQ returns from the enclosing function, so this belongs directly in a test body. Tests
// use it again after AddUnit, so that a unit which could not be set up stops the test before its
// expectations mislead.
#define REQUIRE_BUS(bus) ASSERT_EQ((bus).Error(), "")
// Starting and registering units takes root; the rights tests cover the rest.
#define REQUIRE_ROOT()                                                                             \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "needs root"
// A machine where the private unit directory cannot be set up skips the test with the reason,
// rather than failing it.
#define REQUIRE_UNIT_DIRECTORY(units)                                                              \
    if (!(units).Error().empty())                                                                  \
    GTEST_SKIP() << (units).Error()

// ---- Check ----------------------------------------------------------------

struct QueryCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores,
    // and must be unique within the suite.
    const char* name;
    Service service;
    const char* activeState; // none: no such unit
    ServiceState expected;
};

void PrintTo(const QueryCase& c, std::ostream* out) {
    *out << c.name;
}

class ServiceQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ServiceQueryTest, StateOfTheUnitAndNothingDone) {
    REQUIRE_ROOT();
    const QueryCase& c = GetParam();
    SystemdBus bus;
    REQUIRE_BUS(bus);
    if (c.activeState)
        bus.AddUnit(c.service.unit, c.activeState);
    REQUIRE_BUS(bus);

    EXPECT_STREQ(StateName(platform::QueryService(c.service.name)), StateName(c.expected));
    // Actions leave out lookups such as GetUnit, which the next line finds among the calls. An
    // empty list therefore means that the query started and reloaded nothing.
    EXPECT_EQ(bus.ManagerActions(), Strings());
    // Only the first call is compared, because a unit that is not found leads to a further
    // LoadUnit.
    EXPECT_EQ(bus.ManagerCalls().front(), std::string("GetUnit \"") + c.service.unit + "\"");
}

// Only "active" counts as Running. The states in between, "activating" and "reloading", are
// expected as NotRunning just like "inactive" and "failed".
INSTANTIATE_TEST_SUITE_P(
    Units, ServiceQueryTest,
    ::testing::Values(QueryCase{"active", kApache, "active", ServiceState::Running},
                      QueryCase{"inactive", kApache, "inactive", ServiceState::NotRunning},
                      QueryCase{"failed", kMySql, "failed", ServiceState::NotRunning},
                      QueryCase{"activating", kMySql, "activating", ServiceState::NotRunning},
                      QueryCase{"reloading", kApache, "reloading", ServiceState::NotRunning},
                      QueryCase{"no_unit_apache", kApache, nullptr, ServiceState::Missing},
                      QueryCase{"no_unit_mysql", kMySql, nullptr, ServiceState::Missing}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

// GetUnit finds only units systemd already holds in memory, while LoadUnit also looks on disk. An
// installed but unloaded unit would be taken for a missing one if the second call were dropped, so
// both are required, in this order.
TEST(ServiceQuery, UnknownUnitIsLoadedBeforeItCountsAsMissing) {
    REQUIRE_ROOT();
    SystemdBus bus;
    REQUIRE_BUS(bus);

    EXPECT_EQ(platform::QueryService("MySQL"), ServiceState::Missing);
    EXPECT_EQ(bus.ManagerCalls(),
              (Strings{"GetUnit \"mysql.service\"", "LoadUnit \"mysql.service\""}));
}

// ---- Restart --------------------------------------------------------------

class ServiceRestartTest : public ::testing::TestWithParam<Service> {
protected:
    // GoogleTest builds a new fixture object for each test, so recorded calls and written unit
    // files never carry over to the next one.
    SystemdBus bus;
    PrivateUnitDirectory units;
};

// With the missing flag false, a restart is a single StartUnit: no unit file is written, and so no
// Reload is needed.
TEST_P(ServiceRestartTest, StoppedUnitIsStartedOnly) {
    const Service& service = GetParam();
    REQUIRE_UNIT_DIRECTORY(units);
    REQUIRE_BUS(bus);
    bus.AddUnit(service.unit, "failed");
    StackDirectory stack("stack/" + std::string(service.folder), service.program);

    platform::RestartService(service.name, false, stack.Path());

    EXPECT_EQ(bus.ManagerActions(), Strings{StartCall(service)});
    EXPECT_EQ(units.Entries(), Strings());
}

TEST_P(ServiceRestartTest, MissingUnitIsWrittenForTheStacksServerThenLoadedAndStarted) {
    const Service& service = GetParam();
    REQUIRE_UNIT_DIRECTORY(units);
    REQUIRE_BUS(bus);
    // A blank, a specifier and a variable in the path.
    StackDirectory stack("the stack %n $HOME/" + std::string(service.folder), service.program);

    platform::RestartService(service.name, true, stack.Path());

    // Reload must come before StartUnit, since systemd does not know a newly written unit file
    // until it has reread its configuration.
    EXPECT_EQ(bus.ManagerActions(), (Strings{"Reload", StartCall(service)}));
    // The file alone, no temporary left beside it, readable by systemd.
    ASSERT_EQ(units.Entries(), Strings{service.unit});
    const std::string file = std::string(PrivateUnitDirectory::path) + "/" + service.unit;
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    std::string escaped = stack.Path();
    // Only the percent sign is doubled, turning "%n" into "%%n"; the path holds just one. The
    // blank is covered by the quotes around the program, and "$HOME" stays as it is because the
    // colon after "ExecStart=" turns off variable substitution.
    escaped.replace(escaped.find('%'), 1, "%%");
    // The newlines at both ends make this match a whole line. For kApache it ends in /the stack
    // %%n $HOME/apache/bin/httpd" -DFOREGROUND.
    EXPECT_NE(units.Read(service.unit)
                  .find("\nExecStart=:\"" + escaped + "/" + service.program + "\"" +
                        service.arguments + "\n"),
              std::string::npos)
        << units.Read(service.unit);
    // systemd's own parser finds the stack's program through that line.
    std::string verdict;
    const int status = RunProgram({"/usr/bin/systemd-analyze", "verify", file}, &verdict);
    // Without systemd-analyze on the machine the test ends here, keeping the results of the checks
    // above. A status of -1 although the program exists goes on to fail below.
    if (status == -1 && !std::filesystem::exists("/usr/bin/systemd-analyze"))
        return;
    EXPECT_EQ(status, 0) << verdict;
}

// The file is on disk but the mock was given no such unit, so the restart is told that it is
// missing. The existing text must survive unchanged, and Reload and StartUnit must still follow so
// that systemd picks that file up.
TEST_P(ServiceRestartTest, UnitFileSystemdDidNotLoadIsLeftAlone) {
    const Service& service = GetParam();
    REQUIRE_UNIT_DIRECTORY(units);
    REQUIRE_BUS(bus);
    units.Write(service.unit, "[Service]\nExecStart=/usr/local/bin/admins-own\n");
    StackDirectory stack("stack/" + std::string(service.folder), service.program);

    platform::RestartService(service.name, true, stack.Path());

    EXPECT_EQ(units.Read(service.unit), "[Service]\nExecStart=/usr/local/bin/admins-own\n");
    EXPECT_EQ(units.Entries(), Strings{service.unit});
    EXPECT_EQ(bus.ManagerActions(), (Strings{"Reload", StartCall(service)}));
}

TEST_P(ServiceRestartTest, PathSystemdCannotRunIsNotRegistered) {
    const Service& service = GetParam();
    REQUIRE_UNIT_DIRECTORY(units);
    REQUIRE_BUS(bus);
    // The literal stands for one backslash in the folder's name. For such a path the restart must
    // stop before the first step: no file, no Reload and no StartUnit.
    StackDirectory stack("back\\slash/" + std::string(service.folder), service.program);

    platform::RestartService(service.name, true, stack.Path());

    EXPECT_EQ(units.Entries(), Strings());
    EXPECT_EQ(bus.ManagerActions(), Strings());
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceRestartTest, ::testing::Values(kApache, kMySql),
                         [](const ::testing::TestParamInfo<Service>& info) {
                             return std::string(info.param.program);
                         });

// ---- No manager to ask ----------------------------------------------------

struct UnavailableCase {
    const char* name;
    SystemdBus::Options bus;
    bool busAddressBroken; // DBUS_SYSTEM_BUS_ADDRESS names nothing
};

void PrintTo(const UnavailableCase& c, std::ostream* out) {
    *out << c.name;
}

class ServiceUnavailableTest : public ::testing::TestWithParam<UnavailableCase> {};

TEST_P(ServiceUnavailableTest, NothingAskedOfOrDoneToTheManager) {
    const UnavailableCase& c = GetParam();
    PrivateUnitDirectory units;
    REQUIRE_UNIT_DIRECTORY(units);
    SystemdBus bus(c.bus);
    REQUIRE_BUS(bus);
    // When policy denies access, a stopped unit does exist, so ManagerUnavailable in that case
    // comes from the denial and not from an absent unit.
    if (c.bus.systemd)
        bus.AddUnit(kApache.unit, "inactive");
    REQUIRE_BUS(bus);
    // Set only after the bus is up and its unit added, so the broken address affects just the
    // platform calls. Being declared after the bus, it is also destroyed before it.
    std::optional<ScopedEnv> broken;
    if (c.busAddressBroken)
        broken.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
    StackDirectory stack("stack/apache/bin", "httpd");

    EXPECT_EQ(platform::QueryService("ov_apache"), ServiceState::ManagerUnavailable);
    EXPECT_EQ(platform::QueryService("MySQL"), ServiceState::ManagerUnavailable);
    // Told to act all the same, it writes and starts nothing.
    platform::RestartService("ov_apache", true, stack.Path());
    // Both values of the missing flag are tried, to cover the path that would write a file and the
    // one that would only start the unit.
    platform::RestartService("ov_apache", false, stack.Path());
    EXPECT_EQ(units.Entries(), Strings());
    EXPECT_EQ(bus.ManagerActions(), Strings());
}

SystemdBus::Options NoSystemd() {
    SystemdBus::Options options;
    options.systemd = false;
    return options;
}

SystemdBus::Options Denying() {
    SystemdBus::Options options;
    options.denyManager = true;
    return options;
}

// In "no_bus" a daemon does run, but the address leads to a socket that does not exist. In
// "nobody_owns_systemd" the bus is reachable without a manager on it, and in "policy_denies" the
// manager is there but refuses.
INSTANTIATE_TEST_SUITE_P(Buses, ServiceUnavailableTest,
                         ::testing::Values(UnavailableCase{"no_bus", NoSystemd(), true},
                                           UnavailableCase{"nobody_owns_systemd", NoSystemd(),
                                                           false},
                                           UnavailableCase{"policy_denies", Denying(), false}),
                         [](const ::testing::TestParamInfo<UnavailableCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Rights -----------------------------------------------------------------

const char kManageUnits[] = "org.freedesktop.systemd1.manage-units";
// A separate right from managing units. Registering a missing unit needs both, because the new
// file takes a reload before the start.
const char kReload[] = "org.freedesktop.systemd1.reload-daemon";

struct RightsCase {
    const char* name;
    const char* activeState; // none: no such unit
    bool asUser;             // without CAP_SYS_ADMIN
    bool polkit;             // polkit is on the bus
    // Used only when polkit is on the bus; otherwise the list is ignored.
    Strings allowed;         // what polkit allows
    bool readOnlyUnits;      // the unit directory cannot be written
    ServiceState expected;
};

void PrintTo(const RightsCase& c, std::ostream* out) {
    *out << c.name;
}

class ServiceRightsTest : public ::testing::TestWithParam<RightsCase> {};

// The check answers as if there were no manager when the restart it would
// lead to is not allowed, so that nothing is logged for it.
TEST_P(ServiceRightsTest, CheckCountsOnlyWhatMayBeDone) {
    const RightsCase& c = GetParam();
    PrivateUnitDirectory units;
    REQUIRE_UNIT_DIRECTORY(units);
    SystemdBus::Options options;
    options.polkit = c.polkit;
    SystemdBus bus(options);
    REQUIRE_BUS(bus);
    if (c.activeState)
        bus.AddUnit(kApache.unit, c.activeState);
    if (c.polkit)
        bus.AllowPolkitActions(c.allowed);
    REQUIRE_BUS(bus);
    if (c.readOnlyUnits)
        ASSERT_TRUE(units.MakeReadOnly());
    // The rights are dropped last, so that the bus, the unit and the read-only directory are set
    // up with full ones. Being declared last, this object is also the first to be destroyed.
    std::optional<WithoutSysAdmin> user;
    if (c.asUser) {
        user.emplace();
        // Without this check a failed drop would run the user cases with root's rights and test
        // the wrong thing.
        ASSERT_TRUE(user->Dropped());
    }

    EXPECT_STREQ(StateName(platform::QueryService("ov_apache")), StateName(c.expected));
    // Polkit is to be asked only when the answer matters: root needs no permission, and a running
    // unit needs no restart. For "user_polkit_allows_nothing" all three parts are true, so at
    // least one check must be recorded; for "user_running" none may be.
    const bool asksPolkit = c.asUser && c.polkit && c.expected != ServiceState::Running;
    EXPECT_EQ(bus.PolkitChecks().empty(), !asksPolkit);
    for (const std::string& check : bus.PolkitChecks()) {
        // systemd's own question: who asks, for which unit and verb.
        EXPECT_NE(check.find("system-bus-name"), std::string::npos) << check;
        // Only checks for managing units are held to name a unit and verb; a check for reloading
        // concerns the whole daemon and passes over this.
        if (check.find(kManageUnits) != std::string::npos)
            EXPECT_NE(check.find(R"("unit": "ov_apache.service", "verb": "start")"),
                      std::string::npos)
                << check;
    }
}

// The cases work in contrasts. A stopped unit needs only kManageUnits, so that right alone gives
// NotRunning, while a missing unit with the same right still gives ManagerUnavailable until
// kReload is added. Root with a read-only unit directory gets ManagerUnavailable too, since the
// unit could not be written.
INSTANTIATE_TEST_SUITE_P(
    Users, ServiceRightsTest,
    ::testing::Values(
        RightsCase{"root", "failed", false, true, {}, false, ServiceState::NotRunning},
        RightsCase{"root_missing", nullptr, false, true, {}, false, ServiceState::Missing},
        RightsCase{"root_missing_read_only_units",
                   nullptr,
                   false,
                   true,
                   {},
                   true,
                   ServiceState::ManagerUnavailable},
        RightsCase{"user_running", "active", true, false, {}, false, ServiceState::Running},
        RightsCase{"user_polkit_allows_managing",
                   "inactive",
                   true,
                   true,
                   {kManageUnits},
                   false,
                   ServiceState::NotRunning},
        RightsCase{"user_polkit_allows_nothing",
                   "inactive",
                   true,
                   true,
                   {},
                   false,
                   ServiceState::ManagerUnavailable},
        RightsCase{"user_polkit_allows_reloading_only",
                   "inactive",
                   true,
                   true,
                   {kReload},
                   false,
                   ServiceState::ManagerUnavailable},
        RightsCase{"user_without_polkit",
                   "inactive",
                   true,
                   false,
                   {},
                   false,
                   ServiceState::ManagerUnavailable},
        RightsCase{"user_missing_polkit_allows_managing_only",
                   nullptr,
                   true,
                   true,
                   {kManageUnits},
                   false,
                   ServiceState::ManagerUnavailable},
        RightsCase{"user_missing_polkit_allows_both",
                   nullptr,
                   true,
                   true,
                   {kManageUnits, kReload},
                   false,
                   ServiceState::Missing}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return std::string(info.param.name); });

// ---- A bus that does not answer -------------------------------------------

class ServiceSlowBusTest : public ::testing::TestWithParam<bool> {};

// sd-bus alone would wait 25 s for an answer, or 90 s for a handshake.
TEST_P(ServiceSlowBusTest, CallsGiveUpAfterTheirLimit) {
    // True freezes the bus daemon itself, false only the manager behind a bus that still works.
    const bool wholeBus = GetParam();
    PrivateUnitDirectory units;
    REQUIRE_UNIT_DIRECTORY(units);
    SystemdBus bus;
    REQUIRE_BUS(bus);
    // An answer in time would be NotRunning, so ManagerUnavailable below shows that the query gave
    // up waiting. The unit is added before the freeze, while the bus still responds.
    bus.AddUnit(kApache.unit, "inactive");
    REQUIRE_BUS(bus);
    if (wholeBus)
        bus.FreezeBus();
    else
        bus.FreezeManager();
    StackDirectory stack("stack/apache/bin", "httpd");

    using Clock = std::chrono::steady_clock;
    // A steady clock is not moved by changes to the system time, which could otherwise distort the
    // measured waits.
    const Clock::time_point start = Clock::now();
    const ServiceState state = platform::QueryService("ov_apache");
    const double queried = std::chrono::duration<double>(Clock::now() - start).count();
    platform::RestartService("ov_apache", true, stack.Path());
    // Both times count from the same start, so the query's share is taken off. With 2 s for the
    // query and 3.5 s in total, the restart took 1.5 s.
    const double restarted = std::chrono::duration<double>(Clock::now() - start).count() - queried;

    EXPECT_EQ(state, ServiceState::ManagerUnavailable);
    // The restart was told that the unit is missing, yet it must not leave a unit file behind when
    // the manager does not answer.
    EXPECT_EQ(units.Entries(), Strings());
    // Recorded in the test report before the limits are checked, so the measured times are kept
    // whether or not they pass.
    RecordProperty("query_seconds", std::to_string(queried));
    RecordProperty("restart_seconds", std::to_string(restarted));
    // The limit covers the whole call with every wait inside it, and stays far below the 25 s that
    // one unanswered sd-bus call could take.
    EXPECT_LT(queried, 5.0);
    EXPECT_LT(restarted, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Freezes, ServiceSlowBusTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "bus_daemon" : "manager");
                         });

} // namespace
