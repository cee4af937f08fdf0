/*
 * Simulates processes, timers, probes and services in memory, on a clock that moves only through
 * nowMs. Ends of children and late results are not delivered directly: they go through Post into a
 * queue, and Flush runs them in order. Advance joins the two, emptying the queue before the first
 * alarm and after each one. Just the queue is guarded by a mutex; the other state is meant for one
 * thread.
 */
#include "support/FakeHost.h"

#include <algorithm>
#include <limits>

// Enters itself in the host's list as a raw pointer and leaves it when destroyed, so the host must
// outlive its alarms.
class FakeHost::FakeAlarm : public Alarm {
public:
    FakeAlarm(FakeHost& host, std::function<void()> onRing)
        : m_host(host), m_onRing(std::move(onRing)) {
        m_host.m_alarms.push_back(this);
    }
    ~FakeAlarm() override {
        auto& alarms = m_host.m_alarms;
        alarms.erase(std::remove(alarms.begin(), alarms.end(), this), alarms.end());
    }
    void Start(int ms, bool repeating) override {
        m_period = ms;
        m_repeating = repeating;
        m_due = m_host.nowMs + ms;
        m_running = true;
    }
    void Stop() override { m_running = false; }
    bool IsRunning() const override { return m_running; }

    // A stopped alarm sorts behind every running one, so Advance need not filter the list.
    long long Due() const { return m_running ? m_due : std::numeric_limits<long long>::max(); }
    void Ring() {
        // The next ring counts from the last due time, not from the clock, so periods don't drift.
        // At least 1 ms is added, since a period of 0 would keep Advance ringing forever. The
        // state is settled before the callback, which may therefore call Start or Stop itself.
        if (m_repeating)
            m_due += std::max(m_period, 1);
        else
            m_running = false;
        m_onRing();
    }

private:
    FakeHost& m_host;
    std::function<void()> m_onRing;
    long long m_due = 0;
    int m_period = 0;
    bool m_repeating = false;
    bool m_running = false;
};

FakeHost::FakeHost() : m_epoch(wxDateTime(1, wxDateTime::Jan, 2026, 12, 0, 0)) {}

void FakeHost::Flush() {
    for (;;) {
        std::function<void()> function;
        {
            // The lock covers only taking the function out. A running function may Post again,
            // which would deadlock if the mutex were still held; what it posts runs in this same
            // Flush.
            std::lock_guard<std::mutex> lock(m_postedMutex);
            if (m_posted.empty())
                return;
            function = std::move(m_posted.front());
            m_posted.pop_front();
        }
        function();
    }
}

// With nowMs at 0 and a repeating alarm of 30 ms, Advance(100) rings at 30, 60 and 90, then leaves
// the clock at 100.
void FakeHost::Advance(long long ms) {
    const long long end = nowMs + ms;
    Flush();
    for (;;) {
        FakeAlarm* next = nullptr;
        // Searched afresh each round because a ring can start, stop, create or destroy alarms. On
        // equal due times the one created first wins.
        for (FakeAlarm* alarm : m_alarms)
            if (!next || alarm->Due() < next->Due())
                next = alarm;
        if (!next || next->Due() > end)
            break;
        // An overdue alarm must not turn the clock back.
        nowMs = std::max(nowMs, next->Due());
        next->Ring();
        Flush();
    }
    nowMs = end;
}

void FakeHost::Exit(size_t child, int status) {
    Child& ended = children.at(child);
    // A second end is ignored, so the exit handler is posted only once.
    if (!ended.alive)
        return;
    ended.alive = false;
    // Copied, since the list of children may grow and move before the posted function runs.
    auto onExit = ended.onExit;
    Post([onExit, status] {
        if (onExit)
            onExit(status);
    });
}

