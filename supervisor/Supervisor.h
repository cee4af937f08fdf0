// The supervision of the stack, apart from any window: the four instances,
// the start-up sequence, the watchdog, stopping, ending, and the maintenance
// commands. Alarms, process ends, probe answers and the operator's requests
// drive it; it never waits. What it has to show goes to a SupervisorView.
#pragma once

#include "platform/Platform.h"
#include "supervisor/EventLog.h"
#include "supervisor/OutputLog.h"

#include <wx/datetime.h>
#include <wx/string.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class Alarm;
class Host;

class SupervisorView {
public:
    enum class Lamp { Stop, Starting, Run };

    virtual ~SupervisorView() = default;
    virtual void ShowStatus(const wxString& text) = 0;
    virtual void ShowLamp(Lamp lamp) = 0;
    // A notice over the window, only while the panel takes no input (a dump
    // or a load runs). Empty text takes the notice away.
    virtual void ShowBusy(const wxString& text) = 0;
    // Work under way or waiting, shown in place of the status while it
    // lasts; empty text brings the status back.
    virtual void ShowActivity(const wxString&) {}
    // How far the work under way has got; empty text takes it away.
    virtual void ShowProgress(const wxString& text) = 0;
    // Why an instance is down, from its own last line ("3001: ..."), shown
    // under the status while no progress is; empty text takes it away.
    virtual void ShowReason(const wxString&) {}
    virtual void LogEvent(const wxString& text) = 0;
    // Shown once the current event has been handled, never from inside it.
    virtual void ShowMessage(const wxString& text, long style) = 0;
    // What may be asked of the supervisor has changed.
    virtual void StateChanged() = 0;
    // Ending is complete: every instance is gone.
    virtual void Ended() = 0;
};

class Supervisor {
public:
    static constexpr int instanceCount = 4;

    enum class State {
        Stopped,    // no sequence and no watchdog
        Preparing,  // service checks or the pause before a start-up
        StartingUp, // launching the instances one after another
        Running,    // watchdog armed, nothing else under way
        Ticking,    // a watchdog tick is under way
        Stopping,   // instances being ended
        Dumping,    // maintenance commands; return to Running or Stopped
        Restoring,
        GeneratingStatistics,
        Closing, // ending the manager
        Closed,
    };

    Supervisor(Host& host, SupervisorView& view, const wxString& installationRoot);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // The checks and the start-up sequence of a freshly opened window.
    void Begin();

    // Requests, judged by the state they find when they arrive. Start, Stop,
    // the browser and statistics are ignored where their Can... says no; a
    // dump or a load that finds other work under way waits for it, and the
    // view says that it waits.
    void Start();
    void Stop();
    void OpenBrowser();
    void GenerateStatistics();
    // The path as the operator chose it; ".sql" is added when it has no
    // extension. Empty: nothing happens.
    void Dump(const wxString& path);
    // The operator agreed to stop the servers for a load: they go now, or
    // when the work under way has ended, and come back after the load.
    void StopForRestore();
    // Loads the file. Servers that are meant to run are stopped first and
    // started again afterwards. Empty: the operator gave the load up;
    // servers already stopped for it stay stopped.
    void Restore(const wxString& path);
    // Ends the dump or the load under way, from its busy notice: a dump's
    // part file is removed; a load leaves the database partly loaded.
    void CancelWork();
    bool CanCancelWork() const;
    // Ends everything; the view hears Ended() when done.
    void Close();
    // Ends everything at once, blocking up to the kill wait: for a manager
    // that must go now (a signal while a modal dialog is up).
    void EndNow();

    bool CanStart() const;
    bool CanStop() const;
    bool CanMaintain() const; // dump, restore, statistics
    bool CanOpenBrowser() const;
    // A load runs: ending now leaves the database partly loaded.
    bool LoadUnderWay() const;

