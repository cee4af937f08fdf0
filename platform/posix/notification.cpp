// Desktop notifications on POSIX: the toolkit hands them to the session
// bus's notification service.
#include "platform/Platform.h"

#include <wx/log.h>
#include <wx/notifmsg.h>

#include <cstdlib>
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
    // No service, no notification: nothing to report either.
    wxLogNull quiet;
    wxNotificationMessage notification(title, text, nullptr, wxICON_ERROR);
    notification.Show();
}

} // namespace platform
