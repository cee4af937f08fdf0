// The benchmark's only contact with the manager's own code. Everything else
// in bench/ sees this interface and nothing of the window or the supervisor.
//
// Each call returns when what it started has finished. While it waits, the
// toolkit's event loop keeps turning (timers fire), whether the manager does
// the work inside the call or hands it to the event loop.
#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>
#include <vector>
#include <string>

class ManagerDriver {
public:
    // The manager works on the installation tree at root (laid out by
    // scripts/make-tree); the driver changes into it, as the program does.
    explicit ManagerDriver(const wxString& root);
    ~ManagerDriver();
    ManagerDriver(const ManagerDriver&) = delete;
    ManagerDriver& operator=(const ManagerDriver&) = delete;

    static int InstanceCount();
    // How long the real program waits on purpose before its window shows.
    static int PrescribedWaitBeforeWindowMs();

    // The program's own timings, ticks only when RunTick asks.
    void UseRealTimings();
    // Every pause of the program shortened to launchSettleMs.
    void UseShortTimings(int launchSettleMs, long probeTimeoutSeconds);
    void UseDatabaseAccount(const wxString& user, const wxString& password);
    // The front web server's balancer manager page and balancer; empty: none.
    void UseFrontBalancer(const wxString& managerUrl, const wxString& balancer);
    // The command that starts an instance (run in rails_app, -p PORT appended).
    void UseServerCommand(const wxString& command);
    // Every end of an instance counts as the end of a long run: its
    // relaunch waits the backoff's first step, never a doubled one.
    void TreatEveryRunAsLong();

    // Creates and shows the window; the start-up sequence is then due.
    bool OpenManager();
    // Returns when the start-up sequence has judged its result (all launches
    // made or cancelled, the status shown, the watchdog armed).
    bool RunStartup(int timeoutMs);
    // One watchdog tick: returns when every probe's result has been handled
    // and every relaunch the tick decided on has its new process recorded.
    bool RunTick(int timeoutMs);
    // One batch of questions a tick asked the instances it judges.
    struct ProbeBatch {
        int asked;
        int unanswered;
        double waitedMs; // until the answers were handed over; -1: never
    };
    // The batches the last RunTick asked, in order.
    std::vector<ProbeBatch> LastTickBatches() const;
    // Dump of the application's database into path; returns when the dump
    // command has ended and its end was handled. True when it succeeded.
    bool Dump(const wxString& path, int timeoutMs);
    // Loads the dump at path; with the servers running, they are stopped
    // first and back up when this returns. True when the load succeeded.
    bool Restore(const wxString& path, int timeoutMs);
    // Stop, as its button: returns when the instances are down. False when
    // Stop could not act or the servers did not come down in time.
    bool Stop(int timeoutMs);
    // Start, as its button: returns when the start-up sequence has judged
    // its result.
    bool Start(int timeoutMs);
    // Restart, as its button: the instances one at a time, each once the
    // others answer; returns when the restart has ended. True when it
    // completed (all four answer, no box).
    bool Restart(int timeoutMs);
    // The control channel the program opens, on this manager, at endpoint.
    bool OpenControlChannel(const wxString& endpoint);
    // One request of the control command from another thread, as the
    // command sends it; returns the wall time to the answer's end in ms,
    // -1 when it failed. The loop keeps turning meanwhile.
    double AskControl(const wxString& endpoint, const std::string& request, int timeoutMs);
    // Process id of instance i, 0 when none is recorded.
    long InstancePid(int index) const;
    // Whether instance i runs and has answered since its launch (it no
    // longer boots): only such an instance is asked by a tick.
    bool InstanceAnswered(int index) const;
    int InstancePort(int index) const;
    // The longest a start of a child held the GUI thread since the last call.
    double TakeLargestSpawnMs();
    // Closes the window; returns when it is gone and the instances with it.
    bool Close();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Keeps the event loop turning until done() holds; false on time-out.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);
// Keeps the event loop turning for a while.
void PumpFor(int ms);
