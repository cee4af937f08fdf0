// The manager as it runs: the window over an event-driven supervisor; each
// call starts the work and turns the event loop until it has ended.
#include "bench/ManagerDriver.h"

#include "app/AppSettings.h"
#include "supervisor/Instance.h"
#include "control/ControlChannel.h"
#include "support/FrameDriver.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filefn.h>
#include <wx/msgdlg.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Scripted dialogs and the test host's fixed clock (so no statistics run
// comes due), but only live processes are remembered: the soak must not
// measure the bookkeeping of a thousand launches.
class BenchHost : public TestHost {
public:
    // Drops the ended processes from startedIds before it starts another, so the list stays as
    // short as the number of live ones. The time taken is that of Host::Spawn alone, without this
    // clearing, and the longest one is kept.
    platform::ProcessId Spawn(const wxArrayString& argv, const platform::SpawnOptions& options,
                              platform::ExitHandler onExit) override {
        startedIds.erase(std::remove_if(startedIds.begin(), startedIds.end(),
                                        [](const platform::ProcessId& id) {
                                            return !platform::ProcessAlive(id);
                                        }),
                         startedIds.end());
        const auto start = std::chrono::steady_clock::now();
        const platform::ProcessId id = Host::Spawn(argv, options, std::move(onExit));
        largestSpawnMs = std::max(largestSpawnMs, std::chrono::duration<double, std::milli>(
                                                      std::chrono::steady_clock::now() - start)
                                                      .count());
        startedIds.push_back(id);
        return id;
    }
    // In ms, since TakeLargestSpawnMs last set it back to 0.
    double largestSpawnMs = 0;

    // The watchdog's batches of questions since the last Reset, timed from
    // the asking to the handing over of the answers; the questions to a
    // booting instance are not among them.
    std::vector<ManagerDriver::ProbeBatch> batches;
    // Enters a batch when it is asked and completes it when the answers come: four questions with
    // one false answer end as asked 4, unanswered 1 and the wait in ms.
    std::shared_ptr<void> Probe(const std::vector<std::string>& urls, long timeoutSeconds,
                                std::function<void(std::vector<bool>)> done) override {
        // ProbeBooting raises this flag around its call of the base class, so a Probe made from in
        // there passes through unrecorded.
        if (m_askingBooting)
            return Host::Probe(urls, timeoutSeconds, std::move(done));
        const size_t index = batches.size();
        // The wait of -1 stays when the answers do not come.
        batches.push_back({static_cast<int>(urls.size()), 0, -1});
        const auto start = std::chrono::steady_clock::now();
        // The callback keeps the index and not a reference, because a later push_back may move the
        // elements.
        return Host::Probe(
            urls, timeoutSeconds, [this, index, start, done](std::vector<bool> answers) {
                // RunTick empties the list, so answers that come after that may find no entry at
                // their index; done gets them all the same.
                if (index < batches.size()) {
                    batches[index].unanswered =
                        static_cast<int>(std::count(answers.begin(), answers.end(), false));
                    batches[index].waitedMs = std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count();
                }
                done(answers);
            });
    }
    std::shared_ptr<void> ProbeBooting(const std::string& url, long timeoutSeconds,
                                       std::function<void(bool)> done) override {
        // The flag covers a Probe made before Host::ProbeBooting returns; one made later would be
        // entered as a batch of a tick.
        m_askingBooting = true;
        std::shared_ptr<void> token = Host::ProbeBooting(url, timeoutSeconds, std::move(done));
        m_askingBooting = false;
        return token;
    }

    // The real service checks, off the GUI thread as in the program.
    void RunInBackground(std::function<void()> work, std::function<void()> then) override {
        Host::RunInBackground(std::move(work), std::move(then));
    }

private:
    bool m_askingBooting = false;
};

// One hour between the watchdog's own alarms, so in a shorter run the ticks are those RunTick asks
// for.
const int noTicksMs = 3600 * 1000; // the benchmark asks for each tick

} // namespace

