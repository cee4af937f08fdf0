// The supervision of the stack, apart from any window. Two lanes: the
// instances and the watchdog look after the servers whenever they are meant
// to run (Instance, Watchdog); the operations (start-up, stop, restart,
// dump, load, statistics) run one at a time beside them, each an object of its own
// (Operation). The supervisor keeps the lanes, the queue of operations and
// what the window is told. Alarms, process ends, probe answers and the
// operator's requests drive it; it never waits.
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
#include <vector>

class Alarm;
class Host;
class Instance;
class Operation;
class Watchdog;
class FrontBalancer;

class SupervisorView {
public:
    enum class Lamp { Stop, Starting, Run };

    virtual ~SupervisorView() = default;
    virtual void ShowStatus(const wxString& text) = 0;
    virtual void ShowLamp(Lamp lamp) = 0;
    // A notice over the window while a dump or a load runs, with a way to
    // cancel it. Empty text takes the notice away.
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

// How a piece of work asked for ended: done, or why not (in the operator's
// language). Called once, on the GUI thread.
using WorkDone = std::function<void(bool ok, const wxString& reason)>;

// Who asked for a request and who hears how it ended.
struct Request {
    // The control command asked: the event log and the journal say so.
    bool byControlCommand = false;
    WorkDone done;
};

// What the supervisor tells: the window's view first, then every observer
// added, in order.
class ViewFanOut : public SupervisorView {
public:
    explicit ViewFanOut(SupervisorView& window) : m_window(window) {}
    void Add(SupervisorView* observer) { m_observers.push_back(observer); }
    void Remove(SupervisorView* observer);

    void ShowStatus(const wxString& text) override;
    void ShowLamp(Lamp lamp) override;
    void ShowBusy(const wxString& text) override;
    void ShowActivity(const wxString& text) override;
    void ShowProgress(const wxString& text) override;
    void ShowReason(const wxString& text) override;
    void LogEvent(const wxString& text) override;
    void ShowMessage(const wxString& text, long style) override;
    void StateChanged() override;
    void Ended() override;

private:
    template <class Call> void Tell(Call call);
    SupervisorView& m_window;
    std::vector<SupervisorView*> m_observers;
};

class Supervisor {
public:
    static constexpr int instanceCount = 4;

    // What the window and the tests are told: the operation under way, else
    // what the servers' lane does.
    enum class State {
        Stopped,    // servers not meant to run, nothing under way
        Preparing,  // service checks or the pause before a start-up
        StartingUp, // launching the instances one after another
        Running,    // watchdog armed, no operation under way
        Ticking,    // a watchdog tick is under way, no operation
        Stopping,   // instances being ended
        Restarting, // the instances, one at a time, while the others serve
        Dumping,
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

    // Requests, judged by what they find when they arrive. Start, Stop, the
    // browser and statistics are ignored where their Can... says no; a dump
    // or a load that finds other work under way waits for it, and the view
    // says that it waits. Stop is carried out at once, beside a dump or the
    // statistics job.
    //
    // What became of a request: refused (its done is never called), run
    // now, waiting behind other work, or joined to the same work already
    // under way or waiting.
    enum class Taken { Refused, Now, Waits, Joined };
    Taken Start(const Request& request = {});
    Taken Stop(const Request& request = {});
    // Restarts the running instances one at a time, each only once the
    // others answer, so that the application stays served; waits behind
    // work under way.
    Taken Restart(const Request& request = {});
    void OpenBrowser();
    // From the window only while nothing else runs; the control command's
    // waits its turn.
    Taken GenerateStatistics(const Request& request = {});
    // The path as the operator chose it; ".sql" is added when it has no
    // extension. Empty: nothing happens.
    Taken Dump(const wxString& path, const Request& request = {});
    // Observers hear what the window hears, after it; removed before they go.
    void AddObserver(SupervisorView* observer) { m_fanOut.Add(observer); }
    void RemoveObserver(SupervisorView* observer) { m_fanOut.Remove(observer); }
    // Starts-up under way or waiting.
    bool StartingUp() const;
    // Whether the instance has answered since its launch and still runs.
    bool InstanceUp(int index) const;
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
    bool CanRestart() const;
    bool CanMaintain() const; // dump, restore, statistics
    bool CanOpenBrowser() const;
    // A load runs: ending now leaves the database partly loaded.
    bool LoadUnderWay() const;

    State GetState() const;
    // Whether the operator's last word was that the servers should run.
    bool ServersMeantToRun() const;
    // The watchdog keeps the instances up.
    bool WatchdogArmed() const;
    int FailedTicks() const;
    const platform::ProcessId& InstanceProcess(int index) const;
    int InstancePort(int index) const { return 3000 + index; }
    // The wait before the instance is relaunched after its latest end.
    int RelaunchBackoffMs(int index) const;
    const wxDateTime& StatisticsMark() const { return m_statisticsMark; }
    const wxString& Root() const { return m_root; }

    // What the window tells of each instance, read-only.
    enum class Answer { NotAsked, Answered, NoAnswer };
    bool InstanceRunning(int index) const;
    // The time of day of the current process's launch; invalid before the first.
    const wxDateTime& InstanceLaunchedAt(int index) const;
    // Launches made by the watchdog, not by a start-up sequence.
    int InstanceRelaunches(int index) const;
    // The latest watchdog tick's answer; an instance found gone is not asked.
    Answer LastAnswer(int index) const;
    // How long the instance has been booting (launched, not answered yet); 0: it does not.
    long long InstanceBootingForMs(int index) const;
    // The environment every child of the stack gets over the manager's own.
    std::map<wxString, wxString> ChildEnvironment() const;
    // The folder of the stack below the root, or the root itself when the
    // stack has no such folder: the program is then found along PATH.
    wxString StackDirectory(const wxString& relative) const;
    // Where an instance's output goes without "log".
    const wxString& InstanceLogPath(int index) const;

