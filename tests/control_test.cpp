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
#include <grp.h>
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

// The request padded with blanks to a line of that many bytes, its end added.
std::string Padded(const std::string& request, size_t bytes) {
    return request + std::string(bytes - request.size(), ' ') + "\n";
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

// The instances' process ids, as status --json gives them; empty when it
// does not answer with all four.
std::vector<long> InstancePids(const wxString& home) {
    const Ran json = Control(home, {"status", "--json"});
    const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
    std::vector<long> pids;
    if (json.status != 0 || !parsed.is_object() || !parsed["instances"].is_array())
        return pids;
    for (const auto& instance : parsed["instances"])
        pids.push_back(instance["pid"].get<long>());
    return pids;
}

// A running stack whose first start-up is over: all four answer.
struct RunningManager {
    FixtureTree tree;
    TempDir home;
    std::unique_ptr<ManagerProcess> manager;
    void Start() {
        WriteFile(tree.StartupDir() + "/orvand-protocol-server.ini",
                  "[server]\ncommand=ruby script/server\n");
        manager = std::make_unique<ManagerProcess>(
            MANAGER_BINARY, tree.StartupDir(), home.Path(), std::vector<std::string>{},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + home.Path().utf8_string()});
        ASSERT_TRUE(WaitFor([&] { return Listening(home.Path()); }, 30000));
        // A start waits for the start-up under way and says how many answer.
        const Ran start = Control(home.Path(), {"start"});
        ASSERT_EQ(0, start.status) << start.out << start.err;
    }
    ~RunningManager() {
        if (manager)
            EXPECT_EQ(0, manager->Terminate());
    }
};

} // namespace

// Every field the protocol knows, with every type JSON has, for every
// command word, straight to the socket: a wrong type is a usage error (2)
// and nothing happens; the manager and its four instances go on as they were.
TEST(Control, EveryWrongFieldGetsAUsageErrorAndChangesNothing) {
    RunningManager running;
    running.Start();
    const wxString& home = running.home.Path();
    const std::vector<long> pids = InstancePids(home);
    ASSERT_EQ(4u, pids.size());
    const wxString errorLog = running.tree.Root() + "/error.log";
    const wxString logBefore = ReadFile(errorLog);

    using json = nlohmann::json;
    struct Case {
        std::string what;
        std::string request;
        std::string named; // a part of the error
    };
    std::vector<Case> cases;
    const char* const words[] = {"status", "start",      "stop", "restart",
                                 "dump",   "statistics", "raise"};
    const char* const types[] = {"string", "number", "bool", "null", "array", "object", "missing"};
    for (const std::string word : words) {
        for (const std::string field : {"command", "json", "file"}) {
            for (const std::string type : types) {
                json request = {{"command", word}};
                if (type == "missing")
                    request.erase(field);
                else
                    request[field] = type == "string"   ? json(field == "command" ? word : "yes")
                                     : type == "number" ? json(1)
                                     : type == "bool"   ? json(true)
                                     : type == "null"   ? json(nullptr)
                                     : type == "array"  ? json::array({word})
                                                        : json({{word, true}});
                const std::string what = word + " " + field + " " + type;
                const bool wrongType = field == "command" ? type != "string"
                                       : field == "json"  ? type != "bool" && type != "missing"
                                                          : type != "string" && type != "missing";
                if (wrongType)
                    cases.push_back({what, request.dump() + "\n",
                                     field == "command" ? "request not understood" : field});
                // Of the valid forms only those that start no work: a dump
                // without its file, or with a name that is not absolute.
                else if (word == "dump" && (type != "string" || field == "file"))
                    cases.push_back({what, request.dump() + "\n", "dump needs the file to write"});
            }
        }
    }
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const std::pair<const char*, std::string> malformed[] = {
        {"array", "[\"status\"]\n"},
        {"string", "\"status\"\n"},
        {"number", "5\n"},
        {"null", "null\n"},
        {"bool", "true\n"},
        {"empty line", "\n"},
        {"cut short", "{\"command\":\"status\"\n"},
        {"words", "status please\n"},
        {"garbage bytes", std::string("\xff\xfe\x01\x7f garbage \x80\x81", 15) + "\n"},
        {"zero bytes", std::string("\0\0\0{\"command\":\"status\"}", 23) + "\n"},
        {"not UTF-8 inside a string", "{\"command\":\"st\xff"
                                      "atus\"}\n"},
        {"nested deep", deep + "\n"},
        {"number too large", "{\"command\":\"status\",\"json\":1e999}\n"},
    };
    for (const auto& m : malformed)
        cases.push_back({m.first, m.second, "request not understood"});
    cases.push_back(
        {"unknown word with a zero byte", "{\"command\":\"status\\u0000\"}\n", "unknown command"});
    cases.push_back(
        {"dump file with a zero byte",
         "{\"command\":\"dump\",\"file\":\"" + home.utf8_string() + "/zero\\u0000.sql\"}\n",
         "dump needs the file to write"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = Exchange(home, c.request);
        const size_t end = answer.find('\n');
        ASSERT_NE(std::string::npos, end) << answer;
        EXPECT_EQ("{\"exit\":2}\n", answer.substr(end + 1)) << answer;
        const json error = json::parse(answer.substr(0, end), nullptr, false);
        ASSERT_TRUE(error.is_object() && error.contains("err") && error["err"].is_string())
            << answer;
        EXPECT_TRUE(Contains(error["err"].get<std::string>(), c.named)) << answer;
    }
    // The valid forms of status and raise still answer.
    for (const char* request : {"{\"command\":\"status\",\"json\":false,\"file\":\"ignored\"}\n",
                                "{\"command\":\"raise\"}\n"})
        EXPECT_TRUE(Contains(Exchange(home, request), "{\"exit\":0}\n")) << request;

    ASSERT_FALSE(running.manager->Exited());
    EXPECT_EQ(pids, InstancePids(home));
    EXPECT_EQ(0, Control(home, {"status"}).status);
    EXPECT_FALSE(wxFileExists(home + "/zero"));
    // Nothing was asked of the supervisor: no work, no line about the command.
    const wxString added = ReadFile(errorLog).Mid(logBefore.length());
    EXPECT_FALSE(added.Contains("control command")) << added.utf8_string();
}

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
        {"one byte over 4 KiB", Padded("{\"command\":\"status\"}", 4097),
         "{\"err\":\"request too long\"}\n{\"exit\":5}\n"},
        {"says nothing", "", "{\"err\":\"no request in time\"}\n{\"exit\":5}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer, Exchange(bare.home.Path(), c.request));
    }
    // A line of 4 KiB exactly is a request.
    const std::string largest =
        Exchange(bare.home.Path(), Padded("{\"command\":\"status\"}", 4096));
    EXPECT_TRUE(Contains(largest, "3000  pid -  down")) << largest;
    EXPECT_TRUE(Contains(largest, "{\"exit\":3}\n")) << largest;
    EXPECT_FALSE(bare.manager->Exited());
    EXPECT_EQ(3, Control(bare.home.Path(), {"status"}).status);
    // A second copy without a command ends as before.
    ManagerProcess second(MANAGER_BINARY, bare.root / "startup", bare.home.Path(), {},
                          {"XDG_RUNTIME_DIR=" + bare.home.Path().utf8_string()});
    EXPECT_EQ(255, second.WaitForExit(20000));
}

