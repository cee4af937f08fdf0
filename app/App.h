// The manager's application object.
#pragma once

#include "app/gwxApp.h"

#include <wx/arrstr.h>

class wxSingleInstanceChecker;

// The title; also the name of the single-instance guard.
#define APP_TITLE "Orvand-Protocol manager"

class App : public gwxApp {
public:
    App();

    bool OnInit() override;
    int OnExit() override;
    bool ExchangeSettings(bool load) override;

private:
    // A request to end from the system.
    void OnTerminationRequest();
    // False when another copy runs in this user's session.
    bool GuardSingleInstance();

    wxSingleInstanceChecker* m_instanceGuard = nullptr;
};

// True when the first argument after the program name is exactly "log".
bool LogModeRequested(const wxArrayString& args);

wxDECLARE_APP(App);
