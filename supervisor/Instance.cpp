#include "supervisor/Instance.h"

#include "app/AppSettings.h"
#include "supervisor/Host.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include <algorithm>

Instance::Instance(Supervisor& supervisor, int index)
    : m_supervisor(supervisor), m_host(supervisor.GetHost()), m_index(index),
      m_log(supervisor.Root(), wxString::Format("instance-%d.log", 3000 + index)) {
    m_relaunch = m_host.MakeAlarm([this] { RelaunchNow(); });
    m_bootAlarm = m_host.MakeAlarm([this] { AskBooting(); });
    m_stopAlarm = m_host.MakeAlarm([this] { OnStopAlarm(); });
}

Instance::~Instance() = default;

bool Instance::Running() const {
    return m_process.IsSet() && m_host.ProcessAlive(m_process);
}

bool Instance::Booting() const {
    return m_booting && Running();
}

long long Instance::BootingForMs() const {
    return Booting() ? m_host.SteadyMs() - m_launchedAtMs : 0;
}

bool Instance::Up() const {
    return m_answered && !m_silent && !Stopping() && Running();
}

bool Instance::Launch(bool byWatchdog) {
    m_relaunch->Stop();
    EndBoot();
    m_launcher = platform::ProcessId();
    wxArrayString argv = platform::SplitCommandLine(appSettings.serverCommand);
    argv.Add("-p");
    argv.Add(wxString::Format("%d", Port()));
    const wxString directory = m_supervisor.Root() + wxFILE_SEP_PATH + "rails_app";
    m_silent = false;
    m_answered = false;

    platform::SpawnOptions options;
    options.output = appSettings.logMode ? platform::ChildOutput::InstanceShown
                                         : platform::ChildOutput::InstanceHidden;
    platform::LaunchError error;
    options.error = &error;
    if (!appSettings.logMode) {
        m_log.BeginRun(options);
    }
    // The id is known only once started; the exit handler runs later.
    auto started = std::make_shared<platform::ProcessId>();
    std::weak_ptr<int> alive = m_lifetime;
    // A launcher that leaves its server running in the background hands
    // the instance over to it.
    options.port = Port();
    options.onBackground = [this, alive, started](const platform::ProcessId& server) {
        const platform::ProcessId launcher = *started;
        *started = server;
        if (!alive.expired())
            OnBackground(launcher, server);
    };
    const platform::ProcessId previous = m_process;
    m_process =
        m_supervisor.StartCommand(argv, directory, options, [this, alive, started](int status) {
            if (!alive.expired())
                OnExit(*started, status);
        });
    *started = m_process;
    if (!started->IsSet()) {
        // Without its folder no launch was tried: the process on record stays.
        if (!wxDirExists(platform::ReachablePath(directory)))
            m_process = previous;
        LaunchFailed(error);
        return false;
    }
    m_launchedAtMs = m_host.SteadyMs();
    m_launchedAt = m_host.Now();
    if (byWatchdog)
        ++m_relaunches;
    m_booting = true;
    m_bootAlarm->Start(std::max(m_host.timings.bootProbePeriodMs, 1), false);
    return true;
}

// An end after no run at all, whoever launched it: said with its cause, and
// a supervised instance tries again after its backoff.
void Instance::LaunchFailed(const platform::LaunchError& error) {
    CountEnd(0);
    const wxString why = error.text.empty() ? wxString("cause unknown") : error.text;
    Event failed{Event::Kind::InstanceLaunchFailed,
                 wxString::Format("server on port %d could not be launched: %s", Port(), why)};
    failed.port = Port();
    m_supervisor.Report(failed);
    m_supervisor.SetInstanceReason(
        wxString::Format(wxGetTranslation("%d: could not be launched: %s"), Port(),
                         error.localText.empty() ? why : error.localText));
    if (m_supervised)
        ScheduleRelaunch();
}

