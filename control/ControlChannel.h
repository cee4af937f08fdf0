// The manager's side of the control channel: requests from the control
// command become the same requests the window's buttons make, through the
// supervisor's one queue, and whoever asked hears how they went. An
// observer of the supervisor beside the window.
#pragma once

#include "control/ControlProtocol.h"
#include "platform/Platform.h"
#include "supervisor/Supervisor.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Alarm;
class Host;
struct ControlRequest;

class ControlChannel : public SupervisorView {
public:
    // raiseWindow: brings the window to the front, for a second copy.
    ControlChannel(Supervisor& supervisor, Host& host, std::function<void()> raiseWindow);
    ~ControlChannel() override;
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Opens the endpoint; false, with the reason, when it cannot.
    bool Listen(const wxString& endpoint, wxString* error);

    // One line a request, as the control command shows it.
    static nlohmann::json StatusJson(const Supervisor& supervisor);
    static std::string StatusText(const nlohmann::json& status);

    // What the supervisor tells.
    void ShowStatus(const wxString&) override;
    void ShowLamp(Lamp) override {}
    void ShowBusy(const wxString&) override {}
    void ShowProgress(const wxString& text) override;
    void LogEvent(const wxString&) override {}
    void ShowMessage(const wxString&, long) override {}
    void StateChanged() override;
    void Ended() override;

private:
    using Connection = platform::ControlListener::Connection;
    // A client whose command waits for its work to end.
    struct Waiting {
        // The work's state while it runs: its progress is passed on.
        Supervisor::State state = Supervisor::State::Stopped;
        // A start waits for the instances to settle once its work has ended.
        bool settling = false;
        wxString lastProgress;
    };

    // The channel's edge: nothing thrown inside leaves it. Whoever was owed
    // an answer hears of an internal error; the manager goes on.
    static bool Survives(const std::function<void()>& work) noexcept;
    void InternalError(const std::vector<Connection>& connections) noexcept;
    // For what the supervisor tells: every command still waiting is owed.
    void Guarded(const std::function<void()>& work) noexcept;

    void OnRequest(Connection connection, const std::string& line);
    void Answer(Connection connection, const ControlRequest& request);
    void Out(Connection connection, const wxString& text);
    void Finish(Connection connection, const wxString& error, int exitStatus);
    // Done for a command's work; the client may have gone meanwhile.
    WorkDone DoneFor(Connection connection, const wxString& success);
    void WorkEnded(Connection connection, const wxString& success, bool ok, const wxString& reason);
    void Expect(Connection connection, Supervisor::State state);
    void Wait(Connection connection, Supervisor::Taken taken);
    // Starts that have settled say how many answer.
    void CheckWaits();
    void PassProgress(const wxString& text);
    void EndWaits();
    void KeepAlive();

    Supervisor* m_supervisor;
    Host& m_host;
    std::function<void()> m_raiseWindow;
    std::unique_ptr<platform::ControlListener> m_listener;
    std::map<Connection, Waiting> m_waiting;
    // Answered within the request being handled.
    std::set<Connection> m_answered;
    std::unique_ptr<Alarm> m_keepAlive;
    bool m_ended = false;
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
