// The manager binary run as a user runs it, for tests of the whole program.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <string>
#include <sys/types.h>
#include <vector>

// Runs a program with its arguments (no shell) and returns its standard
// output; the exit status goes to *status.
wxString CommandOutput(const std::vector<std::string>& args, int* status = nullptr);

// One run of a manager binary from a start-up directory, with a private HOME
// (the single-instance lock lives there), an English system language and no
// session bus (the desktop of whoever runs the tests sees no notification).
// extraEnvironment: "NAME=value" sets or replaces, a bare "NAME" removes.
// errorOutput: file that gets its standard error; empty: inherited.
class ManagerProcess {
public:
    ManagerProcess(const wxString& binary, const wxString& startupDir, const wxString& home,
                   const std::vector<std::string>& args = {},
                   const std::vector<std::string>& extraEnvironment = {},
                   const wxString& errorOutput = wxString());
    ~ManagerProcess();
    ManagerProcess(const ManagerProcess&) = delete;
    ManagerProcess& operator=(const ManagerProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // The visible top-level windows of the process.
    wxArrayString Windows() const;

    // The title of its main window once one is shown; empty if none came.
    wxString WaitForTitle(int timeoutMs = 20000);

    // True when, once the start-up has settled (its busy notice comes and
    // goes), the main window is the only window for two seconds running: no
    // message box stays up.
    bool AloneAfterStartup();

    bool Exited();

    // Exit status, or -1 when it did not end in time.
    int WaitForExit(int timeoutMs = 20000);

    // Ends it the way the system asks a program to end, and waits.
    int Terminate();

    void Signal(int signal);

private:
    pid_t m_pid = 0;
    int m_status = 0;
    bool m_exited = false;
};
