// Dumping the application's database into an SQL file and loading one back.
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/busyinfo.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

namespace {

const char databaseName[] = "ov_development";

// The password travels in the client's own environment, never on its
// command line where every user of the machine could read it.
platform::RunOptions ClientOptions() {
    platform::RunOptions options;
    options.extraEnvironment["MYSQL_PWD"] = appSettings.databasePassword;
    return options;
}

} // namespace

void MainFrame::UpdateDatabasePath(const wxString& chosenPath) {
    const size_t separator = chosenPath.rfind(wxFILE_SEP_PATH);
    if (separator == wxString::npos || separator == 0)
        appSettings.databasePath.clear();
    else
        appSettings.databasePath = chosenPath.Left(separator);
}

void MainFrame::OnMakeDump(wxCommandEvent&) {
    if (OperationInProgress())
        return;
    Operation operation(*this);

    const wxString defaultName = m_host.Now().Format(wxGetTranslation("dumpOV_%Y_%m_%d_%H_%M_%S"));
    wxString path = m_host.ChooseFile(wxGetTranslation("Choose file for save database"),
                                      appSettings.databasePath, defaultName, "sql",
                                      "SQL (*.sql)|*.sql", wxFD_SAVE, this);
    if (path.empty())
        return;
    if (!wxFileName(path).HasExt())
        path += ".sql";
    UpdateDatabasePath(path);

    int result = -1;
    {
        wxWindowDisabler disabler;
        const wxString root = wxGetCwd();
        wxLogNull noLog;
        wxBusyInfo busy(wxGetTranslation("Wait, create database dump starting..."), this);
        if (wxSetWorkingDirectory(root + m_mysqlDir)) {
            // Written beside the target and moved over it only when complete,
            // so a failed dump never destroys the previous one.
            const wxString partial = wxFileName::CreateTempFileName(path + ".tmp");
            if (!partial.empty()) {
                wxArrayString argv;
                argv.Add("mysqldump");
                argv.Add("-u");
                argv.Add(appSettings.databaseUser);
                argv.Add("--add-drop-table");
                argv.Add("--result-file=" + partial);
                argv.Add(databaseName);
                result = RunCommandHere(argv, ClientOptions());
                if (result != 0 || !wxRenameFile(partial, path, true)) {
                    result = result == 0 ? -1 : result;
                    wxRemoveFile(partial);
                }
            }
        }
        wxSetWorkingDirectory(root);
    }
    if (result != 0)
        m_host.ShowMessage(wxGetTranslation("Creating the database dump failed"),
                           wxMessageBoxCaptionStr, wxOK | wxICON_ERROR | wxCENTRE, this);
}

void MainFrame::OnLoadDump(wxCommandEvent&) {
    if (OperationInProgress())
        return;
    Operation operation(*this);

    const bool wasRunning = m_running;
    if (wasRunning) {
        if (m_host.AskYesNo(wxGetTranslation("Before load dump server be shutdown. Continue?"),
                            wxString(), wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION,
                            nullptr) != wxYES)
            return;
        StopServers();
    }
    const wxString path = m_host.ChooseFile(wxGetTranslation("Choose file for load database"),
                                            appSettings.databasePath, wxString(), "sql",
                                            "SQL (*.sql)|*.sql|(*.*)|*.*", wxFD_OPEN, this);
    if (path.empty())
        return;
    UpdateDatabasePath(path);

    int result = -1;
    {
        wxWindowDisabler disabler;
        const wxString root = wxGetCwd();
        {
            wxLogNull noLog;
            wxBusyInfo busy(wxGetTranslation("Wait, load database dump starting..."), this);
            if (wxSetWorkingDirectory(root + m_mysqlDir)) {
                // The file goes in on standard input: its name never reaches
                // the client's command parser.
                wxArrayString argv;
                argv.Add("mysql");
                argv.Add("-u");
                argv.Add(appSettings.databaseUser);
                argv.Add(databaseName);
                platform::RunOptions options = ClientOptions();
                options.standardInput = path;
                result = RunCommandHere(argv, options);
            }
            wxSetWorkingDirectory(root);
        }
        if (wasRunning)
            StartServers(false);
    }
    if (result != 0)
        m_host.ShowMessage(wxGetTranslation("Loading the database dump failed"),
                           wxMessageBoxCaptionStr, wxOK | wxICON_ERROR | wxCENTRE, this);
}
