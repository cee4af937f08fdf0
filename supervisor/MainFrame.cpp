#include "supervisor/MainFrame.h"

#include "app/App.h"
#include "app/AppSettings.h"
#include "supervisor/EventLog.h"
#include "supervisor/Host.h"

#include <algorithm>
#include <vector>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "resources/icon.xpm"

wxIMPLEMENT_CLASS(MainFrame, wxFrame);

namespace {

// Everything the status line shows: the status, or the work under way or waiting.
const char* const statusTexts[] = {
    "Starting Orvand-Protocol server failed",
    "Starting Orvand-Protocol server... ",
    "Orvand-Protocol server run",
    "Orvand-Protocol server not running",
    "Shutdown Orvand-Protocol server... ",
    "Dump waits for the current work...",
    "Load waits for the current work...",
    "Restart waits for the current work...",
    "Wait, statistics generating...",
};

// Everything the progress line shows, with the widest values it takes.
std::vector<wxString> WidestProgressTexts() {
    std::vector<wxString> texts;
    for (const char* step : {"launch %d of %d", "restart %d of %d"})
        texts.push_back(wxString::Format(wxGetTranslation(step), MainFrame::instanceCount,
                                         MainFrame::instanceCount));
    for (double size : {999.9e3, 999.9e6, 999.9e9, 999.9e12}) {
        const wxString human = wxFileName::GetHumanReadableSize(
            wxULongLong(static_cast<unsigned long long>(size)), "0", 1, wxSIZE_CONV_SI);
        texts.push_back(wxString::Format(wxGetTranslation("%s written"), human));
        texts.push_back(wxString::Format(wxGetTranslation("%d%% of %s read"), 100, human));
    }
    return texts;
}

int WidestExtent(wxWindow* window, const std::vector<wxString>& texts) {
    int widest = 0;
    for (const wxString& text : texts)
        widest = std::max(widest, window->GetTextExtent(text).GetWidth());
    return widest;
}

wxString AnswerText(Supervisor::Answer answer) {
    switch (answer) {
    case Supervisor::Answer::Answered:
        return wxGetTranslation("answered");
    case Supervisor::Answer::NoAnswer:
        return wxGetTranslation("no answer");
    case Supervisor::Answer::NotAsked:
        break;
    }
    return wxGetTranslation("not asked yet");
}

} // namespace

// Not modal: Stop and whatever else the supervisor allows stay at hand in
// the window. It lies over the window's lowest row, below the buttons.
class MainFrame::BusyNotice : public wxFrame {
public:
    explicit BusyNotice(wxWindow* over)
        : wxFrame(over, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                  wxFRAME_TOOL_WINDOW | wxFRAME_FLOAT_ON_PARENT | wxFRAME_NO_TASKBAR |
                      wxBORDER_SIMPLE) {
        wxPanel* panel = new wxPanel(this);
        m_text = new wxStaticText(panel, wxID_ANY, wxString());
        m_progress = new wxStaticText(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                      wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
        // As wide as the widest progress, so the notice keeps its size as it counts.
        m_progress->SetMinSize(
            wxSize(WidestExtent(m_progress, WidestProgressTexts()), m_progress->GetCharHeight()));
        cancel = new wxButton(panel, wxID_CANCEL);
        wxBoxSizer* lines = new wxBoxSizer(wxVERTICAL);
        lines->Add(m_text, 0, wxEXPAND);
        lines->Add(m_progress, 0, wxEXPAND);
        wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(lines, 1, wxALIGN_CENTER_VERTICAL | wxALL, border);
        row->Add(cancel, 0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, border);
        panel->SetSizer(row);
        wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        SetSizer(sizer);
        // Only the window it lies over ends it, not the window manager.
        Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent&) {});
    }

    void ShowTexts(const wxString& text, const wxString& progress) {
        if (m_progress->GetLabel() != progress)
            m_progress->SetLabel(progress);
        if (m_text->GetLabel() == text)
            return;
        m_text->SetLabel(text);
        m_placed = wxRect(); // its size follows the text
    }

    // Over the window from just below the given top to the bottom of its
    // client area, as wide as that area; wider or taller if its content needs.
    void Place(const wxRect& client, int top) {
        const wxSize content = GetSizer()->ComputeFittingWindowSize(this);
        const wxRect place(client.GetX(), top, std::max(client.GetWidth(), content.GetWidth()),
                           std::max(client.GetBottom() + 1 - top, content.GetHeight()));
        if (place == m_placed)
            return;
        m_placed = place;
        SetSize(place);
        Layout();
    }

    wxButton* cancel = nullptr;

