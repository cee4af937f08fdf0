// The operations' common machinery, the stop and the start-up sequence.
#include "supervisor/Operation.h"

#include "app/AppSettings.h"
#include "supervisor/FrontBalancer.h"
#include "supervisor/Host.h"
#include "supervisor/Instance.h"
#include "supervisor/Watchdog.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>

#include <algorithm>

// Both alarms call back into this object and are its own members. The drop reason set here is what
// waiting callers hear if the operation goes before its end and nobody has set another.
Operation::Operation(Supervisor& supervisor)
    : m_supervisor(supervisor), m_host(supervisor.GetHost()), m_view(supervisor.View()),
      m_dropReason(wxGetTranslation("the manager is closing")) {
    m_stepAlarm = m_host.MakeAlarm([this] {
        // Moved out and cleared before it runs: the step may call After, whose new step a later
        // clearing would wipe, or End, which clears m_afterStep and would destroy the function
        // still running.
        std::function<void()> step = std::move(m_afterStep);
        m_afterStep = nullptr;
        if (step)
            step();
    });
    m_progressAlarm = m_host.MakeAlarm([this] {
        if (m_progressStep)
            m_progressStep();
    });
}

// One dropped from the queue goes without a call.
Operation::~Operation() {
    // After End or Drop the list is already empty, so this reaches only those still waiting on an
    // operation that had neither.
    TellDone(false, m_dropReason);
}

void Operation::TellDone(bool ok, const wxString& reason) {
    // The list is emptied before the first call, so each caller hears once even if a callback
    // leads back here.
    std::vector<WorkDone> done = std::move(m_done);
    m_done.clear();
    for (auto& tell : done)
        tell(ok, reason);
}

void Operation::Drop() {
    TellDone(false, m_dropReason);
    // Replacing the token frees the old one. Every weak copy handed out expires with it, and
    // callbacks still on their way do nothing.
    m_token = std::make_shared<int>(0);
    m_stepAlarm->Stop();
    m_afterStep = nullptr;
    StopProgress();
    if (m_command.IsSet())
        m_host.Kill(m_command);
    // Unset after the kill, so Command() no longer names a process that was ended.
    m_command = platform::ProcessId();
}

// Only kills and notes the cancel; it does not call End itself. A second call returns false even
// while m_command is still set.
bool Operation::Cancel() {
    if (!m_command.IsSet() || m_cancelled)
        return false;
    m_cancelled = true;
    m_host.Kill(m_command);
    return true;
}

// An empty m_failure means it went well, so SetFailure has to come before this. Timers and tokens
// are dead before anyone is told, and the waiting callers hear before the supervisor does.
void Operation::End() {
    m_token = std::make_shared<int>(0);
    m_stepAlarm->Stop();
    m_afterStep = nullptr;
    StopProgress();
    // The window's own requests said why in their box already.
    if (!m_failure.empty() && m_byControlCommand)
        m_supervisor.ShowWorkFailure(m_failure);
    TellDone(m_failure.empty(), m_failure);
    m_supervisor.OperationEnded(this);
}

// There is one slot for a pending step: a second call before the alarm fires replaces the first
// step. A negative delay counts as 0.
void Operation::After(int ms, std::function<void()> step) {
    m_afterStep = std::move(step);
    m_stepAlarm->Start(std::max(ms, 0), false);
}

void Operation::StartProgress(std::function<void()> step) {
    m_progressStep = std::move(step);
    // At least 1 ms, so a period of 0 or less in the timings never reaches the repeating alarm.
    m_progressAlarm->Start(std::max(m_host.timings.progressPeriodMs, 1), true);
}

// Does nothing unless StartProgress was used, so a progress text shown directly through the view
// stays and must be cleared by whoever put it there.
void Operation::StopProgress() {
    if (!m_progressStep)
        return;
    m_progressAlarm->Stop();
    m_progressStep = nullptr;
    m_view.ShowProgress(wxString());
}

// The wrapper holds only a weak token and looks at it before calling the step, so a step that
// captured this is not entered once End or Drop has replaced the token.
std::function<void()> Operation::Guarded(std::function<void()> step) {
    std::weak_ptr<int> token = m_token;
    return [token, step] {
        if (!token.expired())
            step();
    };
}

