// Ending the real program: by the system's signals in the middle of a
// start-up, with a modal box up, and by being killed outright.
#include "support/ManagerProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>

#include <csignal>
#include <unistd.h>

namespace {

struct Tree {
    FixtureTree tree;
    TempDir home;
    wxString Startup() const { return tree.StartupDir(); }
    wxString Ini() const { return tree.StartupDir() + "/orvand-protocol-server.ini"; }
    size_t Instances() const { return ProcessesWorkingIn(tree / "rails_app").size(); }
};

class EndingBySignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingBySignal, DuringStartupEndsPromptlyWithInstancesGoneAndSettingsWritten) {
    Tree tree;
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    ASSERT_FALSE(manager.WaitForTitle().empty());
    // The first instance is up and the sequence waits ten seconds before the next.
    ASSERT_TRUE(WaitFor([&] { return tree.Instances() == 1; }));
    manager.Signal(GetParam());
    // Before, the start-up held every signal back for up to 19 s.
    EXPECT_EQ(manager.WaitForExit(5000), 0);
    EXPECT_TRUE(NothingRunsIn(tree.tree / "rails_app", 3000));
    EXPECT_TRUE(wxFileExists(tree.Ini()));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingBySignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(Ending, SignalWithAModalBoxUpEndsCleanlyAndReleasesTheLock) {
    Tree tree;
    // No instance can start, so the sequence ends at once and the servers
    // count as running: "Load dump" asks its question first.
    WriteFile(tree.Ini(), "[server]\ncommand=no-such-server\n");
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    ASSERT_FALSE(manager.WaitForTitle().empty());
    const wxArrayString windows = manager.Windows();
    ASSERT_EQ(windows.size(), 1u);
    const std::string window(windows[0].utf8_str());
    Pump(2500); // the start-up sequence with nothing to launch is over
    // "Load dump", by its place in the panel (below the status and progress lines).
    CommandOutput({"xdotool", "mousemove", "--window", window, "327", "167", "click", "1"});
    ASSERT_TRUE(WaitFor([&] { return manager.Windows().size() == 2; }, 10000))
        << "the question did not come up";

    manager.Signal(SIGTERM);
    EXPECT_EQ(manager.WaitForExit(5000), 0);
    EXPECT_TRUE(wxFileExists(tree.Ini()));
    // The lock went with it: a new manager runs instead of refusing.
    ManagerProcess next(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    EXPECT_FALSE(next.WaitForTitle().empty());
    EXPECT_EQ(next.Terminate(), 0);
}

// The same end while the instances run as a wrapper with the server as its
// child, each leaving a daemon of its own: the end at once still takes
// every process of every tree, not only the first.
TEST(Ending, SignalWithAModalBoxUpEndsWholeTrees) {
    Tree tree;
    const wxString command = tree.tree / "rails_app/script/both";
    WriteFile(command, "#!/bin/sh\n"
                       "(setsid sleep 300 </dev/null >/dev/null 2>&1 &)\n"
                       "script/server \"$@\"\n"
                       "exit $?\n");
    ASSERT_TRUE(wxFileName(command).SetPermissions(0755));
    WriteFile(tree.Ini(), "[server]\ncommand=script/both\n");
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    ASSERT_FALSE(manager.WaitForTitle().empty());
    const std::string window(manager.Windows()[0].utf8_str());
    // Each launch settles for ten seconds; then the start-up is over.
    ASSERT_TRUE(WaitFor([&] { return tree.Instances() == 12; }, 60000)) << tree.Instances();
    Pump(11000);
    CommandOutput({"xdotool", "mousemove", "--window", window, "327", "167", "click", "1"});
    ASSERT_TRUE(WaitFor([&] { return manager.Windows().size() == 2; }, 10000))
        << "the question did not come up";

    manager.Signal(SIGTERM);
    EXPECT_EQ(manager.WaitForExit(5000), 0);
    EXPECT_TRUE(NothingRunsIn(tree.tree / "rails_app", 3000));
    for (const int port : {3000, 3001, 3002, 3003})
        EXPECT_TRUE(PortIsFree(port));
}

TEST(Ending, InstancesDieWithAKilledManagerAndTheNextOneStartsItsOwn) {
    Tree tree;
    {
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
        ASSERT_TRUE(WaitFor([&] { return tree.Instances() == 1; }));
        manager.Signal(SIGKILL);
        manager.WaitForExit();
    }
    EXPECT_TRUE(NothingRunsIn(tree.tree / "rails_app", 3000));

    ManagerProcess next(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    ASSERT_TRUE(WaitFor([&] { return tree.Instances() == 1; }));
    // The port was free: the new instance stays up instead of dying on
    // "Address already in use".
    Pump(1500);
    EXPECT_EQ(tree.Instances(), 1u);
    EXPECT_EQ(next.Terminate(), 0);
}

// The operator's browser is not the manager's to end: a killed manager
// takes its instances along and leaves the browser it opened.
TEST(Ending, KilledManagerLeavesTheBrowserItOpened) {
    Tree tree;
    const wxString browser = tree.tree / "mozilla/firefox";
    WriteFile(browser, "#!/bin/sh\necho $$ > ../record/browser.pid\nexec sleep 60\n");
    ASSERT_TRUE(wxFileName(browser).SetPermissions(0755));
    long browserPid = 0;
    {
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
        // The browser opens once the second instance is up.
        ASSERT_TRUE(WaitFor(
            [&] { return ReadFile(tree.tree / "record/browser.pid").Trim().ToLong(&browserPid); },
            40000));
        ASSERT_GE(tree.Instances(), 1u);
        manager.Signal(SIGKILL);
        manager.WaitForExit();
    }
    EXPECT_TRUE(NothingRunsIn(tree.tree / "rails_app", 3000));
    Pump(500);
    // The kernel gives /proc files no length: read them to their end.
    const wxString stat(ReadBytes(wxString::Format("/proc/%ld/stat", browserPid)));
    EXPECT_FALSE(stat.empty() || stat.AfterLast(')').Trim(false).StartsWith("Z"))
        << "the browser went with the manager";
    kill(static_cast<pid_t>(browserPid), SIGKILL);
}

// Closing asks the instances to end first: one that takes a second to
// finish gets to finish, and the manager is still gone within seconds.
TEST(Ending, ClosingLetsAnInstanceFinishItsShutdown) {
    Tree tree;
    tree.tree.SetBehaviour(3000, "slow-stop");
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    // Listening: its handler for the request is set.
    ASSERT_TRUE(WaitFor([&] { return !PortFree(3000); }));
    manager.Signal(SIGTERM);
    EXPECT_EQ(manager.WaitForExit(6000), 0);
    EXPECT_TRUE(wxFileExists(tree.tree / "record/stopped-3000"));
    EXPECT_EQ(tree.Instances(), 0u);
}

TEST(Ending, InstanceOutputGoesToItsFileUnlessLogIsGiven) {
    for (const bool log : {false, true}) {
        Tree tree;
        std::vector<std::string> args;
        if (log)
            args.push_back("log");
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), args);
        ASSERT_TRUE(WaitFor([&] { return tree.Instances() == 1; }));
        const long instance = ProcessesWorkingIn(tree.tree / "rails_app").front();
        // Seen in its own directory before its exec, it still runs the
        // manager's program and holds what the exec will close.
        const auto program = [](long pid) {
            char path[4096] = {};
            readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
            return std::string(path);
        };
        ASSERT_TRUE(WaitFor([&] { return program(instance) != program(manager.Pid()); }, 5000));
        char out[4096] = {}, managerOut[4096] = {};
        readlink(("/proc/" + std::to_string(instance) + "/fd/1").c_str(), out, sizeof out - 1);
        readlink(("/proc/" + std::to_string(manager.Pid()) + "/fd/1").c_str(), managerOut,
                 sizeof managerOut - 1);
        // Without "log", output and error share a pipe the manager reads.
        if (log)
            EXPECT_STREQ(out, managerOut);
        else
            EXPECT_EQ(std::string(out).rfind("pipe:", 0), 0u) << out;
        char err[4096] = {};
        readlink(("/proc/" + std::to_string(instance) + "/fd/2").c_str(), err, sizeof err - 1);
        if (!log)
            EXPECT_STREQ(err, out);
        // Nothing the manager holds open leaks into the instance.
        wxDir fds(wxString::Format("/proc/%ld/fd", instance));
        wxString fd;
        for (bool more = fds.GetFirst(&fd); more; more = fds.GetNext(&fd)) {
            char target[4096] = {};
            readlink(wxString::Format("/proc/%ld/fd/%s", instance, fd).utf8_str(), target,
                     sizeof target - 1);
            const wxString held = wxString::FromUTF8(target);
            EXPECT_FALSE(held.EndsWith("error.log") || held.Contains("Orvand-Protocol manager") ||
                         held.Contains("pidfd") || (fd.length() > 1 && held.StartsWith("pipe:")))
                << "fd " << fd << " -> " << held;
        }
        EXPECT_EQ(manager.Terminate(), 0);
    }
}

} // namespace
