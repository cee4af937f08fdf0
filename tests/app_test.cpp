// The program as a user starts it: the real binary in a temporary tree.
#include "app/App.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// One run of the manager binary with a private HOME (its single-instance
// lock lives there) from a given start-up directory.
class ManagerProcess {
public:
    ManagerProcess(const wxString& startupDir, const wxString& home,
                   std::vector<std::string> args = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("HOME=", 0) != 0)
                env.emplace_back(*e);
        env.push_back("HOME=" + home.ToStdString());
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("ORVAND_TEST_VALUE=expanded-value");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = MANAGER_BINARY;
        std::vector<char*> argv{binary.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, startupDir.utf8_str());
        if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~ManagerProcess() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t Pid() const { return m_pid; }

    // The title of the process's visible window, once it has one.
    wxString WaitForWindowTitle(int timeoutMs = 20000) {
        wxString title;
        WaitFor(
            [&] {
                title =
                    Run(wxString::Format("xdotool search --all --onlyvisible --pid %d --name \"\" "
                                         "getwindowname %%@ 2>/dev/null",
                                         static_cast<int>(m_pid)));
                title.Trim();
                return !title.empty() || Exited();
            },
            timeoutMs);
        return title;
    }

    bool Exited() {
        if (!m_exited && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_exited = true;
        return m_exited;
    }

    // Exit status, or -1 when it did not end in time.
    int WaitForExit(int timeoutMs = 20000) {
        if (!WaitFor([&] { return Exited(); }, timeoutMs))
            return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }

    void Terminate() { kill(m_pid, SIGTERM); }

    static wxString Run(const wxString& command) {
        wxString output;
        if (FILE* pipe = popen(command.utf8_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, pipe))
                output += wxString::FromUTF8(buffer);
            pclose(pipe);
        }
        return output;
    }

private:
    pid_t m_pid = 0;
    int m_status = 0;
    bool m_exited = false;
};

// A bare tree: root with a start-up directory and nothing of the stack, so
// no instance can start and a run takes a second or two.
struct BareTree {
    TempDir root;
    TempDir home;
    wxString Startup() const { return root / "startup"; }
    wxString Ini() const { return Startup() + "/orvand-protocol-server.ini"; }
    BareTree() { wxFileName::Mkdir(Startup()); }
};

// Runs the manager once to its end by SIGTERM and returns the settings file.
wxString RunOnce(const BareTree& tree) {
    ManagerProcess manager(tree.Startup(), tree.home.Path());
    EXPECT_EQ(APP_TITLE, manager.WaitForWindowTitle());
    manager.Terminate();
    EXPECT_EQ(0, manager.WaitForExit());
    return ReadFile(tree.Ini());
}

} // namespace

TEST(App, FirstRunWritesEveryKeyButThePasswordInOrder) {
    BareTree tree;
    WriteFile(tree.root / "error.log", "old line of an earlier run\n");

    ManagerProcess manager(tree.Startup(), tree.home.Path());
    EXPECT_EQ(APP_TITLE, manager.WaitForWindowTitle());
    // The event log lies in the installation root and starts empty.
    EXPECT_TRUE(wxFileExists(tree.root / "error.log"));
    EXPECT_EQ("", ReadFile(tree.root / "error.log"));
    manager.Terminate();
    ASSERT_EQ(0, manager.WaitForExit());

    const wxString root = tree.root.Path();
    EXPECT_EQ("[i18n]\nLanguage=\n"
              "[app]\nroot-path=" +
                  root + "\npathDB=" + root +
                  "\nuserDB=root\n"
                  "[server]\ncommand=ruby script/server mongrel -e production\n"
                  "server=127.0.0.1:80\nperiod_generate=1\n"
                  "[browser]\ncommand=firefox localhost\n",
              ReadFile(tree.Ini()));
    EXPECT_FALSE(wxFileExists(tree.root / "orvand-protocol-server.ini"));
}

