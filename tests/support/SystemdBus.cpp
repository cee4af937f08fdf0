/*
 * Runs a throwaway D-Bus daemon with mock services as child processes, and reads back from their
 * log files which calls they received. The constructor writes the bus configuration, starts the
 * daemon, points the environment at it, then starts each requested mock and waits for its bus
 * name. Failures are stored as text instead of being thrown. Set-up calls travel over short-lived
 * connections of their own. The rest gives tests a private mount namespace, a replaceable unit
 * directory, scoped environment variables and a temporary loss of one capability; the unit
 * directory can be replaced only after the namespace has been entered.
 */
#include "support/SystemdBus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

const char kSystemd[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
// An interface, not a bus name: each dbusmock service offers it on its own objects, so set-up
// calls go to the service's name with this interface.
const char kMock[] = "org.freedesktop.DBus.Mock";
const char kPolkit[] = "org.freedesktop.PolicyKit1";
const char kNotifications[] = "org.freedesktop.Notifications";

// What the systemd template lacks. LoadUnit answers for a unit without a
// file as systemd does: an object whose LoadState is "not-found".
const char kLoadUnit[] = R"(name = args[0]
ret = self.units.get(name)
if ret is None:
    ret = '/org/freedesktop/systemd1/unit/' + name.replace('.', '_').replace('-', '_')
    if ret not in objects:
        self.AddObject(ret, 'org.freedesktop.systemd1.Unit',
                       {'Id': name, 'LoadState': 'not-found', 'ActiveState': 'inactive'}, [])
)";

// A file that is missing or cannot be opened reads as an empty string, so a log that no mock has
// written yet simply means no calls.
std::string Slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Starts argv[0] without searching PATH, so callers give a full path. Input comes from /dev/null,
// and output and errors are appended to one file. The child is not waited for: the caller owns the
// returned id and must reap it. The result is -1 when the spawn fails.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> pointers;
    // The pointers borrow the strings in argv, which outlive the spawn call. The list must end
    // with a null pointer.
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order they were added, so descriptor 1 already refers to the file
    // when 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// SIGKILL also ends a process that one of the Freeze methods has stopped, where a milder signal
// would stay pending. The waitpid reaps the child so no zombie remains, and resetting the id to -1
// turns a second call into a no-op.
void EndProcess(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A connection of the test's own to the private bus.
sd_bus* Connect(const std::string& address) {
    sd_bus* bus = nullptr;
    // Setting the bus client flag makes the connection introduce itself to the daemon with Hello,
    // which a bus requires before it routes other messages. On success the caller owns the
    // connection and must release it.
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// Any failure counts as "no owner", including a daemon that does not accept connections yet. That
// lets WaitForName poll from the moment the daemon is spawned.
bool NameHasOwner(const std::string& address, const char* name) {
    sd_bus* bus = Connect(address);
    if (!bus)
        return false;
    sd_bus_message* reply = nullptr;
    // An int and not a bool, because sd-bus stores a D-Bus boolean as an int.
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name) >= 0)
        sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return owned != 0;
}

} // namespace

SystemdBus::SystemdBus() : SystemdBus(Options()) {}

