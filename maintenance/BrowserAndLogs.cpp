// Opening the browser, and removing the application's logs before a start.
#include "app/AppSettings.h"
#include "maintenance/Upkeep.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <wx/filefn.h>
#include <wx/log.h>

void OpenStackBrowser(Supervisor& supervisor) {
    platform::SpawnOptions options;
    // The browser is the operator's own: it stays when the manager goes.
    options.endWithManager = false;
    // Without a browser of the stack's own, the command runs in the root.
    const wxString directory = supervisor.StackDirectory("mozilla");
    const wxArrayString command = platform::SplitCommandLine(appSettings.browserCommand);
    if (supervisor.StartCommand(command, directory, options, nullptr).IsSet())
        return;
    // A stack without its own browser: the desktop's, when nobody asked for another.
    if (appSettings.browserCommand == platform::DefaultBrowserCommand())
        supervisor.StartCommand(platform::FallbackBrowserCommand(), directory, options, nullptr);
}

void RemoveApplicationLogs(const wxString& root) {
    wxLogNull noLog; // a log that is not there is no error
    const wxString logDirectory =
        root + wxFILE_SEP_PATH + "rails_app" + wxFILE_SEP_PATH + "log" + wxFILE_SEP_PATH;
    wxRemoveFile(platform::ReachablePath(logDirectory + "production.log"));
    wxRemoveFile(platform::ReachablePath(logDirectory + "development.log"));
}
