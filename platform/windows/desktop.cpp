// Desktop calls on Windows: the browser commands.
#include "platform/Platform.h"

namespace platform {

wxString DefaultBrowserCommand() {
    return "FirefoxPortable.exe localhost";
}

wxArrayString FallbackBrowserCommand() {
    // The shell opens an address with the desktop's default browser.
    wxArrayString command;
    command.Add("explorer.exe");
    command.Add("http://localhost/");
    return command;
}

} // namespace platform