SystemdBus::SystemdBus(const Options& options)
    : m_variable(options.session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS") {
    char pattern[] = "/tmp/orvand-bus-XXXXXX";
    if (!mkdtemp(pattern)) {
        m_error = "cannot make a temporary directory";
        return;
    }
    m_dir = pattern;
    const std::string socket = m_dir + "/system_bus_socket";
    m_address = "unix:path=" + socket;
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the daemon reads it. In a bus policy later rules override earlier ones, so the deny
    // line has to follow the allows. It covers only the Manager interface: property access and the
    // mock's own interface still get through, which AddUnit relies on.
    std::ofstream(m_dir + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>"
        << (options.session ? "session" : "system")
        << "</type>\n"
           "  <listen>"
        << m_address
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
        << (options.denyManager ? "    <deny send_destination=\"org.freedesktop.systemd1\""
                                  " send_interface=\"org.freedesktop.systemd1.Manager\"/>\n"
                                : "")
        << "  </policy>\n"
           "</busconfig>\n";
    // With --nofork the spawned process remains the daemon itself, so m_daemon is the id to stop,
    // kill and reap.
    m_daemon = SpawnLogged(
        {"/usr/bin/dbus-daemon", "--config-file=" + m_dir + "/bus.conf", "--nofork", "--nopidfile"},
        m_dir + "/daemon.out");
    // The old value is copied before setenv replaces it. The variable must be set before any mock
    // starts, since the mocks inherit the environment and find the bus through it.
    const char* previous = getenv(m_variable);
    m_hadAddress = previous != nullptr;
    m_previousAddress = previous ? previous : "";
    setenv(m_variable, m_address.c_str(), 1);
    if (m_daemon < 0 || !WaitForName("org.freedesktop.DBus")) {
        m_error = "dbus-daemon did not start: " + Slurp(m_dir + "/daemon.out");
        return;
    }
    if (options.notifications) {
        m_notifications = StartMock("notification_daemon", m_dir + "/notifications.log", true);
        if (!WaitForName(kNotifications)) {
            m_error =
                "the notification mock did not start: " + Slurp(m_dir + "/notification_daemon.out");
            return;
        }
    }
    if (options.systemd && !options.session) {
        m_systemd = StartMock("systemd", m_dir + "/systemd.log");
        if (!WaitForName(kSystemd)) {
            m_error = "the systemd mock did not start: " + Slurp(m_dir + "/systemd.out");
            return;
        }
        // The three empty strings are the input signature, the output signature and the code:
        // Reload takes nothing, returns nothing and does nothing, but the call still lands in the
        // log.
        MockCall(kSystemd, kManagerPath, "AddMethod", "sssss",
                 {"org.freedesktop.systemd1.Manager", "Reload", "", "", ""});
        MockCall(kSystemd, kManagerPath, "AddMethod", "sssss",
                 {"org.freedesktop.systemd1.Manager", "LoadUnit", "s", "o", kLoadUnit});
    }
    if (options.polkit) {
        m_polkit = StartMock("polkitd", m_dir + "/polkitd.log");
        if (!WaitForName(kPolkit))
            m_error = "the polkit mock did not start: " + Slurp(m_dir + "/polkitd.out");
    }
}

// The mocks end before the daemon they are connected to. The directory goes last, once no child
// can write to its logs any more.
SystemdBus::~SystemdBus() {
    EndProcess(m_notifications);
    EndProcess(m_polkit);
    EndProcess(m_systemd);
    EndProcess(m_daemon);
    if (m_hadAddress)
        setenv(m_variable, m_previousAddress.c_str(), 1);
    else
        unsetenv(m_variable);
    if (!m_dir.empty()) {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

// The log passed with -l records the method calls, while the .out file gets what the process
// prints, which is what the constructor quotes when a mock does not come up.
pid_t SystemdBus::StartMock(const char* templateName, const std::string& log, bool session) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m",
                                     "dbusmock",         session ? "--session" : "--system",
                                     "--template",       templateName};
    if (!log.empty()) {
        argv.push_back("-l");
        argv.push_back(log);
    }
    return SpawnLogged(argv, m_dir + "/" + templateName + ".out");
}

// Asks every 50 ms for up to 20 seconds. The steady clock keeps the limit right even if the system
// time is changed meanwhile.
bool SystemdBus::WaitForName(const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (NameHasOwner(m_address, name))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Sends one call to a mock's control interface and waits for the answer. Every argument is passed
// as a C string, so the signature may hold only string-like basic types, one letter per argument:
// "sssss" needs five. The first failure is the one kept in m_error.
void SystemdBus::MockCall(const char* destination, const char* path, const char* member,
                          const char* signature, const std::vector<std::string>& arguments) {
    sd_bus* bus = Connect(m_address);
    sd_bus_message* call = nullptr;
    bool sent = false;
    if (bus && sd_bus_message_new_method_call(bus, &call, destination, path, kMock, member) >= 0) {
        bool appended = true;
        // Stops at the first letter without an argument or that cannot be appended; the call is
        // then not sent.
        for (size_t i = 0; signature[i] && appended; ++i)
            appended = i < arguments.size() &&
                       sd_bus_message_append_basic(call, signature[i], arguments[i].c_str()) >= 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The timeout is in microseconds, so this waits at most 10 seconds.
        sent = appended && sd_bus_call(bus, call, 10 * 1000 * 1000, &error, nullptr) >= 0;
        if (!sent && m_error.empty())
            m_error = std::string(member) + " failed: " + (error.message ? error.message : "");
        sd_bus_error_free(&error);
    }
    if (!sent && m_error.empty())
        m_error = std::string(member) + " could not be sent";
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
}

void SystemdBus::AddUnit(const std::string& unit, const std::string& activeState) {
    MockCall(kSystemd, kManagerPath, "AddMockUnit", "s", {unit});
    // Rebuilds the object path of the unit from its name: "my-app.service" becomes
    // /org/freedesktop/systemd1/unit/my_app_service. The LoadUnit code given to the mock uses the
    // same replacement, so both must change together.
    std::string path = unit;
    std::replace(path.begin(), path.end(), '.', '_');
    std::replace(path.begin(), path.end(), '-', '_');
    path = std::string(kManagerPath) + "/unit/" + path;
    sd_bus* bus = Connect(m_address);
    if (!bus || sd_bus_call_method(bus, kSystemd, path.c_str(), "org.freedesktop.DBus.Properties",
                                   "Set", nullptr, nullptr, "ssv", "org.freedesktop.systemd1.Unit",
                                   "ActiveState", "s", activeState.c_str()) < 0)
        m_error = "cannot set the state of " + unit;
    sd_bus_flush_close_unref(bus);
}

void SystemdBus::AllowPolkitActions(const std::vector<std::string>& actions) {
    sd_bus* bus = Connect(m_address);
    sd_bus_message* call = nullptr;
    std::vector<char*> list;
    for (const std::string& action : actions)
        list.push_back(const_cast<char*>(action.c_str()));
    // The string array is appended up to its null pointer, so an empty list of actions sends an
    // empty array.
    list.push_back(nullptr);
    if (!bus ||
        sd_bus_message_new_method_call(bus, &call, kPolkit, "/org/freedesktop/PolicyKit1/Authority",
                                       kMock, "SetAllowed") < 0 ||
        sd_bus_message_append_strv(call, list.data()) < 0 ||
        sd_bus_call(bus, call, 10 * 1000 * 1000, nullptr, nullptr) < 0)
        m_error = "cannot tell the polkit mock what to allow";
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
}

namespace {

// Lines "<time> <method> <arguments>" of a mock's log for the given methods,
// without the time.
std::vector<std::string> LoggedCalls(const std::string& path,
                                     const std::vector<std::string>& methods) {
    std::vector<std::string> calls;
    std::istringstream log(Slurp(path));
    std::string line;
    while (std::getline(log, line)) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        // Only the first blank separates the time from the call. From "12.5 StopUnit a b" this
        // keeps "StopUnit a b", whose first word is compared with the methods as a whole. A call
        // without arguments has no further blank, and then the entire text is the method name.
        const std::string call = line.substr(blank + 1);
        if (std::find(methods.begin(), methods.end(), call.substr(0, call.find(' '))) !=
            methods.end())
            calls.push_back(call);
    }
    return calls;
}

} // namespace

std::vector<std::string> SystemdBus::ManagerCalls() const {
    return LoggedCalls(m_dir + "/systemd.log", {"GetUnit", "LoadUnit", "StartUnit", "StopUnit",
                                                "RestartUnit", "Reload", "StartTransientUnit"});
}

std::vector<std::string> SystemdBus::PolkitChecks() const {
    return LoggedCalls(m_dir + "/polkitd.log", {"CheckAuthorization"});
}

std::vector<std::string> SystemdBus::Notifications() const {
    return LoggedCalls(m_dir + "/notifications.log", {"Notify"});
}

std::vector<std::string> SystemdBus::ManagerActions() const {
    std::vector<std::string> actions;
    // Filters by prefix and keeps the order of the log. The two lookups take a unit name, so a
    // blank follows the method in their lines.
    for (const std::string& call : ManagerCalls()) {
        if (call.rfind("GetUnit ", 0) != 0 && call.rfind("LoadUnit ", 0) != 0)
            actions.push_back(call);
    }
    return actions;
}

void SystemdBus::FreezeManager() {
    kill(m_systemd, SIGSTOP);
}

// Replaces the mock's Notify with code that stops its own process. The caller gets no reply,
// because the line that sets the result is not reached while the process is stopped.
void SystemdBus::FreezeNotificationsOnceCalled() {
    // The mock logs the call before it runs the method's code.
    MockCall(kNotifications, "/org/freedesktop/Notifications", "AddMethod", "sssss",
             {kNotifications, "Notify", "susssasa{sv}i", "u",
              "import os, signal\nos.kill(os.getpid(), signal.SIGSTOP)\nret = 0"});
}

void SystemdBus::FreezeBus() {
    kill(m_daemon, SIGSTOP);
}

// Copies both name and old value, as neither pointer need stay valid until the destructor runs.
// m_had tells a variable that was unset from one that was set but empty. Nested objects for the
// same name must end in reverse order to restore the first value.
ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* previous = getenv(name);
    m_had = previous != nullptr;
    m_previous = previous ? previous : "";
    setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_had)
        setenv(m_name.c_str(), m_previous.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
    char pattern[] = "/tmp/orvand-output-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        return -1;
    // Only the name is needed: the child opens the file again by its path.
    close(fd);
    const pid_t pid = SpawnLogged(argv, pattern);
    int status = 0;
    const bool ended = pid > 0 && waitpid(pid, &status, 0) == pid;
    if (output)
        *output = Slurp(pattern);
    unlink(pattern);
    // A program that exits with 3 gives 3. One ended by a signal, or one that never started, gives
    // -1.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char PrivateUnitDirectory::path[] = "/etc/systemd/system";

namespace {
// Set by EnterPrivateMountNamespace and checked by PrivateUnitDirectory, which refuses to mount
// while it is false.
bool g_privateMounts = false;
}

bool EnterPrivateMountNamespace() {
    // Mounts made here afterwards must not reach the machine's namespace.
    g_privateMounts = unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // Whatever a test does, even a faulty one, the machine's own unit
    // directory stays as it was.
    struct stat info;
    // A directory that does not exist needs no cover and leaves the result true. A cover that
    // fails to mount turns it false, and the later steps are skipped.
    if (g_privateMounts && stat(PrivateUnitDirectory::path, &info) == 0)
        g_privateMounts = mount("tmpfs", PrivateUnitDirectory::path, "tmpfs", 0, "mode=0755") == 0;
    // Nor does the machine's journal get the entries of the tests' managers.
    if (g_privateMounts && stat("/run/systemd/journal", &info) == 0)
        g_privateMounts = mount("tmpfs", "/run/systemd/journal", "tmpfs", 0, "mode=0755") == 0;
    return g_privateMounts;
}

bool HavePrivateMounts() {
    return g_privateMounts;
}

PrivateUnitDirectory::PrivateUnitDirectory() {
    struct stat info;
    if (!g_privateMounts) {
        m_error = "needs a private mount namespace (run the tests as root)";
        return;
    }
    if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
        m_error = std::string(path) + " is not there to mount over";
        return;
    }
    char pattern[] = "/tmp/orvand-units-XXXXXX";
    if (!mkdtemp(pattern)) {
        m_error = "cannot make a temporary directory";
        return;
    }
    m_backing = pattern;
    // mkdtemp creates the directory with mode 0700; this gives it the usual mode of a system
    // directory, readable by other users.
    chmod(m_backing.c_str(), 0755);
    m_mounted = mount(m_backing.c_str(), path, nullptr, MS_BIND, nullptr) == 0;
    if (!m_mounted)
        m_error = std::string("bind mount failed: ") + std::strerror(errno);
}

