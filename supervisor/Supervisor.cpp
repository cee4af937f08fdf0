// The supervisor's states: start-up, watchdog, stopping and ending.
#include "supervisor/Supervisor.h"

#include "app/AppSettings.h"
#include "supervisor/Host.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The event log's line for a load that closing ended halfway.
const char loadStoppedLine[] = "database load stopped by closing the manager";

std::vector<int> AllInstances() {
    std::vector<int> all;
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        all.push_back(i);
    return all;
}

} // namespace

Supervisor::Supervisor(Host& host, SupervisorView& view, const wxString& installationRoot)
    : m_host(host), m_view(view), m_root(installationRoot), m_operation(std::make_shared<int>(0)) {
    // As bytes: the toolkit's own reading goes through the locale and loses
    // what it cannot convert.
    if (const char* path = std::getenv("PATH"))
        m_pathBeforeStack = wxString(path, *wxConvFileName);
    m_watchdog = m_host.MakeAlarm([this] { OnWatchdogAlarm(); });
    m_stepAlarm = m_host.MakeAlarm([this] {
        Step step = std::move(m_afterStep);
        m_afterStep = nullptr;
        if (step)
            step();
    });
    m_killAlarm = m_host.MakeAlarm([this] { OnKillAlarm(); });
    for (int i = 0; i < instanceCount; ++i) {
        m_relaunch[i] = m_host.MakeAlarm([this, i] { RelaunchNow(i); });
        m_relaunchSettled[i] = m_host.MakeAlarm([this] { ShowServersStatus(); });
    }
    m_progressAlarm = m_host.MakeAlarm([this] {
        if (m_progressStep)
            m_progressStep();
    });
    m_statisticsMark = m_host.Now();
    m_statisticsMark.SetMinute(0);
    for (int i = 0; i < instanceCount; ++i)
        m_instanceLogs[i] = OutputLog(m_root, wxString::Format("instance-%d.log", InstancePort(i)));
    m_statisticsLog = OutputLog(m_root, "statistics.log");
    m_databaseLog = OutputLog(m_root, "database.log");
}

Supervisor::~Supervisor() {
    CancelInFlight();
    m_operation.reset();
}

// ---- Bookkeeping ---------------------------------------------------------

void Supervisor::SetState(State state) {
    const bool wasRunning = m_state == State::Running;
    m_state = state;
    ShowActivity();
    // Instances are relaunched between ticks only while nothing else runs.
    if (state != State::Running)
        CancelRelaunches();
    else if (!wasRunning)
        ResumeRelaunches();
    m_view.StateChanged();
}

void Supervisor::SetActivity(const wxString& text) {
    m_activity = text;
    ShowActivity();
}

void Supervisor::ShowActivity() {
    wxString text = m_activity;
    if (!m_queue.empty())
        text = m_queue.front().kind == Request::Kind::Dump
                   ? wxGetTranslation("Dump waits for the current work...")
                   : wxGetTranslation("Load waits for the current work...");
    if (text == m_shownActivity)
        return;
    m_shownActivity = text;
    m_view.ShowActivity(text);
}

bool Supervisor::InstanceRunning(int index) const {
    return m_instances[index].IsSet() && m_host.ProcessAlive(m_instances[index]);
}

void Supervisor::Report(const Event& event) {
    if (event.InEventLog())
        m_view.LogEvent(event.text);
    m_host.Journal(event);
}

void Supervisor::ReportInstanceFailed(int index) {
    Event failed{Event::Kind::InstanceFailed,
                 wxString::Format("%ld server failed terminate", m_instances[index].pid)};
    failed.port = InstancePort(index);
    failed.pid = m_instances[index].pid;
    failed.output = InstanceOutput(index);
    Report(failed);
}

wxString Supervisor::InstanceOutput(int index) {
    if (appSettings.logMode)
        return wxString(); // the operator sees it already
    const wxString line = m_instanceLogs[index].LastLine();
    if (!line.empty())
        m_instanceReason = wxString::Format("%d: %s", InstancePort(index), line);
    return line;
}

