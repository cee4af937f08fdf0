// Services on POSIX. The system's service manager is systemd, asked over
// the system bus. Every call is answered within kCallLimitUsec or counts as
// not answered, and none may ask the operator for a password.
#include "platform/Platform.h"
#include "platform/posix/common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint64_t kCallLimitUsec = 1000 * 1000;

// Where an administrator's own unit files live; the only place the upkeep
// writes to.
const char kUnitDirectory[] = "/etc/systemd/system";

const char kSystemd[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
const char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
const char kProperties[] = "org.freedesktop.DBus.Properties";

struct BusCloser {
    // Closing without flushing: every call waited for its answer already,
    // and a flush could wait on a stuck bus for good.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageReleaser {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;

// Windows service names ignore case; unit names do not.
std::string UnitName(const wxString& service) {
    return Bytes(service.Lower()) + ".service";
}

Bus OpenSystemBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return nullptr;
    sd_bus_set_allow_interactive_authorization(bus, 0);
    sd_bus_set_method_call_timeout(bus, kCallLimitUsec);
    return Bus(bus);
}

uint64_t MonotonicUsec() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

int KeepReply(sd_bus_message* reply, void* slot, sd_bus_error*) {
    static_cast<Message*>(slot)->reset(sd_bus_message_ref(reply));
    return 0;
}

enum class Answer { Returned, ServiceError, NoAnswer };

// Sends the call and drives the connection ourselves until the answer comes
// or the limit passes: sd_bus_call waits out the connection's handshake
// first, up to 90 s with a stuck bus daemon, whatever its own timeout.
Answer Call(sd_bus* bus, sd_bus_message* call, Message& reply) {
    reply.reset();
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus, &slot, call, KeepReply, &reply, kCallLimitUsec) < 0)
        return Answer::NoAnswer;
    const uint64_t deadline = MonotonicUsec() + kCallLimitUsec;
    while (!reply) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0)
            break;
        if (reply || processed > 0)
            continue;
        const uint64_t now = MonotonicUsec();
        if (now >= deadline || sd_bus_wait(bus, deadline - now) < 0)
            break;
    }
    sd_bus_slot_unref(slot);
    if (!reply)
        return Answer::NoAnswer;
    if (!sd_bus_message_is_method_error(reply.get(), nullptr))
        return Answer::Returned;
    // Errors of the bus itself: nobody owns the name, the policy refused the
    // call, the reply timed out, the peer went away.
    const sd_bus_error* error = sd_bus_message_get_error(reply.get());
    const char busErrors[] = "org.freedesktop.DBus.Error.";
    if (error && error->name && std::strncmp(error->name, busErrors, sizeof busErrors - 1) == 0)
        return Answer::NoAnswer;
    return Answer::ServiceError;
}

Message NewCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                const char* member) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, destination, path, interface, member) < 0)
        return nullptr;
    sd_bus_message_set_allow_interactive_authorization(call, 0);
    // systemd runs or it does not; polkit may be started on demand.
    if (std::strcmp(destination, kSystemd) == 0)
        sd_bus_message_set_auto_start(call, 0);
    return Message(call);
}

// Manager method with string arguments whose answer, if any, is kept.
Answer CallManager(sd_bus* bus, const char* member, std::initializer_list<const char*> arguments,
                   Message& reply) {
    Message call = NewCall(bus, kSystemd, kManagerPath, kManagerInterface, member);
    if (!call)
        return Answer::NoAnswer;
    for (const char* argument : arguments) {
        if (sd_bus_message_append_basic(call.get(), 's', argument) < 0)
            return Answer::NoAnswer;
    }
    return Call(bus, call.get(), reply);
}

// The object path a GetUnit or LoadUnit answer carries.
bool ReadPath(sd_bus_message* reply, std::string& path) {
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "o", &text) < 0 || !text)
        return false;
    path = text;
    return true;
}

bool ReadUnitProperty(sd_bus* bus, const std::string& unitPath, const char* property,
                      std::string& value) {
    Message call = NewCall(bus, kSystemd, unitPath.c_str(), kProperties, "Get");
    Message reply;
    const char* text = nullptr;
    if (!call || sd_bus_message_append(call.get(), "ss", kUnitInterface, property) < 0 ||
        Call(bus, call.get(), reply) != Answer::Returned ||
        sd_bus_message_read(reply.get(), "v", "s", &text) < 0 || !text)
        return false;
    value = text;
    return true;
}

// systemd lets a caller with CAP_SYS_ADMIN manage units and reload without
// asking anyone; for everyone else it asks polkit, and so do we, the same
// question (action and details) and without a prompt.
bool HoldsSysAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

