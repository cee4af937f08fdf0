// The operations' common machinery, the stop and the start-up sequence.
#include "supervisor/Operation.h"

#include "supervisor/Host.h"
#include "supervisor/Instance.h"
#include "supervisor/Watchdog.h"

#include <wx/intl.h>

#include <algorithm>

Operation::Operation(Supervisor& supervisor)
    : m_supervisor(supervisor), m_host(supervisor.GetHost()), m_view(supervisor.View()) {
    m_stepAlarm = m_host.MakeAlarm([this] {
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

Operation::~Operation() = default;

void Operation::Drop() {
    m_token = std::make_shared<int>(0);
    m_stepAlarm->Stop();
    m_afterStep = nullptr;
    StopProgress();
    if (m_command.IsSet())
        m_host.Kill(m_command);
    m_command = platform::ProcessId();
}

bool Operation::Cancel() {
    if (!m_command.IsSet() || m_cancelled)
        return false;
    m_cancelled = true;
    m_host.Kill(m_command);
    return true;
}

void Operation::End() {
    m_token = std::make_shared<int>(0);
    m_stepAlarm->Stop();
    m_afterStep = nullptr;
    StopProgress();
    m_supervisor.OperationEnded(this);
}

void Operation::After(int ms, std::function<void()> step) {
    m_afterStep = std::move(step);
    m_stepAlarm->Start(std::max(ms, 0), false);
}

void Operation::StartProgress(std::function<void()> step) {
    m_progressStep = std::move(step);
    m_progressAlarm->Start(std::max(m_host.timings.progressPeriodMs, 1), true);
}

void Operation::StopProgress() {
    if (!m_progressStep)
        return;
    m_progressAlarm->Stop();
    m_progressStep = nullptr;
    m_view.ShowProgress(wxString());
}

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
    m_supervisor.StopInstances(Guarded([this, serversMeantToRun, then] {
        if (!serversMeantToRun) {
            then();
            return;
        }
        After(m_host.timings.stopPauseMs, [this, then] {
            m_supervisor.ShowNotRunning();
            then();
        });
    }));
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
    const bool meantToRun = m_serversMeantToRun || m_supervisor.Supervising();
    StopServers(meantToRun, [this] {
        std::function<void()> finish = [this] {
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

// ---- Start-up ----------------------------------------------------------------

StartupOperation::StartupOperation(Supervisor& supervisor, Kind kind)
    : Operation(supervisor), m_kind(kind) {}

void StartupOperation::Begin() {
    switch (m_kind) {
    case Kind::FirstOfManager:
        m_supervisor.CheckServices([this, token = Token()](bool) {
            if (token.expired())
                return;
            m_supervisor.GetWatchdog().ResetFailedTicks();
            m_supervisor.RemoveRailsLogs();
            After(m_host.timings.logRemovalPauseMs + m_host.timings.startupDelayMs,
                  [this] { StartServers(); });
        });
        return;
    case Kind::ByOperator:
        m_supervisor.GetWatchdog().ResetFailedTicks();
        // Processes still recorded from before (left running by a watchdog
        // that gave up) hold the ports; they go before the new ones start.
        m_supervisor.StopInstances(Guarded([this] {
            m_supervisor.RemoveRailsLogs();
            After(m_host.timings.logRemovalPauseMs, [this] { StartServers(); });
        }));
        return;
    case Kind::AfterLoad:
        StartServers();
        return;
    }
}

void StartupOperation::StartServers() {
    m_state = Supervisor::State::StartingUp;
    m_view.StateChanged();
    m_view.ShowStatus(wxGetTranslation("Starting Orvand-Protocol server... "));
    m_view.ShowLamp(SupervisorView::Lamp::Starting);
    // No busy notice: the status says it, and Stop works meanwhile.
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        m_supervisor.GetInstance(i).ResetBackoff();
    m_supervisor.ClearInstanceReason();
    LaunchStep(0);
}

// Each launch is given its settling time before the next; the browser opens
// once two instances run.
void StartupOperation::LaunchStep(int index) {
    if (index == Supervisor::instanceCount) {
        Judge();
        return;
    }
    m_view.ShowProgress(wxString::Format(wxGetTranslation("launch %d of %d"), index + 1,
                                         Supervisor::instanceCount));
    const bool launched = m_supervisor.GetInstance(index).Launch(false);
    std::function<void()> next = [this, index] {
        if (index == 1 && m_kind == Kind::FirstOfManager) {
            After(m_host.timings.browserDelayMs, [this] {
                m_supervisor.OpenBrowser();
                LaunchStep(2);
            });
        } else {
            LaunchStep(index + 1);
        }
    };
    if (launched)
        After(m_host.timings.launchSettleMs, next);
    else
        next();
}

void StartupOperation::Judge() {
    wxString down; // ports of the instances that do not run
    m_view.ShowProgress(wxString());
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
        m_view.ShowStatus(wxGetTranslation("Orvand-Protocol server run"));
        m_view.ShowLamp(SupervisorView::Lamp::Run);
    }
    m_supervisor.BeginSupervision();
    if (dead != 0 && dead != count)
        m_supervisor.ShowServersStatus();
    End();
}