void Supervisor::ShowServersStatus() {
    if ((m_state != State::Running && m_state != State::Ticking) || !m_watchdog->IsRunning())
        return;
    int running = 0;
    for (const platform::ProcessId& process : m_instances)
        if (m_host.ProcessAlive(process))
            ++running;
    // Running but not one answering is no better than not running.
    if (m_noneAnswered)
        running = 0;
    if (running == instanceCount) {
        m_instanceReason.clear();
        m_view.ShowReason(wxString());
        m_view.ShowStatus(wxGetTranslation("Orvand-Protocol server run"));
        m_view.ShowLamp(SupervisorView::Lamp::Run);
        return;
    }
    m_view.ShowStatus(wxString::Format(wxGetTranslation("%d of %d server instances running"),
                                       running, instanceCount));
    m_view.ShowReason(m_instanceReason);
    // Amber while the watchdog still tries to bring one back.
    m_view.ShowLamp(running == 0 ? SupervisorView::Lamp::Starting : SupervisorView::Lamp::Run);
}

void Supervisor::CancelInFlight() {
    m_operation = std::make_shared<int>(0);
    m_stepAlarm->Stop();
    m_afterStep = nullptr;
    m_killAlarm->Stop();
    m_killWaiting.clear();
    m_afterKill = nullptr;
    m_probes.reset();
    m_tickAnswers.reset();
    m_tickServicesChecked = false;
    CancelRelaunches();
    StopProgress();
}

void Supervisor::After(int ms, Step step) {
    m_afterStep = std::move(step);
    m_stepAlarm->Start(std::max(ms, 0), false);
}

void Supervisor::RunPending() {
    if (m_state == State::Running && m_tickDue) {
        RunTick();
        return;
    }
    if (Idle() && !m_queue.empty()) {
        const Request next = m_queue.front();
        m_queue.pop_front();
        Carry(next);
    }
}

void Supervisor::Submit(Request request) {
    if (Idle() && m_queue.empty()) {
        Carry(request);
        return;
    }
    m_queue.push_back(std::move(request));
    ShowActivity();
}

void Supervisor::DropQueuedStops() {
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [](const Request& request) {
                                     return request.kind == Request::Kind::StopForRestore;
                                 }),
                  m_queue.end());
    ShowActivity();
}

// The supervisor is free; whatever the request needs comes first.
void Supervisor::Carry(const Request& request) {
    switch (request.kind) {
    case Request::Kind::StopForRestore:
        if (m_state != State::Running) {
            RunPending();
            return;
        }
        StopServers(State::Stopping, [this] {
            SetState(State::Stopped);
            RunPending();
        });
        return;
    case Request::Kind::Dump:
        StartDump(request.path);
        return;
    case Request::Kind::Restore:
        BeginRestore(request.path);
        return;
    }
}

bool Supervisor::ServersMeantToRun() const {
    switch (m_state) {
    case State::Preparing:
    case State::StartingUp:
    case State::Running:
    case State::Ticking:
        return true;
    case State::Dumping:
    case State::Restoring:
    case State::GeneratingStatistics:
        return m_resumeState == State::Running;
    default:
        return false;
    }
}

bool Supervisor::WatchdogArmed() const {
    return m_watchdog->IsRunning();
}

bool Supervisor::CanStart() const {
    return m_state == State::Stopped;
}

bool Supervisor::CanStop() const {
    if (m_state == State::Stopped) {
        // Instances a watchdog that gave up left behind.
        for (const platform::ProcessId& process : m_instances)
            if (process.IsSet() && m_host.ProcessAlive(process))
                return true;
        return false;
    }
    // A maintenance command finishes first; its own end is not a stop.
    const bool maintaining = m_state == State::Dumping || m_state == State::Restoring ||
                             m_state == State::GeneratingStatistics;
    return ServersMeantToRun() && !maintaining;
}

bool Supervisor::CanMaintain() const {
    return Idle();
}

bool Supervisor::CanOpenBrowser() const {
    return m_state != State::Closing && m_state != State::Closed;
}

bool Supervisor::LoadUnderWay() const {
    return m_state == State::Restoring && m_command.IsSet();
}

