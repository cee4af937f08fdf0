// The application's statistics job, by hand or every so many hours.
#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/busyinfo.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/textctrl.h>

void MainFrame::OnSetPeriod(wxCommandEvent&) {
    const long period = LeadingInteger(m_periodBox->GetValue());
    if (period < 0 || period > 720) {
        m_periodBox->ChangeValue(wxString::Format("%d", appSettings.statisticsPeriod));
        return;
    }
    appSettings.statisticsPeriod = static_cast<int>(period);
}

void MainFrame::OnGenerate(wxCommandEvent&) {
    if (OperationInProgress())
        return;
    GenerateStatistics();
}

void MainFrame::CheckStatisticsDue() {
    if (appSettings.statisticsPeriod == 0)
        return;
    const wxTimeSpan elapsed = m_host.Now() - m_statisticsMark;
    if (elapsed.GetHours() >= appSettings.statisticsPeriod)
        GenerateStatistics();
}

void MainFrame::GenerateStatistics() {
    Operation operation(*this);
    LogEvent("generate statistics");
    const wxString root = wxGetCwd();
    wxLogNull noLog;
    PrepareChildEnvironment();
    wxBusyInfo busy(wxGetTranslation("Wait, statistics generating..."), this);
    if (wxSetWorkingDirectory(root + m_railsAppDir)) {
        m_statisticsMark = m_host.Now();
        m_statisticsMark.SetMinute(0);
        wxArrayString argv;
        argv.Add("ruby");
        argv.Add("script/runner");
        argv.Add("PointEventByHour.calc_statistics");
        RunCommandHere(argv);
    }
    wxSetWorkingDirectory(root);
}
