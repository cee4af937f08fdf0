// Everything the manager does to the world outside its own memory goes
// through Host: processes, waiting, the clock, modal dialogs and the service
// manager. The program runs on the real one; tests install their own.
#pragma once

#include "platform/Platform.h"

#include <wx/datetime.h>
#include <wx/string.h>

class wxWindow;

// The fixed waits and periods of the manager, in one place.
struct Timings {
    int startupDelayMs = 100;        // window shown -> first start-up sequence
    int watchdogPeriodMs = 300000;   // one watchdog tick
    int launchSettleMs = 10000;      // after each successful instance launch
    int browserDelayMs = 1000;       // second launch -> browser
    int logRemovalPauseMs = 1000;    // after the application's logs are removed
    int killWaitMs = 500;            // how long a killed instance may take to go
    int stopPauseMs = 1000;          // after the instances are stopped
    int closePauseMs = 500;          // before the window goes
    long probeTimeoutSeconds = 20;   // connect and whole transfer of one probe
    int giveUpAfterFailedTicks = 15; // all-failed ticks before the watchdog gives up
};

class Host {
public:
    virtual ~Host() = default;

    Timings timings;

    virtual platform::ProcessId StartProcess(const wxArrayString& argv);
    virtual int RunAndWait(const wxArrayString& argv, const platform::RunOptions& options);
    virtual bool ProcessAlive(const platform::ProcessId& process);
    // True when the process is gone within timings.killWaitMs.
    virtual bool KillProcess(const platform::ProcessId& process);

    virtual void Sleep(int ms);
    virtual void Yield();
    virtual wxDateTime Now();

    virtual platform::ServiceState QueryService(const wxString& name);

    virtual void ShowMessage(const wxString& message, const wxString& caption, long style,
                             wxWindow* parent);
    // wxYES or wxNO.
    virtual int AskYesNo(const wxString& message, const wxString& caption, long style,
                         wxWindow* parent);
    // Empty when the operator cancels.
    virtual wxString ChooseFile(const wxString& message, const wxString& defaultDirectory,
                                const wxString& defaultName, const wxString& extension,
                                const wxString& wildcard, int flags, wxWindow* parent);
};

Host& TheHost();
// Installs another host (not owned); nullptr goes back to the real one.
void UseHost(Host* host);