    // The watchdog's alarm rang; public so tests can ring it.
    void OnWatchdogAlarm();

    // ---- For the lanes' own objects --------------------------------------

    Host& GetHost() { return m_host; }
    SupervisorView& View() { return m_view; }
    Instance& GetInstance(int index) { return *m_instances[index]; }
    Watchdog& GetWatchdog() { return *m_watchdog; }
    FrontBalancer& Front() { return *m_front; }
    OutputLog& StatisticsLog() { return m_statisticsLog; }
    OutputLog& DatabaseLog() { return m_databaseLog; }
    // To error.log when it is one of its lines, and to the journal.
    void Report(const Event& event);
    // Starts a stack command in a directory below the root, its program
    // found there first, then along the children's PATH.
    platform::ProcessId StartCommand(wxArrayString argv, const wxString& directory,
                                     platform::SpawnOptions options, platform::ExitHandler onExit);
    // Every process the manager runs for the stack now: the instances and
    // the operation's command.
    std::vector<long> OwnProcesses() const;
    // The web server and the database service, checked and restarted where
    // needed; then learns whether one was restarted. Dropped with the
    // supervisor.
    void CheckServices(std::function<void(bool restarted)> then);
    void RemoveRailsLogs();
    // The servers' lane: on, the instances relaunch themselves and the
    // watchdog ticks; off, neither.
    void BeginSupervision();
    void EndSupervision();
    bool Supervising() const { return m_supervising; }
    // Asks every instance to end, each with its grace, then runs then.
    // byControlCommand: the control command asked for the stop.
    void StopInstances(std::function<void()> then, bool byControlCommand = false);
    // The count of the instances answering, and why one is not, while the
    // servers' lane runs.
    void ShowServersStatus();
    // An instance answered for the first time since its launch, or did not
    // within its boot limit.
    void InstanceAnswered(int index);
    void InstanceBootFailed(int index);
    // The browser opens once the first instance answers (a freshly opened
    // window's start-up), or once one has not within its boot limit.
    void OpenBrowserWhenAnswering() { m_browserAtFirstAnswer = true; }
    void ShowNotRunning();
    // The activity shown: what waits, else the work under way.
    void SetActivity(const wxString& text);
    // A tick has ended; the statistics job may be due.
    void TickEnded();
    // The operation has ended: the next one waiting begins.
    void OperationEnded(Operation* operation);
    // The last line of the failure seen, shown while not all instances run.
    void SetInstanceReason(const wxString& reason) { m_instanceReason = reason; }
    void ClearInstanceReason();
    // Work the control command asked for failed. Nobody at the window waits
    // for a box: the line under the status says it, where no instance's
    // failure has it, until other work is asked for.
    void ShowWorkFailure(const wxString& text);
    void MarkStatisticsRun();
    // The servers come back after a load: the next operation starts them.
    // The control command's starts that waited for it are told how it went.
    void StartAfterLoad();
    // Whether the operator stopped them for the load that now begins.
    bool TakeRestartAfterRestore();

private:
    // Runs the operation now, or queues it while another runs.
    void Submit(std::unique_ptr<Operation> operation, bool first = false);
    // Submit for a request: who asked and who hears the end go along.
    Taken SubmitRequest(std::unique_ptr<Operation> operation, const Request& request);
    void RunNext();
    void ShowActivity();
    void StateChanged();
    bool Closing() const { return m_closing; }
    bool CheckStatisticsDue() const;
    void DropAllWork();
    // Drops the queued start-ups, restarts and stops made for a load.
    void DropQueuedServerWork();
    // A load under way or waiting will start the servers once it is over.
    bool LoadWillStartServers() const;
    // The starts that waited for a load hear that the servers stay down.
    void DropStartsAfterLoad(const wxString& reason);
    // Something new is asked for: an older failure gives up its line.
    void ForgetWorkFailure();
    template <class Kind> Kind* Current() const;
    template <class Kind> bool Queued() const;

    Host& m_host;
    ViewFanOut m_fanOut;
    SupervisorView& m_view;
    const wxString m_root;
    wxString m_pathBeforeStack;
    // Before whatever may hold one of its drains, so it goes after them.
    std::unique_ptr<FrontBalancer> m_front;

    std::unique_ptr<Instance> m_instances[instanceCount];
    std::unique_ptr<Watchdog> m_watchdog;
    bool m_supervising = false;
    bool m_closing = false;
    bool m_closed = false;

    std::unique_ptr<Operation> m_current;
    // A stop the operator asked for, carried out beside a dump or the
    // statistics job.
    std::unique_ptr<Operation> m_stop;
    std::deque<std::unique_ptr<Operation>> m_queue;
    // Ended operations, destroyed once their last call has returned.
    std::vector<std::unique_ptr<Operation>> m_finished;
    // The servers come back after the load that waits.
    bool m_restartAfterRestore = false;
    // The control command's starts given during such a load: they end with
    // the start-up after it.
    std::vector<WorkDone> m_startsAfterLoad;
    bool m_browserAtFirstAnswer = false;

    wxDateTime m_statisticsMark;
    wxString m_activity;
    wxString m_shownActivity;
    OutputLog m_statisticsLog;
    OutputLog m_databaseLog;
    // The latest failure's reason ("3001: ..."), shown while not all run.
    wxString m_instanceReason;
    // The failure of the control command's latest work, on one line.
    wxString m_workFailure;
    // Lives as long as the supervisor, for callbacks that may outlive it.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
