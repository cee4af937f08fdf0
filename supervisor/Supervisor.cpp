// The two lanes, the queue of operations and what the window is told.
#include "supervisor/Supervisor.h"

#include "app/AppSettings.h"
#include "maintenance/Operations.h"
#include "maintenance/Upkeep.h"
#include "supervisor/FrontBalancer.h"
#include "supervisor/Host.h"
#include "supervisor/Instance.h"
#include "supervisor/Operation.h"
#include "supervisor/Watchdog.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The event log's line for a load that closing ended halfway.
const char loadStoppedLine[] = "database load stopped by closing the manager";

} // namespace

// ---- The views ---------------------------------------------------------------------

void ViewFanOut::Remove(SupervisorView* observer) {
    // remove only moves the kept entries forward and returns where the leftovers begin; erase cuts
    // those off. An observer that is not in the list changes nothing.
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer),
                      m_observers.end());
}

// Makes one call on the window first, then on each observer in the order they are held. The
// methods below all go through it and differ only in the call they pass.
template <class Call> void ViewFanOut::Tell(Call call) {
    call(m_window);
    // An observer may remove itself from inside its call.
    const std::vector<SupervisorView*> observers = m_observers;
    // The loop walks the copy while the live list may shrink; the search in the live list skips an
    // observer that an earlier one removed during this same round.
    for (SupervisorView* observer : observers)
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            call(*observer);
}

void ViewFanOut::ShowStatus(const wxString& text) {
    Tell([&](SupervisorView& view) { view.ShowStatus(text); });
}
void ViewFanOut::ShowLamp(Lamp lamp) {
    Tell([&](SupervisorView& view) { view.ShowLamp(lamp); });
}
void ViewFanOut::ShowBusy(const wxString& text) {
    Tell([&](SupervisorView& view) { view.ShowBusy(text); });
}
void ViewFanOut::ShowActivity(const wxString& text) {
    Tell([&](SupervisorView& view) { view.ShowActivity(text); });
}
void ViewFanOut::ShowProgress(const wxString& text) {
    Tell([&](SupervisorView& view) { view.ShowProgress(text); });
}
void ViewFanOut::ShowReason(const wxString& text) {
    Tell([&](SupervisorView& view) { view.ShowReason(text); });
}
void ViewFanOut::LogEvent(const wxString& text) {
    Tell([&](SupervisorView& view) { view.LogEvent(text); });
}
void ViewFanOut::ShowMessage(const wxString& text, long style) {
    Tell([&](SupervisorView& view) { view.ShowMessage(text, style); });
}
void ViewFanOut::StateChanged() {
    Tell([](SupervisorView& view) { view.StateChanged(); });
}
void ViewFanOut::Ended() {
    Tell([](SupervisorView& view) { view.Ended(); });
}

// ---- The supervisor -----------------------------------------------------------------

Supervisor::Supervisor(Host& host, SupervisorView& view, const wxString& installationRoot)
    : m_host(host), m_fanOut(view), m_view(m_fanOut), m_root(installationRoot) {
    // As bytes: the toolkit's own reading goes through the locale and loses
    // what it cannot convert.
    if (const char* path = std::getenv("PATH"))
        m_pathBeforeStack = wxString(path, *wxConvFileName);
    // The parts are given a supervisor that is still being built, so their constructors must not
    // count on what is set further down, such as the logs and the statistics mark.
    for (int i = 0; i < instanceCount; ++i)
        m_instances[i] = std::make_unique<Instance>(*this, i);
    m_front = std::make_unique<FrontBalancer>(*this);
    m_watchdog = std::make_unique<Watchdog>(*this);
    m_statisticsMark = m_host.Now();
    // With the minute set back to 0 the wait counts from the hour: a manager started at 10:40 with
    // a period of 2 has its job due from about 12:00, not 12:40.
    m_statisticsMark.SetMinute(0);
    m_statisticsLog = OutputLog(m_root, "statistics.log");
    m_databaseLog = OutputLog(m_root, "database.log");
}

Supervisor::~Supervisor() {
    // Goes first: the call posted by OperationEnded holds only a weak pointer to it and does
    // nothing once that has expired.
    m_lifetime.reset();
    DropStartsAfterLoad(wxGetTranslation("the manager is closing"));
    if (m_current)
        m_current->Drop();
    if (m_stop)
        m_stop->Drop();
    for (auto& queued : m_queue)
        queued->Drop();
    m_watchdog->Disarm();
}

