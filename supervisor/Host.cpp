#include "supervisor/Host.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <chrono>
#include <thread>

platform::ProcessId Host::StartProcess(const wxArrayString& argv) {
    return platform::StartProcess(argv);
}

int Host::RunAndWait(const wxArrayString& argv, const platform::RunOptions& options) {
    return platform::RunAndWait(argv, options);
}

bool Host::ProcessAlive(const platform::ProcessId& process) {
    return platform::ProcessAlive(process);
}

bool Host::KillProcess(const platform::ProcessId& process) {
    return platform::KillProcess(process, timings.killWaitMs);
}

// wxMilliSleep ends early when a signal arrives (a child process ending);
// sleep_for sleeps the whole time.
void Host::Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Host::Yield() {
    wxYield();
}

wxDateTime Host::Now() {
    return wxDateTime::Now();
}

platform::ServiceState Host::QueryService(const wxString& name) {
    return platform::QueryService(name);
}

void Host::ShowMessage(const wxString& message, const wxString& caption, long style,
                       wxWindow* parent) {
    wxMessageBox(message, caption, style, parent);
}

int Host::AskYesNo(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    return wxMessageBox(message, caption, style, parent);
}

wxString Host::ChooseFile(const wxString& message, const wxString& defaultDirectory,
                          const wxString& defaultName, const wxString& extension,
                          const wxString& wildcard, int flags, wxWindow* parent) {
    return wxFileSelector(message, defaultDirectory, defaultName, extension, wildcard, flags,
                          parent);
}

namespace {
Host* installedHost = nullptr;
}

Host& TheHost() {
    static Host realHost;
    return installedHost ? *installedHost : realHost;
}

void UseHost(Host* host) {
    installedHost = host;
}