struct ManagerDriver::State {
    wxString root;
    WorkingDirectory directory;
    BenchHost host;
    // Turns null when the window is destroyed, so the methods can tell a closed manager by a null
    // test. It does not own the window.
    wxWeakRef<MainFrame> frame;
    // Declared last and so destroyed first, while the host it was given still exists.
    std::unique_ptr<ControlChannel> control;
    explicit State(const wxString& r) : root(r), directory(r) {}
};

// Tests done before the clock, so a condition that already holds succeeds even with a time-out of
// 0. Each turn handles what is pending, tests again and then waits up to 1 ms for a new event. A
// handler that blocks can carry the call past its deadline, since the clock is read between turns.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const wxLongLong end = wxGetLocalTimeMillis() + timeoutMs;
    while (!done()) {
        if (wxGetLocalTimeMillis() >= end)
            return false;
        // With true, a Yield made inside another one returns quietly instead of raising wxWidgets'
        // assertion.
        wxTheApp->Yield(true);
        // Sleeping here would add up to a millisecond to every hand-over
        // from a worker thread; the loop wakes as soon as one is posted.
        if (!done())
            wxEventLoopBase::GetActive()->DispatchTimeout(1);
    }
    return true;
}

// The condition ends the wait; the time-out, one second later, is there because PumpUntil needs
// one. Zero or a negative ms returns at once, as the condition then holds at the first test.
void PumpFor(int ms) {
    const wxLongLong end = wxGetLocalTimeMillis() + ms;
    PumpUntil([&] { return wxGetLocalTimeMillis() >= end; }, ms + 1000);
}

ManagerDriver::ManagerDriver(const wxString& root) : m_state(new State(root)) {
    UseDefaultSettings(root);
    appSettings.statisticsPeriod = 0;
    UseRealTimings();
}

// Closes a window still open while m_state, and the host in it, still exist.
ManagerDriver::~ManagerDriver() {
    Close();
}

int ManagerDriver::InstanceCount() {
    return MainFrame::instanceCount;
}

int ManagerDriver::PrescribedWaitBeforeWindowMs() {
    // The pause after the logs are removed no longer holds the window back.
    return 0;
}

void ManagerDriver::UseRealTimings() {
    Timings& timings = m_state->host.timings;
    // Starts again from the defaults, which also undoes UseShortTimings and TreatEveryRunAsLong.
    timings = Timings();
    timings.watchdogPeriodMs = noTicksMs;
}

// Begins with the defaults, so what is not set here, such as relaunchStableRunMs, goes back to its
// own value. The probe's limit is in seconds, the pauses are in milliseconds.
void ManagerDriver::UseShortTimings(int launchSettleMs, long probeTimeoutSeconds) {
    Timings& timings = m_state->host.timings;
    timings = Timings();
    timings.watchdogPeriodMs = noTicksMs;
    timings.launchSettleMs = launchSettleMs;
    timings.logRemovalPauseMs = launchSettleMs;
    timings.stopPauseMs = launchSettleMs;
    timings.closePauseMs = launchSettleMs;
    timings.probeTimeoutSeconds = probeTimeoutSeconds;
    timings.relaunchFirstDelayMs = launchSettleMs;
}

// Has to follow UseRealTimings or UseShortTimings, since both replace the whole set of timings.
// With a threshold of 0 a run of any length is long enough.
void ManagerDriver::TreatEveryRunAsLong() {
    m_state->host.timings.relaunchStableRunMs = 0;
}

void ManagerDriver::UseDatabaseAccount(const wxString& user, const wxString& password) {
    appSettings.databaseUser = user;
    appSettings.databasePassword = password;
}

void ManagerDriver::UseFrontBalancer(const wxString& managerUrl, const wxString& balancer) {
    appSettings.frontManagerUrl = managerUrl;
    appSettings.frontBalancer = balancer;
}