std::map<wxString, wxString> Supervisor::ChildEnvironment() const {
    // Folders the stack does not have are left out: the system's programs
    // come along the PATH the manager was given.
    std::map<wxString, wxString> environment;
    wxArrayString entries;
    for (const char* folder : {"bin/ImageMagick", "ruby/bin", "mysql/bin"}) {
        const wxString directory = StackDirectory(folder);
        if (directory == m_root)
            continue;
        entries.Add(directory);
        if (wxString(folder) == "bin/ImageMagick")
            environment["MAGICK_HOME"] = directory;
    }
    if (!m_pathBeforeStack.empty())
        entries.Add(m_pathBeforeStack);
    environment["PATH"] = wxJoin(entries, wxPATH_SEP[0], 0);
    return environment;
}

wxString Supervisor::StackDirectory(const wxString& relative) const {
    wxString directory = m_root + wxFILE_SEP_PATH + relative;
    directory.Replace("/", wxFILE_SEP_PATH);
    return wxDirExists(platform::ReachablePath(directory)) ? directory : m_root;
}

platform::ProcessId Supervisor::StartCommand(wxArrayString argv, const wxString& directory,
                                             platform::SpawnOptions options,
                                             platform::ExitHandler onExit) {
    if (argv.empty() || !wxDirExists(platform::ReachablePath(directory)))
        return platform::ProcessId();
    std::map<wxString, wxString> environment = ChildEnvironment();
    for (const auto& entry : options.environment)
        environment[entry.first] = entry.second;
    // A program that cannot be found counts as not started.
    const wxString program = platform::FindProgram(argv[0], directory, environment["PATH"]);
    if (program.empty())
        return platform::ProcessId();
    argv[0] = program;
    options.workingDirectory = directory;
    options.environment = environment;
    return m_host.Spawn(argv, options, std::move(onExit));
}

// ---- Start-up ------------------------------------------------------------

void Supervisor::Begin() {
    Report({Event::Kind::ManagerStarted, "manager started in " + m_root});
    if (!appSettings.logMode)
        for (const OutputLog& log : m_instanceLogs)
            log.Empty();
    SetState(State::Preparing);
    CheckServices([this](bool) {
        m_failedTicks = 0;
        RemoveRailsLogs();
        After(m_host.timings.logRemovalPauseMs + m_host.timings.startupDelayMs,
              [this] { StartServers(true); });
    });
}

void Supervisor::Start() {
    if (!CanStart())
        return;
    Report({Event::Kind::StartedByOperator, "servers started by the operator"});
    m_failedTicks = 0;
    SetState(State::Preparing);
    // Processes still recorded from before (left running by a watchdog that
    // gave up) hold the ports; they go before the new ones start.
    KillInstances(AllInstances(), [this] {
        RemoveRailsLogs();
        After(m_host.timings.logRemovalPauseMs, [this] { StartServers(false); });
    });
}

void Supervisor::StartServers(bool openBrowser) {
    SetState(State::StartingUp);
    m_view.ShowStatus(wxGetTranslation("Starting Orvand-Protocol server... "));
    m_view.ShowLamp(SupervisorView::Lamp::Starting);
    // No busy notice: the status says it, and Stop works meanwhile.
    for (int i = 0; i < instanceCount; ++i)
        m_backoffMs[i] = 0;
    m_noneAnswered = false;
    m_instanceReason.clear();
    m_view.ShowReason(wxString());
    LaunchStep(0, openBrowser);
}

void Supervisor::LaunchStep(int index, bool openBrowser) {
    if (index == instanceCount) {
        JudgeStartup();
        return;
    }
    m_view.ShowProgress(
        wxString::Format(wxGetTranslation("launch %d of %d"), index + 1, instanceCount));
    const bool launched = LaunchInstance(index);
    Step next = [this, index, openBrowser] {
        if (index == 1 && openBrowser) {
            After(m_host.timings.browserDelayMs, [this, openBrowser] {
                OpenBrowser();
                LaunchStep(2, openBrowser);
            });
        } else {
            LaunchStep(index + 1, openBrowser);
        }
    };
    if (launched)
        After(m_host.timings.launchSettleMs, next);
    else
        next();
}