// ---- The boot ------------------------------------------------------------------

// Until its first answer the instance is asked every probe period, one
// question at a time; a refused connection is no failure, only the boot
// limit is. The boot lasts until its process's end is heard: a launcher
// that has ended may yet hand the instance over to its server, and the
// question is about the port.
void Instance::AskBooting() {
    if (!m_booting)
        return;
    const platform::ProcessId asked = m_process;
    std::weak_ptr<int> alive = m_lifetime;
    m_bootQuestion = m_host.ProbeBooting(
        wxString::Format("http://localhost:%d/time?orvand=true", Port()).ToStdString(),
        m_host.timings.bootProbeTimeoutSeconds, [this, alive, asked](bool answered) {
            if (!alive.expired())
                OnBootAnswer(asked, answered);
        });
}

void Instance::OnBootAnswer(const platform::ProcessId& process, bool answered) {
    // A question asked of the launcher was answered by its server.
    if ((process != m_process && process != m_launcher) || !m_booting)
        return;
    m_bootQuestion.reset();
    if (!Running()) {
        // Ended, its end not heard yet: an answer is the server's if the
        // launcher hands the instance over to it, and lost with a plain end.
        m_answeredBeforeHandOver = m_answeredBeforeHandOver || answered;
        if (!answered)
            m_bootAlarm->Start(std::max(m_host.timings.bootProbePeriodMs, 1), false);
        return;
    }
    const long long bootedMs = m_host.SteadyMs() - m_launchedAtMs;
    if (answered) {
        EndBoot();
        m_answered = true;
        Event answering{Event::Kind::InstanceAnswering,
                        wxString::Format("server on port %d answers %.1f s after its launch",
                                         Port(), bootedMs / 1000.0)};
        answering.port = Port();
        answering.pid = m_process.pid;
        m_supervisor.Report(answering);
        m_supervisor.InstanceAnswered(m_index);
        return;
    }
    if (bootedMs >= appSettings.bootLimitSeconds * 1000LL) {
        BootLimitPassed();
        return;
    }
    m_bootAlarm->Start(std::max(m_host.timings.bootProbePeriodMs, 1), false);
}

void Instance::BootLimitPassed() {
    EndBoot();
    CheckPortHolder();
    const Event late =
        SaidWithLastLine(Event::Kind::InstanceBootLimit,
                         wxString::Format("server on port %d did not answer within %d s", Port(),
                                          appSettings.bootLimitSeconds));
    m_supervisor.Report(late);
    wxString reason = wxString::Format(wxGetTranslation("%d: did not answer within %d s"), Port(),
                                       appSettings.bootLimitSeconds);
    if (!late.output.empty())
        reason += ": " + late.output;
    m_supervisor.SetInstanceReason(reason);
    // A boot that never answered is a short run, whatever its length: the
    // backoff grows with each one.
    Stop([this](bool) {
        CountEnd(0);
        m_supervisor.ShowServersStatus();
        if (m_supervised && !Running())
            ScheduleRelaunch();
    });
    m_supervisor.InstanceBootFailed(m_index);
}

void Instance::EndBoot() {
    m_booting = false;
    m_answeredBeforeHandOver = false;
    m_bootAlarm->Stop();
    m_bootQuestion.reset();
}

void Instance::Supervise(bool on) {
    m_supervised = on;
    if (!on)
        m_relaunch->Stop();
    else if (!Running())
        ScheduleRelaunch();
}

void Instance::NoteAnswer(const platform::ProcessId& asked, bool answered) {
    m_lastAnswer = answered ? Supervisor::Answer::Answered : Supervisor::Answer::NoAnswer;
    if (asked == m_process || (asked.IsSet() && asked == m_launcher))
        m_silent = !answered;
}

