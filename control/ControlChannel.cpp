// Requests from the control command, answered on the GUI thread; the
// channel's own thread only reads and writes.
#include "control/ControlChannel.h"

#include "control/ControlProtocol.h"
#include "supervisor/Host.h"

#include <wx/filename.h>
#include <wx/intl.h>

// A request's fields, each read only once its type is known: a wrong type
// is the client's mistake, never an exception. Fields the channel does not
// know are left alone.
struct ControlRequest {
    std::string command;
    bool json = false; // status as JSON
    // Set only when the request carries the field, so a missing file can be told apart from an
    // empty name; dump answers both with the same usage error.
    bool hasFile = false;
    std::string file; // dump
};

namespace {

// The words clients see in a status answer. Several states share one: Ticking reads as running,
// Closed as closing. A value outside the enumerators passes the switch and gives unknown.
const char* StateName(Supervisor::State state) {
    switch (state) {
    case Supervisor::State::Stopped:
        return "stopped";
    case Supervisor::State::Preparing:
        return "preparing";
    case Supervisor::State::StartingUp:
        return "starting";
    case Supervisor::State::Running:
    case Supervisor::State::Ticking:
        return "running";
    case Supervisor::State::Stopping:
        return "stopping";
    case Supervisor::State::Restarting:
        return "restarting";
    case Supervisor::State::Dumping:
        return "dumping";
    case Supervisor::State::Restoring:
        return "loading";
    case Supervisor::State::GeneratingStatistics:
        return "statistics";
    case Supervisor::State::Closing:
    case Supervisor::State::Closed:
        return "closing";
    }
    return "unknown";
}

const char* AnswerName(Supervisor::Answer answer) {
    switch (answer) {
    case Supervisor::Answer::Answered:
        return "answered";
    case Supervisor::Answer::NoAnswer:
        return "no answer";
    case Supervisor::Answer::NotAsked:
        // Goes on to the return below the switch, which also serves a value outside the
        // enumerators.
        break;
    }
    return "not asked";
}

// Counted anew from the supervisor on each call. The status answer and a settled start both
// compare the result with instanceCount to choose their exit status.
int Answering(const Supervisor& supervisor) {
    int up = 0;
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        if (supervisor.InstanceUp(i))
            ++up;
    return up;
}

std::string Utf8(const wxString& text) {
    return text.utf8_string();
}

// False, with what the client is told, when the request cannot be used.
bool ReadRequest(const std::string& line, ControlRequest* request, wxString* error) {
    // The last argument turns exceptions off: text that is no JSON comes back as a discarded
    // value, turned away below together with arrays and bare values.
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        *error = wxGetTranslation("request not understood");
        return false;
    }
    // Gives a pointer into parsed, or null for a missing field, so that absent and wrongly typed
    // stay separate cases. The pointer is good only while parsed lives, hence the strings are
    // copied into the request.
    const auto field = [&parsed](const char* name) -> const nlohmann::json* {
        const auto found = parsed.find(name);
        return found == parsed.end() ? nullptr : &*found;
    };
    // Always returns false, so the checks below can set the error and leave in one statement.
    const auto wrongType = [error](const char* name) {
        *error = wxString::Format(wxGetTranslation("request not understood: %s has the wrong type"),
                                  name);
        return false;
    };
    const nlohmann::json* command = field("command");
    if (!command || !command->is_string()) {
        *error = wxGetTranslation("request not understood");
        return false;
    }
    request->command = command->get_ref<const std::string&>();
    // Both optional fields are checked whatever the command is: a stop with a number in file is
    // turned away too, before anything is asked of the supervisor.
    if (const nlohmann::json* json = field("json")) {
        if (!json->is_boolean())
            return wrongType("json");
        request->json = json->get<bool>();
    }
    if (const nlohmann::json* file = field("file")) {
        if (!file->is_string())
            return wrongType("file");
        request->hasFile = true;
        request->file = file->get_ref<const std::string&>();
    }
    return true;
}

} // namespace

