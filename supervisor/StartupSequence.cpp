// Bringing the instances up, judging the result, and probing one instance.
#include "supervisor/Host.h"
#include "supervisor/HttpProbe.h"
#include "supervisor/MainFrame.h"

#include <wx/busyinfo.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/utils.h>

// Brings the instances up one after another, from the startup timer or the Start command, and
// judges the result by counting dead processes. Both ways end in StartServers, which shows the
// starting lamp, launches, sets the final status and starts the watchdog timer. Only the timer's
// way opens the browser, once the second instance is launched.
void MainFrame::OnStartupTimer(wxTimerEvent&) {
    StartServers(true);
}

void MainFrame::OnStart(wxCommandEvent&) {
    if (m_running)
        return;
    m_failedTicks = 0;
    m_running = false;
    // Processes still recorded from before (left running by a watchdog that
    // gave up) hold the ports; they go before the new ones start.
    for (int i = 0; i < instanceCount; ++i)
        KillInstance(i);
    RemoveRailsLogs();
    StartServers(false);
}

void MainFrame::StartServers(bool openBrowser) {
    Operation operation(*this);
    const unsigned stopsBefore = m_stopCount;

    m_statusText->SetLabel(wxGetTranslation("Starting Orvand-Protocol server... "));
    SetStatusStarting();
    {
        wxWindowDisabler disabler;
        wxBusyInfo busy(wxGetTranslation("Wait, Orvand-Protocol server starting..."), this);
        wxLogNull noLog;
        for (int i = 0; i < instanceCount; ++i) {
            LaunchInstance(i);
            // LaunchInstance yields, so a stop may have been handled inside it; a count that moved
            // means no further instance may be launched.
            if (m_stopCount != stopsBefore)
                return; // stopped (the window is closing) while launching
            if (i == 1 && openBrowser) {
                m_host.Sleep(m_host.timings.browserDelayMs);
                StartBrowser();
            }
        }
    }
    m_running = true;

    int dead = 0;
    for (int i = 0; i < instanceCount; ++i)
        if (!m_host.ProcessAlive(m_processes[i]))
            ++dead;
    // One live process is enough to count as running.
    if (dead == instanceCount) {
        m_statusText->SetLabel(wxGetTranslation("Starting Orvand-Protocol server failed"));
        SetStatusStop();
    } else {
        m_statusText->SetLabel(wxGetTranslation("Orvand-Protocol server run"));
        SetStatusRun();
    }
    // Starts after a failed launch too, as m_running is set either way.
    m_watchdogTimer.Start(m_host.timings.watchdogPeriodMs, wxTIMER_CONTINUOUS);
}

void MainFrame::ShowNotRunning() {
    m_statusText->SetLabel(wxGetTranslation("Orvand-Protocol server not running"));
    SetStatusStop();
}

// A dead process is answered without an HTTP request, which could take up to the probe timeout.
bool MainFrame::ProbeInstance(int index) {
    if (!m_host.ProcessAlive(m_processes[index]))
        return false;
    const wxString url = wxString::Format("http://localhost:%d/time?orvand=true", m_ports[index]);
    return HttpAnswers(url.ToStdString(), m_host.timings.probeTimeoutSeconds);
}