void Supervisor::JudgeStartup() {
    wxString down; // ports of the instances that do not run
    m_view.ShowProgress(wxString());
    int dead = 0;
    for (int i = 0; i < instanceCount; ++i)
        if (!m_host.ProcessAlive(m_instances[i]))
            down += wxString::Format(dead++ ? ", %d" : "%d", InstancePort(i));
    const wxString running =
        wxString::Format("%d of %d server instances run", instanceCount - dead, instanceCount);
    if (dead == instanceCount) {
        Report({Event::Kind::StartupFailed, "start-up failed: " + running});
        const wxString failed = wxGetTranslation("Starting Orvand-Protocol server failed");
        m_view.ShowStatus(failed);
        m_view.ShowLamp(SupervisorView::Lamp::Stop);
        m_host.Notify(failed, wxGetTranslation("None of the server instances is running."));
    } else {
        if (dead == 0)
            Report({Event::Kind::StartupComplete, "start-up complete: " + running});
        else
            Report({Event::Kind::StartupIncomplete,
                    "start-up incomplete: " + running + " (not running: " + down + ")"});
        m_view.ShowStatus(wxGetTranslation("Orvand-Protocol server run"));
        m_view.ShowLamp(SupervisorView::Lamp::Run);
    }
    m_watchdog->Start(m_host.timings.watchdogPeriodMs, true);
    SetState(State::Running);
    if (dead != 0 && dead != instanceCount)
        ShowServersStatus();
    RunPending();
}

void Supervisor::ShowNotRunning() {
    m_view.ShowReason(wxString());
    m_view.ShowStatus(wxGetTranslation("Orvand-Protocol server not running"));
    m_view.ShowLamp(SupervisorView::Lamp::Stop);
}

bool Supervisor::LaunchInstance(int index) {
    wxArrayString argv = platform::SplitCommandLine(appSettings.serverCommand);
    argv.Add("-p");
    argv.Add(wxString::Format("%d", InstancePort(index)));
    const wxString directory = m_root + wxFILE_SEP_PATH + "rails_app";
    // A launch that cannot be made is an end after no run at all, and
    // leaves nothing settling.
    m_launchedAtMs[index] = 0;
    if (!wxDirExists(platform::ReachablePath(directory))) {
        CountEnd(index, 0);
        return false;
    }

    platform::SpawnOptions options;
    options.output = appSettings.logMode ? platform::ChildOutput::InstanceShown
                                         : platform::ChildOutput::InstanceHidden;
    if (!appSettings.logMode) {
        m_instanceLogs[index].BeginRun(options);
    }
    // The id is known only once started; the exit handler runs later.
    auto started = std::make_shared<platform::ProcessId>();
    std::weak_ptr<int> alive = m_lifetime;
    m_instances[index] =
        StartCommand(argv, directory, options, [this, alive, started, index](int status) {
            if (!alive.expired())
                OnInstanceExit(index, *started, status);
        });
    *started = m_instances[index];
    if (!started->IsSet()) {
        CountEnd(index, 0);
        return false;
    }
    m_launchedAtMs[index] = m_host.SteadyMs();
    m_launchedAt[index] = m_host.Now();
    if (m_state != State::StartingUp)
        ++m_relaunches[index];
    return true;
}

void Supervisor::OnInstanceExit(int index, const platform::ProcessId& process, int status) {
    if (m_instances[index] != process)
        return;
    const bool killed =
        std::find(m_killWaiting.begin(), m_killWaiting.end(), index) != m_killWaiting.end();
    InstanceGone(index);
    if (killed)
        return;
    const long long ran = m_host.SteadyMs() - m_launchedAtMs[index];
    CountEnd(index, ran);
    // An end before the instance settled is most often a port someone else holds.
    const bool meantToRun =
        m_state == State::StartingUp || m_state == State::Running || m_state == State::Ticking;
    if (meantToRun && ran < m_host.timings.launchSettleMs) {
        CheckPortHolder(index);
        const wxString how =
            status < 0 ? wxString("abnormally") : wxString::Format("with exit status %d", status);
        Event ended{Event::Kind::InstanceEnded,
                    wxString::Format("server on port %d ended %lld ms after its launch %s",
                                     InstancePort(index), ran, how)};
        ended.port = InstancePort(index);
        ended.pid = process.pid;
        ended.output = InstanceOutput(index);
        if (!ended.output.empty())
            ended.text += ": " + ended.output;
        Report(ended);
    }
    ShowServersStatus();
    if (m_state == State::Running)
        ScheduleRelaunch(index);
}

