// The control channel on the window's supervisor, over a host whose time and
// children the test moves: what a command hears, and what the window shows,
// while the work it asked for ends.
#include "control/ControlChannel.h"
#include "support/FakeHostFrame.h"

#include <gtest/gtest.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A channel on the window's supervisor, and clients of the test's own.
class ChannelOnFrame {
public:
    explicit ChannelOnFrame(FakeHostFrame& host)
        : m_host(host), m_channel(host.frame->GetSupervisor(), host, nullptr) {
        wxString error;
        EXPECT_TRUE(m_channel.Listen(m_dir / "control", &error)) << error.utf8_string();
    }
    ~ChannelOnFrame() {
        for (int fd : m_clients)
            close(fd);
    }

    // The request line, sent on a connection of its own.
    int Ask(const std::string& request) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (m_dir / "control").utf8_string().c_str(),
                     sizeof address.sun_path - 1);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address))
            << std::strerror(errno);
        EXPECT_EQ(static_cast<ssize_t>(request.size()), write(fd, request.data(), request.size()));
        m_clients.push_back(fd);
        return fd;
    }

    // What the command has heard so far, keep-alives left out, once the
    // condition holds on it or the answer is over. The requests and what
    // is posted run meanwhile, as the window's loop runs them.
    std::string Heard(int fd, const std::function<bool(const std::string&)>& enough) {
        std::string& heard = m_heard[fd];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!enough(heard) && !Contains(heard, "{\"exit\":") &&
               std::chrono::steady_clock::now() < until) {
            m_host.Flush();
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            heard.append(buffer, static_cast<size_t>(got));
            for (size_t alive; (alive = heard.find("{\"alive\":true}\n")) != std::string::npos;)
                heard.erase(alive, std::strlen("{\"alive\":true}\n"));
        }
        return heard;
    }
    std::string Answer(int fd) {
        return Heard(fd, [](const std::string&) { return false; });
    }

    // Runs the requests that came until the condition holds.
    bool Until(const std::function<bool()>& condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition() && std::chrono::steady_clock::now() < until) {
            m_host.Flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

private:
    FakeHostFrame& m_host;
    TempDir m_dir;
    ControlChannel m_channel;
    std::vector<int> m_clients;
    std::map<int, std::string> m_heard;
};

// One string for a failure message: gtest shows a wxString as numbers.
std::string Texts(const std::vector<wxString>& texts) {
    std::string joined;
    for (const wxString& text : texts)
        joined += text.utf8_string() + " | ";
    return joined;
}

wxString LineUnderTheStatus(MainFrame* frame) {
    return XRCCTRL(*frame, "ID_PROGRESS", wxStaticText)->GetLabel();
}

} // namespace

// Work the command asked for fails: the command, error.log and the line
// under the status hear why, and no box waits for someone at the window.
// The same failure asked in the window shows its box, as before.
TEST(ControlChannel, ACommandsFailedWorkOpensNoBoxButTheWindowsDoes) {
    const wxString why = "the client ended with exit status 2";
    const wxString restartStopped = "The restart stopped: the server instance on port 3001 did "
                                    "not answer within 120 s. The other instances keep running.";
    const wxString notGone = "Error server stopping. Please restart computer";
    const struct Case {
        const char* what;
        std::string request;
        std::function<void(Supervisor&, const wxString& file)> askInWindow;
        // Readies the fault before the work is asked for; makes the work
        // fail once it has been.
        std::function<void(FakeHostFrame&)> prepare, fail;
        std::vector<wxString> boxes; // in the window
        // Under the status when the command asked, and when the window did.
        wxString line, windowLine;
        wxString event;     // in error.log when the command asked
        std::string answer; // what the command hears; empty: not looked at
    } cases[] = {
        {"dump",
         "{\"command\":\"dump\",\"file\":\"FILE\"}\n",
         [](Supervisor& supervisor, const wxString& file) { supervisor.Dump(file); },
         [](FakeHostFrame&) {},
         [](FakeHostFrame& host) { host.Exit(host.LastChild("mysqldump"), 2); },
         {"Creating the database dump failed\n\n" + why},
         "Creating the database dump failed: " + why,
         "",
         "database dump to FILE failed: " + why,
         "{\"err\":\"Creating the database dump failed: " + why.utf8_string() +
             "\"}\n{\"exit\":1}\n"},
        {"restart stopped",
         "{\"command\":\"restart\"}\n",
         [](Supervisor& supervisor, const wxString&) { supervisor.Restart(); },
         [](FakeHostFrame& host) {
             host.answersWhileBooting = [](int port) { return port != 3001; };
         },
         [](FakeHostFrame& host) {
             // The others answer the watchdog meanwhile.
             Supervisor& supervisor = host.frame->GetSupervisor();
             for (int ms = 0; ms < 200000 && supervisor.GetState() == Supervisor::State::Restarting;
                  ms += 500) {
                 host.Advance(500);
                 if (!host.probes.empty() && !host.probes.back().answered)
                     host.Answer(std::vector<bool>(host.probes.back().urls.size(), true));
             }
         },
         // Why 3001 is down has the line in the window once the restart is over.
         {restartStopped},
         restartStopped,
         "3001: did not answer within 120 s",
         "restart stopped: server on port 3001 did not answer within 120 s",
         "{\"out\":\"restart 1 of 4\"}\n{\"out\":\"restart 2 of 4\"}\n{\"err\":\"" +
             restartStopped.utf8_string() + "\"}\n{\"exit\":1}\n"},
        {"stop leaves a process",
         "{\"command\":\"stop\"}\n",
         [](Supervisor& supervisor, const wxString&) { supervisor.Stop(); },
         [](FakeHostFrame& host) {
             for (FakeHost::Child& child : host.children)
                 child.diesWhenTerminated = child.diesWhenKilled = false;
         },
         [](FakeHostFrame& host) {
             host.Advance(host.timings.stopGraceMs + host.timings.killWaitMs +
                          host.timings.stopPauseMs);
         },
         {notGone, notGone, notGone, notGone},
         notGone,
         "",
         "",
         ""},
    };
    for (const Case& c : cases) {
        for (const bool byCommand : {true, false}) {
            SCOPED_TRACE(std::string(c.what) +
                         (byCommand ? ", by the command" : ", in the window"));
            FakeHostFrame host;
            ChannelOnFrame channel(host);
            MainFrame* frame = host.frame;
            Supervisor& supervisor = frame->GetSupervisor();
            const wxString file = host.root / "nightly.sql";
            const auto withFile = [&file](wxString text) {
                text.Replace("FILE", file);
                return text;
            };
            c.prepare(host);
            int fd = -1;
            if (byCommand) {
                fd = channel.Ask(withFile(c.request).utf8_string());
                ASSERT_TRUE(channel.Until([&] { return !Settled(frame); }));
            } else {
                c.askInWindow(supervisor, file);
            }
            host.Flush();
            c.fail(host);
            host.Flush();
            if (byCommand && !c.answer.empty())
                EXPECT_EQ(withFile(c.answer).utf8_string(), channel.Answer(fd));
            if (!byCommand)
                EXPECT_TRUE(WaitFor([&] { return host.messages.size() == c.boxes.size(); }));
            Pump(100); // a box asked for is up by now
            EXPECT_EQ(Texts(byCommand ? std::vector<wxString>{} : c.boxes), Texts(host.messages));
            EXPECT_EQ((byCommand ? c.line : c.windowLine).utf8_string(),
                      LineUnderTheStatus(frame).utf8_string());
            const wxString log = ReadFile(host.root / "error.log");
            if (byCommand)
                EXPECT_TRUE(log.Contains(withFile(c.event))) << log.utf8_string();
            EXPECT_EQ(byCommand, log.Contains("control command")) << log.utf8_string();
        }
    }
}