void Operation::StopServers(bool serversMeantToRun, std::function<void()> then) {
    m_supervisor.EndSupervision();
    if (serversMeantToRun) {
        m_view.ShowLamp(SupervisorView::Lamp::Starting);
        m_view.ShowStatus(wxGetTranslation("Shutdown Orvand-Protocol server... "));
    }
    // When the servers were not meant to run, then follows at once, with neither status nor pause.
    // The inner step needs no guard of its own: it waits in the step alarm, which End and Drop
    // stop.
    const std::function<void()> stopped = Guarded([this, serversMeantToRun, then] {
        if (!serversMeantToRun) {
            then();
            return;
        }
        After(m_host.timings.stopPauseMs, [this, then] {
            m_supervisor.ShowNotRunning();
            then();
        });
    });
    m_supervisor.StopInstances(stopped, AskedByControlCommand());
}

// ---- Stop ----------------------------------------------------------------

StopOperation::StopOperation(Supervisor& supervisor, Purpose purpose, bool serversMeantToRun,
                             std::function<void()> then)
    : Operation(supervisor), m_purpose(purpose), m_serversMeantToRun(serversMeantToRun),
      m_then(std::move(then)) {}

Supervisor::State StopOperation::State() const {
    return m_purpose == Purpose::Close ? Supervisor::State::Closing : Supervisor::State::Stopping;
}

wxString StopOperation::WaitingText() const {
    // The operator asked for it with the load in mind.
    return m_purpose == Purpose::ForLoad ? wxGetTranslation("Load waits for the current work...")
                                         : wxString();
}

void StopOperation::Begin() {
    // Read before StopServers, which ends supervision and would make the second half false.
    const bool meantToRun = m_serversMeantToRun || m_supervisor.Supervising();
    StopServers(meantToRun, [this] {
        std::function<void()> finish = [this] {
            // Taken out of the member before End and called after it, so the follow-up runs when
            // the supervisor already knows this stop is over. A dropped stop never gets here, and
            // its follow-up is not run.
            std::function<void()> then = std::move(m_then);
            End();
            if (then)
                then();
        };
        if (m_purpose == Purpose::Close)
            After(m_host.timings.closePauseMs, finish);
        else
            finish();
    });
}

// ---- Restart ---------------------------------------------------------------------

RestartOperation::RestartOperation(Supervisor& supervisor) : Operation(supervisor) {}

wxString RestartOperation::WaitingText() const {
    return wxGetTranslation("Restart waits for the current work...");
}

void RestartOperation::Begin() {
    m_waitSinceMs = m_host.SteadyMs();
    Check();
}

// The base part expires the token first, so a late drain or stop callback does nothing. The
// progress text is cleared here because it was shown directly, and StopProgress leaves such a text
// alone.
void RestartOperation::Drop() {
    Operation::Drop();
    m_drain.reset();
    m_view.ShowProgress(wxString());
}

// Looks at once instead of waiting out the probe period. If an instance is still late, Check arms
// the alarm anew in place of the pending look.
void RestartOperation::InstanceAnswered(int) {
    Check();
}

// The hub of the restart: it comes here from Begin, from the probe alarm, from an instance's first
// answer and after each stop. Each look ends the operation, starts the next restart or arms
// another look.
void RestartOperation::Check() {
    // The stop under way looks again once it is done; a look that was due
    // meanwhile would stop that instance a second time and skip the next.
    if (m_stopping)
        return;
    // Supervision ended under it (the watchdog gave up): nothing to keep served.
    if (!m_supervisor.Supervising()) {
        m_view.ShowProgress(wxString());
        SetFailure(wxGetTranslation("the servers are not supervised any more"));
        End();
        return;
    }
    // The one restarted last is looked at first: it is the likeliest to be late.
    int late = -1;
    for (int k = 0; k < Supervisor::instanceCount && late < 0; ++k) {
        // With four instances and m_index 2 the order is 1, 2, 3, 0, and 2 itself is skipped as
        // the next to go. With m_index 4 it is 3, 0, 1, 2 and none is skipped, so the last wait
        // covers all four.
        const int index = (m_index + Supervisor::instanceCount - 1 + k) % Supervisor::instanceCount;
        if (index != m_index && !m_supervisor.GetInstance(index).Up())
            late = index;
    }
    if (late < 0) {
        if (m_index == Supervisor::instanceCount)
            Complete();
        else
            RestartInstance();
        return;
    }
    // Tested only after a look that found one late, so an answer seen at that look counts even
    // past the limit. The clock starts anew after each stop, which gives every restarted instance
    // the full limit. The LL factor keeps the product out of int range trouble.
    if (m_host.SteadyMs() - m_waitSinceMs >= appSettings.bootLimitSeconds * 1000LL) {
        Fail(late);
        return;
    }
    After(m_host.timings.bootProbePeriodMs, [this] { Check(); });
}