ControlChannel::ControlChannel(Supervisor& supervisor, Host& host,
                               std::function<void()> raiseWindow)
    : m_supervisor(&supervisor), m_host(host), m_raiseWindow(std::move(raiseWindow)) {
    m_supervisor->AddObserver(this);
    // Only made here; Wait starts it once a command has to wait. It runs under Guarded like the
    // supervisor's calls, so a throw ends the waits with an internal error and does not reach
    // whoever fires the alarm.
    m_keepAlive = m_host.MakeAlarm([this] { Guarded([this] { KeepAlive(); }); });
}

ControlChannel::~ControlChannel() {
    // Goes first, so that calls already posted by the handlers, and done callbacks the supervisor
    // may still hold, find their weak pointer expired and leave this object alone.
    m_lifetime.reset();
    m_listener.reset();
    // Null once Ended has taken this observer off the supervisor itself.
    if (m_supervisor)
        m_supervisor->RemoveObserver(this);
}

bool ControlChannel::Listen(const wxString& endpoint, wxString* error) {
    platform::ControlLimits limits;
    limits.silenceMs = m_host.timings.controlSilenceMs;
    // Builds a complete answer, an err line and then an exit line with status 5, from its argument
    // alone; it reads no state of the channel.
    limits.errorReply = [](const char* reason) {
        return ControlError(reason, kControlChannelTrouble);
    };
    platform::ControlListener::Handlers handlers;
    std::weak_ptr<int> alive = m_lifetime;
    // The handlers carry the host's address so that they need not read the object's members on the
    // channel's thread. They use the object itself only inside the posted call, after alive has
    // been checked on the GUI thread.
    Host* host = &m_host;
    // From the channel's thread to the GUI thread, where the supervisor lives.
    // Nothing thrown there may end that thread, and the program with it: a
    // request that cannot be handed on is not answered.
    handlers.onRequest = [this, alive, host](Connection connection, std::string request) {
        Survives([&] {
            // Holds its own copies of connection and request, because the handler may have
            // returned by the time the GUI thread runs this.
            host->Post([this, alive, connection, request] {
                if (!alive.expired())
                    OnRequest(connection, request);
            });
        });
    };
    handlers.onGone = [this, alive, host](Connection connection) {
        Survives([&] {
            host->Post([this, alive, connection] {
                // The work goes on; nobody is told of it any more.
                if (!alive.expired())
                    m_waiting.erase(connection);
            });
        });
    };
    // The listener stays null when the endpoint cannot be opened; Out and Finish test for that and
    // send nothing.
    m_listener = platform::ListenForControl(endpoint, limits, std::move(handlers), error);
    return m_listener != nullptr;
}

// ---- Status ---------------------------------------------------------------------------

nlohmann::json ControlChannel::StatusJson(const Supervisor& supervisor) {
    nlohmann::json instances = nlohmann::json::array();
    for (int i = 0; i < Supervisor::instanceCount; ++i) {
        // The pid, the state and the time all hang on this one answer: an instance that is not
        // running shows pid 0, down and a null since, even if a launch time is still known.
        const bool running = supervisor.InstanceRunning(i);
        const wxDateTime& launched = supervisor.InstanceLaunchedAt(i);
        nlohmann::json instance = {
            {"port", supervisor.InstancePort(i)},
            {"pid", running ? supervisor.InstanceProcess(i).pid : 0},
            {"state", !running                   ? "down"
                      : supervisor.InstanceUp(i) ? "answering"
                                                 : "booting"},
            {"since", nullptr},
            {"relaunches", supervisor.InstanceRelaunches(i)},
            {"lastWatchdogAnswer", AnswerName(supervisor.LastAnswer(i))},
        };
        if (running && launched.IsValid())
            instance["since"] = Utf8(launched.FormatISOCombined());
        instances.push_back(instance);
    }
    // A list of pairs that each begin with a string becomes a JSON object in nlohmann's library;
    // one entry of another shape would turn the whole value into an array.
    return {
        {"state", StateName(supervisor.GetState())},
        {"serversMeantToRun", supervisor.ServersMeantToRun()},
        {"answering", Answering(supervisor)},
        {"instances", instances},
    };
}