TEST(App, ExistingFileKeepsOrderPasswordAndExpandsReferences) {
    BareTree tree;
    WriteFile(tree.Ini(), "[server]\nserver=$ORVAND_TEST_VALUE/x\nperiod_generate=12abc\n"
                          "[app]\npasswordDB=hand-written secret\nuserDB=ov\n");
    const wxString written = RunOnce(tree);
    const wxString root = tree.root.Path();
    EXPECT_EQ("[server]\nserver=expanded-value/x\nperiod_generate=12\n"
              "command=ruby script/server mongrel -e production\n"
              "[app]\npasswordDB=hand-written secret\nuserDB=ov\nroot-path=" +
                  root + "\npathDB=" + root +
                  "\n"
                  "[i18n]\nLanguage=\n"
                  "[browser]\ncommand=firefox localhost\n",
              written);
}

TEST(App, PeriodIsParsedFromItsLeadingNumber) {
    const struct {
        const char* stored;
        const char* writtenBack;
    } cases[] = {{"", "1"}, {"abc", "0"}, {"12abc", "12"}, {"-3", "-3"}};
    for (const auto& c : cases) {
        BareTree tree;
        WriteFile(tree.Ini(), wxString("[server]\nperiod_generate=") + c.stored + "\n");
        const wxString written = RunOnce(tree);
        EXPECT_TRUE(written.Contains(wxString("period_generate=") + c.writtenBack + "\n"))
            << "stored '" << c.stored << "', file now:\n"
            << written;
    }
}

TEST(App, SecondCopyEndsAtOnceAndLeavesTheSettingsAlone) {
    BareTree tree;
    const wxString original = "[server]\nperiod_generate=5\n";
    WriteFile(tree.Ini(), original);
    ManagerProcess first(tree.Startup(), tree.home.Path());
    ASSERT_EQ(APP_TITLE, first.WaitForWindowTitle());

    ManagerProcess second(tree.Startup(), tree.home.Path());
    const int status = second.WaitForExit(10000);
    EXPECT_NE(-1, status) << "the second copy did not end by itself";
    EXPECT_NE(0, status);
    EXPECT_EQ(original, ReadFile(tree.Ini()));
    EXPECT_FALSE(first.Exited());

    first.Terminate();
    EXPECT_EQ(0, first.WaitForExit());
    // After the first copy has ended, a new one starts normally.
    ManagerProcess third(tree.Startup(), tree.home.Path());
    EXPECT_EQ(APP_TITLE, third.WaitForWindowTitle());
    third.Terminate();
    EXPECT_EQ(0, third.WaitForExit());
}

TEST(App, StartedFromTheFilesystemRootUsesItAsInstallationRoot) {
    if (wxFileExists("/orvand-protocol-server.ini") || wxFileExists("/error.log"))
        GTEST_SKIP() << "files of an earlier run are in /";
    TempDir home;
    ManagerProcess manager("/", home.Path());
    EXPECT_EQ(APP_TITLE, manager.WaitForWindowTitle());
    manager.Terminate();
    EXPECT_EQ(0, manager.WaitForExit());
    const wxString written = ReadFile("/orvand-protocol-server.ini");
    wxRemoveFile("/orvand-protocol-server.ini");
    wxRemoveFile("/error.log");
    EXPECT_TRUE(written.Contains("root-path=/\n")) << written;
    EXPECT_TRUE(written.Contains("pathDB=/\n")) << written;
}

TEST(App, OnlyAnExactFirstArgumentLogSetsLogMode) {
    const struct {
        std::vector<const char*> args;
        bool logMode;
    } cases[] = {
        {{"prog", "log"}, true},       {{"prog"}, false},
        {{"prog", "LOG"}, false},      {{"prog", "-log"}, false},
        {{"prog", "log "}, false},     {{"prog", "logs"}, false},
        {{"prog", "x", "log"}, false}, {{"prog", "log", "x"}, true},
    };
    for (const auto& c : cases) {
        wxArrayString args;
        for (const char* a : c.args)
            args.Add(a);
        EXPECT_EQ(c.logMode, LogModeRequested(args)) << args[args.size() - 1];
    }
}