// ---- What the window is told ---------------------------------------------------

template <class Kind> Kind* Supervisor::Current() const {
    // Casting a null pointer gives null, so callers may ask without checking first whether
    // anything is current.
    return dynamic_cast<Kind*>(m_current.get());
}

template <class Kind> bool Supervisor::Queued() const {
    return std::any_of(m_queue.begin(), m_queue.end(), [](const std::unique_ptr<Operation>& op) {
        return dynamic_cast<Kind*>(op.get()) != nullptr;
    });
}

// The first condition that holds wins, so the order is a ranking. With a dump under way and an
// operator's stop beside it, the dump's state is given, not Stopping.
Supervisor::State Supervisor::GetState() const {
    if (m_closed)
        return State::Closed;
    if (m_closing)
        return State::Closing;
    if (m_current)
        return m_current->State();
    if (m_stop)
        return State::Stopping;
    if (m_watchdog->TickUnderWay())
        return State::Ticking;
    return m_supervising ? State::Running : State::Stopped;
}

void Supervisor::StateChanged() {
    ShowActivity();
    m_view.StateChanged();
}

void Supervisor::SetActivity(const wxString& text) {
    m_activity = text;
    ShowActivity();
}

// The first queued operation with a waiting text takes the place of the activity set by
// SetActivity; once it has left the queue, the next call brings m_activity back.
void Supervisor::ShowActivity() {
    wxString text = m_activity;
    for (const auto& queued : m_queue)
        if (!queued->WaitingText().empty()) {
            text = queued->WaitingText();
            break;
        }
    // This runs at each state change, so a text already on show is not sent to the views again.
    if (text == m_shownActivity)
        return;
    m_shownActivity = text;
    m_view.ShowActivity(text);
}

// The journal gets each event, the views' event log only those that InEventLog lets through.
void Supervisor::Report(const Event& event) {
    if (event.InEventLog())
        m_view.LogEvent(event.text);
    m_host.Journal(event);
}

// A failure of other work outlives the instances' recovery: its text takes the freed place, and is
// empty if there was none.
void Supervisor::ClearInstanceReason() {
    m_instanceReason.clear();
    m_view.ShowReason(m_workFailure);
}

void Supervisor::ShowWorkFailure(const wxString& text) {
    m_workFailure = text;
    // The box's blank line before the program's own words, on one line.
    m_workFailure.Replace("\n\n", ": ");
    // Must follow the replacement of the double breaks, which would otherwise be gone already.
    // "Load failed\n\nno table\nstopped" becomes "Load failed: no table stopped".
    m_workFailure.Replace("\n", " ");
    m_view.ShowReason(m_workFailure);
}

// New requests call this, so an old failure does not stand beside new work. While the servers are
// supervised the whole status is worked out again, because an instance's reason may still have to
// be shown.
void Supervisor::ForgetWorkFailure() {
    if (m_workFailure.empty())
        return;
    m_workFailure.clear();
    if (m_supervising)
        ShowServersStatus();
    else
        m_view.ShowReason(wxString());
}

// Green only while all four answer; amber while one boots or the watchdog
// still tries to bring one back.
void Supervisor::ShowServersStatus() {
    if (!m_supervising)
        return;
    int up = 0;
    for (const auto& instance : m_instances)
        if (instance->Up())
            ++up;
    if (up == instanceCount) {
        ClearInstanceReason();
        m_view.ShowStatus(wxGetTranslation("Orvand-Protocol server run"));
        m_view.ShowLamp(SupervisorView::Lamp::Run);
        return;
    }
    m_view.ShowStatus(wxString::Format(wxGetTranslation("%d of %d server instances answering"), up,
                                       instanceCount));
    // An instance's reason comes before a failure of other work. With no instance answering at all
    // the lamp is still amber here; the stop lamp comes from ShowNotRunning.
    m_view.ShowReason(m_instanceReason.empty() ? m_workFailure : m_instanceReason);
    m_view.ShowLamp(SupervisorView::Lamp::Starting);
}

