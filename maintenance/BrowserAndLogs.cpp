// Opening the browser, and removing the application's logs before a start.
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <wx/filefn.h>
#include <wx/log.h>

void Supervisor::OpenBrowser() {
    if (!CanOpenBrowser())
        return;
    platform::SpawnOptions options;
    // The browser is the operator's own: it stays when the manager goes.
    options.endWithManager = false;
    StartCommand(platform::SplitCommandLine(appSettings.browserCommand),
                 m_root + wxFILE_SEP_PATH + "mozilla", options, nullptr);
}

void Supervisor::RemoveRailsLogs() {
    wxLogNull noLog; // a log that is not there is no error
    const wxString logDirectory =
        m_root + wxFILE_SEP_PATH + "rails_app" + wxFILE_SEP_PATH + "log" + wxFILE_SEP_PATH;
    wxRemoveFile(logDirectory + "production.log");
    wxRemoveFile(logDirectory + "development.log");
}