private:
    static constexpr int border = 6;
    wxStaticText* m_text = nullptr;
    wxStaticText* m_progress = nullptr;
    wxRect m_placed;
};

MainFrame::MainFrame(wxApp*) : m_host(TheHost()) {
    // Created with its final style: no resize border and no maximise button,
    // which not every toolkit takes from a style changed after creation.
    Create(nullptr, wxID_ANY, wxGetTranslation(APP_TITLE), wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));

    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "FRM_MAIN");
    m_panel = panel;
    m_statusText = XRCCTRL(*this, "ID_STATUS", wxStaticText);
    m_progressText = XRCCTRL(*this, "ID_PROGRESS", wxStaticText);
    m_statusImage = XRCCTRL(*this, "ID_IMAGE", wxStaticBitmap);
    m_periodBox = XRCCTRL(*this, "ID_PERIOD_GENERATE", wxTextCtrl);
    SizeStatusLines();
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

    m_periodBox->ChangeValue(wxString::Format("%d", appSettings.statisticsPeriod));

    ShowStatus(wxGetTranslation("Starting Orvand-Protocol server failed"));
    SetStatusStop();

    m_eventLog.Create("error.log", true, wxS_DEFAULT);

    // The installation root is the directory the manager runs in; it never
    // changes afterwards.
    m_supervisor = std::make_unique<Supervisor>(m_host, *this, platform::CurrentDirectory());
    m_tipAlarm = m_host.MakeAlarm([this] { UpdateInstancesTip(); });
    for (wxWindow* around = m_statusImage->GetParent(); around; around = around->GetParent()) {
        around->Bind(wxEVT_MOTION, &MainFrame::OnPanelMotion, this);
        around->Bind(wxEVT_LEAVE_WINDOW, &MainFrame::OnPanelMotion, this);
        if (around == m_panel)
            break;
    }
    Bind(wxEVT_MOVE, &MainFrame::OnMoved, this);
    Bind(wxEVT_SIZE, &MainFrame::OnResized, this);
    m_supervisor->Begin();
    UpdateInstancesTip();
}

void MainFrame::SizeStatusLines() {
    // A window that is not resized by hand is as wide as its widest line.
    std::vector<wxString> status;
    for (const char* text : statusTexts)
        status.push_back(wxGetTranslation(text));
    status.push_back(wxString::Format(wxGetTranslation("%d of %d server instances answering"),
                                      instanceCount - 1, instanceCount));
    // The statistics job's activity carries its age.
    status.push_back(wxGetTranslation("Wait, statistics generating...") + " 88:88:88");
    m_statusText->SetMinSize(wxSize(WidestExtent(m_statusText, status), -1));
    m_progressText->SetMinSize(wxSize(WidestExtent(m_progressText, WidestProgressTexts()),
                                      m_progressText->GetCharHeight()));
}

// Each line is kept whole: the toolkit wraps a long tooltip at its spaces,
// and a line broken before its last word reads as two.
wxString MainFrame::InstancesTip() {
    const Supervisor& supervisor = *m_supervisor;
    wxString tip;
    for (int i = 0; i < instanceCount; ++i) {
        const int port = supervisor.InstancePort(i);
        const int relaunches = supervisor.InstanceRelaunches(i);
        const wxString answer = AnswerText(supervisor.LastAnswer(i));
        wxString line;
        if (supervisor.InstanceBootingForMs(i) > 0)
            line = wxString::Format(
                wxGetTranslation("Port %d: process %ld, booting for %d s, relaunches: %d"), port,
                supervisor.InstanceProcess(i).pid,
                static_cast<int>(supervisor.InstanceBootingForMs(i) / 1000), relaunches);
        else if (supervisor.InstanceRunning(i))
            line = wxString::Format(
                wxGetTranslation("Port %d: process %ld, running since %s, relaunches: %d, "
                                 "watchdog: %s"),
                port, supervisor.InstanceProcess(i).pid,
                supervisor.InstanceLaunchedAt(i).Format("%H:%M:%S"), relaunches, answer);
        else
            line = wxString::Format(
                wxGetTranslation("Port %d: not running, relaunches: %d, watchdog: %s"), port,
                relaunches, answer);
        line.Replace(" ", wxString(wxUniChar(0x00A0)));
        if (i > 0)
            tip += "\n";
        tip += line;
    }
    return tip;
}