void Supervisor::InstanceAnswered(int index) {
    // Drained before its stop (or left draining by a manager that ended
    // meanwhile): the web server sends it requests again from now on.
    m_front->Restore(InstancePort(index));
    ShowServersStatus();
    if (m_browserAtFirstAnswer) {
        // Cleared before the browser opens, so the answers of the other instances do not open it
        // again.
        m_browserAtFirstAnswer = false;
        OpenBrowser();
    }
    if (m_current)
        m_current->InstanceAnswered(index);
    m_view.StateChanged();
}

// The browser waits for whichever comes first, an answer or a failed boot, and either one uses up
// the request.
void Supervisor::InstanceBootFailed(int) {
    // The page says what the failure is; the window and error.log say it too.
    if (m_browserAtFirstAnswer) {
        m_browserAtFirstAnswer = false;
        OpenBrowser();
    }
    ShowServersStatus();
}

// m_instanceReason is left out here; only a failure of other work is still shown once the servers
// are down.
void Supervisor::ShowNotRunning() {
    m_view.ShowReason(m_workFailure);
    m_view.ShowStatus(wxGetTranslation("Orvand-Protocol server not running"));
    m_view.ShowLamp(SupervisorView::Lamp::Stop);
}

// ---- The servers' lane -----------------------------------------------------------

void Supervisor::BeginSupervision() {
    // ShowServersStatus returns at once without this flag, so it is set before the instances are
    // told to begin.
    m_supervising = true;
    m_watchdog->Arm();
    for (auto& instance : m_instances)
        instance->Supervise(true);
    StateChanged();
}

// Undoes BeginSupervision. A browser request still pending is dropped as well, so an answer in a
// later run does not open the browser on its account.
void Supervisor::EndSupervision() {
    m_supervising = false;
    m_browserAtFirstAnswer = false;
    m_watchdog->Disarm();
    for (auto& instance : m_instances)
        instance->Supervise(false);
    StateChanged();
}

// Asks all instances to stop side by side and calls then once, after the last has reported. The
// copies of the callback share one counter, which starts at the full count, so an instance that
// reports at once, inside the loop, cannot end the wait early. The bool each one reports is not
// looked at, and then may be empty.
void Supervisor::StopInstances(std::function<void()> then, bool byControlCommand) {
    auto left = std::make_shared<int>(instanceCount);
    auto done = [left, then](bool) {
        if (--*left == 0 && then)
            then();
    };
    for (auto& instance : m_instances)
        instance->Stop(done, byControlCommand);
}

void Supervisor::OnWatchdogAlarm() {
    m_watchdog->OnAlarm();
}

// A period of 0 turns the job off. Only whole hours count: 1 hour 59 minutes gives 1 and does not
// reach a period of 2.
bool Supervisor::CheckStatisticsDue() const {
    if (appSettings.statisticsPeriod == 0)
        return false;
    const wxTimeSpan elapsed = m_host.Now() - m_statisticsMark;
    return elapsed.GetHours() >= appSettings.statisticsPeriod;
}

// The next period counts from the hour of this run, not its minute, as in the constructor.
void Supervisor::MarkStatisticsRun() {
    m_statisticsMark = m_host.Now();
    m_statisticsMark.SetMinute(0);
}

void Supervisor::TickEnded() {
    StateChanged();
    // A job that runs or waits already is the due one. The mark may not have moved yet, so without
    // this check each further tick could queue another.
    if (m_closing || !CheckStatisticsDue() || Current<StatisticsOperation>() ||
        Queued<StatisticsOperation>())
        return;
    Submit(std::make_unique<StatisticsOperation>(*this));
}

// ---- The operations' lane --------------------------------------------------------

void Supervisor::Submit(std::unique_ptr<Operation> operation, bool first) {
    // The front is for work that must precede what already waits: the start-up after a load and
    // the operator's stop.
    if (first)
        m_queue.push_front(std::move(operation));
    else
        m_queue.push_back(std::move(operation));
    // Only m_current holds the queue back; a stop running beside it in m_stop does not.
    if (m_current) {
        ShowActivity();
        return;
    }
    RunNext();
}