// Reads what StatusJson built and relies on its keys and types, so a key renamed or retyped there
// has to be changed here as well.
std::string ControlChannel::StatusText(const nlohmann::json& status) {
    std::string text;
    for (const auto& instance : status["instances"]) {
        const long pid = instance["pid"].get<long>();
        const std::string since =
            instance["since"].is_null() ? "-" : instance["since"].get<std::string>();
        // The state column is nine wide to fit answering, the longest of the three words; booting
        // is padded with two spaces. A pid of 0 prints as a dash, like a null since.
        text += wxString::Format(
                    "%d  pid %s  %-9s  since %s  relaunches %d  watchdog %s\n",
                    instance["port"].get<int>(), pid ? wxString::Format("%ld", pid) : wxString("-"),
                    instance["state"].get<std::string>(), since, instance["relaunches"].get<int>(),
                    instance["lastWatchdogAnswer"].get<std::string>())
                    .utf8_string();
    }
    // No line end here, since the client adds one when it prints the text. With four instances of
    // which one is still booting, the line reads "running: 3 of 4 answering".
    text += wxString::Format("%s: %d of %d answering", status["state"].get<std::string>(),
                             status["answering"].get<int>(), Supervisor::instanceCount)
                .utf8_string();
    return text;
}

// ---- The channel's edge ------------------------------------------------------------

bool ControlChannel::Survives(const std::function<void()>& work) noexcept {
    // Takes in exceptions of every type and reports only that there was one; what the client is
    // told is left to the caller.
    try {
        work();
        return true;
    } catch (...) {
        return false;
    }
}

void ControlChannel::InternalError(const std::vector<Connection>& connections) noexcept {
    // Each connection has its own guard, so if telling one fails the next still hears. Finish
    // erases from m_waiting, so the list handed in has to be a copy of the keys.
    for (Connection connection : connections)
        Survives([&] { Finish(connection, wxGetTranslation("internal error"), kControlFailed); });
}

void ControlChannel::Guarded(const std::function<void()>& work) noexcept {
    if (Survives(work))
        return;
    // Whoever waits might wait for good otherwise.
    std::vector<Connection> waiting;
    // Copying can itself throw when memory is short; the connections collected up to then are
    // still told.
    Survives([&] {
        for (const auto& entry : m_waiting)
            waiting.push_back(entry.first);
    });
    InternalError(waiting);
}

// The text is not used. The call only marks a moment at which instances may have come up or
// failed, so that settled starts can be answered.
void ControlChannel::ShowStatus(const wxString&) {
    Guarded([this] { CheckWaits(); });
}

void ControlChannel::StateChanged() {
    Guarded([this] { CheckWaits(); });
}

// ---- Requests ----------------------------------------------------------------------

void ControlChannel::OnRequest(Connection connection, const std::string& line) {
    // Starts afresh with each request, so that Wait and the test below see only answers given
    // while this one is being handled.
    m_answered.clear();
    const bool survived = Survives([&] {
        ControlRequest request;
        wxString error;
        if (!ReadRequest(line, &request, &error)) {
            Finish(connection, error, kControlUsage);
            return;
        }
        // The listener stays open after the supervisor has ended, so requests still arrive here.
        // Answer dereferences m_supervisor without a check and relies on this one.
        if (m_ended || !m_supervisor) {
            Finish(connection, wxGetTranslation("the manager is ending"), kControlFailed);
            return;
        }
        Answer(connection, request);
    });
    // If Finish had already run before the throw, a second answer would put another exit line
    // after the last one.
    if (!survived && !m_answered.count(connection))
        InternalError({connection});
}

