#include "app/App.h"

#include "XRC_resource/resource.h"
#include "app/AppSettings.h"
#include "platform/Platform.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/snglinst.h>
#include <wx/xrc/xmlres.h>

#include <cstdio>
#include <cstdlib>

bool LogModeRequested(const wxArrayString& args) {
    return args.size() > 1 && args[1] == "log";
}

App::App() : gwxApp("orvand-protocol-server.ini", wxString(), wxString()) {}

bool App::OnInit() {
    // No locale is active yet, so the guard's name is always the English title.
    m_instanceGuard = new wxSingleInstanceChecker(wxGetTranslation(APP_TITLE), wxString());
    if (m_instanceGuard->IsAnotherRunning()) {
        delete m_instanceGuard;
        m_instanceGuard = nullptr;
        return false;
    }

    LoadConfig();
    AddCatalog("orvand-protocol-server");
    SetVendorName("KALMO Software");
    SetAppName(wxGetTranslation(APP_TITLE));
    wxImage::AddHandler(new wxXPMHandler);
    wxXmlResource::Get()->InitAllHandlers();
    InitXmlResource();

    if (LogModeRequested(argv.GetArguments()))
        appSettings.logMode = true;

    MainFrame* frame = new MainFrame(this);
    frame->Show(true);
    SetTopWindow(frame);

    platform::OnTerminationRequest([this] { OnTerminationRequest(); });
    return true;
}

void App::OnTerminationRequest() {
    MainFrame* frame = wxDynamicCast(GetTopWindow(), MainFrame);
    if (!frame)
        return;
    // Normally the window closes as with its close button.
    if (TheHost().OpenDialogs() == 0) {
        frame->Close(true);
        return;
    }
    // A modal dialog holds its own loop on the stack, and the window cannot
    // go from under it: end the instances, write the settings and leave.
    frame->GetSupervisor().EndNow();
    OnExit();
    FlushConfig();
    fflush(nullptr);
    std::_Exit(0);
}

int App::OnExit() {
    delete m_instanceGuard;
    m_instanceGuard = nullptr;
    // The settings file belongs in the start-up directory.
    wxSetWorkingDirectory(appSettings.startupDirectory);
    SaveConfig();
    return 0;
}

bool App::ExchangeSettings(bool load) {
    if (load) {
        appSettings.startupDirectory = wxGetCwd();
        wxSetWorkingDirectory("..");
    }
    ExchangeString("/app", "root-path", appSettings.rootPath, wxGetCwd());
    ExchangeString("/server", "command", appSettings.serverCommand,
                   "ruby script/server mongrel -e production");
    ExchangeString("/server", "server", appSettings.serverAddress, "127.0.0.1:80");

    wxString period = wxString::Format("%ld", static_cast<long>(appSettings.statisticsPeriod));
    ExchangeString("/server", "period_generate", period, "1");
    if (period.empty())
        period = "1";
    appSettings.statisticsPeriod = static_cast<int>(LeadingInteger(period));

    ExchangeString("/browser", "command", appSettings.browserCommand,
                   platform::DefaultBrowserCommand());
    ExchangeString("/app", "pathDB", appSettings.databasePath, wxGetCwd());
    ExchangeString("/app", "userDB", appSettings.databaseUser, "root");
    // The password is read, never written back.
    if (load)
        ExchangeString("/app", "passwordDB", appSettings.databasePassword, "vqmz");
    return true;
}