// ---- Between ticks -------------------------------------------------------

// One backoff step per end, whatever ended it, judged by how long the
// process ran up to its end (not by when its relaunch comes round).
void Supervisor::CountEnd(int index, long long ranMs) {
    const Timings& t = m_host.timings;
    const int cap = std::max(t.watchdogPeriodMs, 1);
    if (m_backoffMs[index] == 0 || ranMs >= t.relaunchStableRunMs)
        m_backoffMs[index] = std::min(t.relaunchFirstDelayMs, cap);
    else
        m_backoffMs[index] = static_cast<int>(std::min<long long>(2LL * m_backoffMs[index], cap));
}

void Supervisor::ScheduleRelaunch(int index) {
    if (m_relaunch[index]->IsRunning())
        return;
    // A relaunch put off by other work keeps its wait.
    if (m_backoffMs[index] == 0)
        CountEnd(index, 0);
    m_relaunch[index]->Start(m_backoffMs[index], false);
}

void Supervisor::RelaunchNow(int index) {
    if (m_state != State::Running || m_host.ProcessAlive(m_instances[index]))
        return;
    ReportInstanceFailed(index);
    // A launch that fails at once has counted its end: it waits its turn again.
    if (!LaunchInstance(index))
        ScheduleRelaunch(index);
    else
        m_relaunchSettled[index]->Start(m_host.timings.launchSettleMs, false);
}

void Supervisor::CancelRelaunches() {
    for (const std::unique_ptr<Alarm>& relaunch : m_relaunch)
        if (relaunch)
            relaunch->Stop();
}

void Supervisor::ResumeRelaunches() {
    for (int i = 0; i < instanceCount; ++i)
        if (!m_host.ProcessAlive(m_instances[i]))
            ScheduleRelaunch(i);
}

void Supervisor::CheckPortHolder(int index) {
    const int port = InstancePort(index);
    // The processes of ours as they are now: a hung instance being replaced
    // still holds its port when the answer comes.
    std::vector<long> ours;
    for (const platform::ProcessId& process : m_instances)
        ours.push_back(process.pid);
    ours.push_back(m_command.pid);
    auto holder = std::make_shared<platform::PortUser>();
    Host* host = &m_host;
    std::weak_ptr<int> alive = m_lifetime;
    m_host.RunInBackground([host, holder, port] { *holder = host->PortHolder(port); },
                           [this, alive, holder, ours, index, port] {
                               if (alive.expired())
                                   return;
                               const long pid = holder->pid;
                               if (pid == 0) {
                                   m_namedHolder[index] = 0;
                                   return;
                               }
                               for (const platform::ProcessId& process : m_instances)
                                   if (process.pid == pid)
                                       return;
                               if (std::find(ours.begin(), ours.end(), pid) != ours.end() ||
                                   m_namedHolder[index] == pid || !m_host.IsStranger(pid))
                                   return;
                               m_namedHolder[index] = pid;
                               Event held{Event::Kind::PortHeld,
                                          wxString::Format("port %d is held by process %ld (%s)",
                                                           port, pid, holder->name)};
                               held.port = port;
                               Report(held);
                           });
}

// ---- Progress ------------------------------------------------------------

void Supervisor::StartProgress(Step step) {
    m_progressStep = std::move(step);
    m_progressAlarm->Start(std::max(m_host.timings.progressPeriodMs, 1), true);
}

void Supervisor::StopProgress() {
    if (!m_progressStep)
        return;
    m_progressAlarm->Stop();
    m_progressStep = nullptr;
    m_view.ShowProgress(wxString());
}

// ---- Watchdog ------------------------------------------------------------

void Supervisor::OnWatchdogAlarm() {
    if (m_state == State::Running)
        RunTick();
    else if (m_state != State::Ticking && m_watchdog->IsRunning())
        m_tickDue = true; // runs when the command under way has ended
}

void Supervisor::RunTick() {
    m_tickDue = false;
    m_resumeState = State::Running;
    // The instances are asked first, while the services are checked and the
    // window follows, so a healthy tick costs its requests alone; the
    // answers are judged after the services all the same.
    m_tickAnswers.reset();
    m_tickServicesChecked = false;
    AskInstances();
    SetState(State::Ticking);
    CheckServices([this](bool restarted) { AfterTickServices(restarted); });
}