// Moves the next operation into the empty lane. Once closing has begun nothing more is taken from
// the queue, but the views are still told, since an operation may just have ended.
void Supervisor::RunNext() {
    if (m_current || m_closing || m_queue.empty()) {
        StateChanged();
        return;
    }
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    m_current->MarkBegun();
    StateChanged();
    // Stays last: an operation can end inside Begin, and OperationEnded has then already moved
    // m_current on.
    m_current->Begin();
}

// An operation found in neither lane, such as a start-up that Stop has already taken out, is
// ignored, so a late report cannot move the queue on a second time.
void Supervisor::OperationEnded(Operation* operation) {
    if (m_current.get() == operation)
        m_finished.push_back(std::move(m_current));
    else if (m_stop.get() == operation)
        m_finished.push_back(std::move(m_stop));
    else
        return;
    // Its own call is still on the stack: it goes once that has returned.
    std::weak_ptr<int> alive = m_lifetime;
    // The posted call may come after the supervisor is gone, so it checks the lifetime before it
    // touches m_finished.
    m_host.Post([this, alive] {
        if (!alive.expired())
            m_finished.clear();
    });
    RunNext();
}

// Takes out waiting start-ups, restarts and stops made for a load. Dumps, loads and statistics
// jobs keep their places.
void Supervisor::DropQueuedServerWork() {
    for (auto queued = m_queue.begin(); queued != m_queue.end();) {
        const auto* stop = dynamic_cast<StopOperation*>(queued->get());
        const bool serverWork = dynamic_cast<StartupOperation*>(queued->get()) ||
                                dynamic_cast<RestartOperation*>(queued->get()) ||
                                (stop && stop->GetPurpose() == StopOperation::Purpose::ForLoad);
        // erase returns the element after the removed one, so the loop steps on by itself only
        // when nothing was removed.
        queued = serverWork ? m_queue.erase(queued) : std::next(queued);
    }
    ShowActivity();
}

// Reading the flag clears it, so the wish to restart serves one load and does not carry over to
// the next.
bool Supervisor::TakeRestartAfterRestore() {
    const bool restart = m_restartAfterRestore;
    m_restartAfterRestore = false;
    return restart;
}

// The callbacks of start requests that joined the load move to this start-up, which then settles
// them. It goes to the front, ahead of other waiting work.
void Supervisor::StartAfterLoad() {
    auto startup = std::make_unique<StartupOperation>(*this, StartupOperation::Kind::AfterLoad);
    for (WorkDone& done : m_startsAfterLoad)
        startup->AddDone(std::move(done));
    m_startsAfterLoad.clear();
    Submit(std::move(startup), true);
}

bool Supervisor::LoadWillStartServers() const {
    // A load under way answers for itself; for one still waiting, the flag noted by StopForRestore
    // decides.
    if (const auto* load = Current<LoadOperation>())
        return load->ServersMeantToRun(false);
    return m_restartAfterRestore && Queued<LoadOperation>();
}

void Supervisor::DropStartsAfterLoad(const wxString& reason) {
    // The list is moved out before anyone is told, so a callback that asks for a new start adds to
    // the emptied list and not to the one being walked.
    std::vector<WorkDone> starts = std::move(m_startsAfterLoad);
    m_startsAfterLoad.clear();
    for (WorkDone& done : starts)
        done(false, reason);
}

// ---- Requests --------------------------------------------------------------------

bool Supervisor::ServersMeantToRun() const {
    // A stop running beside other work outranks whatever that work intends. Without one, the
    // current operation decides, given the present state, and an empty lane leaves the present
    // state as the answer.
    if (m_closing || m_stop)
        return false;
    return m_current ? m_current->ServersMeantToRun(m_supervising) : m_supervising;
}

bool Supervisor::WatchdogArmed() const {
    return m_watchdog->Armed();
}

int Supervisor::FailedTicks() const {
    return m_watchdog->FailedTicks();
}

const platform::ProcessId& Supervisor::InstanceProcess(int index) const {
    return m_instances[index]->Process();
}

int Supervisor::RelaunchBackoffMs(int index) const {
    return m_instances[index]->BackoffMs();
}

bool Supervisor::InstanceRunning(int index) const {
    return m_instances[index]->Running();
}

const wxDateTime& Supervisor::InstanceLaunchedAt(int index) const {
    return m_instances[index]->LaunchedAt();
}