bool PolkitAllows(sd_bus* bus, const char* action, const std::string& unit) {
    const char* self = nullptr;
    if (sd_bus_get_unique_name(bus, &self) < 0 || !self)
        return false;
    Message call =
        NewCall(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    Message reply;
    int authorized = 0;
    const bool appended =
        call &&
        sd_bus_message_append(call.get(), "(sa{sv})s", "system-bus-name", 1, "name", "s", self,
                              action) >= 0 &&
        (unit.empty() ? sd_bus_message_append(call.get(), "a{ss}", 0)
                      : sd_bus_message_append(call.get(), "a{ss}", 2, "unit", unit.c_str(), "verb",
                                              "start")) >= 0 &&
        sd_bus_message_append(call.get(), "us", 0u, "") >= 0;
    return appended && Call(bus, call.get(), reply) == Answer::Returned &&
           sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") >= 0 &&
           sd_bus_message_read(reply.get(), "b", &authorized) >= 0 && authorized;
}

// Starting takes the right to manage the unit; registering it also the
// right to reload and a unit directory we may write to.
bool MayRestart(sd_bus* bus, const std::string& unit, bool missing) {
    if (missing && access(kUnitDirectory, W_OK) != 0)
        return false;
    if (HoldsSysAdmin())
        return true;
    return PolkitAllows(bus, "org.freedesktop.systemd1.manage-units", unit) &&
           (!missing || PolkitAllows(bus, "org.freedesktop.systemd1.reload-daemon", {}));
}

// The executable of an ExecStart= line as systemd reads it back: quoted for
// blanks, "%" doubled against its specifiers, and the ":" prefix so that "$"
// is never taken for a variable. systemd refuses quotes, backslashes and
// control characters in an executable's path: empty then.
std::string UnitFileExecutable(const std::string& path) {
    std::string quoted = ":\"";
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\')
            return std::string();
        quoted += c;
        if (c == '%')
            quoted += c;
    }
    return quoted + "\"";
}

// The stack's own server, kept in the foreground for systemd to watch.
// Empty when its path cannot be written in a unit file.
std::string UnitFileText(const wxString& service, const wxString& stackDirectory) {
    const bool apache = service.Lower() == "ov_apache";
    const std::string executable =
        UnitFileExecutable(Bytes(stackDirectory + (apache ? "/httpd" : "/mysqld")));
    if (executable.empty())
        return std::string();
    return "[Unit]\nDescription=" + Bytes(service) +
           " of the Orvand-Protocol stack\n\n[Service]\nExecStart=" + executable +
           (apache ? " -DFOREGROUND" : "") + "\n\n[Install]\nWantedBy=multi-user.target\n";
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

// Whole or not at all, and never over a file that is there already: one
// systemd did not load is the administrator's, not ours. True when the unit
// file is there afterwards.
bool WriteUnitFile(const std::string& unit, const std::string& text) {
    const std::string path = std::string(kUnitDirectory) + "/" + unit;
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0)
        return true;
    if (text.empty())
        return false;
    // A hidden name without the unit suffix: systemd never reads it.
    std::string temporary = std::string(kUnitDirectory) + "/." + unit + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        return false;
    const bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    close(fd);
    if (written &&
        renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without the no-replace rename: a hard link refuses too.
    bool placed = written && (errno == EINVAL || errno == ENOSYS) &&
                  link(temporary.c_str(), path.c_str()) == 0;
    const bool appeared = written && !placed && errno == EEXIST;
    unlink(temporary.c_str());
    return placed || appeared;
}

} // namespace

ServiceState QueryService(const wxString& name) {
    Bus bus = OpenSystemBus();
    if (!bus)
        return ServiceState::ManagerUnavailable;
    const std::string unit = UnitName(name);
    Message reply;
    std::string unitPath;
    // GetUnit knows only units in memory; LoadUnit also finds the others on
    // disk, and answers "not-found" for a unit that has no file.
    Answer answer = CallManager(bus.get(), "GetUnit", {unit.c_str()}, reply);
    if (answer == Answer::ServiceError)
        answer = CallManager(bus.get(), "LoadUnit", {unit.c_str()}, reply);
    if (answer == Answer::NoAnswer)
        return ServiceState::ManagerUnavailable;
    std::string loadState, activeState;
    if (answer == Answer::ServiceError) {
        loadState = "not-found";
    } else if (!ReadPath(reply.get(), unitPath) ||
               !ReadUnitProperty(bus.get(), unitPath, "LoadState", loadState) ||
               !ReadUnitProperty(bus.get(), unitPath, "ActiveState", activeState)) {
        // Found but its state unreadable: leave it to the next check.
        return ServiceState::ManagerUnavailable;
    }
    if (activeState == "active")
        return ServiceState::Running;
    const bool missing = loadState == "not-found";
    // Without the rights to act, as silent as without a manager.
    if (!MayRestart(bus.get(), unit, missing))
        return ServiceState::ManagerUnavailable;
    return missing ? ServiceState::Missing : ServiceState::NotRunning;
}

void RestartService(const wxString& name, bool missing, const wxString& stackDirectory) {
    Bus bus = OpenSystemBus();
    if (!bus)
        return;
    const std::string unit = UnitName(name);
    Message reply;
    if (missing) {
        // Nothing is written for a manager that is not there to load it.
        if (CallManager(bus.get(), "GetUnit", {unit.c_str()}, reply) == Answer::NoAnswer ||
            !WriteUnitFile(unit, UnitFileText(name, stackDirectory)))
            return;
        CallManager(bus.get(), "Reload", {}, reply);
    }
    CallManager(bus.get(), "StartUnit", {unit.c_str(), "replace"}, reply);
}

} // namespace platform