// Commands that start work share one path: Expect notes the state the work will show, the
// supervisor is asked, and its reply decides. Refused mostly finishes the connection at once;
// otherwise Wait keeps it open and the done callback finishes it through WorkEnded. The order
// matters, since both progress and done may come before the supervisor's call returns. Status and
// raise are answered on the spot.
void ControlChannel::Answer(Connection connection, const ControlRequest& request) {
    const std::string& command = request.command;
    Supervisor& supervisor = *m_supervisor;
    const Request asked{true, WorkDone()};

    if (command == "status") {
        const nlohmann::json status = StatusJson(supervisor);
        // The whole table travels as a single out line: JSON escapes the line ends inside it, so
        // the rule of one object a line holds.
        m_listener->Send(
            connection, ControlLine({{"out", request.json ? status.dump(2) : StatusText(status)}}));
        // The exit status speaks of the servers, not of the request: with three of four answering
        // it is 3, although the status was delivered.
        Finish(connection, wxString(),
               status["answering"].get<int>() == Supervisor::instanceCount
                   ? kControlOk
                   : kControlNotAllAnswering);
        return;
    }
    if (command == "raise") {
        if (m_raiseWindow)
            m_raiseWindow();
        Finish(connection, wxString(), kControlOk);
        return;
    }
    if (command == "start") {
        Request start = asked;
        start.done = DoneFor(connection, wxString());
        Expect(connection, Supervisor::State::StartingUp);
        const Supervisor::Taken taken = supervisor.Start(start);
        // Refused covers two cases. If the servers are not meant to run, the command fails here;
        // if they are, it goes on below as a wait for the instances to settle.
        if (taken == Supervisor::Taken::Refused && !supervisor.ServersMeantToRun()) {
            Finish(connection, wxGetTranslation("the servers cannot be started now"),
                   kControlFailed);
            return;
        }
        if (taken == Supervisor::Taken::Refused)
            Out(connection, wxGetTranslation("the servers are already meant to run"));
        if (taken == Supervisor::Taken::Joined)
            Out(connection,
                wxGetTranslation(
                    "the servers start once the database load is over; waiting for that"));
        Wait(connection, taken);
        if (taken == Supervisor::Taken::Refused) {
            // A refused start has no work of its own whose end could set this, so it goes straight
            // to settling. The check follows at once because the instances may have settled
            // already.
            m_waiting[connection].settling = true;
            CheckWaits();
        }
        return;
    }
    if (command == "stop") {
        Request stop = asked;
        stop.done = DoneFor(connection, wxGetTranslation("servers stopped"));
        Expect(connection, Supervisor::State::Stopping);
        const Supervisor::Taken taken = supervisor.Stop(stop);
        if (taken == Supervisor::Taken::Refused) {
            // Stopping servers that are already stopped counts as success: the client gets exit
            // status 0 and no text.
            if (supervisor.GetState() == Supervisor::State::Stopped)
                Finish(connection, wxString(), kControlOk);
            else
                Finish(connection, wxGetTranslation("the servers cannot be stopped now"),
                       kControlFailed);
            return;
        }
        Wait(connection, taken);
        return;
    }
    if (command == "restart") {
        Request restart = asked;
        restart.done = DoneFor(connection, wxGetTranslation("restart complete: all server "
                                                            "instances replaced and answering"));
        Expect(connection, Supervisor::State::Restarting);
        const Supervisor::Taken taken = supervisor.Restart(restart);
        if (taken == Supervisor::Taken::Refused) {
            Finish(connection,
                   wxGetTranslation("a restart needs running servers; start them first"),
                   kControlFailed);
            return;
        }
        if (taken == Supervisor::Taken::Joined)
            Out(connection, wxGetTranslation("a restart is already under way; waiting for it"));
        Wait(connection, taken);
        return;
    }
    if (command == "dump") {
        // A zero byte would end the name early: another file than the one named.
        const wxString file = request.hasFile && request.file.find('\0') == std::string::npos
                                  ? wxString::FromUTF8(request.file)
                                  : wxString();
        // A name that is not valid UTF-8 converts to an empty string and ends here too. A relative
        // name would be taken from the manager's directory, not the client's, which is why the
        // command makes its path absolute before sending.
        if (file.empty() || !wxFileName(file).IsAbsolute()) {
            Finish(connection, wxGetTranslation("dump needs the file to write"), kControlUsage);
            return;
        }
        // Used for the message: /tmp/world is reported as /tmp/world.sql, while /tmp/world.dump
        // stays as it is.
        const wxString path = wxFileName(file).HasExt() ? file : file + ".sql";
        Request dump = asked;
        dump.done = DoneFor(
            connection, wxString::Format(wxGetTranslation("database dump written to %s"), path));
        Expect(connection, Supervisor::State::Dumping);
        const Supervisor::Taken taken = supervisor.Dump(file, dump);
        if (taken == Supervisor::Taken::Refused) {
            Finish(connection, wxGetTranslation("the manager is ending"), kControlFailed);
            return;
        }
        Wait(connection, taken);
        return;
    }
    if (command == "statistics") {
        Request statistics = asked;
        statistics.done = DoneFor(connection, wxGetTranslation("statistics generated"));
        Expect(connection, Supervisor::State::GeneratingStatistics);
        const Supervisor::Taken taken = supervisor.GenerateStatistics(statistics);
        if (taken == Supervisor::Taken::Refused) {
            Finish(connection, wxGetTranslation("the manager is ending"), kControlFailed);
            return;
        }
        Wait(connection, taken);
        return;
    }
    // Every branch above returns, so only words that none of them knows arrive here.
    Finish(connection,
           wxString::Format(wxGetTranslation("unknown command: %s"), wxString::FromUTF8(command)),
           kControlUsage);
}

