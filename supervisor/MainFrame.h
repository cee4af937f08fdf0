// The manager's only window: it shows what the supervisor says and hands
// it the operator's clicks.
#pragma once

#include "supervisor/Supervisor.h"

#include <wx/file.h>
#include <wx/frame.h>

#include <memory>

class Alarm;
class wxApp;
class wxMouseEvent;
class wxMoveEvent;
class wxSizeEvent;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class wxUpdateUIEvent;
class Host;

class MainFrame : public wxFrame, public SupervisorView {
public:
    static constexpr int instanceCount = Supervisor::instanceCount;

    explicit MainFrame(wxApp* app);
    ~MainFrame() override;

    Supervisor& GetSupervisor() { return *m_supervisor; }

    // Status indicator
    void SetStatusStarting();
    void SetStatusRun();
    void SetStatusStop();

    // Event log
    void LogEvent(const wxString& text) override;

    // The four instances, one line each, as the lamp's and the status's tooltip shows them.
    wxString InstancesTip();

private:
    // What the supervisor shows
    void ShowStatus(const wxString& text) override;
    void ShowLamp(Lamp lamp) override;
    void ShowBusy(const wxString& text) override;
    void ShowActivity(const wxString& text) override;
    void ShowProgress(const wxString& text) override;
    void ShowReason(const wxString& text) override;
    void ShowMessage(const wxString& text, long style) override;
    void StateChanged() override;
    void Ended() override;

    void OnStart(wxCommandEvent& event);
    void OnStop(wxCommandEvent& event);
    void OnRestart(wxCommandEvent& event);
    void OnStartBrowser(wxCommandEvent& event);
    void OnLoadDump(wxCommandEvent& event);
    void OnMakeDump(wxCommandEvent& event);
    void OnGenerate(wxCommandEvent& event);
    void OnSetPeriod(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnUpdateStart(wxUpdateUIEvent& event);
    void OnUpdateStop(wxUpdateUIEvent& event);
    void OnUpdateRestart(wxUpdateUIEvent& event);
    void OnUpdateMaintenance(wxUpdateUIEvent& event);
    void OnUpdateBrowser(wxUpdateUIEvent& event);
    void OnCancelWork(wxCommandEvent& event);
    void OnUpdateCancelWork(wxUpdateUIEvent& event);

    // The busy notice is up while it has a text and no dialog is open:
    // a dialog always comes above it.
    void PlaceBusy();
    bool BusyShown() const;
    // The notice keeps its place over the window when the window moves.
    void OnMoved(wxMoveEvent& event);
    void OnResized(wxSizeEvent& event);
    void MoveBusy();
    void UpdateStatusLabel();
    // Widens the status lines to the widest texts they can show in this language.
    void SizeStatusLines();
    void UpdateInstancesTip();
    // The tooltip follows the instances while the pointer rests on it.
    void OnPanelMotion(wxMouseEvent& event);
    // Holds the busy notice back while one of this window's dialogs is open.
    class DialogUp {
    public:
        explicit DialogUp(MainFrame& frame);
        ~DialogUp();

    private:
        MainFrame& m_frame;
    };

    // What runs, how far it has got, and a Cancel button, in a window of its
    // own over this one.
    class BusyNotice;

    Host& m_host;
    std::unique_ptr<Supervisor> m_supervisor;
    BusyNotice* m_busy = nullptr; // made when first needed; goes with this window
    wxString m_busyText;
    int m_dialogsUp = 0;
    wxString m_status;   // what the supervisor says of the servers
    wxString m_activity; // shown in the status's place while not empty
    wxString m_progress;
    wxString m_reason;

    wxStaticText* m_statusText = nullptr;
    wxStaticText* m_progressText = nullptr;
    std::unique_ptr<Alarm> m_tipAlarm;
    wxString m_tip;
    wxStaticBitmap* m_statusImage = nullptr;
    wxTextCtrl* m_periodBox = nullptr;
    wxWindow* m_panel = nullptr;
    wxFile m_eventLog;

    wxDECLARE_CLASS(MainFrame);
    wxDECLARE_EVENT_TABLE();
};
