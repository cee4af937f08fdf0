#include "app/App.h"

#include "XRC_resource/resource.h"
#include "app/AppSettings.h"
#include "control/ControlChannel.h"
#include "control/ControlCommand.h"
#include "platform/Platform.h"
#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/thread.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

bool LogModeRequested(const wxArrayString& args) {
    return args.size() > 1 && args[1] == "log";
}

App::App() : gwxApp("orvand-protocol-server.ini", wxString(), wxString()) {}

App::~App() = default;

bool App::Initialize(int& argc, wxChar** argv) {
    if (gwxApp::Initialize(argc, argv))
        return true;
    // The toolkit has said why (no display). The status must differ from a
    // refused second copy's, which the toolkit's own failure would share.
    fflush(nullptr);
    std::_Exit(kNoDisplayStatus);
}

bool App::OnInit() {
    // The toolkit's own errors go to standard error: a modal box from its
    // log would hold the program, and SIGTERM with it. Boxes the program
    // raises itself are not log messages and stay. (Set here: a target set
    // in the constructor does not last until the main loop.)
    delete wxLog::SetActiveTarget(new wxLogStderr);
    bool lockHeld = false;
    if (!GuardSingleInstance(&lockHeld)) {
        // The operator looks for the window that runs.
        AskToRaiseWindow();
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
    // The window has emptied error.log and opened it.
    m_eventLogOpen = true;
    for (const wxString& text : m_assertionsBeforeEventLog)
        frame->LogEvent(text);
    m_assertionsBeforeEventLog.clear();

    platform::OnTerminationRequest([this] { OnTerminationRequest(); });
    // Only the holder of the lock may answer for this user's manager.
    if (lockHeld)
        OpenControlChannel(*frame);
    return true;
}

void App::OpenControlChannel(MainFrame& frame) {
    m_control = std::make_unique<ControlChannel>(frame.GetSupervisor(), TheHost(), [this] {
        MainFrame* shown = wxDynamicCast(GetTopWindow(), MainFrame);
        if (!shown)
            return;
        shown->Show();
        shown->Iconize(false);
        shown->Raise();
        shown->RequestUserAttention();
    });
    wxString error;
    if (!m_control->Listen(platform::ControlEndpoint(kControlName), &error)) {
        std::fprintf(stderr, "orvand-protocol-server: no control channel: %s\n",
                     error.utf8_str().data());
        m_control.reset();
    }
}

void App::ReportToolkitAssertion(const wxString& text) {
    gwxApp::ReportToolkitAssertion(text);
    Event event;
    event.kind = Event::Kind::ToolkitAssertion;
    event.text = text;
    TheHost().Journal(event);
    if (wxThread::IsMain())
        LogToolkitAssertion(text);
    else
        CallAfter([this, text] { LogToolkitAssertion(text); });
}

void App::LogToolkitAssertion(const wxString& text) {
    if (!m_eventLogOpen) {
        m_assertionsBeforeEventLog.push_back(text);
        return;
    }
    // Once the window is gone, the journal alone has it.
    if (MainFrame* frame = wxDynamicCast(GetTopWindow(), MainFrame))
        frame->LogEvent(text);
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

bool App::GuardSingleInstance(bool* held) {
    // No locale is active yet, so the guard's name is always the English title.
    switch (platform::TakeInstanceLock(wxGetTranslation(APP_TITLE))) {
    case platform::InstanceLock::Taken:
        *held = true;
        return true;
    case platform::InstanceLock::HeldByAnother:
        return false;
    case platform::InstanceLock::NoPlace:
        break;
    }
    std::fputs("orvand-protocol-server: no usable directory for the single-instance lock; "
               "running without the guard\n",
               stderr);
    return true;
}

int App::OnExit() {
    // What the children wrote last reaches its files, and they are closed.
    platform::FinishOutput(TheHost().timings.outputDrainMs);
    // Its endpoint goes while the lock is still held.
    m_control.reset();
    // Released once the settings are written: a manager started next reads them.
    SaveConfig();
    platform::ReleaseInstanceLock();
    // The journal's last entries, "manager ended" among them, go before the
    // process does; what it does not take in time is at least counted.
    Host& host = TheHost();
    const long lost = host.FlushJournal(host.timings.journalFlushMs);
    if (lost > 0)
        std::fprintf(stderr, "orvand-protocol-server: %ld journal entries were lost at the end\n",
                     lost);
    return 0;
}
bool App::ExchangeSettings(bool load) {
    if (load) {
        appSettings.startupDirectory = platform::CurrentDirectory();
        wxSetWorkingDirectory("..");
    }
    const wxString root = platform::CurrentDirectory();
    ExchangeString("/app", "root-path", appSettings.rootPath, root);
    ExchangeString("/server", "command", appSettings.serverCommand,
                   "ruby script/server mongrel -e production");
    ExchangeString("/server", "server", appSettings.serverAddress, "127.0.0.1:80");
    ExchangeString("/server", "statistics_command", appSettings.statisticsCommand,
                   "ruby script/runner PointEventByHour.calc_statistics");

    wxString period = wxString::Format("%ld", static_cast<long>(appSettings.statisticsPeriod));
    ExchangeString("/server", "period_generate", period, "1");
    // A value that is not a number is taken as missing; out-of-range values
    // are taken to the nearest end of what Set accepts.
    bool isNumber = false;
    const long hours = LeadingInteger(period, &isNumber);
    appSettings.statisticsPeriod =
        isNumber ? static_cast<int>(std::clamp(hours, 0L, kMaxStatisticsPeriod)) : 1;

    wxString jobLimit =
        wxString::Format("%ld", static_cast<long>(appSettings.statisticsLimitMinutes));
    ExchangeString("/server", "statistics_limit_minutes", jobLimit, "60");
    const long minutes = LeadingInteger(jobLimit, &isNumber);
    appSettings.statisticsLimitMinutes =
        isNumber ? static_cast<int>(std::clamp(minutes, 0L, 7L * 24 * 60)) : 60;

    wxString bootLimit = wxString::Format("%d", appSettings.bootLimitSeconds);
    ExchangeString("/server", "boot_limit_seconds", bootLimit, "120");
    const long seconds = LeadingInteger(bootLimit, &isNumber);
    appSettings.bootLimitSeconds =
        isNumber ? static_cast<int>(std::clamp(seconds, 1L, kMaxBootLimitSeconds)) : 120;

    wxString limit = wxString::Format("%d", appSettings.outputLogLimitMb);
    ExchangeString("/server", "output_log_limit_mb", limit, "4");
    const long megabytes = LeadingInteger(limit, &isNumber);
    appSettings.outputLogLimitMb =
        isNumber ? static_cast<int>(std::clamp(megabytes, 1L, kMaxOutputLogLimitMb)) : 4;

    // Written back only when set: a settings file without the group keeps
    // none.
    for (auto [key, value] : {std::make_pair("balancer_manager_url", &appSettings.frontManagerUrl),
                              std::make_pair("balancer", &appSettings.frontBalancer)}) {
        if (load || !value->empty())
            ExchangeString("/front", key, *value, "");
        value->Trim(true).Trim(false);
    }

    ExchangeString("/browser", "command", appSettings.browserCommand,
                   platform::DefaultBrowserCommand());
    ExchangeString("/app", "pathDB", appSettings.databasePath, root);
    ExchangeString("/app", "userDB", appSettings.databaseUser, "root");
    // The password is read verbatim, never written back: a "$" in it is its own.
    if (load)
        ExchangeString("/app", "passwordDB", appSettings.databasePassword, "vqmz", false);
    return true;
}