PrivateUnitDirectory::~PrivateUnitDirectory() {
    // A lazy unmount succeeds even while something still has the directory open. The backing
    // directory is then removed by its own path.
    if (m_mounted)
        umount2(path, MNT_DETACH);
    if (!m_backing.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_backing, ignored);
    }
}

std::vector<std::string> PrivateUnitDirectory::Entries() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a directory that cannot be opened yields an empty list and no
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string PrivateUnitDirectory::Read(const std::string& name) const {
    return Slurp(std::string(path) + "/" + name);
}

bool PrivateUnitDirectory::MakeReadOnly() const {
    // Remounting the bind mount changes this mount alone. The backing directory stays writable
    // under its own path, so the destructor can still empty it.
    return m_mounted &&
           mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

void PrivateUnitDirectory::Write(const std::string& name, const std::string& text) const {
    std::ofstream(std::string(path) + "/" + name) << text;
}

namespace {

// Changes only the effective set of the calling thread. The permitted set is left as it is, and
// that is what allows the capability to be raised again later.
bool SetSysAdmin(bool effective) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Capabilities are spread over 32-bit words, and the macros pick word and bit: CAP_SYS_ADMIN
    // is number 21, so word 0, bit 21. The reference makes the next line edit the data that capset
    // receives.
    __u32& set = data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective;
    set = effective ? set | CAP_TO_MASK(CAP_SYS_ADMIN) : set & ~CAP_TO_MASK(CAP_SYS_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

WithoutSysAdmin::WithoutSysAdmin() : m_dropped(SetSysAdmin(false)) {}

// Must run on the thread that created the object, because capabilities belong to a thread. Nothing
// is raised when the drop did not succeed.
WithoutSysAdmin::~WithoutSysAdmin() {
    if (m_dropped)
        SetSysAdmin(true);
}
