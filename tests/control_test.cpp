// The control command against the real program: every command with its
// output and exit status, clients that misbehave, another user's process.
#include "support/ManagerProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

// The program with a command word, as a script runs it: HOME and the
// runtime directory are the test's own.
Ran Control(const wxString& home, const std::vector<std::string>& args) {
    const std::string outPath = (home + "/control.out").utf8_string();
    const std::string errPath = (home + "/control.err").utf8_string();
    const pid_t child = fork();
    if (child == 0) {
        const std::string h = home.utf8_string();
        setenv("HOME", h.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", h.c_str(), 1);
        setenv("LANG", "C.UTF-8", 1);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv = {const_cast<char*>(MANAGER_BINARY)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(MANAGER_BINARY, argv.data());
        _exit(127);
    }
    Ran ran;
    int status = 0;
    waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ReadBytes(wxString::FromUTF8(outPath));
    ran.err = ReadBytes(wxString::FromUTF8(errPath));
    return ran;
}

std::string SocketPath(const wxString& home) {
    return (home + "/orvand-protocol-server.control").utf8_string();
}

int Connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Everything the manager writes until it closes the connection (or 30 s).
std::string ReadToEnd(int fd) {
    std::string text;
    char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0)
            continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// A raw client: sends the bytes as they are and reads the answer.
std::string Exchange(const wxString& home, const std::string& bytes) {
    const int fd = Connect(SocketPath(home));
    if (fd < 0)
        return "no connection: " + std::string(std::strerror(errno));
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) < 0)
        return "write failed";
    std::string answer = ReadToEnd(fd);
    close(fd);
    return answer;
}

bool Listening(const wxString& home) {
    struct stat info;
    return lstat(SocketPath(home).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A tree without the stack: the manager runs, its servers cannot.
struct BareManager {
    TempDir root;
    TempDir home;
    std::unique_ptr<ManagerProcess> manager;
    void Start() {
        wxFileName::Mkdir(root / "startup");
        manager = std::make_unique<ManagerProcess>(
            MANAGER_BINARY, root / "startup", home.Path(), std::vector<std::string>{},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + home.Path().utf8_string()});
        // A connection, not just a socket: a stale one may lie there first.
        ASSERT_TRUE(WaitFor(
            [&] {
                const int fd = Connect(SocketPath(home.Path()));
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            },
            30000));
    }
    ~BareManager() {
        if (manager)
            EXPECT_EQ(0, manager->Terminate());
    }
};

} // namespace

// Commands for which no manager is asked at all: a clear message and the
// documented status, never a wait.
TEST(Control, WithoutAManagerOrWithBadArgumentsItSaysWhy) {
    TempDir home;
    // A socket a crashed manager left behind, with nobody listening.
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, SocketPath(home.Path()).c_str(),
                     sizeof address.sun_path - 1);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        close(fd);
    }
    const struct {
        std::vector<std::string> args;
        int status;
        const char* error;
    } cases[] = {
        {{"status"}, 4, "no manager is running for this user"},
        {{"restart"}, 4, "no manager is running for this user"},
        {{"dump"}, 2, "usage:"},
        {{"status", "--xml"}, 2, "usage:"},
        {{"stop", "now"}, 2, "usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Ran ran = Control(home.Path(), c.args);
        EXPECT_EQ(c.status, ran.status);
        EXPECT_TRUE(Contains(ran.err, c.error)) << ran.err;
        EXPECT_EQ("", ran.out);
    }
}

// Each misbehaving client gets one line of error, or is dropped after a
// short time; the manager answers others meanwhile. A stale socket left by
// a crash is replaced.
TEST(Control, BadClientsGetAnErrorAndHarmNothing) {
    BareManager bare;
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, SocketPath(bare.home.Path()).c_str(),
                     sizeof address.sun_path - 1);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        close(fd);
    }
    bare.Start();
    struct stat info;
    ASSERT_EQ(0, lstat(SocketPath(bare.home.Path()).c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);

    // More silent clients than the channel takes: those past its limit are
    // turned away at once, the others dropped after a short silence, and
    // the manager goes on answering.
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(Connect(SocketPath(bare.home.Path())));
        ASSERT_GE(silent.back(), 0) << std::strerror(errno);
    }
    for (int fd : silent) {
        EXPECT_TRUE(Contains(ReadToEnd(fd), "{\"exit\":5}"));
        close(fd);
    }
    const Ran status = Control(bare.home.Path(), {"status"});
    EXPECT_EQ(3, status.status) << status.err;
    EXPECT_TRUE(Contains(status.out, "3000  pid -  down")) << status.out;

    const struct {
        const char* what;
        std::string request;
        const char* answer;
    } cases[] = {
        {"unknown command", "{\"command\":\"frobnicate\"}\n",
         "{\"err\":\"unknown command: frobnicate\"}\n{\"exit\":2}\n"},
        {"not JSON", "status please\n", "{\"err\":\"request not understood\"}\n{\"exit\":2}\n"},
        {"oversized", std::string(10000, 'x'), "{\"err\":\"request too long\"}\n{\"exit\":5}\n"},
        {"says nothing", "", "{\"err\":\"no request in time\"}\n{\"exit\":5}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer, Exchange(bare.home.Path(), c.request));
    }
    EXPECT_FALSE(bare.manager->Exited());
    EXPECT_EQ(3, Control(bare.home.Path(), {"status"}).status);
    // A second copy without a command ends as before.
    ManagerProcess second(MANAGER_BINARY, bare.root / "startup", bare.home.Path(), {},
                          {"XDG_RUNTIME_DIR=" + bare.home.Path().utf8_string()});
    EXPECT_EQ(255, second.WaitForExit(20000));
}