// Instances that are gone need no question. One that runs but was launched
// within its settling time is not judged yet: it counts as answering. The
// others are asked all at once.
void Supervisor::AskInstances() {
    std::vector<std::string> urls;
    std::vector<int> asked;
    std::vector<bool> settling(instanceCount, false);
    for (int i = 0; i < instanceCount; ++i) {
        if (!m_host.ProcessAlive(m_instances[i]))
            continue;
        settling[i] = m_host.SteadyMs() - m_launchedAtMs[i] < m_host.timings.launchSettleMs;
        if (settling[i])
            continue;
        asked.push_back(i);
        urls.push_back(wxString::Format("http://localhost:%d/time?orvand=true", InstancePort(i))
                           .ToStdString());
    }
    std::weak_ptr<int> operation = m_operation;
    // Replacing the token cancels an earlier batch of this tick.
    m_probes = m_host.Probe(urls, m_host.timings.probeTimeoutSeconds,
                            [this, operation, asked, settling](std::vector<bool> answers) {
                                if (operation.expired())
                                    return;
                                std::vector<bool> answered = settling;
                                for (size_t k = 0; k < asked.size() && k < answers.size(); ++k) {
                                    answered[asked[k]] = answers[k];
                                    m_lastAnswer[asked[k]] =
                                        answers[k] ? Answer::Answered : Answer::NoAnswer;
                                }
                                m_tickAnswers = answered;
                                if (m_tickServicesChecked)
                                    JudgeTickAnswers();
                            });
}

void Supervisor::AfterTickServices(bool restarted) {
    if (m_failedTicks >= m_host.timings.giveUpAfterFailedTicks) {
        m_probes.reset();
        m_tickAnswers.reset();
        m_watchdog->Stop();
        ShowNotRunning();
        Report({Event::Kind::WatchdogGaveUp,
                wxString::Format("watchdog gave up: no server instance answered in %d checks",
                                 m_failedTicks)});
        m_host.Notify(
            wxGetTranslation("Orvand-Protocol server not running"),
            wxGetTranslation("No server instance answered the watchdog's checks; the "
                             "watchdog has stopped. Start the servers again with Start."));
        m_resumeState = State::Stopped;
        FinishTick();
        return;
    }
    m_tickServicesChecked = true;
    if (restarted) {
        // Answers given while the web server or the database was down say
        // nothing of the instances now.
        m_tickAnswers.reset();
        AskInstances();
        return;
    }
    if (m_tickAnswers)
        JudgeTickAnswers();
}

void Supervisor::JudgeTickAnswers() {
    m_probes.reset();
    const std::vector<bool> answers = *m_tickAnswers;
    m_tickAnswers.reset();
    m_tickServicesChecked = false;
    RepairStep(0, answers, 0);
}

// The instances that did not answer are replaced one after another, in
// index order, each with its own settling time.
void Supervisor::RepairStep(int index, std::vector<bool> answers, int failures) {
    while (index < instanceCount && answers[index])
        ++index;
    if (index == instanceCount) {
        m_noneAnswered = failures == instanceCount;
        if (m_noneAnswered)
            ++m_failedTicks;
        FinishTick();
        return;
    }
    ReportInstanceFailed(index);
    CheckPortHolder(index);
    KillInstances({index}, [this, index, answers, failures] {
        // Said while its replacement settles.
        ShowServersStatus();
        Step next = [this, index, answers, failures] {
            RepairStep(index + 1, answers, failures + 1);
        };
        if (LaunchInstance(index))
            After(m_host.timings.launchSettleMs, next);
        else
            next();
    });
}

void Supervisor::FinishTick() {
    ShowServersStatus();
    if (CheckStatisticsDue()) {
        StartStatistics();
        return;
    }
    SetState(m_resumeState);
    RunPending();
}

// ---- Stopping and ending -------------------------------------------------