    State GetState() const { return m_state; }
    // Whether the operator's last word was that the servers should run.
    bool ServersMeantToRun() const;
    // The watchdog keeps the instances up.
    bool WatchdogArmed() const;
    int FailedTicks() const { return m_failedTicks; }
    const platform::ProcessId& InstanceProcess(int index) const { return m_instances[index]; }
    int InstancePort(int index) const { return 3000 + index; }
    // The wait before the instance is relaunched after its latest end.
    int RelaunchBackoffMs(int index) const { return m_backoffMs[index]; }
    const wxDateTime& StatisticsMark() const { return m_statisticsMark; }
    const wxString& Root() const { return m_root; }

    // What the window tells of each instance, read-only.
    enum class Answer { NotAsked, Answered, NoAnswer };
    bool InstanceRunning(int index) const;
    // The time of day of the current process's launch; invalid before the first.
    const wxDateTime& InstanceLaunchedAt(int index) const { return m_launchedAt[index]; }
    // Launches made by the watchdog, not by a start-up sequence.
    int InstanceRelaunches(int index) const { return m_relaunches[index]; }
    // The latest watchdog tick's answer; an instance found gone is not asked.
    Answer LastAnswer(int index) const { return m_lastAnswer[index]; }
    // The environment every child of the stack gets over the manager's own.
    std::map<wxString, wxString> ChildEnvironment() const;
    // The folder of the stack below the root, or the root itself when the
    // stack has no such folder: the program is then found along PATH.
    wxString StackDirectory(const wxString& relative) const;
    // Where an instance's output goes without "log".
    const wxString& InstanceLogPath(int index) const { return m_instanceLogs[index].Path(); }

    // The watchdog's alarm rang; public so tests can ring it.
    void OnWatchdogAlarm();

private:
    using Step = std::function<void()>;

    // A dump or a load that waits for the supervisor to be free.
    struct Request {
        enum class Kind { StopForRestore, Dump, Restore } kind;
        wxString path;
    };

    void SetState(State state);
    // To error.log when it is one of its lines, and to the journal.
    void Report(const Event& event);
    void ReportInstanceFailed(int index);
    // The last line the instance's current run wrote, noted for the status.
    wxString InstanceOutput(int index);
    // While the watchdog looks after the servers: how many run, and why
    // one did not.
    void ShowServersStatus();
    bool Idle() const { return m_state == State::Running || m_state == State::Stopped; }
    // Work queued while something else ran, or a tick that came due.
    void RunPending();
    // Carries the request out now, or queues it while other work runs.
    void Submit(Request request);
    void Carry(const Request& request);
    // Stops asked for a load are dropped: made already, or no longer wanted.
    void DropQueuedStops();
    // The activity shown: what waits, else the work under way.
    void SetActivity(const wxString& text);
    void ShowActivity();
    // Drops every alarm, probe and pending step of the current operation.
    void CancelInFlight();
    // Runs the step after ms through the one step alarm.
    void After(int ms, Step step);

    // Start-up
    void PrepareStart(bool openBrowser, int pauseMs);
    void StartServers(bool openBrowser);
    void LaunchStep(int index, bool openBrowser);
    void JudgeStartup();
    void ShowNotRunning();
    bool LaunchInstance(int index);
    void OnInstanceExit(int index, const platform::ProcessId& process, int status);

    // Between ticks
    void CountEnd(int index, long long ranMs);
    void ScheduleRelaunch(int index);
    void RelaunchNow(int index);
    void CancelRelaunches();
    // Relaunches every instance found gone, each after its backoff.
    void ResumeRelaunches();
    // Names, in the event log, a process of someone else's that holds the
    // instance's port.
    void CheckPortHolder(int index);

    // Progress: the step runs every progress period until stopped.
    void StartProgress(Step step);
    void StopProgress();

    // Watchdog
    void RunTick();
    void AskInstances();
    void AfterTickServices(bool restarted);
    void JudgeTickAnswers();
    void RepairStep(int index, std::vector<bool> answers, int failures);
    void FinishTick();

