// Desktop notifications: only the failures the operator must act on reach
// the desktop, none of the routine repairs; the program's own reach a
// notification service on the session bus in the interface language; with
// no service there nothing shows and nothing waits.
#include "app/App.h"
#include "app/AppSettings.h"
#include "support/FakeHost.h"
#include "support/ManagerProcess.h"
#include "support/SystemdBus.h"
#include "support/TestSupport.h"
#include "support/WindowPing.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <algorithm>

namespace {

std::vector<std::string> Texts(const std::vector<FakeHost::Notification>& notifications) {
    std::vector<std::string> texts;
    for (const FakeHost::Notification& n : notifications)
        texts.push_back((n.title + " | " + n.text).utf8_string());
    return texts;
}

struct EmptyTree {
    TempDir root, home;
    EmptyTree() { wxFileName::Mkdir(root / "startup"); }
};

// A session bus with a notification service.
SystemdBus::Options WithNotifications() {
    SystemdBus::Options options;
    options.session = true;
    options.notifications = true;
    return options;
}

// The program on the given bus, in a tree with nothing to start.
struct ManagerInAnEmptyTree : EmptyTree {
    const wxString errors = home / "manager.err";
    ManagerProcess manager;
    explicit ManagerInAnEmptyTree(const SystemdBus& bus)
        : manager(MANAGER_BINARY, root / "startup", home.Path(), {},
                  {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}, errors) {}
};

} // namespace

TEST(Notifications, OnlyFailuresTheOperatorMustActOnReachTheDesktop) {
    FixtureTree tree("--recording-clients");
    TempDir out;
    UseDefaultSettings(tree.Root());
    appSettings.statisticsPeriod = 0;
    FakeHost host;
    const Timings& t = host.timings;
    host.services["ov_apache"] = platform::ServiceState::Missing;
    RecordingView view;
    Supervisor supervisor(host, view, tree.Root());

    // Routine: a service restarted, the start-up, a dump, instances that do
    // not answer replaced, tick after tick until just before giving up.
    supervisor.Begin();
    host.Advance(t.logRemovalPauseMs + t.startupDelayMs + 4 * t.launchSettleMs);
    supervisor.Dump(out / "a.sql");
    host.Exit(host.LastChild("mysqldump"), 0);
    host.Flush();
    for (int tick = 0; tick < t.giveUpAfterFailedTicks; ++tick) {
        supervisor.OnWatchdogAlarm();
        host.Flush();
        host.Answer({false, false, false, false});
        host.Advance(4 * (t.killWaitMs + t.launchSettleMs));
    }
    ASSERT_EQ(t.giveUpAfterFailedTicks, supervisor.FailedTicks());
    ASSERT_EQ(host.serviceCalls.front(), "query ov_apache");
    EXPECT_EQ(4 * t.giveUpAfterFailedTicks,
              std::count_if(view.events.begin(), view.events.end(), [](const wxString& line) {
                  return line.EndsWith(" server failed terminate");
              }));
    EXPECT_EQ(Texts(host.notifications), std::vector<std::string>{});

    // The watchdog gives up.
    supervisor.OnWatchdogAlarm();
    host.Flush();
    ASSERT_FALSE(supervisor.WatchdogArmed());
    const std::string gaveUp =
        "Orvand-Protocol server not running | No server instance answered the watchdog's "
        "checks; the watchdog has stopped. Start the servers again with Start.";
    EXPECT_EQ(Texts(host.notifications), std::vector<std::string>{gaveUp});

    // A dump and a load fail; a start-up ends with every instance down.
    supervisor.Dump(out / "b.sql");
    host.Exit(host.LastChild("mysqldump"), 2);
    host.Flush();
    // Instances the watchdog left running are stopped before the load.
    WriteFile(out / "c.sql", "");
    supervisor.Restore(out / "c.sql");
    host.Advance(t.killWaitMs + t.stopPauseMs);
    host.Exit(host.LastChild("mysql"), 1);
    host.Flush();
    supervisor.Stop();
    host.Advance(t.killWaitMs + t.stopPauseMs);
    host.spawnFails = true;
    supervisor.Start();
    host.Advance(t.logRemovalPauseMs);
    EXPECT_EQ(Texts(host.notifications),
              (std::vector<std::string>{
                  gaveUp, "Creating the database dump failed | " + (out / "b.sql").utf8_string(),
                  "Loading the database dump failed | " + (out / "c.sql").utf8_string(),
                  "Starting Orvand-Protocol server failed | None of the server instances is "
                  "running."}));
    // The boxes stay as they were.
    EXPECT_EQ(2u, view.messages.size());
}