void MainFrame::UpdateInstancesTip() {
    if (!m_supervisor)
        return;
    const wxString tip = InstancesTip();
    if (tip == m_tip)
        return;
    m_tip = tip;
    // The toolkit updates a tooltip that is up when its text changes.
    m_statusImage->SetToolTip(tip);
    m_statusText->SetToolTip(tip);
    m_progressText->SetToolTip(tip);
}

void MainFrame::OnPanelMotion(wxMouseEvent& event) {
    event.Skip();
    // The lamp and the status lines have no window of their own: the panel,
    // or the box around them, sees the pointer over them.
    const wxWindow* source = static_cast<wxWindow*>(event.GetEventObject());
    const wxPoint at = source->ClientToScreen(event.GetPosition());
    bool over = false;
    if (event.GetEventType() != wxEVT_LEAVE_WINDOW)
        for (const wxWindow* shown :
             {static_cast<wxWindow*>(m_statusImage), static_cast<wxWindow*>(m_statusText),
              static_cast<wxWindow*>(m_progressText)})
            over = over || shown->GetScreenRect().Contains(at);
    if (over && !m_tipAlarm->IsRunning()) {
        UpdateInstancesTip();
        m_tipAlarm->Start(std::max(m_host.timings.progressPeriodMs, 1), true);
    } else if (!over) {
        m_tipAlarm->Stop();
    }
}

MainFrame::~MainFrame() {
    // The supervisor talks to this window until it goes.
    m_supervisor.reset();
}

void MainFrame::OnClose(wxCloseEvent& event) {
    // A signal or the end of the session cannot wait for an answer; the
    // supervisor logs the load it ends.
    if (event.CanVeto() && m_supervisor->LoadUnderWay()) {
        DialogUp up(*this);
        if (m_host.AskYesNo(wxGetTranslation("A database load is under way. Closing now stops it "
                                             "and leaves the database partly loaded. Close "
                                             "anyway?"),
                            wxString(), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this) != wxYES) {
            event.Veto();
            return;
        }
    }
    m_supervisor->Close();
}

MainFrame::DialogUp::DialogUp(MainFrame& frame) : m_frame(frame) {
    ++m_frame.m_dialogsUp;
    m_frame.PlaceBusy();
}

MainFrame::DialogUp::~DialogUp() {
    --m_frame.m_dialogsUp;
    m_frame.PlaceBusy();
}

void MainFrame::Ended() {
    if (m_busy)
        m_busy->Hide();
    Destroy();
}

void MainFrame::LogEvent(const wxString& text) {
    // wxFile does not buffer: each line reaches the system at once.
    if (m_eventLog.IsOpened())
        m_eventLog.Write(FormatEventLine(m_host.Now(), text), wxConvUTF8);
}

void MainFrame::ShowStatus(const wxString& text) {
    m_status = text;
    UpdateStatusLabel();
}

void MainFrame::ShowActivity(const wxString& text) {
    m_activity = text;
    UpdateStatusLabel();
}

void MainFrame::UpdateStatusLabel() {
    // A label set anew is measured and drawn again, even with the same
    // text, and every tick sets the same texts.
    const auto show = [](wxStaticText* label, const wxString& text) {
        if (label->GetLabel() != text)
            label->SetLabel(text);
    };
    show(m_statusText, m_activity.empty() ? m_status : m_activity);
    // Without a busy notice the progress has the line under the status; while
    // there is none, why an instance went has it.
    show(m_progressText, BusyShown() ? wxString() : m_progress.empty() ? m_reason : m_progress);
    UpdateInstancesTip();
}

void MainFrame::ShowLamp(Lamp lamp) {
    switch (lamp) {
    case Lamp::Stop:
        SetStatusStop();
        break;
    case Lamp::Starting:
        SetStatusStarting();
        break;
    case Lamp::Run:
        SetStatusRun();
        break;
    }
}

