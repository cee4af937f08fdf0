// Desktop calls on POSIX: the browser commands.
#include "platform/Platform.h"

namespace platform {

wxString DefaultBrowserCommand() {
    return "firefox localhost";
}

wxArrayString FallbackBrowserCommand() {
    wxArrayString command;
    command.Add("xdg-open");
    command.Add("http://localhost/");
    return command;
}

} // namespace platform