int Supervisor::InstanceRelaunches(int index) const {
    return m_instances[index]->Relaunches();
}

Supervisor::Answer Supervisor::LastAnswer(int index) const {
    return m_instances[index]->LastAnswer();
}

long long Supervisor::InstanceBootingForMs(int index) const {
    return m_instances[index]->BootingForMs();
}

const wxString& Supervisor::InstanceLogPath(int index) const {
    return m_instances[index]->Log().Path();
}

// Each instance gets an entry whether it runs or not, followed by the command of the current
// operation.
std::vector<long> Supervisor::OwnProcesses() const {
    std::vector<long> own;
    for (const auto& instance : m_instances)
        own.push_back(instance->Process().pid);
    if (m_current)
        own.push_back(m_current->Command().pid);
    return own;
}

bool Supervisor::CanStart() const {
    return GetState() == State::Stopped;
}

bool Supervisor::CanStop() const {
    if (m_closing || m_stop)
        return false;
    if (ServersMeantToRun())
        return true;
    // Work under way that does not mean the servers to run leaves nothing to stop; leftover
    // processes are looked for only when the lane is empty.
    if (m_current)
        return false;
    // Instances a watchdog that gave up left behind.
    for (const auto& instance : m_instances)
        if (instance->Running())
            return true;
    return false;
}

// While the servers are supervised; behind work under way it waits.
bool Supervisor::CanRestart() const {
    // Both are needed: m_supervising says how things are now, ServersMeantToRun what the work
    // under way intends.
    return !m_closing && !m_stop && m_supervising && ServersMeantToRun() &&
           !Current<RestartOperation>() && !Queued<RestartOperation>();
}

bool Supervisor::CanMaintain() const {
    return !m_closing && !m_current && !m_stop;
}

bool Supervisor::CanOpenBrowser() const {
    return !m_closing;
}

bool Supervisor::LoadUnderWay() const {
    const auto* load = Current<LoadOperation>();
    return load && load->Running();
}

bool Supervisor::CanCancelWork() const {
    if (const auto* dump = Current<DumpOperation>())
        return dump->Running();
    return LoadUnderWay();
}

void Supervisor::CancelWork() {
    // True only for a current dump or load, so m_current is certainly set here.
    if (CanCancelWork())
        m_current->Cancel();
}

void Supervisor::Begin() {
    Report({Event::Kind::ManagerStarted, "manager started in " + m_root});
    // With logMode on, the instances' earlier output is kept. The emptying comes before the
    // start-up is submitted, so it cannot remove output of the new run.
    if (!appSettings.logMode)
        for (const auto& instance : m_instances)
            instance->Log().Empty();
    Submit(std::make_unique<StartupOperation>(*this, StartupOperation::Kind::FirstOfManager));
}

// The common end of Start, Restart, GenerateStatistics and Dump. Origin and callback are attached
// before Submit, because the operation may begin, or even end, inside that call. The lane is
// looked at before it for the same reason: afterwards m_current may be this very operation.
Supervisor::Taken Supervisor::SubmitRequest(std::unique_ptr<Operation> operation,
                                            const Request& request) {
    ForgetWorkFailure();
    if (request.byControlCommand)
        operation->SetAskedByControlCommand();
    if (request.done)
        operation->AddDone(request.done);
    const bool waits = m_current != nullptr;
    Submit(std::move(operation));
    return waits ? Taken::Waits : Taken::Now;
}

bool Supervisor::StartingUp() const {
    return Current<StartupOperation>() || Queued<StartupOperation>();
}

bool Supervisor::InstanceUp(int index) const {
    return m_instances[index]->Up();
}

