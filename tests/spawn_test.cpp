// What a started child gets from the manager, against real processes: only
// the three standard descriptors, also on a kernel that cannot mark a range
// of them at once; a standard input named relative to the manager's own
// directory while the child works in another; a server its launcher left
// listening in the background, which takes the launcher's place.
#include "platform/Platform.h"
#include "support/TestSupport.h"

#include "supervisor/OutputLog.h"

#include <gtest/gtest.h>
#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Starts the program and waits for its end; its exit status.
int RunToEnd(const wxArrayString& argv, const platform::SpawnOptions& options) {
    int status = -2;
    bool ended = false;
    const platform::ProcessId id = platform::Spawn(argv, options, [&](int exitStatus) {
        status = exitStatus;
        ended = true;
    });
    if (!id.IsSet() || !WaitFor([&] { return ended; }))
        return -3;
    return status;
}

wxArrayString Arguments(std::initializer_list<const char*> items) {
    wxArrayString argv;
    for (const char* item : items)
        argv.Add(item);
    return argv;
}

TEST(SpawnedChild, GetsOnlyTheStandardDescriptors) {
    TempDir dir;
    // One the manager holds open without close-on-exec.
    const int held = open("/dev/null", O_RDONLY);
    ASSERT_GT(held, 2);
    platform::SpawnOptions options;
    OutputLog descriptorsOutput(dir.Path(), "descriptors");
    descriptorsOutput.BeginRun(options);
    const int status = RunToEnd(Arguments({"/bin/sh", "-c", "ls /proc/$$/fd"}), options);
    close(held);
    EXPECT_EQ(0, status);
    EXPECT_EQ("0\n1\n2\n", ReadFile(dir / "log/descriptors"));
}

// The test above, run by this binary again in a process where close_range
// fails as on kernels before 5.11 (a seccomp filter answers ENOSYS).
TEST(SpawnedChild, GetsOnlyTheStandardDescriptorsWithoutCloseRange) {
    TempDir dir;
    const std::string output((dir / "run").utf8_str());
    // Everything the child needs is made before the fork: after it, only
    // system calls (this process has threads).
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "GTEST_", 6) != 0)
            environment.push_back(*entry);
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment)
        environmentPointers.push_back(&entry[0]);
    environmentPointers.push_back(nullptr);
    const char* argv[] = {"manager_tests",
                          "--gtest_filter=SpawnedChild.GetsOnlyTheStandardDescriptors", nullptr};
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};

    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
        const int log = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 ||
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            _exit(100);
        // The filter holds: the call fails as an old kernel's would.
        if (syscall(SYS_close_range, 1000U, 1000U, 0U) == 0 || errno != ENOSYS)
            _exit(101);
        execve("/proc/self/exe", const_cast<char**>(argv), environmentPointers.data());
        _exit(102);
    }
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << ReadFile(dir / "run");
    EXPECT_NE(wxNOT_FOUND, ReadFile(dir / "run").Find("[  PASSED  ] 1 test"))
        << ReadFile(dir / "run");
}

// The manager names a path too long for one call relative to its own
// directory; the child opens it before it changes into its own.
TEST(SpawnedChild, ReadsAnInputNamedRelativeToTheManagersDirectory) {
    TempDir dir;
    WriteFile(dir / "input.txt", "from the manager's directory\n");
    ASSERT_TRUE(wxFileName::Mkdir(dir / "elsewhere"));
    WorkingDirectory inDir(dir.Path());
    platform::SpawnOptions options;
    options.workingDirectory = dir / "elsewhere";
    options.standardInput = "input.txt";
    OutputLog copyOutput(dir.Path(), "copy");
    copyOutput.BeginRun(options);
    EXPECT_EQ(0, RunToEnd(Arguments({"/bin/cat"}), options));
    EXPECT_EQ("from the manager's directory\n", ReadFile(dir / "log/copy"));
}

// A launcher on port 3000 that starts a listener in a session of its own,
// then ends with the given status, after the listener listens or at once.
struct Launch {
    const char* name;
    bool waitsForTheListener;
    int status;
    bool background; // the listener takes the launcher's place
};

const Launch launches[] = {
    {"listening_then_0", true, 0, true},
    {"at_once_then_0", false, 0, false},
    {"listening_then_3", true, 3, false},
};

