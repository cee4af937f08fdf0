// On Windows failures are told by the manager's message boxes, not by
// notifications.
#include "platform/Platform.h"

namespace platform {

void ShowNotification(const wxString&, const wxString&) {}

} // namespace platform
