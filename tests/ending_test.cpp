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

// Processes whose working directory is the given one: the instances of a
// tree run in its rails_app.
std::vector<long> ProcessesWorkingIn(const wxString& directory) {
    std::vector<long> found;
    const std::string wanted(wxFileName::DirName(directory).GetPath().utf8_str());
    wxDir proc("/proc");
    wxString entry;
    for (bool more = proc.GetFirst(&entry, wxString(), wxDIR_DIRS); more;
         more = proc.GetNext(&entry)) {
        long pid = 0;
        if (!entry.ToLong(&pid))
            continue;
        char target[4096];
        const ssize_t length =
            readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = 0;
        if (wanted == target) {
            // A zombie waiting for its reaper is already gone.
            const wxString stat = ReadFile(wxString::Format("/proc/%ld/stat", pid));
            if (!stat.AfterLast(')').Trim(false).StartsWith("Z"))
                found.push_back(pid);
        }
    }
    return found;
}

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
    EXPECT_TRUE(WaitFor([&] { return tree.Instances() == 0; }, 3000));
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
    // "Load dump", by its place in the panel.
    CommandOutput({"xdotool", "mousemove", "--window", window, "327", "150", "click", "1"});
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

TEST(Ending, InstancesDieWithAKilledManagerAndTheNextOneStartsItsOwn) {
    Tree tree;
    {
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
        ASSERT_TRUE(WaitFor([&] { return tree.Instances() == 1; }));
        manager.Signal(SIGKILL);
        manager.WaitForExit();
    }
    EXPECT_TRUE(WaitFor([&] { return tree.Instances() == 0; }, 3000));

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
    EXPECT_TRUE(WaitFor([&] { return tree.Instances() == 0; }, 3000));
    Pump(500);
    // The kernel gives /proc files no length: read them to their end.
    const wxString stat(ReadBytes(wxString::Format("/proc/%ld/stat", browserPid)));
    EXPECT_FALSE(stat.empty() || stat.AfterLast(')').Trim(false).StartsWith("Z"))
        << "the browser went with the manager";
    kill(static_cast<pid_t>(browserPid), SIGKILL);
}

TEST(Ending, InstanceOutputGoesAwayUnlessLogIsGiven) {
    for (const bool log : {false, true}) {
        Tree tree;
        std::vector<std::string> args;
        if (log)
            args.push_back("log");
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), args);
        ASSERT_TRUE(WaitFor([&] { return tree.Instances() == 1; }));
        const long instance = ProcessesWorkingIn(tree.tree / "rails_app").front();
        char out[4096] = {}, managerOut[4096] = {};
        readlink(("/proc/" + std::to_string(instance) + "/fd/1").c_str(), out, sizeof out - 1);
        readlink(("/proc/" + std::to_string(manager.Pid()) + "/fd/1").c_str(), managerOut,
                 sizeof managerOut - 1);
        EXPECT_STREQ(out, log ? managerOut : "/dev/null") << "log: " << log;
        // Nothing the manager holds open leaks into the instance.
        wxDir fds(wxString::Format("/proc/%ld/fd", instance));
        wxString fd;
        for (bool more = fds.GetFirst(&fd); more; more = fds.GetNext(&fd)) {
            char target[4096] = {};
            readlink(wxString::Format("/proc/%ld/fd/%s", instance, fd).utf8_str(), target,
                     sizeof target - 1);
            const wxString held = wxString::FromUTF8(target);
            EXPECT_FALSE(held.EndsWith("error.log") || held.Contains("Orvand-Protocol manager") ||
                         held.Contains("pidfd"))
                << "fd " << fd << " -> " << held;
        }
        EXPECT_EQ(manager.Terminate(), 0);
    }
}

} // namespace