class ServerLeftInTheBackground : public ::testing::TestWithParam<Launch> {};

TEST_P(ServerLeftInTheBackground, TakesTheLaunchersPlaceOnlyWhenListeningAfterACleanEnd) {
    const Launch& launch = GetParam();
    PortLock ports;
    TempDir dir;
    const wxString listener = "/usr/bin/python3 -c 'import os, socket, time\n"
                              "time.sleep(0.3)\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind((\"127.0.0.1\", 3000))\n"
                              "s.listen()\n"
                              "open(\"pid\", \"w\").write(str(os.getpid()))\n"
                              "time.sleep(60)'";
    wxString script = "setsid " + listener + " </dev/null >/dev/null 2>&1 &\n";
    if (launch.waitsForTheListener)
        script += "until grep -q ':0BB8 00000000:0000 0A' /proc/net/tcp; do sleep 0.05; done\n";
    script += wxString::Format("exit %d\n", launch.status);
    platform::SpawnOptions options;
    options.workingDirectory = dir.Path();
    options.port = 3000;
    std::vector<platform::ProcessId> servers;
    options.onBackground = [&](const platform::ProcessId& server) { servers.push_back(server); };
    int status = -2;
    bool ended = false;
    const platform::ProcessId launcher =
        platform::Spawn(Arguments({"/bin/sh", "-c", script.utf8_str()}), options, [&](int code) {
            status = code;
            ended = true;
        });
    ASSERT_TRUE(launcher.IsSet());

    if (!launch.background) {
        ASSERT_TRUE(WaitFor([&] { return ended; }));
        EXPECT_EQ(launch.status, status);
        EXPECT_TRUE(servers.empty());
        // The end took the listener along.
        EXPECT_TRUE(WaitFor([&] { return ProcessesWorkingIn(dir.Path()).empty(); }));
        return;
    }
    ASSERT_TRUE(WaitFor([&] { return !servers.empty(); }));
    ASSERT_EQ(1u, servers.size());
    long listening = 0;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "pid").ToLong(&listening); }));
    EXPECT_EQ(listening, servers.front().pid);
    EXPECT_TRUE(platform::ProcessAlive(servers.front()));
    EXPECT_FALSE(platform::ProcessAlive(launcher));
    EXPECT_FALSE(ended) << "the launcher's end was reported as the end";
    // The server's end is the end, with the server's status.
    kill(static_cast<pid_t>(listening), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return ended; }));
    EXPECT_EQ(-1, status);
    EXPECT_FALSE(platform::TreeAlive(servers.front()));
}

INSTANTIATE_TEST_SUITE_P(Launches, ServerLeftInTheBackground, ::testing::ValuesIn(launches),
                         [](const ::testing::TestParamInfo<Launch>& info) {
                             return std::string(info.param.name);
                         });

// With the descriptors used up at each step of a launch, the child is
// either not made, and the caller hears why, or watched to its end: a job
// made but never heard of again would keep its operation going for good.
TEST(SpawnedChild, OutOfDescriptorsIsNotMadeOrWatchedToItsEnd) {
    TempDir dir;
    // Once first: what the manager sets up at its first launch is there.
    ASSERT_EQ(0, RunToEnd(Arguments({"/bin/true"}), platform::SpawnOptions()));
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int made = 0;
    for (int spare = 0; spare <= 6; ++spare) {
        SCOPED_TRACE(spare);
        platform::SpawnOptions options;
        OutputLog output(dir.Path(), "job");
        output.BeginRun(options);
        platform::LaunchError error;
        options.error = &error;
        bool ended = false;
        // Every descriptor below a lowered limit taken, but the spare ones.
        rlimit lowered = saved;
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
        std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        for (int k = 0; k < spare && !taken.empty(); ++k) {
            close(taken.back());
            taken.pop_back();
        }
        const platform::ProcessId id =
            platform::Spawn(Arguments({"/bin/true"}), options, [&](int) { ended = true; });
        for (const int fd : taken)
            close(fd);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
        if (id.IsSet()) {
            ++made;
            EXPECT_TRUE(WaitFor([&] { return ended; })) << "made and never heard of again";
        } else {
            EXPECT_EQ(error.text, "Too many open files");
            Pump(100);
            EXPECT_FALSE(ended);
        }
    }
    EXPECT_GT(made, 0) << "some spare descriptors are enough";
}

} // namespace