void MainFrame::ShowBusy(const wxString& text) {
    m_busyText = text;
    PlaceBusy();
}

void MainFrame::PlaceBusy() {
    if (m_busyText.empty() || m_dialogsUp > 0) {
        if (m_busy && m_busy->IsShown())
            m_busy->Hide();
        UpdateStatusLabel();
        return;
    }
    if (!m_busy) {
        m_busy = new BusyNotice(this);
        m_busy->cancel->Bind(wxEVT_BUTTON, &MainFrame::OnCancelWork, this);
        m_busy->cancel->Bind(wxEVT_UPDATE_UI, &MainFrame::OnUpdateCancelWork, this);
    }
    m_busy->ShowTexts(m_busyText, m_progress);
    MoveBusy();
    if (!m_busy->IsShown())
        // The operator goes on in the window; a key pressed there must not
        // reach Cancel.
        m_busy->ShowWithoutActivating();
    m_busy->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    UpdateStatusLabel();
}

bool MainFrame::BusyShown() const {
    return m_busy && m_busy->IsShown();
}

void MainFrame::MoveBusy() {
    // A window not shown has no place on the screen to follow.
    if (!m_busy || !IsShown())
        return;
    // Below the buttons' row: Stop stays uncovered.
    const wxRect stop = XRCCTRL(*this, "ID_STOP", wxWindow)->GetScreenRect();
    m_busy->Place(wxRect(ClientToScreen(wxPoint(0, 0)), GetClientSize()), stop.GetBottom() + 1);
}

void MainFrame::OnMoved(wxMoveEvent& event) {
    event.Skip();
    MoveBusy();
}

void MainFrame::OnResized(wxSizeEvent& event) {
    event.Skip();
    // Once the window has laid its buttons out anew.
    CallAfter([this] { MoveBusy(); });
}

void MainFrame::ShowProgress(const wxString& text) {
    m_progress = text;
    if (m_busy)
        m_busy->ShowTexts(m_busyText, m_progress);
    UpdateStatusLabel();
}

void MainFrame::ShowReason(const wxString& text) {
    m_reason = text;
    UpdateStatusLabel();
}

void MainFrame::ShowMessage(const wxString& text, long style) {
    // A box is modal: it must not sit inside the supervisor's own handling.
    CallAfter([this, text, style] {
        DialogUp up(*this);
        m_host.ShowMessage(text, wxMessageBoxCaptionStr, style, nullptr);
    });
}

void MainFrame::StateChanged() {
    // Each button is enabled as the supervisor allows, whatever runs: Stop
    // stays at hand during a dump.
    UpdateWindowUI(wxUPDATE_UI_RECURSE);
    if (m_busy)
        m_busy->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    UpdateInstancesTip();
}

void MainFrame::OnStart(wxCommandEvent&) {
    m_supervisor->Start();
}

void MainFrame::OnStop(wxCommandEvent&) {
    m_supervisor->Stop();
}

void MainFrame::OnRestart(wxCommandEvent&) {
    m_supervisor->Restart();
}

void MainFrame::OnStartBrowser(wxCommandEvent&) {
    m_supervisor->OpenBrowser();
}

void MainFrame::OnGenerate(wxCommandEvent&) {
    m_supervisor->GenerateStatistics();
}

void MainFrame::OnSetPeriod(wxCommandEvent&) {
    const long period = LeadingInteger(m_periodBox->GetValue());
    if (period < 0 || period > 720) {
        m_periodBox->ChangeValue(wxString::Format("%d", appSettings.statisticsPeriod));
        return;
    }
    appSettings.statisticsPeriod = static_cast<int>(period);
}

namespace {
// Dumps named so are written and read compressed.
wxString CompressedFilter() {
    return wxGetTranslation("Compressed SQL") + " (*.sql.gz)|*.sql.gz";
}
} // namespace

void MainFrame::OnMakeDump(wxCommandEvent&) {
    if (!m_supervisor->CanMaintain())
        return;
    const wxString defaultName = m_host.Now().Format(wxGetTranslation("dumpOV_%Y_%m_%d_%H_%M_%S"));
    DialogUp up(*this);
    const wxString path = m_host.ChooseFile(
        wxGetTranslation("Choose file for save database"), appSettings.databasePath, defaultName,
        "sql", "SQL (*.sql)|*.sql|" + CompressedFilter(), wxFD_SAVE, this);
    // Supervision went on while the chooser was up: the supervisor judges the
    // request by the state it finds now.
    m_supervisor->Dump(path);
}

