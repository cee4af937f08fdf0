// Everything the manager does to the world outside its own memory goes
// through Host: processes, timers and the clock, HTTP probes, the service
// manager, work off the GUI thread and modal dialogs. The program runs on
// the real one; tests install their own.
#pragma once

#include "platform/Platform.h"
#include "supervisor/EventLog.h"

#include <wx/datetime.h>
#include <wx/string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class wxWindow;

// The fixed waits and periods of the manager, in one place.
struct Timings {
    int startupDelayMs = 100;         // window shown -> first start-up sequence
    int watchdogPeriodMs = 300000;    // one watchdog tick
    int launchSettleMs = 10000;       // between the launches of a start-up or a repair
    int bootProbePeriodMs = 500;      // between questions to a booting instance
    long bootProbeTimeoutSeconds = 2; // one question to a booting instance
    int logRemovalPauseMs = 1000;     // after the application's logs are removed
    int stopGraceMs = 3000;           // asked to end -> killed
    int killWaitMs = 500;             // how long a killed instance may take to go
    int stopPollMs = 100;             // between looks at what a stopped process left
    int stopPauseMs = 1000;           // after the instances are stopped
    int closePauseMs = 500;           // before the window goes
    int outputDrainMs = 200;          // the manager's end -> children's output no longer read
    long probeTimeoutSeconds = 20;    // connect and whole transfer of one probe
    int giveUpAfterFailedTicks = 15;  // all-failed ticks before the watchdog gives up
    // An instance that ends between ticks is relaunched after a backoff: the
    // first wait, doubled for each end that follows a short run, never more
    // than the watchdog period; a run this long starts it again.
    int relaunchFirstDelayMs = 100;
    int relaunchStableRunMs = 60000;
    int progressPeriodMs = 1000; // between updates of long work's progress
    int journalFlushMs = 200;    // at the end, for entries the journal has yet to take
    // The front web server's balancer manager: one request's limit, and how
    // long a member set to drain may keep requests busy before its stop.
    long frontRequestTimeoutSeconds = 5;
    int frontDrainPollMs = 200;
    int frontDrainLimitMs = 10000;
    // The control channel: a client that says nothing is dropped after the
    // first; one that waits for long work hears from the manager every
    // second; the control command gives up after the third without a word,
    // and after the fourth without a connection.
    int controlSilenceMs = 2000;
    int controlKeepAliveMs = 5000;
    int controlClientSilenceMs = 30000;
    int controlConnectMs = 5000;
};

// A timer that calls its owner back on the GUI thread.
class Alarm {
public:
    virtual ~Alarm() = default;
    virtual void Start(int ms, bool repeating) = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
};

class Host {
public:
    virtual ~Host() = default;

    Timings timings;

    // Processes
    virtual platform::ProcessId Spawn(const wxArrayString& argv,
                                      const platform::SpawnOptions& options,
                                      platform::ExitHandler onExit);
    virtual bool ProcessAlive(const platform::ProcessId& process);
    virtual void Terminate(const platform::ProcessId& process);
    // The process or what is left of its tree after a request to end.
    virtual bool TreeAlive(const platform::ProcessId& process);
    virtual void Kill(const platform::ProcessId& process);
    virtual void KillAndWait(const std::vector<platform::ProcessId>& processes, int waitMs);
    // Blocks briefly: run it inside RunInBackground's work.
    virtual platform::PortUser PortHolder(int port);
    virtual bool IsStranger(long pid);
    virtual long long InputPosition(const platform::ProcessId& process);

    // Time
    virtual wxDateTime Now();
    // A clock for spans, unmoved by changes of the time of day.
    virtual long long SteadyMs();
    virtual std::unique_ptr<Alarm> MakeAlarm(std::function<void()> onRing);

    // Asks every URL at once; done gets one answer per URL, in order, on the
    // GUI thread. Returns a token that cancels the batch when destroyed.
    virtual std::shared_ptr<void> Probe(const std::vector<std::string>& urls, long timeoutSeconds,
                                        std::function<void(std::vector<bool>)> done);

    // Asks a booting instance once; done hears whether it answered, on the
    // GUI thread. The token cancels the question when destroyed.
    virtual std::shared_ptr<void> ProbeBooting(const std::string& url, long timeoutSeconds,
                                               std::function<void(bool)> done);

    // One GET, or a POST of the urlencoded form when it is not empty; done
    // gets the reply on the GUI thread. The token cancels it when destroyed.
    virtual std::shared_ptr<void> Fetch(const std::string& url, const std::string& form,
                                        const std::string& referer, long timeoutSeconds,
                                        std::function<void(platform::HttpReply)> done);

    // Services (these block: they run inside RunInBackground's work)
    virtual platform::ServiceState QueryService(const wxString& name);
    virtual void RestartService(const wxString& name, bool missing, const wxString& stackDirectory);

    // Runs work off the GUI thread, then then on it.
    virtual void RunInBackground(std::function<void()> work, std::function<void()> then);
    // Runs the function on the GUI thread soon; safe from any thread.
    virtual void Post(std::function<void()> function);

    // The operator's records outside the window: the system journal gets
    // every event; the desktop is told of failures the operator must act on.
    // Neither waits: an entry the journal does not take at once is dropped
    // and counted, and the count is written once it takes entries again.
    virtual void Journal(const Event& event);
    virtual void Notify(const wxString& title, const wxString& text);
    // For the manager's last moments: waits up to waitMs for the journal to
    // take what it has not yet, and returns how many entries are lost (those
    // still waiting and those dropped and not yet counted there). Blocks.
    long FlushJournal(int waitMs);

    // Modal dialogs, never called from inside the supervisor.
    virtual void ShowMessage(const wxString& message, const wxString& caption, long style,
                             wxWindow* parent);
    // wxYES or wxNO.
    virtual int AskYesNo(const wxString& message, const wxString& caption, long style,
                         wxWindow* parent);
    // Empty when the operator cancels.
    virtual wxString ChooseFile(const wxString& message, const wxString& defaultDirectory,
                                const wxString& defaultName, const wxString& extension,
                                const wxString& wildcard, int flags, wxWindow* parent);
    // How many of the dialogs above are open right now.
    int OpenDialogs() const { return m_openDialogs; }

protected:
    // Counts a dialog as open for its lifetime.
    class DialogOpen {
    public:
        explicit DialogOpen(Host& host) : m_host(host) { ++m_host.m_openDialogs; }
        ~DialogOpen() { --m_host.m_openDialogs; }

    private:
        Host& m_host;
    };

private:
    int m_openDialogs = 0;
    std::mutex m_journalMutex;
    long m_journalDropped = 0;
};

Host& TheHost();
// Installs another host (not owned); nullptr goes back to the real one.
void UseHost(Host* host);
