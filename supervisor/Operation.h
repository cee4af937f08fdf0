// One piece of work of the operations lane: the start-up sequence, a stop,
// a restart, a dump, a load or the statistics job. The supervisor runs one at a time
// and keeps the others waiting; each owns its sequence from Begin until it
// says it has ended, and can be cancelled on the way.
#pragma once

#include "supervisor/Supervisor.h"

#include <functional>
#include <memory>
#include <vector>

class Alarm;
class Host;

class Operation {
public:
    explicit Operation(Supervisor& supervisor);
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    virtual void Begin() = 0;
    // Dropped: nothing of it runs any more, and the supervisor is not told.
    // A command it started is ended with its tree.
    virtual void Drop();
    // The operator ends it from its busy notice: its command is killed and
    // it ends as on a failure. False when no command runs.
    bool Cancel();
    // What the window is told while it runs.
    virtual Supervisor::State State() const = 0;
    // Shown in the activity line while it waits its turn; empty: nothing.
    virtual wxString WaitingText() const { return wxString(); }
    // The servers are meant to run while it runs, whatever they did before.
    virtual bool ServersMeantToRun(bool before) const { return before; }
    // An instance answered for the first time since its launch.
    virtual void InstanceAnswered(int) {}
    // The command it runs now; unset when none.
    const platform::ProcessId& Command() const { return m_command; }
    bool Begun() const { return m_begun; }
    void MarkBegun() { m_begun = true; }
    // Hears once how it ended. One dropped, or never begun, did not end well.
    void AddDone(WorkDone done) { m_done.push_back(std::move(done)); }
    // Why it ends, should it be dropped from now on.
    void SetDropReason(const wxString& reason) { m_dropReason = reason; }
    // The control command asked for it: its events say so.
    void SetAskedByControlCommand() { m_byControlCommand = true; }
    bool AskedByControlCommand() const { return m_byControlCommand; }

protected:
    // Why it ends not done; said to those who wait once it ends.
    void SetFailure(const wxString& reason) { m_failure = reason; }
    // The event, marked as the control command's when it asked.
    Event Asked(Event event) const {
        event.byControlCommand = m_byControlCommand;
        return event;
    }

    // Tells the supervisor the operation is over; it is destroyed later.
    void End();
    // Ends supervision and every instance; when they were meant to run the
    // status says they go, and the stop pause follows. Then then.
    void StopServers(bool serversMeantToRun, std::function<void()> then);
    // Runs the step after ms through the operation's own alarm.
    void After(int ms, std::function<void()> step);
    // The step runs every progress period until StopProgress.
    void StartProgress(std::function<void()> step);
    void StopProgress();
    // Callbacks that may come after the operation was dropped or ended.
    std::function<void()> Guarded(std::function<void()> step);
    std::weak_ptr<int> Token() const { return m_token; }

    Supervisor& m_supervisor;
    Host& m_host;
    SupervisorView& m_view;
    platform::ProcessId m_command; // the command under way, if any
    bool m_cancelled = false;      // by the operator

private:
    void TellDone(bool ok, const wxString& reason);

    std::vector<WorkDone> m_done;
    wxString m_failure;
    wxString m_dropReason;
    bool m_byControlCommand = false;
    std::unique_ptr<Alarm> m_stepAlarm;
    std::function<void()> m_afterStep;
    std::unique_ptr<Alarm> m_progressAlarm;
    std::function<void()> m_progressStep;
    std::shared_ptr<int> m_token = std::make_shared<int>(0);
    bool m_begun = false;
};

// Ends every instance, each with its grace: the operator's Stop, a stop
// made for a load, or the last stop of a manager that closes.
class StopOperation : public Operation {
public:
    enum class Purpose { OperatorStop, ForLoad, Close };
    // serversMeantToRun: the operator's last word before this stop was that
    // they should run (the status then says they go, and they are not
    // supervised any more).
    StopOperation(Supervisor& supervisor, Purpose purpose, bool serversMeantToRun,
                  std::function<void()> then = nullptr);
    void Begin() override;
    Supervisor::State State() const override;
    bool ServersMeantToRun(bool) const override { return false; }
    wxString WaitingText() const override;
    Purpose GetPurpose() const { return m_purpose; }

private:
    const Purpose m_purpose;
    const bool m_serversMeantToRun;
    std::function<void()> m_then;
};

// The instances are restarted one at a time, each with its polite stop,
// and only while the other three answer: the front web server keeps
// balancing over three of them throughout. An instance that does not answer
// again within the boot limit ends the restart there; the others keep
// running. Supervision goes on beside it.
class RestartOperation : public Operation {
public:
    explicit RestartOperation(Supervisor& supervisor);
    void Begin() override;
    void Drop() override;
    Supervisor::State State() const override { return Supervisor::State::Restarting; }
    wxString WaitingText() const override;
    void InstanceAnswered(int) override;

private:
    // Waits until every instance but the one about to go answers, then
    // restarts it; after the last, waits for all four.
    void Check();
    void RestartInstance();
    void StopInstance();
    void Complete();
    void Fail(int index);

    int m_index = 0; // the instance restarted next (4: none left)
    long long m_waitSinceMs = 0;
    bool m_stopping = false;
    std::shared_ptr<void> m_drain; // at the front web server, before the stop
};

// The checks, the removal of the application's logs and the launches one
// after another; the servers are supervised from its end.
class StartupOperation : public Operation {
public:
    enum class Kind {
        FirstOfManager, // a freshly opened window: the browser opens too
        ByOperator,     // Start: leftovers go first
        AfterLoad,      // straight to the launches
    };
    StartupOperation(Supervisor& supervisor, Kind kind);
    void Begin() override;
    Supervisor::State State() const override { return m_state; }
    bool ServersMeantToRun(bool) const override { return true; }

private:
    void StartServers();
    void LaunchStep(int index);
    void Judge();

    const Kind m_kind;
    Supervisor::State m_state = Supervisor::State::Preparing;
};
