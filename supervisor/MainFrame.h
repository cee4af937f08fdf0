// The manager's only window and the owner of all supervision state.
#pragma once

#include "platform/Platform.h"

#include <wx/datetime.h>
#include <wx/file.h>
#include <wx/frame.h>
#include <wx/timer.h>

class wxApp;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class Host;

enum { STARTUP_TIMER_ID = 666, WATCHDOG_TIMER_ID = 667 };

class MainFrame : public wxFrame {
public:
    static constexpr int instanceCount = 4;

    explicit MainFrame(wxApp* app);
    ~MainFrame() override;

    // Supervision state, for the status of the window and for tests.
    bool IsRunning() const { return m_running; }
    int FailedTicks() const { return m_failedTicks; }
    const platform::ProcessId& InstanceProcess(int index) const { return m_processes[index]; }
    int InstancePort(int index) const { return m_ports[index]; }
    const wxDateTime& StatisticsMark() const { return m_statisticsMark; }
    bool WatchdogActive() const { return m_watchdogTimer.IsRunning(); }
    bool OperationInProgress() const { return m_operationDepth > 0; }

    // Server instances
    void LaunchInstance(int index);
    void PrepareChildEnvironment();

    // Start-up sequence and probe
    void StartServers(bool openBrowser);
    void ShowNotRunning();
    bool ProbeInstance(int index);

    // Watchdog and shutdown
    void KillInstance(int index);
    void StopServers();

    // Status indicator
    void SetStatusStarting();
    void SetStatusRun();
    void SetStatusStop();

    // Event log
    void LogEvent(const wxString& text);

    // Maintenance
    void GenerateStatistics();
    void CheckStatisticsDue();
    void CheckApacheService();
    void CheckMySqlService();
    void RestartApacheService(bool missing);
    void RestartMySqlService(bool missing);
    void StartBrowser();
    void RemoveRailsLogs();

private:
    void OnStart(wxCommandEvent& event);
    void OnStop(wxCommandEvent& event);
    void OnStartBrowser(wxCommandEvent& event);
    void OnLoadDump(wxCommandEvent& event);
    void OnMakeDump(wxCommandEvent& event);
    void OnStartupTimer(wxTimerEvent& event);
    void OnWatchdogTimer(wxTimerEvent& event);
    void OnGenerate(wxCommandEvent& event);
    void OnSetPeriod(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    void RunWatchdogTick();
    void UpdateDatabasePath(const wxString& chosenPath);
    // Runs a command in the current directory, its program found there first,
    // then along PATH, and waits for it. -1 when it cannot be started.
    int RunCommandHere(wxArrayString argv,
                       const platform::RunOptions& options = platform::RunOptions());
    // Starts a command the same way without waiting; an unset id when it
    // cannot be started.
    platform::ProcessId StartCommandHere(wxArrayString argv);

    // One operation at a time: a watchdog tick that comes due while another
    // operation runs waits for it; a stop or close during a tick ends the tick.
    class Operation {
    public:
        explicit Operation(MainFrame& frame);
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        MainFrame& m_frame;
    };
    friend class Operation;
    void OperationEnded();

    Host& m_host;

    wxStaticText* m_statusText = nullptr;
    wxStaticBitmap* m_statusImage = nullptr;
    wxTextCtrl* m_periodBox = nullptr;
    wxTimer m_startupTimer;
    wxTimer m_watchdogTimer;
    wxDateTime m_statisticsMark;
    bool m_running = false;
    platform::ProcessId m_processes[instanceCount];
    int m_ports[instanceCount] = {};

    // Stack layout names
    wxString m_magickHomeName;
    wxString m_pathName;
    wxString m_imageMagickDir;
    wxString m_rubyDir;
    wxString m_mozillaDir;
    wxString m_railsAppDir;
    wxString m_mysqlDir;
    wxString m_apacheDir;

    int m_failedTicks = 0;
    wxFile m_eventLog;

    int m_operationDepth = 0;
    bool m_tickPending = false;
    bool m_closePending = false;
    unsigned m_stopCount = 0;

    wxDECLARE_CLASS(MainFrame);
    wxDECLARE_EVENT_TABLE();
};
