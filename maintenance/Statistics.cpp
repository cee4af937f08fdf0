// The application's statistics job, by hand or every so many hours. It runs
// beside supervision, which it never holds up; past its time limit its tree
// is ended.
#include "app/AppSettings.h"
#include "maintenance/Operations.h"
#include "supervisor/Host.h"

#include <wx/filefn.h>
#include <wx/intl.h>

namespace {

// "4:05", or "1:02:03" past the hour.
wxString Age(long long ms) {
    const long long seconds = ms / 1000;
    if (seconds >= 3600)
        return wxString::Format("%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                                seconds % 60);
    return wxString::Format("%lld:%02lld", seconds / 60, seconds % 60);
}

} // namespace

StatisticsOperation::StatisticsOperation(Supervisor& supervisor) : Operation(supervisor) {
    m_limit = m_host.MakeAlarm([this] { OnTimeLimit(); });
}

StatisticsOperation::~StatisticsOperation() = default;

void StatisticsOperation::Begin() {
    m_supervisor.Report(
        Asked({Event::Kind::StatisticsStarted,
               AskedByControlCommand() ? "generate statistics, asked by the control command"
                                       : "generate statistics"}));
    m_startedMs = m_host.SteadyMs();
    // Beside the status, not over the window: the panel still works.
    ShowAge();
    const wxString directory = m_supervisor.Root() + wxFILE_SEP_PATH + "rails_app";
    if (wxDirExists(platform::ReachablePath(directory)))
        m_supervisor.MarkStatisticsRun();
    const wxArrayString argv = platform::SplitCommandLine(appSettings.statisticsCommand);
    // Kept apart from the manager's own output: its last line is the reason
    // given when the job fails.
    platform::SpawnOptions options;
    OutputLog& log = m_supervisor.StatisticsLog();
    log.BeginRun(options);
    std::weak_ptr<int> token = Token();
    m_command = m_supervisor.StartCommand(argv, directory, options, [this, token](int status) {
        if (token.expired())
            return;
        m_command = platform::ProcessId();
        if (m_timedOut)
            Finish("time limit");
        else if (status == 0)
            Finish(wxString());
        else if (status < 0)
            Finish("ended abnormally");
        else
            Finish(wxString::Format("exit status %d", status));
    });
    if (!m_command.IsSet()) {
        Finish(argv.empty()                                      ? wxString("no command")
               : wxDirExists(platform::ReachablePath(directory)) ? "cannot start " + argv[0]
                                                                 : "no folder " + directory);
        return;
    }
    if (appSettings.statisticsLimitMinutes > 0)
        m_limit->Start(appSettings.statisticsLimitMinutes * 60000, false);
    StartProgress([this] { ShowAge(); });
}

void StatisticsOperation::ShowAge() {
    m_supervisor.SetActivity(wxGetTranslation("Wait, statistics generating...") + " " +
                             Age(m_host.SteadyMs() - m_startedMs));
}

// A job stuck on a lock would hold the next ones back for good.
void StatisticsOperation::OnTimeLimit() {
    if (!m_command.IsSet())
        return;
    m_timedOut = true;
    m_host.Kill(m_command);
}

void StatisticsOperation::Drop() {
    m_limit->Stop();
    Operation::Drop();
    m_supervisor.SetActivity(wxString());
}

void StatisticsOperation::Finish(const wxString& failure) {
    m_limit->Stop();
    if (!failure.empty()) {
        Event failed{Event::Kind::StatisticsFailed, "statistics failed: " + failure};
        failed.output = m_supervisor.StatisticsLog().LastLine();
        if (!failed.output.empty())
            failed.text += ": " + failed.output;
        m_supervisor.Report(Asked(failed));
        SetFailure(failed.text);
    }
    m_supervisor.SetActivity(wxString());
    End();
}