size_t FakeHost::GoToBackground(size_t launcher) {
    // A copy, because push_back below may move the elements. It also takes over the alive flag, so
    // the launcher must still be running.
    Child server = children.at(launcher);
    children[launcher].alive = false;
    // The exit handler now belongs to the server alone; the launcher must not report an end as
    // well.
    children[launcher].onExit = nullptr;
    server.id.pid = m_nextPid++;
    server.killed = server.terminated = false;
    children.push_back(server);
    m_handOvers.push_back([onBackground = server.options.onBackground, id = server.id] {
        if (onBackground)
            onBackground(id);
    });
    return children.size() - 1;
}

void FakeHost::ReportHandOvers() {
    std::vector<std::function<void()>> handOvers;
    // Emptied first, so a hand-over added by a callback waits for the next call and doesn't
    // disturb the loop.
    handOvers.swap(m_handOvers);
    for (const auto& handOver : handOvers)
        handOver();
}

void FakeHost::Answer(const std::vector<bool>& answers) {
    probes.back().answered = true;
    // Copied because the callback may start another probe and so move the list. There must be at
    // least one probe; a cancelled one is marked answered but its callback stays silent.
    PendingProbe probe = probes.back();
    if (!*probe.cancelled)
        probe.done(answers);
}

int FakeHost::AliveInstances() const {
    int alive = 0;
    for (const Child& child : children)
        if (child.alive && child.argv.Index("-p") != wxNOT_FOUND)
            ++alive;
    return alive;
}

int FakeHost::LastChild(const wxString& programSuffix) const {
    // Testing before decrementing lets the unsigned index reach 0 without wrapping.
    for (size_t i = children.size(); i-- > 0;)
        if (children[i].argv[0].EndsWith(programSuffix))
            return static_cast<int>(i);
    return -1;
}

// The pointer holds only until the next child is added, which may move the list.
FakeHost::Child* FakeHost::Find(const platform::ProcessId& process) {
    for (Child& child : children)
        if (child.id == process)
            return &child;
    return nullptr;
}

platform::ProcessId FakeHost::Spawn(const wxArrayString& argv,
                                    const platform::SpawnOptions& options,
                                    platform::ExitHandler onExit) {
    // A failed start leaves no child behind and never calls onExit; the caller gets a default id.
    if (spawnFails) {
        if (options.error)
            *options.error = {spawnError, spawnError};
        return platform::ProcessId();
    }
    Child child;
    child.id.pid = m_nextPid++;
    child.id.startTime = 1;
    child.argv = argv;
    child.options = options;
    child.onExit = std::move(onExit);
    children.push_back(child);
    if (onSpawn)
        onSpawn(children.back());
    // Taken from the local copy, as onSpawn may have changed the list.
    return child.id;
}

bool FakeHost::ProcessAlive(const platform::ProcessId& process) {
    const Child* child = Find(process);
    return child && child->alive;
}

void FakeHost::Terminate(const platform::ProcessId& process) {
    Child* child = Find(process);
    if (!child || !child->alive)
        return;
    stops.push_back(wxString::Format("terminate %ld", process.pid));
    child->terminated = true;
    // The request is noted above even when the child ignores it. The pointer difference gives the
    // index that Exit expects.
    if (child->diesWhenTerminated && child->diesWhenKilled)
        Exit(child - children.data(), 0);
}

bool FakeHost::TreeAlive(const platform::ProcessId& process) {
    const Child* child = Find(process);
    // After a request to end, the child itself can be gone while its tree counts as alive until
    // Kill. If it ended by itself, without that request, the tree is gone too.
    return child &&
           (child->alive || (child->treeOutlivesTerminate && child->terminated && !child->killed));
}

void FakeHost::Kill(const platform::ProcessId& process) {
    Child* child = Find(process);
    // The child has already ended and only its tree is left: the kill is noted once, with no
    // second exit report.
    if (child && !child->alive && child->treeOutlivesTerminate && !child->killed) {
        stops.push_back(wxString::Format("kill %ld", process.pid));
        child->killed = true;
        return;
    }
    if (!child || !child->alive)
        return;
    stops.push_back(wxString::Format("kill %ld", process.pid));
    child->killed = true;
    if (child->diesWhenKilled)
        Exit(child - children.data(), -1);
}