// Set up before the request goes to the supervisor: the work's first
// progress comes from inside the request.
void ControlChannel::Expect(Connection connection, Supervisor::State state) {
    // Makes the entry if there is none. From now on the connection counts as waiting and is sent
    // progress and alive lines, so a branch that is refused has to call Finish, which removes the
    // entry again.
    m_waiting[connection].state = state;
}

void ControlChannel::Wait(Connection connection, Supervisor::Taken taken) {
    if (taken == Supervisor::Taken::Waits)
        Out(connection, wxGetTranslation("other work is under way; waiting for it to end"));
    // Its done may have come already (a stop beside a load).
    if (!m_listener || m_answered.count(connection))
        return;
    // One alarm serves all waits. KeepAlive stops it when nobody waits any more, so a later
    // command may have to start it again. An interval of zero or less becomes 1 ms.
    if (!m_keepAlive->IsRunning())
        m_keepAlive->Start(std::max(m_host.timings.controlKeepAliveMs, 1), true);
}

WorkDone ControlChannel::DoneFor(Connection connection, const wxString& success) {
    // The callback may be held longer than the channel lives, so it looks at alive before it
    // touches the object.
    std::weak_ptr<int> alive = m_lifetime;
    return [this, alive, connection, success](bool ok, const wxString& reason) {
        if (alive.expired())
            return;
        // After a throw, an entry still in m_waiting means that Finish has not run and the client
        // is still owed its exit line.
        if (!Survives([&] { WorkEnded(connection, success, ok, reason); }) &&
            m_waiting.count(connection))
            InternalError({connection});
    };
}

void ControlChannel::WorkEnded(Connection connection, const wxString& success, bool ok,
                               const wxString& reason) {
    // Gone: the work went on without it. (A stop beside a load is done
    // before its wait is set up.)
    auto waiting = m_waiting.find(connection);
    // EndWaits empties the map as well, so a failure reported after it is dropped here and sends
    // no second exit line.
    if (waiting == m_waiting.end() && !ok)
        return;
    if (!ok) {
        Finish(connection, reason.empty() ? wxGetTranslation("the work was ended") : reason,
               kControlFailed);
        return;
    }
    // For a start, work that went well does not yet fix the exit status: CheckWaits chooses 0 or 3
    // from the count. That is why start hands DoneFor an empty success text.
    if (waiting != m_waiting.end() && waiting->second.state == Supervisor::State::StartingUp) {
        // Once every instance launched has answered or failed to.
        waiting->second.settling = true;
        CheckWaits();
        return;
    }
    // Sent ahead of Finish, because the client stops reading at the exit line.
    if (!success.empty())
        Out(connection, success);
    Finish(connection, wxString(), kControlOk);
}