void Supervisor::KillInstances(const std::vector<int>& indices, Step then) {
    m_killWaiting.clear();
    for (int index : indices) {
        const platform::ProcessId& process = m_instances[index];
        if (!process.IsSet() || !m_host.ProcessAlive(process))
            continue;
        // Asked first: a server finishes its requests and cleans up.
        m_host.Terminate(process);
        m_killWaiting.push_back(index);
    }
    if (m_killWaiting.empty()) {
        then();
        return;
    }
    m_afterKill = std::move(then);
    m_killSent = false;
    m_killAlarm->Start(std::max(m_host.timings.stopGraceMs, 0), false);
}

void Supervisor::OnKillAlarm() {
    if (!m_killSent) {
        m_killSent = true;
        for (int index : m_killWaiting)
            m_host.Kill(m_instances[index]);
        m_killAlarm->Start(std::max(m_host.timings.killWaitMs, 0), false);
        return;
    }
    // Whatever is still there did not go in time: one box for each.
    for (int index : m_killWaiting)
        if (m_host.ProcessAlive(m_instances[index]))
            m_view.ShowMessage(wxGetTranslation("Error server stopping. Please restart computer"),
                               wxOK | wxCENTRE);
    m_killWaiting.clear();
    Step then = std::move(m_afterKill);
    m_afterKill = nullptr;
    if (then)
        then();
}

void Supervisor::InstanceGone(int index) {
    const auto found = std::find(m_killWaiting.begin(), m_killWaiting.end(), index);
    if (found == m_killWaiting.end())
        return;
    m_killWaiting.erase(found);
    if (!m_killWaiting.empty())
        return;
    m_killAlarm->Stop();
    Step then = std::move(m_afterKill);
    m_afterKill = nullptr;
    if (then)
        then();
}

void Supervisor::StopServers(State during, Step then) {
    const bool meantToRun = ServersMeantToRun();
    CancelInFlight();
    SetState(during);
    m_view.ShowProgress(wxString());
    m_view.ShowBusy(wxString());
    SetActivity(wxString());
    if (meantToRun) {
        m_view.ShowLamp(SupervisorView::Lamp::Starting);
        m_view.ShowStatus(wxGetTranslation("Shutdown Orvand-Protocol server... "));
    }
    m_watchdog->Stop();
    m_tickDue = false;
    KillInstances(AllInstances(), [this, meantToRun, then] {
        if (!meantToRun) {
            then();
            return;
        }
        After(m_host.timings.stopPauseMs, [this, then] {
            ShowNotRunning();
            then();
        });
    });
}

void Supervisor::Stop() {
    if (!CanStop())
        return;
    Report({Event::Kind::StoppedByOperator, "servers stopped by the operator"});
    // The operator's last word: the servers stay down, also after a load
    // that waits. Waiting dumps and loads run once they are down.
    m_restartAfterRestore = false;
    DropQueuedStops();
    StopServers(State::Stopping, [this] {
        SetState(State::Stopped);
        RunPending();
    });
}

void Supervisor::Close() {
    if (m_state == State::Closing || m_state == State::Closed)
        return;
    if (LoadUnderWay())
        Report({Event::Kind::LoadStoppedByClosing, loadStoppedLine});
    // A command under way goes too; a half-written dump is not kept.
    if (m_command.IsSet())
        m_host.Kill(m_command);
    m_command = platform::ProcessId();
    if (!m_partialDump.empty())
        wxRemoveFile(m_partialDump);
    m_partialDump.clear();
    m_queue.clear();
    m_restartAfterRestore = false;
    StopServers(State::Closing, [this] {
        After(m_host.timings.closePauseMs, [this] {
            Report({Event::Kind::ManagerEnded, "manager ended"});
            SetState(State::Closed);
            m_view.Ended();
        });
    });
}

void Supervisor::EndNow() {
    if (LoadUnderWay())
        Report({Event::Kind::LoadStoppedByClosing, loadStoppedLine});
    CancelInFlight();
    m_watchdog->Stop();
    std::vector<platform::ProcessId> processes(std::begin(m_instances), std::end(m_instances));
    processes.push_back(m_command);
    // No grace here: a modal box holds the loop, so nothing could ring
    // after it, and the system that asked the manager to end is waiting.
    m_host.KillAndWait(processes, m_host.timings.killWaitMs);
    if (!m_partialDump.empty())
        wxRemoveFile(m_partialDump);
    m_partialDump.clear();
    Report({Event::Kind::ManagerEnded, "manager ended"});
    m_state = State::Closed;
}