// A start asked while a load runs that brings the servers back waits for
// the start-up after the load and settles as a start does; a Stop in the
// window meanwhile ends it with the reason.
TEST(ControlChannel, AStartDuringALoadWaitsForTheStartUpAfterIt) {
    FakeHostFrame host;
    ChannelOnFrame channel(host);
    Supervisor& supervisor = host.frame->GetSupervisor();
    const Timings& t = host.timings;
    WriteFile(host.root / "in.sql", "");
    const auto load = [&] {
        supervisor.StopForRestore();
        supervisor.Restore(host.root / "in.sql");
        host.Advance(t.killWaitMs + t.stopPauseMs);
        return supervisor.GetState() == Supervisor::State::Restoring;
    };
    const std::string waits =
        "{\"out\":\"the servers start once the database load is over; waiting for that\"}\n";
    const auto heardWaits = [&](const std::string& heard) { return heard == waits; };

    ASSERT_TRUE(load());
    int fd = channel.Ask("{\"command\":\"start\"}\n");
    EXPECT_EQ(waits, channel.Heard(fd, heardWaits));
    supervisor.Stop();
    EXPECT_EQ(waits + "{\"err\":\"the servers were stopped in the window\"}\n{\"exit\":1}\n",
              channel.Answer(fd));
    host.Exit(host.LastChild("mysql"), 0);
    host.Advance(4 * t.launchSettleMs);
    EXPECT_EQ(Supervisor::State::Stopped, supervisor.GetState());
    EXPECT_EQ(0, host.AliveInstances());

    supervisor.Start();
    host.Advance(t.logRemovalPauseMs + 4 * t.launchSettleMs);
    ASSERT_EQ(Supervisor::State::Running, supervisor.GetState());
    ASSERT_TRUE(load());
    fd = channel.Ask("{\"command\":\"start\"}\n");
    EXPECT_EQ(waits, channel.Heard(fd, heardWaits));
    host.Exit(host.LastChild("mysql"), 0);
    host.Advance(4 * t.launchSettleMs);
    EXPECT_EQ(waits + "{\"out\":\"launch 1 of 4\"}\n{\"out\":\"launch 2 of 4\"}\n"
                      "{\"out\":\"launch 3 of 4\"}\n{\"out\":\"launch 4 of 4\"}\n"
                      "{\"out\":\"4 of 4 server instances answering\"}\n{\"exit\":0}\n",
              channel.Answer(fd));
    EXPECT_EQ(Supervisor::State::Running, supervisor.GetState());
    EXPECT_EQ(4, host.AliveInstances());
    EXPECT_TRUE(ReadFile(host.root / "error.log")
                    .Contains("start asked by the control command: the servers start after "
                              "the load"));
}
