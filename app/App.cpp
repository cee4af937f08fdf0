#include "app/App.h"

#include "XRC_resource/resource.h"
#include "app/AppSettings.h"
#include "platform/Platform.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

bool LogModeRequested(const wxArrayString& args) {
    return args.size() > 1 && args[1] == "log";
}

App::App() : gwxApp("orvand-protocol-server.ini", wxString(), wxString()) {}

bool App::OnInit() {
    // The toolkit's own errors go to standard error: a modal box from its
    // log would hold the program, and SIGTERM with it. Boxes the program
    // raises itself are not log messages and stay. (Set here: a target set
    // in the constructor does not last until the main loop.)
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (!GuardSingleInstance())
        return false;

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
    fflush(nullptr);
    std::_Exit(0);
}

bool App::GuardSingleInstance() {
    const wxString directory = platform::InstanceLockDirectory();
    // The checker reports a lock file it cannot use through the log; this
    // program says so itself, once, and runs unguarded.
    wxLogNull noLog;
    auto* guard = new wxSingleInstanceChecker;
    // No locale is active yet, so the guard's name is always the English title.
    if (directory.empty() || !guard->Create(wxGetTranslation(APP_TITLE), directory)) {
        delete guard;
        std::fputs("orvand-protocol-server: no usable directory for the single-instance lock; "
                   "running without the guard\n",
                   stderr);
        return true;
    }
    if (guard->IsAnotherRunning()) {
        delete guard;
        return false;
    }
    m_instanceGuard = guard;
    return true;
}

int App::OnExit() {
    delete m_instanceGuard;
    m_instanceGuard = nullptr;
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
    // Out-of-range values are taken to the nearest end of what Set accepts.
    appSettings.statisticsPeriod =
        static_cast<int>(std::clamp(LeadingInteger(period), 0L, kMaxStatisticsPeriod));

    ExchangeString("/browser", "command", appSettings.browserCommand,
                   platform::DefaultBrowserCommand());
    ExchangeString("/app", "pathDB", appSettings.databasePath, wxGetCwd());
    ExchangeString("/app", "userDB", appSettings.databaseUser, "root");
    // The password is read verbatim, never written back: a "$" in it is its own.
    if (load)
        ExchangeString("/app", "passwordDB", appSettings.databasePassword, "vqmz", false);
    return true;
}