// A process of another user is refused: by the socket's mode, and by the
// peer check where the mode would let it in.
TEST(Control, AnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the user id needs root";
    BareManager bare;
    bare.Start();
    const std::string path = SocketPath(bare.home.Path());
    // 10: connection refused; 11: connected and told no; 12: anything else.
    auto asNobody = [&] {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(12);
            const int fd = Connect(path);
            if (fd < 0)
                _exit(errno == EACCES ? 10 : 12);
            const char request[] = "{\"command\":\"stop\"}\n";
            if (write(fd, request, sizeof request - 1) < 0) {
                // The answer says it.
            }
            const std::string answer = ReadToEnd(fd);
            _exit(Contains(answer, "refused: the manager belongs to another user") ? 11 : 12);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(10, asNobody());
    chmod(bare.home.Path().fn_str(), 0755);
    chmod(path.c_str(), 0666);
    EXPECT_EQ(11, asNobody());
    EXPECT_FALSE(bare.manager->Exited());
    EXPECT_EQ(3, Control(bare.home.Path(), {"status"}).status);
}

// Every command against a running stack, as deploy scripts, cron and
// monitoring use them; a client that goes away mid-restart leaves the
// restart going.
TEST(Control, CommandsDriveTheRunningStack) {
    FixtureTree tree;
    TempDir home;
    WriteFile(tree.StartupDir() + "/orvand-protocol-server.ini",
              "[server]\ncommand=ruby script/server\n");
    ManagerProcess manager(MANAGER_BINARY, tree.StartupDir(), home.Path(), {},
                           {"XDG_RUNTIME_DIR=" + home.Path().utf8_string()});
    ASSERT_TRUE(WaitFor([&] { return Listening(home.Path()); }, 30000));

    // The first start-up is under way: a deploy script's restart waits for
    // it, then replaces each instance.
    const Ran restart = Control(home.Path(), {"restart"});
    EXPECT_EQ(0, restart.status) << restart.err;
    EXPECT_EQ("other work is under way; waiting for it to end\n"
              "restart 1 of 4\nrestart 2 of 4\nrestart 3 of 4\nrestart 4 of 4\n"
              "restart complete: all server instances replaced and answering\n",
              restart.out);
    const wxString errorLog = tree.Root() + "/error.log";
    EXPECT_TRUE(ReadFile(errorLog).Contains(
        "restart asked by the control command, one instance at a time"));

    // Running already: start says so and how many answer.
    const Ran start = Control(home.Path(), {"start"});
    EXPECT_EQ(0, start.status) << start.err;
    EXPECT_TRUE(Contains(start.out, "4 of 4 server instances answering")) << start.out;

    const Ran status = Control(home.Path(), {"status"});
    EXPECT_EQ(0, status.status);
    EXPECT_TRUE(Contains(status.out, "running: 4 of 4 answering")) << status.out;
    const Ran json = Control(home.Path(), {"status", "--json"});
    EXPECT_EQ(0, json.status);
    const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out;
    EXPECT_EQ(4, parsed["answering"]);
    ASSERT_EQ(4u, parsed["instances"].size());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(3000 + i, parsed["instances"][i]["port"]);
        EXPECT_EQ("answering", parsed["instances"][i]["state"]);
        EXPECT_GT(parsed["instances"][i]["pid"].get<long>(), 0);
    }

    // A client that asks for a restart and goes: the restart goes on.
    {
        const int fd = Connect(SocketPath(home.Path()));
        const char request[] = "{\"command\":\"restart\"}\n";
        ASSERT_EQ(static_cast<ssize_t>(sizeof request - 1), write(fd, request, sizeof request - 1));
        char first[64];
        pollfd ready = {fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&ready, 1, 30000));
        EXPECT_GT(read(fd, first, sizeof first), 0);
        close(fd);
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            const wxString log = ReadFile(errorLog);
            return log.Find("restart complete") != log.rfind("restart complete");
        },
        120000))
        << ReadFile(errorLog);
    EXPECT_EQ(0, Control(home.Path(), {"status"}).status);

    // A dump that fails keeps the previous file and says why.
    WriteFile(home.Path() + "/nightly.sql", "previous dump");
    const Ran dump = Control(home.Path(), {"dump", (home.Path() + "/nightly.sql").utf8_string()});
    EXPECT_EQ(1, dump.status);
    EXPECT_TRUE(Contains(dump.err, "Creating the database dump failed: ")) << dump.err;
    EXPECT_EQ("previous dump", ReadFile(home.Path() + "/nightly.sql"));

    const Ran statistics = Control(home.Path(), {"statistics"});
    EXPECT_EQ(0, statistics.status) << statistics.err;
    EXPECT_EQ("statistics generated\n", statistics.out);

    const Ran stop = Control(home.Path(), {"stop"});
    EXPECT_EQ(0, stop.status) << stop.err;
    EXPECT_EQ("servers stopped\n", stop.out);
    const Ran stopped = Control(home.Path(), {"status"});
    EXPECT_EQ(3, stopped.status);
    EXPECT_TRUE(Contains(stopped.out, "stopped: 0 of 4 answering")) << stopped.out;
    EXPECT_TRUE(ReadFile(errorLog).Contains("stop asked by the control command"));

    EXPECT_EQ(0, manager.Terminate());
    EXPECT_FALSE(Listening(home.Path())) << "the socket goes with the manager";
    EXPECT_EQ(4, Control(home.Path(), {"status"}).status);
}
