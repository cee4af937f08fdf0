// A private system bus for the service-upkeep tests: a real dbus-daemon with
// python3-dbusmock's systemd (and, when asked, polkit) templates on it.
// While it lives, DBUS_SYSTEM_BUS_ADDRESS points at it. Asked for a session
// bus instead, it is one with the notification service's mock (when asked)
// and DBUS_SESSION_BUS_ADDRESS points at it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class SystemdBus {
public:
    struct Options {
        bool systemd = true;        // the mock service manager owns its name
        bool denyManager = false;   // the bus policy refuses every call to the manager
        bool polkit = false;        // a mock polkit answers (allowing nothing until told)
        bool session = false;       // a session bus, without systemd
        bool notifications = false; // on the session bus: a mock notification service
    };

    SystemdBus();
    explicit SystemdBus(const Options& options);
    ~SystemdBus();
    SystemdBus(const SystemdBus&) = delete;
    SystemdBus& operator=(const SystemdBus&) = delete;

    // Empty when the bus and its services are up; otherwise what failed.
    const std::string& Error() const { return m_error; }

    // A loaded unit in the given ActiveState ("inactive", "active", "failed", ...).
    void AddUnit(const std::string& unit, const std::string& activeState);
    // The polkit actions granted from now on.
    void AllowPolkitActions(const std::vector<std::string>& actions);

    // Every manager method called, "Method arg arg..." in order, as the
    // mock's call log shows it (property reads and the tests' own set-up
    // left out).
    std::vector<std::string> ManagerCalls() const;
    // Only the calls that change something (StartUnit, Reload, ...).
    std::vector<std::string> ManagerActions() const;
    // Every question polkit was asked, "CheckAuthorization subject action details ...".
    std::vector<std::string> PolkitChecks() const;
    // Every notification shown, "Notify app_name replaces_id icon summary body ...".
    std::vector<std::string> Notifications() const;
    const std::string& Address() const { return m_address; }

    // The service manager keeps its name but never answers again.
    void FreezeManager();
    // The notification service takes the next Notify call, then never
    // answers anything again.
    void FreezeNotificationsOnceCalled();
    // The bus daemon itself stops answering, handshakes included.
    void FreezeBus();

private:
    pid_t StartMock(const char* templateName, const std::string& log, bool session = false);
    bool WaitForName(const char* name);
    void MockCall(const char* destination, const char* path, const char* member,
                  const char* signature, const std::vector<std::string>& arguments);

    std::string m_dir;
    std::string m_address;
    std::string m_previousAddress;
    bool m_hadAddress = false;
    pid_t m_daemon = -1;
    pid_t m_systemd = -1;
    pid_t m_polkit = -1;
    pid_t m_notifications = -1;
    const char* m_variable; // the environment variable that names the bus
    std::string m_error;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string m_name, m_previous;
    bool m_had = false;
};

// Runs a program to its end: its exit status (-1 when it did not exit), its
// output and errors in output.
int RunProgram(const std::vector<std::string>& argv, std::string* output);

// Enters a mount namespace of the test process's own, so tests may mount
// over system directories without the rest of the machine seeing it. Call
// first thing in main, before any thread starts: threads inherit it.
// False when not permitted (not root).
bool EnterPrivateMountNamespace();
// Whether EnterPrivateMountNamespace succeeded.
bool HavePrivateMounts();

// Shows an empty temporary directory in place of systemd's directory for
// administrator units (/etc/systemd/system), to this test process only.
class PrivateUnitDirectory {
public:
    PrivateUnitDirectory();
    ~PrivateUnitDirectory();
    // Empty when the directory is in place; otherwise why it is not.
    const std::string& Error() const { return m_error; }
    // The directory's entries, names sorted.
    std::vector<std::string> Entries() const;
    std::string Read(const std::string& name) const;
    // Nobody may write to it any more, not even root.
    bool MakeReadOnly() const;
    void Write(const std::string& name, const std::string& text) const;
    static const char path[];

private:
    std::string m_backing;
    bool m_mounted = false;
    std::string m_error;
};

// Drops CAP_SYS_ADMIN from the calling thread's effective set, as for a
// user who is not root, and gives it back at the end.
class WithoutSysAdmin {
public:
    WithoutSysAdmin();
    ~WithoutSysAdmin();
    bool Dropped() const { return m_dropped; }

private:
    bool m_dropped = false;
};
