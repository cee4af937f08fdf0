// Opening the browser, and removing the application's logs before a start.
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/filefn.h>
#include <wx/log.h>

void MainFrame::OnStartBrowser(wxCommandEvent&) {
    StartBrowser();
}

void MainFrame::StartBrowser() {
    const wxString root = wxGetCwd();
    wxLogNull noLog;
    if (wxSetWorkingDirectory(root + m_mozillaDir))
        StartCommandHere(platform::SplitCommandLine(appSettings.browserCommand));
    wxSetWorkingDirectory(root);
}

void MainFrame::RemoveRailsLogs() {
    wxLogNull noLog; // a log that is not there is no error
    const wxString logDirectory =
        wxGetCwd() + m_railsAppDir + wxFILE_SEP_PATH + "log" + wxFILE_SEP_PATH;
    wxRemoveFile(logDirectory + "production.log");
    wxRemoveFile(logDirectory + "development.log");
    m_host.Sleep(m_host.timings.logRemovalPauseMs);
}
