// Keeping the web server and database services registered and running.
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/utils.h>

namespace {

wxArrayString Command(std::initializer_list<const char*> words) {
    wxArrayString argv;
    for (const char* word : words)
        argv.Add(word);
    return argv;
}

} // namespace

void MainFrame::CheckApacheService() {
    switch (m_host.QueryService("ov_apache")) {
    case platform::ServiceState::ManagerUnavailable:
    case platform::ServiceState::Running:
        break;
    case platform::ServiceState::Missing:
        RestartApacheService(true);
        break;
    case platform::ServiceState::NotRunning:
        RestartApacheService(false);
        break;
    }
}

void MainFrame::CheckMySqlService() {
    switch (m_host.QueryService("MySQL")) {
    case platform::ServiceState::ManagerUnavailable:
    case platform::ServiceState::Running:
        break;
    case platform::ServiceState::Missing:
        RestartMySqlService(true);
        break;
    case platform::ServiceState::NotRunning:
        RestartMySqlService(false);
        break;
    }
}

void MainFrame::RestartApacheService(bool missing) {
    Operation operation(*this);
    wxWindowDisabler disabler;
    const wxString root = wxGetCwd();
    wxLogNull noLog;
    if (wxSetWorkingDirectory(root + m_apacheDir)) {
        LogEvent("apache restart");
        const wxArrayString install = Command({"httpd", "-k", "install", "-n", "ov_apache"});
        // Registering twice when missing is harmless: the second one fails.
        if (missing)
            RunCommandHere(install);
        RunCommandHere(install);
        RunCommandHere(Command({"httpd", "-k", "start", "-n", "ov_apache"}));
    }
    wxSetWorkingDirectory(root);
}

void MainFrame::RestartMySqlService(bool missing) {
    Operation operation(*this);
    wxWindowDisabler disabler;
    const wxString root = wxGetCwd();
    wxLogNull noLog;
    if (wxSetWorkingDirectory(root + m_mysqlDir)) {
        LogEvent("mysql restart");
        if (missing)
            RunCommandHere(Command({"mysqld", "--install"}));
        RunCommandHere(Command({"net", "start", "mysql"}));
    }
    wxSetWorkingDirectory(root);
}
