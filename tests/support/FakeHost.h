// A host where nothing real happens: time moves only when the test says,
// children live and die when the test says, probes are answered by the test.
// For the supervisor's own logic, without a display, servers or waiting.
#pragma once

#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

class FakeHost : public Host {
public:
    struct Child {
        platform::ProcessId id;
        wxArrayString argv;
        platform::SpawnOptions options;
        platform::ExitHandler onExit;
        bool alive = true;
        bool diesWhenKilled = true;
        // One that survives a kill survives the request to end too.
        bool diesWhenTerminated = true;
        bool killed = false;
        // What it started outlives its own end on a request to end, until killed.
        bool treeOutlivesTerminate = false;
        bool terminated = false;
    };
    struct PendingProbe {
        std::vector<std::string> urls;
        std::function<void(std::vector<bool>)> done;
        std::shared_ptr<bool> cancelled;
        bool answered = false;
    };

    FakeHost();

    long long nowMs = 0;
    std::vector<Child> children;
    std::vector<PendingProbe> probes;
    std::map<wxString, platform::ServiceState> services;
    std::vector<wxString> serviceCalls; // "query NAME", "restart NAME missing|stopped"
    bool spawnFails = false;
    wxString spawnError = "Resource temporarily unavailable"; // why, when it fails
    // Whether the instance on the port answers a question while it boots;
    // asked anew each time. By default every one answers at once.
    std::function<bool(int port)> answersWhileBooting = [](int) { return true; };
    int bootQuestions = 0;
    // Held: questions to a booting instance get no answer until the test
    // gives one with AnswerHeldBootQuestions.
    bool holdBootAnswers = false;
    struct HeldBootQuestion {
        std::function<void(bool)> done;
        std::shared_ptr<bool> cancelled;
    };
    std::vector<HeldBootQuestion> heldBootQuestions;
    // Called with every child as it starts, before the supervisor hears of it.
    std::function<void(const Child&)> onSpawn;
    std::vector<Event> journal;
    // Every request to end and kill of a running child, in order:
    // "terminate PID", "kill PID".
    std::vector<wxString> stops;
    struct Notification {
        wxString title, text;
    };
    std::vector<Notification> notifications;
    std::map<int, platform::PortUser> portHolders; // by port; absent: nobody
    std::set<long> ownProcesses;                   // processes of the manager's trees, by id
    std::map<long, long long> inputPositions;      // by pid; absent: unknown

    // Runs what was posted, then every alarm due up to ms from now, in order.
    void Advance(long long ms);
    // Runs what was posted (process ends, service results, late answers).
    void Flush();
    // The child ends by itself with that status; its end is reported later.
    void Exit(size_t child, int status);
    // The child, a launcher, ends with status 0 and leaves its server
    // listening in the background: the server, a new child, takes over its
    // end. Until ReportHandOvers the launcher has ended unheard, as while the
    // real hand-over waits for the event loop. Returns the server's index.
    size_t GoToBackground(size_t launcher);
    void ReportHandOvers();
    // Answers the last probe batch.
    void Answer(const std::vector<bool>& answers);
    // Answers every held question to a booting instance not given up yet;
    // returns how many were answered.
    int AnswerHeldBootQuestions(bool answered);
    // Children of the stack that still run (the browser is not counted).
    int AliveInstances() const;
    // Index of the last child whose program name ends with the text.
    int LastChild(const wxString& programSuffix) const;

    platform::ProcessId Spawn(const wxArrayString& argv, const platform::SpawnOptions& options,
                              platform::ExitHandler onExit) override;
    bool ProcessAlive(const platform::ProcessId& process) override;
    void Terminate(const platform::ProcessId& process) override;
    bool TreeAlive(const platform::ProcessId& process) override;
    void Kill(const platform::ProcessId& process) override;
    void KillAndWait(const std::vector<platform::ProcessId>& processes, int waitMs) override;
    wxDateTime Now() override;
    long long SteadyMs() override { return nowMs; }
    platform::PortUser PortHolder(int port) override;
    bool IsStranger(long pid) override { return ownProcesses.count(pid) == 0; }
    long long InputPosition(const platform::ProcessId& process) override;
    std::unique_ptr<Alarm> MakeAlarm(std::function<void()> onRing) override;
    std::shared_ptr<void> Probe(const std::vector<std::string>& urls, long timeoutSeconds,
                                std::function<void(std::vector<bool>)> done) override;
    std::shared_ptr<void> ProbeBooting(const std::string& url, long timeoutSeconds,
                                       std::function<void(bool)> done) override;
    platform::ServiceState QueryService(const wxString& name) override;
    void RestartService(const wxString& name, bool missing,
                        const wxString& stackDirectory) override;
    void RunInBackground(std::function<void()> work, std::function<void()> then) override;
    void Post(std::function<void()> function) override;
    void Journal(const Event& event) override { journal.push_back(event); }
    void Notify(const wxString& title, const wxString& text) override {
        notifications.push_back({title, text});
    }

private:
    class FakeAlarm;
    friend class FakeAlarm;
    Child* Find(const platform::ProcessId& process);

    std::vector<FakeAlarm*> m_alarms;
    // Posted from any thread, as a control channel's thread does.
    std::mutex m_postedMutex;
    std::deque<std::function<void()>> m_posted;
    std::vector<std::function<void()>> m_handOvers;
    long m_nextPid = 1000;
    wxDateTime m_epoch;
};

// Records what the supervisor shows.
class RecordingView : public SupervisorView {
public:
    wxString status;
    Lamp lamp = Lamp::Stop;
    wxString busy;
    wxString activity;
    std::vector<wxString> progress; // every text shown, empty ones included
    wxString reason;
    std::vector<wxString> events;
    std::vector<wxString> messages;
    bool ended = false;

    void ShowStatus(const wxString& text) override { status = text; }
    void ShowLamp(Lamp shown) override { lamp = shown; }
    void ShowBusy(const wxString& text) override { busy = text; }
    void ShowActivity(const wxString& text) override { activity = text; }
    void ShowProgress(const wxString& text) override { progress.push_back(text); }
    void ShowReason(const wxString& text) override { reason = text; }
    void LogEvent(const wxString& text) override { events.push_back(text); }
    void ShowMessage(const wxString& text, long) override { messages.push_back(text); }
    void StateChanged() override {}
    void Ended() override { ended = true; }
};
