// Launching the application-server instances.
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/filefn.h>
#include <wx/utils.h>

// Starts one application server from the configured command line, with "-p" and the instance's
// port added. The working directory belongs to the whole process, so it is switched for the launch
// and put back afterwards.
void MainFrame::LaunchInstance(int index) {
    wxArrayString argv = platform::SplitCommandLine(appSettings.serverCommand);
    argv.Add("-p");
    argv.Add(wxString::Format("%d", m_ports[index]));

    const wxString root = wxGetCwd();
    // Must come before the directory change, because it takes the current directory as the root.
    PrepareChildEnvironment();
    if (!wxSetWorkingDirectory(root + m_railsAppDir))
        return;

    m_processes[index] = StartCommandHere(argv);

    if (m_processes[index].IsSet()) {
        m_host.Yield();
        m_host.Sleep(m_host.timings.launchSettleMs);
        platform::HideProcessWindow(m_processes[index].pid, appSettings.logMode);
    }
    wxSetWorkingDirectory(root);
}

void MainFrame::PrepareChildEnvironment() {
    const wxString root = wxGetCwd();
    wxSetEnv(m_magickHomeName, root + m_imageMagickDir);
    // The stack's directories go in front of the PATH the manager started
    // with, once: repeated launches must not make it grow.
    static bool pathSaved = false;
    static wxString pathBeforeStack;
    if (!pathSaved) {
        wxGetEnv(m_pathName, &pathBeforeStack);
        pathSaved = true;
    }
    // Lookup goes from left to right, so the stack's own programs are found before the system's.
    wxString path =
        root + m_imageMagickDir + wxPATH_SEP + root + m_rubyDir + wxPATH_SEP + root + m_mysqlDir;
    if (!pathBeforeStack.empty())
        path += wxPATH_SEP + pathBeforeStack;
    wxSetEnv(m_pathName, path);
}