    // Stopping
    // Asks the instances to end, kills those still there after the grace,
    // and runs then once all are gone or the kill wait is over.
    void KillInstances(const std::vector<int>& indices, Step then);
    void OnKillAlarm();
    void InstanceGone(int index);
    // Ends every instance, in the given state, then runs then.
    void StopServers(State during, Step then);

    // Maintenance
    // then learns whether a service was restarted.
    void CheckServices(std::function<void(bool restarted)> then);
    bool CheckStatisticsDue();
    void StartStatistics();
    void StartDump(const wxString& path);
    void BeginRestore(const wxString& path);
    void StartRestore(const wxString& path, bool restartAfter);
    // A dump or a load ended: the journal, and for a failure the box and the desktop.
    // reason: the client's last line of output, for a failure.
    void DumpEnded(bool loading, bool succeeded, const wxString& path, const wxString& reason);
    void MaintenanceEnded();
    void UpdateDatabasePath(const wxString& chosenPath);
    void RemoveRailsLogs();
    // Starts a stack command in a directory below the root, its program
    // found there first, then along the children's PATH.
    platform::ProcessId StartCommand(wxArrayString argv, const wxString& directory,
                                     platform::SpawnOptions options, platform::ExitHandler onExit);

    Host& m_host;
    SupervisorView& m_view;
    const wxString m_root;
    wxString m_pathBeforeStack;

    State m_state = State::Stopped;
    State m_resumeState = State::Stopped; // where a maintenance command returns
    platform::ProcessId m_instances[instanceCount];
    platform::ProcessId m_command; // the maintenance command under way
    wxString m_partialDump;
    int m_failedTicks = 0;
    wxDateTime m_statisticsMark;
    bool m_tickDue = false;
    std::deque<Request> m_queue; // dumps and loads waiting their turn
    bool m_restartAfterRestore = false;
    wxString m_activity;
    wxString m_shownActivity;
    // What the stack's programs print, when not shown elsewhere.
    OutputLog m_instanceLogs[instanceCount];
    OutputLog m_statisticsLog;
    OutputLog m_databaseLog;
    // The latest failure's reason ("3001: ..."), shown while not all run.
    wxString m_instanceReason;
    // The last watchdog check found no instance answering.
    bool m_noneAnswered = false;

    // Per instance: the relaunch waiting out its backoff, when the current
    // process was launched (steady clock), the backoff, and the holder of
    // the port last named.
    std::unique_ptr<Alarm> m_relaunch[instanceCount];
    // Rings once a relaunched instance has settled: the status counts it
    // then, and until then keeps saying why it went.
    std::unique_ptr<Alarm> m_relaunchSettled[instanceCount];
    long long m_launchedAtMs[instanceCount] = {};
    int m_backoffMs[instanceCount] = {};
    long m_namedHolder[instanceCount] = {};
    wxDateTime m_launchedAt[instanceCount];
    int m_relaunches[instanceCount] = {};
    Answer m_lastAnswer[instanceCount] = {};

    std::unique_ptr<Alarm> m_progressAlarm;
    Step m_progressStep;

    std::unique_ptr<Alarm> m_watchdog;
    std::unique_ptr<Alarm> m_stepAlarm;
    Step m_afterStep;
    std::unique_ptr<Alarm> m_killAlarm;
    std::vector<int> m_killWaiting;
    bool m_killSent = false; // the grace is over and the kill went out
    Step m_afterKill;
    std::shared_ptr<void> m_probes;
    // A tick's answers, by instance, once they are in; judged once the
    // services have been checked too.
    std::optional<std::vector<bool>> m_tickAnswers;
    bool m_tickServicesChecked = false;
    // Replaced on every cancel: callbacks of an earlier operation see the
    // change and do nothing.
    std::shared_ptr<int> m_operation;
    // Lives as long as the supervisor, for callbacks that may outlive it.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
