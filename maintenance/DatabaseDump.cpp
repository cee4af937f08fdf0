// Dumping the application's database into an SQL file and loading one back.
#include "app/AppSettings.h"
#include "maintenance/FileReplace.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

namespace {

const char databaseName[] = "ov_development";

// The password travels in the client's own environment, never on its
// command line where every user of the machine could read it.
platform::SpawnOptions ClientOptions() {
    platform::SpawnOptions options;
    options.environment["MYSQL_PWD"] = appSettings.databasePassword;
    return options;
}

wxArrayString ClientCommand(const char* program) {
    wxArrayString argv;
    argv.Add(platform::ExecutableName(program));
    argv.Add("-u");
    argv.Add(appSettings.databaseUser);
    return argv;
}

} // namespace

void Supervisor::UpdateDatabasePath(const wxString& chosenPath) {
    const size_t separator = chosenPath.rfind(wxFILE_SEP_PATH);
    if (separator == wxString::npos)
        appSettings.databasePath.clear();
    else if (separator == 0)
        appSettings.databasePath = chosenPath.Left(1); // the file system's root
    else
        appSettings.databasePath = chosenPath.Left(separator);
}

void Supervisor::Dump(const wxString& path) {
    if (m_state == State::Closing || m_state == State::Closed || path.empty())
        return;
    if (Idle())
        StartDump(path);
    else
        m_pending = [this, path] { StartDump(path); };
}

void Supervisor::StartDump(const wxString& chosenPath) {
    m_resumeState = m_state;
    SetState(State::Dumping);
    wxString path = chosenPath;
    if (!wxFileName(path).HasExt())
        path += ".sql";
    UpdateDatabasePath(path);
    m_view.ShowBusy(wxGetTranslation("Wait, create database dump starting..."));

    auto finish = [this](bool succeeded) {
        m_view.ShowBusy(wxString());
        if (!succeeded)
            m_view.ShowMessage(wxGetTranslation("Creating the database dump failed"),
                               wxOK | wxICON_ERROR | wxCENTRE);
        MaintenanceEnded();
    };

    // Written beside the target and moved over it only when complete, so a
    // failed dump never destroys the previous one.
    const wxString directory = m_root + wxFILE_SEP_PATH + "mysql" + wxFILE_SEP_PATH + "bin";
    wxString partial;
    if (wxDirExists(platform::ReachablePath(directory))) {
        wxLogNull noLog;
        partial = TempPathBeside(path);
    }
    if (partial.empty()) {
        finish(false);
        return;
    }
    wxArrayString argv = ClientCommand("mysqldump");
    argv.Add("--add-drop-table");
    argv.Add("--result-file=" + partial);
    argv.Add(databaseName);
    std::weak_ptr<int> operation = m_operation;
    m_partialDump = partial;
    m_command = StartCommand(argv, directory, ClientOptions(),
                             [this, operation, partial, path, finish](int status) {
                                 if (operation.expired())
                                     return;
                                 m_command = platform::ProcessId();
                                 m_partialDump.clear();
                                 wxLogNull noLog;
                                 // The finished dump takes the old file's place (through a link,
                                 // keeping its permissions); a failed one is thrown away.
                                 bool moved = false;
                                 if (status == 0)
                                     moved = ReplaceFileWith(partial, path);
                                 else
                                     wxRemoveFile(partial);
                                 finish(moved);
                             });
    if (!m_command.IsSet()) {
        wxLogNull noLog;
        wxRemoveFile(partial);
        m_partialDump.clear();
        finish(false);
    }
}

void Supervisor::Restore(const wxString& path, bool restartAfter) {
    if (m_state == State::Closing || m_state == State::Closed || path.empty())
        return;
    if (Idle())
        StartRestore(path, restartAfter);
    else
        m_pending = [this, path, restartAfter] { StartRestore(path, restartAfter); };
}

void Supervisor::StartRestore(const wxString& path, bool restartAfter) {
    m_resumeState = m_state;
    SetState(State::Restoring);
    UpdateDatabasePath(path);
    m_view.ShowBusy(wxGetTranslation("Wait, load database dump starting..."));

    auto finish = [this, restartAfter](bool succeeded) {
        m_view.ShowBusy(wxString());
        if (!succeeded)
            m_view.ShowMessage(wxGetTranslation("Loading the database dump failed"),
                               wxOK | wxICON_ERROR | wxCENTRE);
        if (restartAfter)
            StartServers(false);
        else
            MaintenanceEnded();
    };

    // The file goes in on standard input: its name never reaches the
    // client's command parser.
    wxArrayString argv = ClientCommand("mysql");
    argv.Add(databaseName);
    platform::SpawnOptions options = ClientOptions();
    options.standardInput = path;
    std::weak_ptr<int> operation = m_operation;
    m_command = StartCommand(argv, m_root + wxFILE_SEP_PATH + "mysql" + wxFILE_SEP_PATH + "bin",
                             options, [this, operation, finish](int status) {
                                 if (operation.expired())
                                     return;
                                 m_command = platform::ProcessId();
                                 finish(status == 0);
                             });
    if (!m_command.IsSet())
        finish(false);
}

void Supervisor::MaintenanceEnded() {
    SetState(m_resumeState);
    RunPending();
}
