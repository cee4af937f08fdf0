// The manager's application object.
#pragma once

#include "app/gwxApp.h"

#include <wx/arrstr.h>

#include <memory>
#include <vector>

class ControlChannel;
class MainFrame;

// The title; also the name of the single-instance guard.
#define APP_TITLE "Orvand-Protocol manager"

// Exit status of a manager that cannot open its display; a second copy
// refused by the single-instance guard ends with 255.
constexpr int kNoDisplayStatus = 1;

class App : public gwxApp {
public:
    App();
    ~App() override;

    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;
    int OnExit() override;
    bool ExchangeSettings(bool load) override;
    // To standard error and the journal at once, and to error.log on the
    // GUI thread once the window has it open.
    void ReportToolkitAssertion(const wxString& text) override;

private:
    // A request to end from the system.
    void OnTerminationRequest();
    // False when another copy runs in this user's session; *held tells
    // whether this copy holds the lock.
    bool GuardSingleInstance(bool* held);
    void OpenControlChannel(MainFrame& frame);
    void LogToolkitAssertion(const wxString& text);

    // Assertions that came before error.log was open.
    std::vector<wxString> m_assertionsBeforeEventLog;
    bool m_eventLogOpen = false;

    std::unique_ptr<ControlChannel> m_control;
};

// True when the first argument after the program name is exactly "log".
bool LogModeRequested(const wxArrayString& args);

wxDECLARE_APP(App);