void RestartOperation::RestartInstance() {
    // Set before the drain is asked for and cleared only once the instance has stopped, so Check
    // stays out for the whole of drain and stop.
    m_stopping = true;
    m_view.ShowProgress(wxString::Format(wxGetTranslation("restart %d of %d"), m_index + 1,
                                         Supervisor::instanceCount));
    // Out of the web server's rotation first, so no request it hands on
    // meets the instance closing.
    m_drain = m_supervisor.Front().Drain(m_supervisor.InstancePort(m_index),
                                         Guarded([this] { StopInstance(); }));
}

void RestartOperation::StopInstance() {
    Instance& instance = m_supervisor.GetInstance(m_index);
    // The stop's callback takes a bool, which Guarded cannot wrap, so the token is checked by hand
    // before this is touched.
    std::weak_ptr<int> token = Token();
    const auto stopped = [this, token, &instance](bool) {
        if (token.expired())
            return;
        // Must be cleared before the Check below, which would otherwise return at once and leave
        // nothing to carry the restart on.
        m_stopping = false;
        // One that cannot be launched now waits its backoff, as after any end.
        if (!instance.Running())
            instance.Launch(false);
        ++m_index;
        // The boot limit for the instance just launched counts from here, not from when its drain
        // or stop began.
        m_waitSinceMs = m_host.SteadyMs();
        m_supervisor.ShowServersStatus();
        Check();
    };
    instance.Stop(stopped, AskedByControlCommand());
    // Counted out from the moment it is asked to go.
    if (m_stopping)
        m_supervisor.ShowServersStatus();
}

void RestartOperation::Complete() {
    m_supervisor.Report(Asked(
        {Event::Kind::RestartComplete, "restart complete: 4 of 4 server instances answering"}));
    m_view.ShowProgress(wxString());
    m_supervisor.ShowServersStatus();
    End();
}

// Ends the whole restart: instances after this one are not touched and keep their old processes.
// The event is in plain English, while the window's text is translated.
void RestartOperation::Fail(int index) {
    Instance& instance = m_supervisor.GetInstance(index);
    Event stopped{Event::Kind::RestartStopped,
                  wxString::Format("restart stopped: server on port %d did not answer within %d s; "
                                   "the others keep running",
                                   instance.Port(), appSettings.bootLimitSeconds)};
    stopped.port = instance.Port();
    stopped.pid = instance.Process().pid;
    stopped.output = instance.Output();
    m_supervisor.Report(Asked(stopped));
    m_view.ShowProgress(wxString());
    m_supervisor.ShowServersStatus();
    const wxString box =
        wxString::Format(wxGetTranslation("The restart stopped: the server instance on port %d did "
                                          "not answer within %d s. The other instances keep "
                                          "running."),
                         instance.Port(), appSettings.bootLimitSeconds);
    // The control command's restart waits for no one at the window.
    if (!AskedByControlCommand())
        m_view.ShowMessage(box, wxOK | wxICON_WARNING | wxCENTRE);
    // The same text goes to the waiting callers. For a control command, where no box was shown,
    // End also hands it to ShowWorkFailure.
    SetFailure(box);
    End();
}

// ---- Start-up ----------------------------------------------------------------

StartupOperation::StartupOperation(Supervisor& supervisor, Kind kind)
    : Operation(supervisor), m_kind(kind) {}