void ManagerDriver::UseServerCommand(const wxString& command) {
    appSettings.serverCommand = command;
}

// One window at a time: false while one is open. After Close has destroyed it, the weak reference
// is null and a new one can be opened.
bool ManagerDriver::OpenManager() {
    if (m_state->frame)
        return false;
    m_state->frame = new MainFrame(wxTheApp);
    m_state->frame->Show(true);
    return true;
}

// Starts nothing itself, as OpenManager has made the sequence due. A sequence that ends in another
// state than Running shows here as a time-out.
bool ManagerDriver::RunStartup(int timeoutMs) {
    MainFrame* frame = m_state->frame;
    return frame &&
           PumpUntil(
               [&] { return frame->GetSupervisor().GetState() == Supervisor::State::Running; },
               timeoutMs);
}

bool ManagerDriver::RunTick(int timeoutMs) {
    MainFrame* frame = m_state->frame;
    // With the watchdog unarmed no tick is run, and LastTickBatches still gives the batches of the
    // tick before.
    if (!frame || !frame->GetSupervisor().WatchdogArmed())
        return false;
    // Emptied before the alarm, so that what is found afterwards was asked since this tick began.
    m_state->host.batches.clear();
    frame->GetSupervisor().OnWatchdogAlarm();
    return PumpUntil([&] { return Settled(frame); }, timeoutMs);
}

std::vector<ManagerDriver::ProbeBatch> ManagerDriver::LastTickBatches() const {
    return m_state->host.batches;
}

bool ManagerDriver::InstanceAnswered(int index) const {
    MainFrame* frame = m_state->frame;
    if (!frame)
        return false;
    const Instance& instance = frame->GetSupervisor().GetInstance(index);
    return instance.Running() && !instance.Booting();
}

// A failure box is shown after the event that ended the work.
static bool NoNewBox(BenchHost& host, size_t boxes) {
    // 20 ms of turning let a box that is queued behind the last event reach messages before they
    // are counted.
    PumpFor(20);
    return host.messages.size() == boxes;
}

bool ManagerDriver::Dump(const wxString& path, int timeoutMs) {
    MainFrame* frame = m_state->frame;
    BenchHost& host = m_state->host;
    if (!frame)
        return false;
    const size_t boxes = host.messages.size();
    // Set before the click, because the scripted file dialog takes its answer from here.
    host.chosenFiles = {path};
    Click(frame, "ID_MAKE_DUMP");
    // Three signs together make a success: the supervisor has settled, no message box was added,
    // and the file is there. The file alone would prove nothing if it had been there before.
    return PumpUntil([&] { return Settled(frame); }, timeoutMs) && NoNewBox(host, boxes) &&
           wxFileExists(path);
}

bool ManagerDriver::Restore(const wxString& path, int timeoutMs) {
    MainFrame* frame = m_state->frame;
    BenchHost& host = m_state->host;
    if (!frame)
        return false;
    const size_t boxes = host.messages.size();
    // Read before the click, as the restore stops running servers first.
    const bool wasRunning = frame->GetSupervisor().WatchdogArmed();
    host.answers = {wxYES};
    host.chosenFiles = {path};
    Click(frame, "ID_LOAD_DUMP");
    // The servers have to end as they were found: running ones are awaited in Running, stopped
    // ones in Stopped.
    const Supervisor::State end =
        wasRunning ? Supervisor::State::Running : Supervisor::State::Stopped;
    return PumpUntil([&] { return frame->GetSupervisor().GetState() == end; }, timeoutMs) &&
           NoNewBox(host, boxes);
}

bool ManagerDriver::Stop(int timeoutMs) {
    MainFrame* frame = m_state->frame;
    if (!frame || !frame->GetSupervisor().CanStop())
        return false;
    Click(frame, "ID_STOP");
    return PumpUntil(
        [&] { return frame->GetSupervisor().GetState() == Supervisor::State::Stopped; }, timeoutMs);
}