// The program on a session bus with a notification service: a start-up in
// a tree where no instance can start is told once, in the interface language.
TEST(Notifications, TheProgramTellsTheDesktopInItsLanguage) {
    const SystemdBus::Options options = WithNotifications();
    TempDir prefix;
    int status = -1;
    const wxString log = CommandOutput(
        {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.Path().ToStdString()}, &status);
    ASSERT_EQ(0, status) << log;

    const struct {
        const char* language;
        const char* title;
        const char* text;
    } cases[] = {
        {"english", "Starting Orvand-Protocol server failed",
         "None of the server instances is running."},
        {"russian", "Не удалось запустить сервер Orvand-Protocol",
         "Ни один экземпляр сервера не запущен."},
        {"ukrainian", "Не вдалося запустити сервер Orvand-Protocol",
         "Жоден екземпляр сервера не запущений."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        SystemdBus bus(options);
        ASSERT_EQ("", bus.Error());
        TempDir root, home;
        WriteFile(root / "startup/orvand-protocol-server.ini",
                  wxString("[i18n]\nLanguage=") + c.language + "\n");
        const wxString errors = home / "manager.err";
        ManagerProcess manager(prefix / "bin/orvand-protocol-server", root / "startup", home.Path(),
                               {}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}, errors);
        ASSERT_TRUE(manager.Started());
        EXPECT_TRUE(WaitFor([&] { return !bus.Notifications().empty(); }));
        EXPECT_TRUE(manager.AloneAfterStartup());
        EXPECT_EQ(0, manager.Terminate());
        const std::vector<std::string> shown = bus.Notifications();
        ASSERT_EQ(1u, shown.size());
        for (const char* part : {c.title, c.text, "dialog-error"})
            EXPECT_NE(std::string::npos, shown[0].find(part)) << shown[0] << "\n" << part;
        EXPECT_EQ("", ReadFile(errors));
    }
}

// A session bus without a notification service: nothing shows, nothing
// waits, nothing is printed.
TEST(Notifications, WithoutAServiceNothingShowsAndNothingWaits) {
    SystemdBus::Options options;
    options.session = true;
    SystemdBus bus(options);
    ASSERT_EQ("", bus.Error());
    ManagerInAnEmptyTree program(bus);
    EXPECT_EQ(APP_TITLE, program.manager.WaitForTitle());
    EXPECT_TRUE(program.manager.AloneAfterStartup());
    EXPECT_EQ(0, program.manager.Terminate());
    EXPECT_EQ("", ReadFile(program.errors));
}

// A notification service that takes the call and never answers: the
// program does not wait for it, and still ends at once when asked.
TEST(Notifications, AServiceThatNeverAnswersHoldsNothingUp) {
    SystemdBus bus(WithNotifications());
    ASSERT_EQ("", bus.Error());
    bus.FreezeNotificationsOnceCalled();
    ASSERT_EQ("", bus.Error());
    ManagerInAnEmptyTree program(bus);
    ASSERT_TRUE(program.manager.Started());
    ASSERT_TRUE(WaitFor([&] { return !bus.Notifications().empty(); }));
    // A signal is handled by the event loop: a loop waiting for the answer
    // would hold the end until the bus gives up on the call.
    EXPECT_EQ(0, program.manager.Terminate());
    EXPECT_EQ(1u, bus.Notifications().size());
    EXPECT_EQ("", ReadFile(program.errors));
}

// A session bus whose daemon stops just as a failure sends its
// notification: the window goes on answering and the program still ends.
TEST(Notifications, AStoppedBusHoldsNothingUp) {
    SystemdBus bus(WithNotifications());
    ASSERT_EQ("", bus.Error());
    ManagerInAnEmptyTree program(bus);
    ASSERT_EQ(APP_TITLE, program.manager.WaitForTitle());
    // The failed start-up's notification comes a second after the window.
    bus.FreezeBus();
    const wxArrayString windows = program.manager.Windows();
    ASSERT_EQ(1u, windows.size());
    unsigned long window = 0;
    ASSERT_TRUE(windows[0].ToULong(&window));
    for (int ping = 0; ping < 20; ++ping) {
        const long answer = PingWindow(window, 5000);
        EXPECT_LE(0, answer) << "no answer";
        EXPECT_GE(250, answer);
        if (answer < 0)
            break;
        Pump(150);
    }
    EXPECT_EQ(0, program.manager.Terminate());
}