void StartupOperation::Begin() {
    switch (m_kind) {
    case Kind::FirstOfManager:
        // The result of the check is ignored: start-up goes on either way.
        m_supervisor.CheckServices([this, token = Token()](bool) {
            if (token.expired())
                return;
            m_supervisor.GetWatchdog().ResetFailedTicks();
            m_supervisor.RemoveRailsLogs();
            // Both pauses are waited as one, since After holds a single step.
            After(m_host.timings.logRemovalPauseMs + m_host.timings.startupDelayMs,
                  [this] { StartServers(); });
        });
        return;
    case Kind::ByOperator: {
        m_supervisor.GetWatchdog().ResetFailedTicks();
        // Processes still recorded from before (left running by a watchdog
        // that gave up) hold the ports; they go before the new ones start.
        const std::function<void()> stopped = Guarded([this] {
            m_supervisor.RemoveRailsLogs();
            After(m_host.timings.logRemovalPauseMs, [this] { StartServers(); });
        });
        m_supervisor.StopInstances(stopped, AskedByControlCommand());
        return;
    }
    // Leaves the failed ticks and the application's logs as they are, and stops nothing first.
    case Kind::AfterLoad:
        StartServers();
        return;
    }
}

void StartupOperation::StartServers() {
    // Changed before StateChanged, so a window that asks for the state on that call gets the new
    // one.
    m_state = Supervisor::State::StartingUp;
    m_view.StateChanged();
    m_view.ShowStatus(wxGetTranslation("Starting Orvand-Protocol server... "));
    m_view.ShowLamp(SupervisorView::Lamp::Starting);
    // No busy notice: the status says it, and Stop works meanwhile.
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        m_supervisor.GetInstance(i).ResetBackoff();
    m_supervisor.ClearInstanceReason();
    if (m_kind == Kind::FirstOfManager)
        m_supervisor.OpenBrowserWhenAnswering();
    LaunchStep(0);
}

// Each launch is given the launch pause before the next.
void StartupOperation::LaunchStep(int index) {
    if (index == Supervisor::instanceCount) {
        Judge();
        return;
    }
    m_view.ShowProgress(wxString::Format(wxGetTranslation("launch %d of %d"), index + 1,
                                         Supervisor::instanceCount));
    const bool launched = m_supervisor.GetInstance(index).Launch(false);
    // A failed launch does not end the sequence: the next follows at once, as there is nothing to
    // let settle. Judge counts the failures at the end.
    std::function<void()> next = [this, index] { LaunchStep(index + 1); };
    if (launched)
        After(m_host.timings.launchSettleMs, next);
    else
        next();
}

// Counts processes that run, not instances that answer: after a launch an instance may be running
// and not yet up.
void StartupOperation::Judge() {
    wxString down; // ports of the instances that do not run
    m_view.ShowProgress(wxString());
    // Also picks the separator: the first dead port is written alone and each later one after a
    // comma, so ports 3001 and 3003 would give "3001, 3003".
    int dead = 0;
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        if (!m_supervisor.GetInstance(i).Running())
            down += wxString::Format(dead++ ? ", %d" : "%d", m_supervisor.InstancePort(i));
    const int count = Supervisor::instanceCount;
    const wxString running = wxString::Format("%d of %d server instances run", count - dead, count);
    if (dead == count) {
        m_supervisor.Report({Event::Kind::StartupFailed, "start-up failed: " + running});
        const wxString failed = wxGetTranslation("Starting Orvand-Protocol server failed");
        m_view.ShowStatus(failed);
        m_view.ShowLamp(SupervisorView::Lamp::Stop);
        m_host.Notify(failed, wxGetTranslation("None of the server instances is running."));
    } else {
        if (dead == 0)
            m_supervisor.Report({Event::Kind::StartupComplete, "start-up complete: " + running});
        else
            m_supervisor.Report(
                {Event::Kind::StartupIncomplete,
                 "start-up incomplete: " + running + " (not running: " + down + ")"});
    }
    // Supervision begins even when none runs. In that case the servers' status is not shown
    // afterwards, so the failure text and the stop lamp stay.
    m_supervisor.BeginSupervision();
    // Green once all four answer, not before.
    if (dead != count)
        m_supervisor.ShowServersStatus();
    End();
}