bool ManagerDriver::Start(int timeoutMs) {
    MainFrame* frame = m_state->frame;
    if (!frame || !frame->GetSupervisor().CanStart())
        return false;
    Click(frame, "ID_START");
    return PumpUntil(
        [&] { return frame->GetSupervisor().GetState() == Supervisor::State::Running; }, timeoutMs);
}

bool ManagerDriver::Restart(int timeoutMs) {
    MainFrame* frame = m_state->frame;
    BenchHost& host = m_state->host;
    if (!frame || !frame->GetSupervisor().CanRestart())
        return false;
    const size_t boxes = host.messages.size();
    Click(frame, "ID_RESTART");
    // The click must have brought the supervisor into Restarting by now. Otherwise the wait below
    // would end at its first test and pass for a finished restart.
    if (frame->GetSupervisor().GetState() != Supervisor::State::Restarting)
        return false;
    if (!PumpUntil(
            [&] { return frame->GetSupervisor().GetState() != Supervisor::State::Restarting; },
            timeoutMs))
        return false;
    if (!NoNewBox(host, boxes))
        return false;
    // Leaving Restarting does not say how the restart went, so each instance is checked: one that
    // has been booting for more than 0 ms, or does not run, makes the result false.
    for (int i = 0; i < InstanceCount(); ++i)
        if (frame->GetSupervisor().InstanceBootingForMs(i) > 0 ||
            !frame->GetSupervisor().InstanceRunning(i))
            return false;
    return true;
}

bool ManagerDriver::OpenControlChannel(const wxString& endpoint) {
    MainFrame* frame = m_state->frame;
    if (!frame)
        return false;
    // Opening a second time destroys the earlier channel before the new one listens.
    m_state->control =
        std::make_unique<ControlChannel>(frame->GetSupervisor(), m_state->host, nullptr);
    wxString error;
    return m_state->control->Listen(endpoint, &error);
}

// The request goes out from a thread of its own because the answer is given by the event loop of
// this one: a blocking request here would wait for a loop that is not turning.
double ManagerDriver::AskControl(const wxString& endpoint, const std::string& request,
                                 int timeoutMs) {
    std::atomic<bool> done{false};
    std::atomic<bool> answered{false};
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long long> tookUs{0};
    std::thread client([&] {
        // The line callback says true until the line that begins with {"exit", which is the
        // answer's last.
        const platform::ControlResult result = platform::AskControl(
            endpoint, request, timeoutMs, timeoutMs,
            [](const std::string& line) { return line.rfind("{\"exit\"", 0) != 0; });
        tookUs = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
        answered = result == platform::ControlResult::Done;
        // Stored last, so that tookUs and answered are final once done is seen.
        done = true;
    });
    // However this wait ends, join holds until the client has returned, because the thread uses
    // variables of this call.
    PumpUntil([&] { return done.load(); }, timeoutMs + 5000);
    client.join();
    // Microseconds to milliseconds: 1530 becomes 1.53.
    return answered ? tookUs / 1000.0 : -1;
}

long ManagerDriver::InstancePid(int index) const {
    return m_state->frame ? m_state->frame->GetSupervisor().InstanceProcess(index).pid : 0;
}

// Without a window the ports are counted from 3000, so index 2 gives 3002.
int ManagerDriver::InstancePort(int index) const {
    return m_state->frame ? m_state->frame->GetSupervisor().InstancePort(index) : 3000 + index;
}

// Reading sets the maximum back to 0, so the next call speaks of the starts made in between.
double ManagerDriver::TakeLargestSpawnMs() {
    const double largest = m_state->host.largestSpawnMs;
    m_state->host.largestSpawnMs = 0;
    return largest;
}

bool ManagerDriver::Close() {
    return CloseFrame(m_state->frame);
}
