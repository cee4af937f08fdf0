// Services on Windows: the service control manager, and the stack's own
// commands that register and start its servers.
#include "platform/Platform.h"

#include <wx/filename.h>
#include <wx/utils.h>

#include <windows.h>

#include <vector>

#include "platform/windows/common.h"

namespace platform {

ServiceState QueryService(const wxString& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return ServiceState::ManagerUnavailable;
    ServiceState state = ServiceState::Missing;
    if (SC_HANDLE service = OpenServiceW(manager, Wide(name).c_str(), SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status = {};
        // A status that cannot be read counts as not running: the restart
        // then tries again.
        state = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING
                    ? ServiceState::Running
                    : ServiceState::NotRunning;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

void RestartService(const wxString& name, bool missing, const wxString& stackDirectory) {
    if (!wxFileName::DirExists(stackDirectory))
        return;
    const auto inStack = [&](const char* program) {
        return wxFileName(stackDirectory, program).GetFullPath();
    };
    std::vector<wxArrayString> commands;
    const auto add = [&](std::initializer_list<wxString> arguments) {
        commands.emplace_back();
        for (const wxString& argument : arguments)
            commands.back().Add(argument);
    };
    if (name.CmpNoCase("ov_apache") == 0) {
        const wxString httpd = inStack("httpd.exe");
        add({httpd, "-k", "install", "-n", "ov_apache"});
        // Registering twice when missing: the second run's failure is harmless.
        if (missing)
            add({httpd, "-k", "install", "-n", "ov_apache"});
        add({httpd, "-k", "start", "-n", "ov_apache"});
    } else if (name.CmpNoCase("MySQL") == 0) {
        if (missing)
            add({inStack("mysqld.exe"), "--install"});
        wxString path;
        wxGetEnv("PATH", &path);
        add({FindProgram("net.exe", stackDirectory, path), "start", "mysql"});
    }
    for (const wxArrayString& command : commands) {
        if (!command[0].empty())
            RunToEnd(command, stackDirectory);
    }
}

} // namespace platform