void ControlChannel::CheckWaits() {
    if (!m_supervisor || m_waiting.empty())
        return;
    Supervisor& supervisor = *m_supervisor;
    // Returning early loses nothing: the waits stay in the map, and ShowStatus, StateChanged and
    // the alarm each call this again.
    if (supervisor.StartingUp())
        return;
    // One instance still booting holds back all settled starts, so that the count is not taken
    // halfway through a launch.
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        if (supervisor.InstanceBootingForMs(i) > 0)
            return;
    // Collected first, because Finish erases from m_waiting and would invalidate the iterator of a
    // loop over it.
    std::vector<Connection> settled;
    for (const auto& entry : m_waiting)
        if (entry.second.settling)
            settled.push_back(entry.first);
    // Taken once, so every start settled in this pass hears the same number. Three up out of four
    // gives "3 of 4 server instances answering" and exit status 3.
    const int up = Answering(supervisor);
    for (Connection connection : settled) {
        Out(connection, wxString::Format(wxGetTranslation("%d of %d server instances answering"),
                                         up, Supervisor::instanceCount));
        Finish(connection, wxString(),
               up == Supervisor::instanceCount ? kControlOk : kControlNotAllAnswering);
    }
}

void ControlChannel::ShowProgress(const wxString& text) {
    Guarded([this, &text] { PassProgress(text); });
}

void ControlChannel::PassProgress(const wxString& text) {
    if (!m_supervisor || text.empty())
        return;
    const Supervisor::State state = m_supervisor->GetState();
    for (auto& entry : m_waiting) {
        Waiting& waiting = entry.second;
        // A dump queued behind a restart hears nothing of the restart's progress: the supervisor's
        // state is Restarting while the entry says Dumping. A text equal to the last one sent to
        // this connection is not sent again.
        if (waiting.state != state || waiting.lastProgress == text)
            continue;
        waiting.lastProgress = text;
        Out(entry.first, text);
    }
}

void ControlChannel::KeepAlive() {
    // Finish does not stop the alarm when the last wait goes; the next tick does it here.
    if (m_waiting.empty()) {
        m_keepAlive->Stop();
        return;
    }
    // Comes before the alive lines, so that a start which has settled by now is finished and gets
    // no further line.
    CheckWaits();
    for (const auto& entry : m_waiting)
        m_listener->Send(entry.first, ControlLine({{"alive", true}}));
}

// Commands still waiting hear that their work will not end; the endpoint
// stays until the program ends, refusing what comes.
void ControlChannel::Ended() {
    // Guarded keeps a throw from skipping the two steps below. The null pointer then tells
    // OnRequest, CheckWaits, PassProgress and the destructor that there is no supervisor to use.
    Guarded([this] { EndWaits(); });
    m_supervisor->RemoveObserver(this);
    m_supervisor = nullptr;
}

void ControlChannel::EndWaits() {
    m_ended = true;
    // The keys are copied because each Finish removes its entry from the map.
    std::vector<Connection> waiting;
    for (const auto& entry : m_waiting)
        waiting.push_back(entry.first);
    for (Connection connection : waiting)
        Finish(connection, wxGetTranslation("the manager ended"), kControlFailed);
}

// ---- Answers ------------------------------------------------------------------------

void ControlChannel::Out(Connection connection, const wxString& text) {
    if (m_listener)
        m_listener->Send(connection, ControlLine({{"out", Utf8(text)}}));
}

void ControlChannel::Finish(Connection connection, const wxString& error, int exitStatus) {
    // Taken off the waiting list before anything is sent, so that no later progress or alive line
    // is addressed to this connection.
    m_waiting.erase(connection);
    m_answered.insert(connection);
    if (!m_listener)
        return;
    std::string text;
    // The window's box puts the program's own words below a blank line.
    wxString line = error;
    // Joins a message of two parts: "Dump failed", a blank line and "disk full" become "Dump
    // failed: disk full". A single line end is left in and escaped by JSON.
    line.Replace("\n\n", ": ");
    if (!error.empty())
        text += ControlLine({{"err", Utf8(line)}});
    // Added last, since the client stops reading here and would miss an err line placed behind it.
    text += ControlLine({{"exit", exitStatus}});
    m_listener->Send(connection, text);
    m_listener->Finish(connection);
}