void MainFrame::OnLoadDump(wxCommandEvent&) {
    if (!m_supervisor->CanMaintain())
        return;
    DialogUp up(*this);
    if (m_supervisor->ServersMeantToRun()) {
        if (m_host.AskYesNo(wxGetTranslation("Before load dump server be shutdown. Continue?"),
                            wxString(), wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION,
                            nullptr) != wxYES)
            return;
        // Whatever began while the question was open, the supervisor stops
        // the servers once it is free, and starts them after the load.
        m_supervisor->StopForRestore();
    }
    const wxString path =
        m_host.ChooseFile(wxGetTranslation("Choose file for load database"),
                          appSettings.databasePath, wxString(), "sql",
                          "SQL (*.sql; *.sql.gz)|*.sql;*.sql.gz|SQL (*.sql)|*.sql|" +
                              CompressedFilter() + "|(*.*)|" + platform::AllFilesWildcard(),
                          wxFD_OPEN, this);
    m_supervisor->Restore(path);
}

void MainFrame::OnUpdateStart(wxUpdateUIEvent& event) {
    event.Enable(m_supervisor && m_supervisor->CanStart());
}

void MainFrame::OnUpdateStop(wxUpdateUIEvent& event) {
    event.Enable(m_supervisor && m_supervisor->CanStop());
}

void MainFrame::OnUpdateRestart(wxUpdateUIEvent& event) {
    event.Enable(m_supervisor && m_supervisor->CanRestart());
}

void MainFrame::OnUpdateMaintenance(wxUpdateUIEvent& event) {
    event.Enable(m_supervisor && m_supervisor->CanMaintain());
}

void MainFrame::OnUpdateBrowser(wxUpdateUIEvent& event) {
    event.Enable(m_supervisor && m_supervisor->CanOpenBrowser());
}

void MainFrame::OnCancelWork(wxCommandEvent&) {
    m_supervisor->CancelWork();
}

void MainFrame::OnUpdateCancelWork(wxUpdateUIEvent& event) {
    event.Enable(m_supervisor && m_supervisor->CanCancelWork());
}

// The event table; clang-format would indent what follows it.
// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_BUTTON(XRCID("ID_START"), MainFrame::OnStart)
    EVT_BUTTON(XRCID("ID_STOP"), MainFrame::OnStop)
    EVT_BUTTON(XRCID("ID_RESTART"), MainFrame::OnRestart)
    EVT_BUTTON(XRCID("ID_START_BROWSER"), MainFrame::OnStartBrowser)
    EVT_BUTTON(XRCID("ID_LOAD_DUMP"), MainFrame::OnLoadDump)
    EVT_BUTTON(XRCID("ID_MAKE_DUMP"), MainFrame::OnMakeDump)
    EVT_BUTTON(XRCID("ID_GENERATE"), MainFrame::OnGenerate)
    EVT_TEXT_ENTER(XRCID("ID_PERIOD_GENERATE"), MainFrame::OnSetPeriod)
    EVT_BUTTON(XRCID("ID_SET_PERIOD"), MainFrame::OnSetPeriod)
    EVT_UPDATE_UI(XRCID("ID_START"), MainFrame::OnUpdateStart)
    EVT_UPDATE_UI(XRCID("ID_STOP"), MainFrame::OnUpdateStop)
    EVT_UPDATE_UI(XRCID("ID_RESTART"), MainFrame::OnUpdateRestart)
    EVT_UPDATE_UI(XRCID("ID_LOAD_DUMP"), MainFrame::OnUpdateMaintenance)
    EVT_UPDATE_UI(XRCID("ID_MAKE_DUMP"), MainFrame::OnUpdateMaintenance)
    EVT_UPDATE_UI(XRCID("ID_GENERATE"), MainFrame::OnUpdateMaintenance)
    EVT_UPDATE_UI(XRCID("ID_START_BROWSER"), MainFrame::OnUpdateBrowser)
    EVT_CLOSE(MainFrame::OnClose)
wxEND_EVENT_TABLE()