// The control command's start waits behind other work; the window's Start
// is offered only while nothing runs.
Supervisor::Taken Supervisor::Start(const Request& request) {
    // The command's start given while a load runs that brings the servers
    // back is that start-up, and settles with it.
    if (request.byControlCommand && !m_closing && !m_stop && LoadWillStartServers()) {
        ForgetWorkFailure();
        Event started{Event::Kind::StartedByOperator,
                      "start asked by the control command: the servers start after the load"};
        started.byControlCommand = true;
        Report(started);
        // Only the callback is kept: StartAfterLoad hands it to the start-up, and
        // DropStartsAfterLoad answers it with a failure when that start is given up.
        if (request.done)
            m_startsAfterLoad.push_back(request.done);
        return Taken::Joined;
    }
    // Lets the command's start queue behind a dump, for example: CanStart is false then, as the
    // state is not Stopped, but the servers are not meant to run and no start-up is under way or
    // waiting.
    const bool waitsItsTurn =
        request.byControlCommand && !m_closing && !m_stop && !ServersMeantToRun() && !StartingUp();
    if (!CanStart() && !waitsItsTurn)
        return Taken::Refused;
    Event started{Event::Kind::StartedByOperator, request.byControlCommand
                                                      ? "start asked by the control command"
                                                      : "servers started by the operator"};
    started.byControlCommand = request.byControlCommand;
    Report(started);
    return SubmitRequest(
        std::make_unique<StartupOperation>(*this, StartupOperation::Kind::ByOperator), request);
}

// At once, whatever else runs: a dump or the statistics job goes on beside
// it; a load leaves the servers down after it; a start-up under way ends.
Supervisor::Taken Supervisor::Stop(const Request& request) {
    if (!CanStop())
        return Taken::Refused;
    ForgetWorkFailure();
    Event stopped{Event::Kind::StoppedByOperator, request.byControlCommand
                                                      ? "stop asked by the control command"
                                                      : "servers stopped by the operator"};
    stopped.byControlCommand = request.byControlCommand;
    Report(stopped);
    // Work this stop ends says why to whoever waits for it.
    const wxString why = request.byControlCommand
                             ? wxGetTranslation("the servers were stopped by the control command")
                             : wxGetTranslation("the servers were stopped in the window");
    for (auto& queued : m_queue)
        queued->SetDropReason(why);
    if (m_current)
        m_current->SetDropReason(why);
    // The operator's last word: the servers stay down, also after a load
    // that waits. Waiting dumps and loads run once they are down.
    m_restartAfterRestore = false;
    DropStartsAfterLoad(why);
    DropQueuedServerWork();
    if (auto* load = Current<LoadOperation>()) {
        load->KeepServersDown();
        StateChanged();
        // There is no stop to wait for in this case, so the caller is told of success at once,
        // while the load goes on.
        if (request.done)
            request.done(true, wxString());
        return Taken::Now;
    }
    // Read before the start-up or restart is taken out: with m_current empty, the answer would
    // fall back to m_supervising.
    const bool meantToRun = ServersMeantToRun();
    if (Current<StartupOperation>() || Current<RestartOperation>()) {
        m_current->Drop();
        // Moved aside, not destroyed, since its own code may be further up the stack. The lane is
        // empty after this, so the stop takes the Submit way below.
        m_finished.push_back(std::move(m_current));
    }
    auto stop =
        std::make_unique<StopOperation>(*this, StopOperation::Purpose::OperatorStop, meantToRun);
    if (request.byControlCommand)
        stop->SetAskedByControlCommand();
    if (request.done)
        stop->AddDone(request.done);
    if (m_current) {
        // The work still current goes on, and the queue would hold the stop until it ends; so the
        // stop gets a lane of its own and is begun by hand.
        m_stop = std::move(stop);
        m_stop->MarkBegun();
        StateChanged();
        m_stop->Begin();
        return Taken::Now;
    }
    // The lane is empty here, so this begins at once and ahead of any waiting dump or load.
    Submit(std::move(stop), true);
    return Taken::Now;
}

Supervisor::Taken Supervisor::Restart(const Request& request) {
    // A restart already under way or waiting is the one asked for.
    if (request.byControlCommand && !m_closing && !m_stop) {
        Operation* same = Current<RestartOperation>();
        // A running restart is preferred, then the first one waiting; later ones are passed over.
        for (auto& queued : m_queue)
            if (!same && dynamic_cast<RestartOperation*>(queued.get()))
                same = queued.get();
        if (same) {
            if (request.done)
                same->AddDone(request.done);
            return Taken::Joined;
        }
    }
    // A deploy script's restart given while the servers start waits for the
    // start-up; the window's Restart is offered once they are supervised.
    const bool waitsItsTurn = request.byControlCommand && !m_closing && !m_stop && StartingUp();
    if (!CanRestart() && !waitsItsTurn)
        return Taken::Refused;
    Event begun{Event::Kind::RestartBegun,
                request.byControlCommand
                    ? "restart asked by the control command, one instance at a time"
                    : "servers restarted by the operator, one at a time"};
    begun.byControlCommand = request.byControlCommand;
    Report(begun);
    return SubmitRequest(std::make_unique<RestartOperation>(*this), request);
}