void Instance::ReportFailed() {
    // A launch that made no process has said so already, with its cause:
    // there is no process to name.
    if (!m_process.IsSet())
        return;
    Event failed{Event::Kind::InstanceFailed,
                 wxString::Format("%ld server failed terminate", m_process.pid)};
    failed.port = Port();
    failed.pid = m_process.pid;
    failed.output = Output();
    m_supervisor.Report(failed);
}

Event Instance::SaidWithLastLine(Event::Kind kind, const wxString& text) {
    Event event{kind, text};
    event.port = Port();
    event.pid = m_process.pid;
    event.output = Output();
    if (!event.output.empty())
        event.text += ": " + event.output;
    return event;
}

wxString Instance::Output() {
    if (appSettings.logMode)
        return wxString(); // the operator sees it already
    const wxString line = m_log.LastLine();
    if (!line.empty())
        m_supervisor.SetInstanceReason(wxString::Format("%d: %s", Port(), line));
    return line;
}

void Instance::OnExit(const platform::ProcessId& process, int status) {
    if (process != m_process)
        return;
    const bool booting = m_booting;
    EndBoot();
    // An end asked for is no failure, whenever it comes.
    if (process == m_stopped) {
        if (Stopping() && !m_host.TreeAlive(m_stopped))
            StopDone();
        return;
    }
    const long long ran = m_host.SteadyMs() - m_launchedAtMs;
    CountEnd(ran);
    // An end before the first answer is most often a port someone else holds.
    if (m_supervisor.ServersMeantToRun() && booting) {
        CheckPortHolder();
        const wxString how =
            status < 0 ? wxString("abnormally") : wxString::Format("with exit status %d", status);
        m_supervisor.Report(
            SaidWithLastLine(Event::Kind::InstanceEnded,
                             wxString::Format("server on port %d ended %lld ms after its launch %s",
                                              Port(), ran, how)));
    }
    m_supervisor.ShowServersStatus();
    if (m_supervised)
        ScheduleRelaunch();
}

void Instance::OnBackground(const platform::ProcessId& launcher,
                            const platform::ProcessId& server) {
    if (launcher != m_process)
        return;
    m_process = server;
    m_launcher = launcher;
    // A stop asked of the launcher is about the server now.
    if (m_stopped == launcher)
        m_stopped = server;
    Event background{Event::Kind::InstanceInBackground,
                     wxString::Format("server on port %d went to the background as process %ld",
                                      Port(), server.pid)};
    background.port = Port();
    background.pid = server.pid;
    m_supervisor.Report(background);
    if (m_answeredBeforeHandOver)
        OnBootAnswer(server, true);
    m_supervisor.ShowServersStatus();
}

// ---- Relaunch backoff ------------------------------------------------------

// One backoff step per end, whatever ended it, judged by how long the
// process ran up to its end (not by when its relaunch comes round): the
// first wait, doubled for each end that follows a short run, never more than
// the watchdog period.
void Instance::CountEnd(long long ranMs) {
    const Timings& t = m_host.timings;
    const int cap = std::max(t.watchdogPeriodMs, 1);
    if (m_backoffMs == 0 || ranMs >= t.relaunchStableRunMs)
        m_backoffMs = std::min(t.relaunchFirstDelayMs, cap);
    else
        m_backoffMs = static_cast<int>(std::min<long long>(2LL * m_backoffMs, cap));
}

void Instance::ScheduleRelaunch() {
    if (m_relaunch->IsRunning())
        return;
    if (m_backoffMs == 0)
        CountEnd(0);
    m_relaunch->Start(m_backoffMs, false);
}

void Instance::RelaunchNow() {
    if (!m_supervised || Running() || Stopping())
        return;
    ReportFailed();
    Launch(true);
}

