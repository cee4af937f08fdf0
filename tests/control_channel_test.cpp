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

wxString LineUnderTheStatus(MainFrame* frame) {
    return XRCCTRL(*frame, "ID_PROGRESS", wxStaticText)->GetLabel();
}

} // namespace

// A dump the command asked for fails: the command, error.log and the line
// under the status hear why, and no box waits for someone at the window.
// The same failure asked in the window shows its box.
TEST(ControlChannel, ACommandsFailedDumpOpensNoBoxButTheWindowsDoes) {
    FakeHostFrame host;
    ChannelOnFrame channel(host);
    MainFrame* frame = host.frame;
    Supervisor& supervisor = frame->GetSupervisor();
    const wxString file = host.root / "nightly.sql";
    const std::string why = "the client ended with exit status 2";

    const int fd = channel.Ask("{\"command\":\"dump\",\"file\":\"" + file.utf8_string() + "\"}\n");
    ASSERT_TRUE(channel.Until([&] { return StateOf(frame) == Supervisor::State::Dumping; }));
    host.Exit(host.LastChild("mysqldump"), 2);
    const std::string answer = channel.Answer(fd);
    Pump(100); // a box asked for would be up now
    EXPECT_EQ("{\"err\":\"Creating the database dump failed: " + why + "\"}\n{\"exit\":1}\n",
              answer);
    EXPECT_EQ(std::vector<wxString>{}, host.messages);
    EXPECT_TRUE(ReadFile(host.root / "error.log")
                    .Contains("database dump to " + file + " failed: " + why +
                              " (asked by the control command)"))
        << ReadFile(host.root / "error.log").utf8_string();
    EXPECT_EQ("Creating the database dump failed: " + why, LineUnderTheStatus(frame).utf8_string());
    EXPECT_EQ(Supervisor::State::Running, supervisor.GetState());

    // Asked in the window: the box; the new request took the line.
    supervisor.Dump(file);
    host.Flush();
    host.Exit(host.LastChild("mysqldump"), 2);
    host.Flush();
    EXPECT_TRUE(WaitFor([&] { return !host.messages.empty(); }));
    EXPECT_EQ(std::vector<wxString>{"Creating the database dump failed\n\n" + why}, host.messages);
    EXPECT_EQ("", LineUnderTheStatus(frame).utf8_string());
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