Supervisor::Taken Supervisor::GenerateStatistics(const Request& request) {
    // The window's request is refused while other work is current; the control command's waits
    // behind it.
    if (request.byControlCommand ? m_closing : !CanMaintain())
        return Taken::Refused;
    return SubmitRequest(std::make_unique<StatisticsOperation>(*this), request);
}

Supervisor::Taken Supervisor::Dump(const wxString& path, const Request& request) {
    // Taken while other work runs, even from the window; it then waits its turn.
    if (m_closing || path.empty())
        return Taken::Refused;
    return SubmitRequest(std::make_unique<DumpOperation>(*this, path), request);
}

// The first half of a load. Restore makes the second, with the file to load or an empty path.
void Supervisor::StopForRestore() {
    if (m_closing)
        return;
    ForgetWorkFailure();
    // Noted before the stop is submitted, because that may begin at once and change the answer.
    m_restartAfterRestore = ServersMeantToRun();
    Submit(std::make_unique<StopOperation>(*this, StopOperation::Purpose::ForLoad, false));
}

void Supervisor::Restore(const wxString& path) {
    if (m_closing)
        return;
    if (path.empty()) {
        // Given up: a stop not yet made is not made; one made stays.
        m_restartAfterRestore = false;
        DropQueuedServerWork();
        return;
    }
    ForgetWorkFailure();
    Submit(std::make_unique<LoadOperation>(*this, path));
}

// The manager ends: whatever runs or waits goes. A command under way goes
// too; a half-written dump is not kept.
void Supervisor::DropAllWork() {
    // Set first, so that whatever the drops and callbacks below set off finds RunNext refusing to
    // start anything.
    m_closing = true;
    // Both lanes are empty after this loop; Close relies on that when it puts its own stop into
    // m_current.
    for (std::unique_ptr<Operation>* lane : {&m_current, &m_stop})
        if (*lane) {
            (*lane)->Drop();
            m_finished.push_back(std::move(*lane));
        }
    m_queue.clear();
    m_restartAfterRestore = false;
    DropStartsAfterLoad(wxGetTranslation("the manager is closing"));
}

void Supervisor::Close() {
    if (m_closing)
        return;
    if (LoadUnderWay())
        Report({Event::Kind::LoadStoppedByClosing, loadStoppedLine});
    // Asked before DropAllWork, like the question about the load: that empties the lanes, and once
    // m_closing is set the answer here is always false.
    const bool meantToRun = ServersMeantToRun();
    DropAllWork();
    // Takes away the texts that the dropped work may have left on show.
    m_view.ShowProgress(wxString());
    m_view.ShowBusy(wxString());
    SetActivity(wxString());
    // Put into the lane by hand, since RunNext starts nothing once m_closing is set.
    m_current =
        std::make_unique<StopOperation>(*this, StopOperation::Purpose::Close, meantToRun, [this] {
            Report({Event::Kind::ManagerEnded, "manager ended"});
            // Set before the views are told, so one that asks GetState during StateChanged already
            // gets Closed. Ended is the last call they receive from here.
            m_closed = true;
            StateChanged();
            m_view.Ended();
        });
    m_current->MarkBegun();
    StateChanged();
    m_current->Begin();
}

// Does the whole ending inside this one call, without the StopOperation and the callback that
// Close relies on.
void Supervisor::EndNow() {
    if (LoadUnderWay())
        Report({Event::Kind::LoadStoppedByClosing, loadStoppedLine});
    // Collected while the current operation is still in its lane; after DropAllWork its command
    // could no longer be asked for.
    std::vector<platform::ProcessId> processes;
    for (const auto& instance : m_instances)
        processes.push_back(instance->Process());
    if (m_current)
        processes.push_back(m_current->Command());
    DropAllWork();
    m_supervising = false;
    // Supervision ends before the kill, so that the processes' deaths are not taken for failures
    // to repair.
    m_watchdog->Disarm();
    for (auto& instance : m_instances)
        instance->Supervise(false);
    // No grace here: a modal box holds the loop, so nothing could ring
    // after it, and the system that asked the manager to end is waiting.
    m_host.KillAndWait(processes, m_host.timings.killWaitMs);
    Report({Event::Kind::ManagerEnded, "manager ended"});
    m_closed = true;
}

