// The five-minute watchdog, and stopping the instances.
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

void MainFrame::OnWatchdogTimer(wxTimerEvent&) {
    if (OperationInProgress()) {
        // Runs once when the current operation is over, however many ticks
        // came due meanwhile.
        m_tickPending = true;
        return;
    }
    RunWatchdogTick();
}

void MainFrame::RunWatchdogTick() {
    if (!m_running || OperationInProgress())
        return;
    Operation operation(*this);
    // A Stop click or a close handled inside this tick (while a relaunch
    // yields, or a dialog is up) ends the tick there.
    const unsigned stopsBefore = m_stopCount;
    auto stopped = [&] { return m_stopCount != stopsBefore; };

    CheckApacheService();
    CheckMySqlService();
    if (stopped())
        return;

    if (m_failedTicks >= m_host.timings.giveUpAfterFailedTicks) {
        m_running = false;
        m_watchdogTimer.Stop();
        ShowNotRunning();
    } else {
        int failures = 0;
        for (int i = 0; i < instanceCount; ++i) {
            if (ProbeInstance(i))
                continue;
            LogEvent(wxString::Format("%ld server failed terminate", m_processes[i].pid));
            ++failures;
            KillInstance(i);
            if (stopped())
                return;
            LaunchInstance(i);
            if (stopped())
                return;
        }
        if (failures == instanceCount)
            ++m_failedTicks;
    }

    CheckStatisticsDue();
}

void MainFrame::KillInstance(int index) {
    wxLogNull noLog;
    const platform::ProcessId& process = m_processes[index];
    if (!process.IsSet() || !m_host.ProcessAlive(process))
        return;
    if (!m_host.KillProcess(process))
        m_host.ShowMessage(wxGetTranslation("Error server stopping. Please restart computer"),
                           wxMessageBoxCaptionStr, wxOK | wxCENTRE, nullptr);
}

void MainFrame::StopServers() {
    Operation operation(*this);
    ++m_stopCount;
    if (m_running) {
        wxLogNull noLog;
        SetStatusStarting();
        m_statusText->SetLabel(wxGetTranslation("Shutdown Orvand-Protocol server... "));
    }
    m_watchdogTimer.Stop();
    for (int i = 0; i < instanceCount; ++i)
        KillInstance(i);
    if (m_running) {
        m_host.Sleep(m_host.timings.stopPauseMs);
        ShowNotRunning();
    }
    m_running = false;
}

void MainFrame::OnStop(wxCommandEvent&) {
    if (m_running)
        StopServers();
}