void Instance::CheckPortHolder() {
    const int port = Port();
    // The processes of ours as they are now: a hung instance being replaced
    // still holds its port when the answer comes.
    const std::vector<long> ours = m_supervisor.OwnProcesses();
    auto holder = std::make_shared<platform::PortUser>();
    Host* host = &m_host;
    std::weak_ptr<int> alive = m_lifetime;
    m_host.RunInBackground([host, holder, port] { *holder = host->PortHolder(port); },
                           [this, alive, holder, ours, port] {
                               if (alive.expired())
                                   return;
                               const long pid = holder->pid;
                               if (pid == 0) {
                                   m_namedHolder = 0;
                                   return;
                               }
                               const std::vector<long> now = m_supervisor.OwnProcesses();
                               if (std::find(now.begin(), now.end(), pid) != now.end() ||
                                   std::find(ours.begin(), ours.end(), pid) != ours.end() ||
                                   m_namedHolder == pid || !m_host.IsStranger(pid))
                                   return;
                               m_namedHolder = pid;
                               Event held{Event::Kind::PortHeld,
                                          wxString::Format("port %d is held by process %ld (%s)",
                                                           port, pid, holder->name)};
                               held.port = port;
                               m_supervisor.Report(held);
                           });
}

// ---- The stop's grace --------------------------------------------------------

// Asked first, with the whole tree: a server finishes its requests and
// cleans up, and so do the processes it started. Whatever is left when the
// grace is over is killed, whether or not the first process has gone.
void Instance::Stop(std::function<void(bool)> then, bool byControlCommand) {
    m_relaunch->Stop();
    EndBoot();
    if (Stopping()) {
        m_stopBoxWanted = m_stopBoxWanted || !byControlCommand;
        // Both callers hear of the end.
        std::function<void(bool)> first = std::move(m_afterStop);
        m_afterStop = [first, then](bool stillThere) {
            first(stillThere);
            if (then)
                then(stillThere);
        };
        return;
    }
    if (!m_process.IsSet() || !m_host.TreeAlive(m_process)) {
        if (then)
            then(false);
        return;
    }
    m_stopped = m_process;
    m_stopBoxWanted = !byControlCommand;
    m_afterStop = then ? std::move(then) : [](bool) {};
    m_host.Terminate(m_stopped);
    m_stopPhase = StopPhase::Grace;
    m_stopDeadlineMs = m_host.SteadyMs() + std::max(m_host.timings.stopGraceMs, 0);
    OnStopAlarm();
}

void Instance::OnStopAlarm() {
    if (!m_afterStop)
        return;
    if (!m_host.TreeAlive(m_stopped)) {
        StopDone();
        return;
    }
    const long long now = m_host.SteadyMs();
    if (now >= m_stopDeadlineMs) {
        if (m_stopPhase == StopPhase::KillWait) {
            StopDone();
            return;
        }
        m_host.Kill(m_stopped);
        m_stopPhase = StopPhase::KillWait;
        m_stopDeadlineMs = now + std::max(m_host.timings.killWaitMs, 0);
        if (!m_afterStop || !m_host.TreeAlive(m_stopped)) {
            if (m_afterStop)
                StopDone();
            return;
        }
    }
    // The first process's end is heard at once; what it leaves behind is
    // looked at now and then.
    const long long wait =
        std::min<long long>(m_stopDeadlineMs - now, std::max(m_host.timings.stopPollMs, 1));
    m_stopAlarm->Start(static_cast<int>(std::max<long long>(wait, 0)), false);
}

void Instance::StopDone() {
    m_stopAlarm->Stop();
    const bool stillThere = m_host.TreeAlive(m_stopped);
    std::function<void(bool)> then = std::move(m_afterStop);
    m_afterStop = nullptr;
    // Whatever is still there did not go in time: one box for each, or,
    // for the control command alone, the line under the status.
    const wxString failed = wxGetTranslation("Error server stopping. Please restart computer");
    if (stillThere && m_stopBoxWanted)
        m_supervisor.View().ShowMessage(failed, wxOK | wxCENTRE);
    else if (stillThere)
        m_supervisor.ShowWorkFailure(failed);
    then(stillThere);
}