// A process of another user is refused: by the socket's mode, and by the
// peer check where the mode would let it in. The check goes by the user:
// another user in this user's group is refused, this user in another
// group is not.
TEST(Control, AnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the user id needs root";
    BareManager bare;
    bare.Start();
    const std::string path = SocketPath(bare.home.Path());
    // 10: connection refused; 11: connected and told no; 13: answered;
    // 12: anything else.
    auto as = [&](uid_t uid, gid_t gid) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(12);
            const int fd = Connect(path);
            if (fd < 0)
                _exit(errno == EACCES ? 10 : 12);
            const char request[] = "{\"command\":\"status\"}\n";
            if (write(fd, request, sizeof request - 1) < 0) {
                // The answer says it.
            }
            const std::string answer = ReadToEnd(fd);
            if (Contains(answer, "refused: the manager belongs to another user"))
                _exit(11);
            _exit(Contains(answer, "{\"exit\":3}") ? 13 : 12);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const uid_t user = geteuid();
    const gid_t group = getegid();
    const uid_t nobody = 65534;
    EXPECT_EQ(10, as(nobody, nobody));
    chmod(bare.home.Path().fn_str(), 0755);
    chmod(path.c_str(), 0666);
    EXPECT_EQ(11, as(nobody, nobody));
    EXPECT_EQ(11, as(nobody, group));
    EXPECT_EQ(13, as(user, nobody));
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

    // Sixteen clients ask for a restart at once, as many as the channel
    // takes: a seventeenth is turned away at once, while they wait. One goes
    // away: the restart goes on, and the others hear it end.
    {
        std::vector<int> clients;
        const char request[] = "{\"command\":\"restart\"}\n";
        for (int i = 0; i < 16; ++i) {
            clients.push_back(Connect(SocketPath(home.Path())));
            ASSERT_GE(clients.back(), 0) << std::strerror(errno);
            ASSERT_EQ(static_cast<ssize_t>(sizeof request - 1),
                      write(clients.back(), request, sizeof request - 1));
        }
        EXPECT_EQ("{\"err\":\"too many control clients at once; try again\"}\n{\"exit\":5}\n",
                  Exchange(home.Path(), request));
        char first[64];
        pollfd ready = {clients[0], POLLIN, 0};
        ASSERT_EQ(1, poll(&ready, 1, 30000));
        EXPECT_GT(read(clients[0], first, sizeof first), 0);
        close(clients[0]);
        for (size_t i = 1; i < clients.size(); ++i) {
            const std::string answer = ReadToEnd(clients[i]);
            EXPECT_TRUE(Contains(answer, "restart complete")) << i << ": " << answer;
            EXPECT_TRUE(Contains(answer, "{\"exit\":0}\n")) << i << ": " << answer;
            close(clients[i]);
        }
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
    // Stopped already: what was asked holds.
    const Ran again = Control(home.Path(), {"stop"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_TRUE(ReadFile(errorLog).Contains("stop asked by the control command"));

    EXPECT_EQ(0, manager.Terminate());
    EXPECT_FALSE(Listening(home.Path())) << "the socket goes with the manager";
    EXPECT_EQ(4, Control(home.Path(), {"status"}).status);
}