// ---- The stack's commands ----------------------------------------------------------

std::map<wxString, wxString> Supervisor::ChildEnvironment() const {
    // Folders the stack does not have are left out: the system's programs
    // come along the PATH the manager was given.
    std::map<wxString, wxString> environment;
    wxArrayString entries;
    // This is the order of lookup, with the earlier PATH last, so the stack's programs win.
    // Without ruby/bin, PATH becomes bin/ImageMagick, mysql/bin and then the earlier PATH.
    for (const char* folder : {"bin/ImageMagick", "ruby/bin", "mysql/bin"}) {
        const wxString directory = StackDirectory(folder);
        // StackDirectory gives the root itself for a folder that does not exist.
        if (directory == m_root)
            continue;
        entries.Add(directory);
        if (wxString(folder) == "bin/ImageMagick")
            environment["MAGICK_HOME"] = directory;
    }
    if (!m_pathBeforeStack.empty())
        entries.Add(m_pathBeforeStack);
    // The 0 turns escaping off: by default wxJoin would put a backslash before each separator
    // inside the earlier PATH.
    environment["PATH"] = wxJoin(entries, wxPATH_SEP[0], 0);
    return environment;
}

wxString Supervisor::StackDirectory(const wxString& relative) const {
    wxString directory = m_root + wxFILE_SEP_PATH + relative;
    directory.Replace("/", wxFILE_SEP_PATH);
    // ReachablePath serves the check alone; callers get the plain path.
    return wxDirExists(platform::ReachablePath(directory)) ? directory : m_root;
}

platform::ProcessId Supervisor::StartCommand(wxArrayString argv, const wxString& directory,
                                             platform::SpawnOptions options,
                                             platform::ExitHandler onExit) {
    // Said the way the system says why a program could not be run.
    const auto notStarted = [&options](const wxString& what, const char* why) {
        const wxString about = what.empty() ? wxString() : what + ": ";
        // The English text goes first, the translated one second. wxTRANSLATE at the calls only
        // marks the words for the catalogue, so the translation is looked up here.
        if (options.error)
            *options.error = {about + why, about + wxGetTranslation(why)};
        return platform::ProcessId();
    };
    // Comes first, because argv[0] is read further down.
    if (argv.empty())
        return notStarted(wxString(), wxTRANSLATE("no command"));
    if (!wxDirExists(platform::ReachablePath(directory)))
        return notStarted(directory, wxTRANSLATE("no such folder"));
    std::map<wxString, wxString> environment = ChildEnvironment();
    // The caller's entries replace the stack's of the same name; a PATH among them also decides
    // where the program is searched for below.
    for (const auto& entry : options.environment)
        environment[entry.first] = entry.second;
    // A program that cannot be found counts as not started.
    const wxString program = platform::FindProgram(argv[0], directory, environment["PATH"]);
    if (program.empty())
        return notStarted(argv[0], wxTRANSLATE("no such program"));
    argv[0] = program;
    options.workingDirectory = directory;
    // Until here the options held only the caller's additions; the child is given the merged set.
    options.environment = environment;
    return m_host.Spawn(argv, options, std::move(onExit));
}

// The work of these lives in maintenance/.

void Supervisor::CheckServices(std::function<void(bool restarted)> then) {
    // What is found there comes back through Report, and so reaches the journal and the event log
    // by the same rule as the supervisor's own events.
    CheckStackServices(
        m_host, m_root, m_lifetime, [this](const Event& event) { Report(event); }, std::move(then));
}

void Supervisor::OpenBrowser() {
    // Once closing has begun, a late answer or failed boot opens nothing.
    if (CanOpenBrowser())
        OpenStackBrowser(*this);
}

void Supervisor::RemoveRailsLogs() {
    RemoveApplicationLogs(m_root);
}
