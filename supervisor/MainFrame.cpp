#include "supervisor/MainFrame.h"

#include "app/App.h"
#include "app/AppSettings.h"
#include "supervisor/Host.h"

#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

#include "resources/icon.xpm"

wxIMPLEMENT_CLASS(MainFrame, wxFrame);

MainFrame::MainFrame(wxApp*)
    : m_host(TheHost()), m_startupTimer(this, STARTUP_TIMER_ID),
      m_watchdogTimer(this, WATCHDOG_TIMER_ID) {
    // Created with its final style: no resize border and no maximise button,
    // which not every toolkit takes from a style changed after creation.
    Create(nullptr, wxID_ANY, wxGetTranslation(APP_TITLE), wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));

    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "FRM_MAIN");
    SetIcon(wxIcon(orvand_icon_xpm));
    SetMinSize(wxSize(520, 0));
    wxBoxSizer* sizer = new wxBoxSizer(wxHORIZONTAL);
    if (panel)
        sizer->Add(panel, 1, 0, 0);
    // Fitting replaces the window's minimum by the sizer's: the sizer keeps
    // the 520 pixels, and the panel stretches to fill them.
    sizer->SetMinSize(GetMinSize());
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
    sizer->Layout();

    m_statusText = XRCCTRL(*this, "ID_STATUS", wxStaticText);
    m_statusImage = XRCCTRL(*this, "ID_IMAGE", wxStaticBitmap);
    m_periodBox = XRCCTRL(*this, "ID_PERIOD_GENERATE", wxTextCtrl);

    m_periodBox->ChangeValue(wxString::Format("%d", appSettings.statisticsPeriod));

    for (int i = 0; i < instanceCount; ++i) {
        m_processes[i] = platform::ProcessId();
        m_ports[i] = 3000 + i;
    }

    m_statusText->SetLabel(wxGetTranslation("Starting Orvand-Protocol server failed"));
    SetStatusStop();

    const wxString sep = wxFILE_SEP_PATH;
    m_magickHomeName = "MAGICK_HOME";
    m_pathName = "PATH";
    m_imageMagickDir = sep + "bin" + sep + "ImageMagick";
    m_rubyDir = sep + "ruby" + sep + "bin";
    m_mozillaDir = sep + "mozilla";
    m_railsAppDir = sep + "rails_app";
    m_mysqlDir = sep + "mysql" + sep + "bin";
    m_apacheDir = sep + "apache" + sep + "bin";

    m_statisticsMark = m_host.Now();
    m_statisticsMark.SetMinute(0);

    m_eventLog.Create("error.log", true, wxS_DEFAULT);

    CheckApacheService();
    CheckMySqlService();

    m_failedTicks = 0;

    RemoveRailsLogs();

    m_startupTimer.Start(m_host.timings.startupDelayMs, wxTIMER_ONE_SHOT);
}

MainFrame::~MainFrame() = default;

void MainFrame::OnClose(wxCloseEvent&) {
    wxSetWorkingDirectory(appSettings.startupDirectory);
    StopServers();
    m_host.Sleep(m_host.timings.closePauseMs);
    if (OperationInProgress()) {
        // The operation this close interrupted still runs further down the
        // stack; the window goes when it has unwound.
        m_closePending = true;
        return;
    }
    Destroy();
}

MainFrame::Operation::Operation(MainFrame& frame) : m_frame(frame) {
    ++m_frame.m_operationDepth;
}

MainFrame::Operation::~Operation() {
    if (--m_frame.m_operationDepth == 0)
        m_frame.OperationEnded();
}

void MainFrame::OperationEnded() {
    if (m_closePending) {
        m_closePending = false;
        // The interrupted operation went back to its own directory; the
        // settings file must still land in the start-up directory.
        wxSetWorkingDirectory(appSettings.startupDirectory);
        Destroy();
        return;
    }
    if (m_tickPending) {
        m_tickPending = false;
        CallAfter(&MainFrame::RunWatchdogTick);
    }
}

namespace {

// The command with its program looked up from the current directory; false
// when there is nothing runnable by that name.
bool ResolveProgramHere(wxArrayString& argv) {
    if (argv.empty())
        return false;
    const wxString program = platform::FindProgram(argv[0], wxGetCwd());
    if (program.empty())
        return false;
    argv[0] = program;
    return true;
}

} // namespace

int MainFrame::RunCommandHere(wxArrayString argv, const platform::RunOptions& options) {
    if (!argv.empty())
        argv[0] = platform::ExecutableName(argv[0]);
    if (!ResolveProgramHere(argv))
        return -1;
    return m_host.RunAndWait(argv, options);
}

platform::ProcessId MainFrame::StartCommandHere(wxArrayString argv) {
    // The toolkit would hand back an id even for a program that does not
    // exist, so one that cannot be found counts as not started.
    if (!ResolveProgramHere(argv))
        return platform::ProcessId();
    return m_host.StartProcess(argv);
}

// The event table; clang-format would indent what follows it.
// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_BUTTON(XRCID("ID_START"), MainFrame::OnStart)
    EVT_BUTTON(XRCID("ID_STOP"), MainFrame::OnStop)
    EVT_BUTTON(XRCID("ID_START_BROWSER"), MainFrame::OnStartBrowser)
    EVT_BUTTON(XRCID("ID_LOAD_DUMP"), MainFrame::OnLoadDump)
    EVT_BUTTON(XRCID("ID_MAKE_DUMP"), MainFrame::OnMakeDump)
    EVT_TIMER(STARTUP_TIMER_ID, MainFrame::OnStartupTimer)
    EVT_TIMER(WATCHDOG_TIMER_ID, MainFrame::OnWatchdogTimer)
    EVT_BUTTON(XRCID("ID_GENERATE"), MainFrame::OnGenerate)
    EVT_TEXT_ENTER(XRCID("ID_PERIOD_GENERATE"), MainFrame::OnSetPeriod)
    EVT_BUTTON(XRCID("ID_SET_PERIOD"), MainFrame::OnSetPeriod)
    EVT_CLOSE(MainFrame::OnClose)
wxEND_EVENT_TABLE()
