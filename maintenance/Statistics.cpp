// The application's statistics job, by hand or every so many hours.
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <wx/filefn.h>
#include <wx/intl.h>

void Supervisor::GenerateStatistics() {
    if (!CanMaintain())
        return;
    m_resumeState = m_state;
    StartStatistics();
}

bool Supervisor::CheckStatisticsDue() {
    if (appSettings.statisticsPeriod == 0)
        return false;
    const wxTimeSpan elapsed = m_host.Now() - m_statisticsMark;
    return elapsed.GetHours() >= appSettings.statisticsPeriod;
}

// Returns to m_resumeState when the job has ended.
void Supervisor::StartStatistics() {
    SetState(State::GeneratingStatistics);
    Report({Event::Kind::StatisticsStarted, "generate statistics"});
    // Beside the status, not over the window: the panel still works.
    SetActivity(wxGetTranslation("Wait, statistics generating..."));
    const wxString directory = m_root + wxFILE_SEP_PATH + "rails_app";
    if (wxDirExists(platform::ReachablePath(directory))) {
        m_statisticsMark = m_host.Now();
        m_statisticsMark.SetMinute(0);
    }
    auto finish = [this] {
        SetActivity(wxString());
        MaintenanceEnded();
    };
    wxArrayString argv;
    argv.Add(platform::ExecutableName("ruby"));
    argv.Add("script/runner");
    argv.Add("PointEventByHour.calc_statistics");
    std::weak_ptr<int> operation = m_operation;
    m_command =
        StartCommand(argv, directory, platform::SpawnOptions(), [this, operation, finish](int) {
            if (operation.expired())
                return;
            m_command = platform::ProcessId();
            finish();
        });
    if (!m_command.IsSet())
        finish();
}
