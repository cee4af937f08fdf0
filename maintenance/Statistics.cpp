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
    auto finish = [this](const wxString& failure) {
        if (!failure.empty()) {
            Event failed{Event::Kind::StatisticsFailed, "statistics failed: " + failure};
            failed.output = m_statisticsLog.LastLine();
            if (!failed.output.empty())
                failed.text += ": " + failed.output;
            Report(failed);
        }
        SetActivity(wxString());
        MaintenanceEnded();
    };
    const wxArrayString argv = platform::SplitCommandLine(appSettings.statisticsCommand);
    // Kept apart from the manager's own output: its last line is the reason
    // given when the job fails.
    platform::SpawnOptions options;
    m_statisticsLog.BeginRun(options);
    std::weak_ptr<int> operation = m_operation;
    m_command = StartCommand(argv, directory, options, [this, operation, finish](int status) {
        if (operation.expired())
            return;
        m_command = platform::ProcessId();
        if (status == 0)
            finish(wxString());
        else if (status < 0)
            finish("ended abnormally");
        else
            finish(wxString::Format("exit status %d", status));
    });
    if (!m_command.IsSet())
        finish(argv.empty()                                      ? wxString("no command")
               : wxDirExists(platform::ReachablePath(directory)) ? "cannot start " + argv[0]
                                                                 : "no folder " + directory);
}
