// Desktop notifications on POSIX: a Notify call to the session bus's
// notification service, sent without asking for its answer. A service that
// takes the call and never answers must not hold the window up, so only the
// bus itself is waited for, never the service, and the bus only briefly: a
// bus daemon that is stuck loses the notification, not the window.
#include "platform/Platform.h"

#include <wx/app.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

// Without a known session bus the bus library would start one of its own
// (and leave it running) just to find nobody listening.
bool SessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info;
    return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

} // namespace

namespace platform {

void ShowNotification(const wxString& title, const wxString& text) {
    if (!SessionBusKnown())
        return;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return;
    const std::string application =
        wxTheApp ? wxTheApp->GetAppDisplayName().utf8_string() : std::string();
    sd_bus_message* call = nullptr;
    // Notify(app_name, replaces_id, icon, summary, body, actions, hints, timeout)
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify") >= 0 &&
        sd_bus_message_append(call, "susssasa{sv}i", application.c_str(), 0u, "dialog-error",
                              title.utf8_string().c_str(), text.utf8_string().c_str(), 0, 0,
                              -1) >= 0 &&
        sd_bus_message_set_expect_reply(call, 0) >= 0)
        sd_bus_send(bus, call, nullptr);
    sd_bus_message_unref(call);
    // The handshake and the call written out before the connection goes;
    // no service, no error either.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        uint64_t queued = 0;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0)
            break;
        const int progress = sd_bus_process(bus, nullptr);
        if (progress < 0 || (progress == 0 && sd_bus_wait(bus, static_cast<uint64_t>(left)) < 0))
            break;
    }
    sd_bus_close_unref(bus);
}

} // namespace platform
