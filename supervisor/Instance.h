// One application-server instance on its port: its process, its launches,
// the backoff of its relaunches, its boot (asked until it first answers),
// its output, its last answer to the watchdog and its polite stop. While the servers are supervised
// it relaunches itself after an end; it tells the supervisor what changed.
#pragma once

#include "platform/Platform.h"
#include "supervisor/OutputLog.h"
#include "supervisor/Supervisor.h"

#include <wx/datetime.h>

#include <functional>
#include <memory>

class Alarm;
class Host;

class Instance {
public:
    Instance(Supervisor& supervisor, int index);
    ~Instance();

    int Index() const { return m_index; }
    int Port() const { return 3000 + m_index; }
    const platform::ProcessId& Process() const { return m_process; }
    bool Running() const;
    // Running and not yet answered since its launch, within its boot limit:
    // asked often, judged by nobody.
    bool Booting() const;
    // How long the boot under way has lasted.
    long long BootingForMs() const;
    // Counted as up: running, answered since its launch, not found silent
    // by the watchdog since, and not on its way out.
    bool Up() const;
    const wxDateTime& LaunchedAt() const { return m_launchedAt; }
    int Relaunches() const { return m_relaunches; }
    int BackoffMs() const { return m_backoffMs; }
    Supervisor::Answer LastAnswer() const { return m_lastAnswer; }
    const OutputLog& Log() const { return m_log; }

    // Launches the instance now. watchdog: a relaunch, counted as one. A
    // launch that cannot be made counts as an end after no run at all: it
    // is said with its cause, and a supervised instance is launched again
    // after its backoff.
    bool Launch(bool byWatchdog);
    // The supervised instance relaunches itself after each end, once its
    // backoff has passed; one found gone when supervision begins waits its
    // backoff too.
    void Supervise(bool on);
    // A fresh start-up sequence: no backoff carried over.
    void ResetBackoff() { m_backoffMs = 0; }
    // The watchdog's answer for the process it asked.
    void NoteAnswer(const platform::ProcessId& asked, bool answered);
    // "PID server failed terminate", to error.log and the journal; nothing
    // when the last launch made no process (it said why when it failed).
    void ReportFailed();
    // The last line the current run wrote, noted as the reason shown.
    wxString Output();
    // An event of this instance's current process, its last line after the text.
    Event SaidWithLastLine(Event::Kind kind, const wxString& text);
    // Names, in the event log, a process of someone else's that holds the port.
    void CheckPortHolder();

    // Asks the process and its tree to end; what is left after the grace is
    // killed; then runs once the tree is gone or the kill wait is over.
    // then learns whether something was still there. byControlCommand:
    // only the control command asked, and no box waits for the operator.
    void Stop(std::function<void(bool stillThere)> then, bool byControlCommand = false);
    bool Stopping() const { return static_cast<bool>(m_afterStop); }

private:
    void OnExit(const platform::ProcessId& process, int status);
    // The launcher ended and left its server listening: the instance is
    // the server's from now on.
    void OnBackground(const platform::ProcessId& launcher, const platform::ProcessId& server);
    void LaunchFailed(const platform::LaunchError& error);
    // One backoff step per end, judged by how long the process ran.
    void CountEnd(long long ranMs);
    void ScheduleRelaunch();
    void RelaunchNow();
    void OnStopAlarm();
    void StopDone();
    void AskBooting();
    void OnBootAnswer(const platform::ProcessId& process, bool answered);
    // Not answered within the boot limit: said, stopped, and launched again
    // after its backoff.
    void BootLimitPassed();
    void EndBoot();

    Supervisor& m_supervisor;
    Host& m_host;
    const int m_index;
    OutputLog m_log;

    platform::ProcessId m_process;
    // The launcher that handed the instance over to m_process, if any: what
    // was asked of it is the server's.
    platform::ProcessId m_launcher;
    long long m_launchedAtMs = 0; // steady clock
    wxDateTime m_launchedAt;
    int m_backoffMs = 0;
    int m_relaunches = 0;
    bool m_supervised = false;
    Supervisor::Answer m_lastAnswer = Supervisor::Answer::NotAsked;
    bool m_silent = false; // the current process did not answer the watchdog
    bool m_booting = false;
    // Answered after the launcher ended and before its end was heard.
    bool m_answeredBeforeHandOver = false;
    bool m_answered = false; // the current process has answered once
    long m_namedHolder = 0;
    std::unique_ptr<Alarm> m_relaunch;
    std::unique_ptr<Alarm> m_bootAlarm;
    std::shared_ptr<void> m_bootQuestion;

    // The stop under way: the grace, then the kill, then the kill wait.
    enum class StopPhase { Grace, KillWait };
    StopPhase m_stopPhase = StopPhase::Grace;
    long long m_stopDeadlineMs = 0;
    std::unique_ptr<Alarm> m_stopAlarm;
    std::function<void(bool)> m_afterStop;
    // Someone at the window, or the manager itself, asked for the stop under way.
    bool m_stopBoxWanted = false;
    platform::ProcessId m_stopped; // the process the stop is about

    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