// Doesn't wait or move the clock; the exit handlers still need a Flush.
void FakeHost::KillAndWait(const std::vector<platform::ProcessId>& processes, int) {
    for (const platform::ProcessId& process : processes)
        Kill(process);
}

platform::PortUser FakeHost::PortHolder(int port) {
    const auto found = portHolders.find(port);
    return found == portHolders.end() ? platform::PortUser() : found->second;
}

long long FakeHost::InputPosition(const platform::ProcessId& process) {
    const auto found = inputPositions.find(process.pid);
    return found == inputPositions.end() ? -1 : found->second;
}

wxDateTime FakeHost::Now() {
    // The clock starts at noon, so nowMs of 60000 reads as 12:01:00.
    return m_epoch + wxTimeSpan::Milliseconds(nowMs);
}

std::unique_ptr<Alarm> FakeHost::MakeAlarm(std::function<void()> onRing) {
    return std::make_unique<FakeAlarm>(*this, std::move(onRing));
}

std::shared_ptr<void> FakeHost::Probe(const std::vector<std::string>& urls, long,
                                      std::function<void(std::vector<bool>)> done) {
    auto cancelled = std::make_shared<bool>(false);
    probes.push_back({urls, std::move(done), cancelled});
    // The handle holds a null pointer, but shared_ptr still runs its deleter when the last copy
    // goes, and that cancels the probe. Callers must keep the handle to get an answer.
    return std::shared_ptr<void>(nullptr, [cancelled](void*) { *cancelled = true; });
}

std::shared_ptr<void> FakeHost::ProbeBooting(const std::string& url, long,
                                             std::function<void(bool)> done) {
    ++bootQuestions;
    const size_t colon = url.rfind(':');
    // atoi stops at the first non-digit, so an ending of ":8080/ping" gives 8080. Without a port
    // the result is 0.
    const int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    auto cancelled = std::make_shared<bool>(false);
    if (holdBootAnswers) {
        heldBootQuestions.push_back({done, cancelled});
        return std::shared_ptr<void>(nullptr, [cancelled](void*) { *cancelled = true; });
    }
    // The answer is settled when the question is asked; cancelling is checked only on delivery.
    const bool answers = answersWhileBooting(port);
    // Answered later, as over the network.
    Post([cancelled, done, answers] {
        if (!*cancelled)
            done(answers);
    });
    return std::shared_ptr<void>(nullptr, [cancelled](void*) { *cancelled = true; });
}

int FakeHost::AnswerHeldBootQuestions(bool answered) {
    std::vector<HeldBootQuestion> held;
    held.swap(heldBootQuestions);
    int count = 0;
    for (const HeldBootQuestion& question : held)
        if (!*question.cancelled) {
            question.done(answered);
            ++count;
        }
    return count;
}

platform::ServiceState FakeHost::QueryService(const wxString& name) {
    serviceCalls.push_back("query " + name);
    const auto found = services.find(name);
    return found == services.end() ? platform::ServiceState::ManagerUnavailable : found->second;
}

void FakeHost::RestartService(const wxString& name, bool missing, const wxString&) {
    // Only recorded: the state in services stays as the test set it.
    serviceCalls.push_back("restart " + name + (missing ? " missing" : " stopped"));
}

void FakeHost::RunInBackground(std::function<void()> work, std::function<void()> then) {
    // The work runs at once on the calling thread; only the follow-up waits for Flush.
    work();
    Post(std::move(then));
}

void FakeHost::Post(std::function<void()> function) {
    std::lock_guard<std::mutex> lock(m_postedMutex);
    m_posted.push_back(std::move(function));
}
