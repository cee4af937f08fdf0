// What an instance starts ends with it: a wrapper that runs its server as
// its child, killed alone or with the manager.
#include "WindowsTestSupport.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>

namespace {

TEST(ProcessTree, WhatAnInstanceStartsEndsWithAKilledManager) {
    FixtureTree tree;
    const wxString idsFile = tree / "ids.txt";
    const wxString wrapper = wxFileName(SelfPath()).GetPath() + "\\wrapper.exe";
    bool managerEnded = false;
    wxArrayString argv;
    for (const wxString& argument : {SelfPath(), wxString("--manager-standin"), idsFile, wrapper})
        argv.Add(argument);
    const platform::ProcessId standin =
        platform::Spawn(argv, StandinOptions(), [&](int) { managerEnded = true; });
    ASSERT_TRUE(standin.IsSet());
    HeldProcesses started;
    started.Hold(static_cast<DWORD>(standin.pid));
    // The stand-in starts the wrapper twice, tied to it and not.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(idsFile).Freq('\n') == 2; }));
    std::vector<DWORD> wrappers;
    wxStringTokenizer lines(ReadFile(idsFile), "\n");
    while (lines.HasMoreTokens()) {
        unsigned long pid = 0;
        lines.GetNextToken().BeforeFirst(' ').ToULong(&pid);
        wrappers.push_back(pid);
        started.Hold(pid);
    }
    ASSERT_EQ(wrappers.size(), 2u);
    std::vector<HANDLE> servers;
    for (DWORD pid : wrappers) {
        ASSERT_TRUE(WaitFor([&] { return ServerStartedBy(pid) != 0; }));
        servers.push_back(started.Hold(ServerStartedBy(pid)));
        ASSERT_NE(servers.back(), nullptr);
    }

    // Killed, as a crash or the task manager would end it.
    platform::Kill(standin);
    ASSERT_TRUE(WaitFor([&] { return managerEnded; }));
    EXPECT_TRUE(Ended(servers[0], 5000)) << "the tied wrapper's server outlived the manager";
    EXPECT_FALSE(Ended(servers[1], 500)) << "the untied wrapper's server went too";
}

// Killed through the platform, at once or waited for, or ended alone from
// outside: either way its server goes with it.
TEST(ProcessTree, WhatAProcessStartedEndsWithIt) {
    enum class End { Kill, KillAndWait, Alone };
    for (const End end : {End::Kill, End::KillAndWait, End::Alone}) {
        SCOPED_TRACE(static_cast<int>(end));
        wxArrayString argv;
        argv.Add(wxFileName(SelfPath()).GetPath() + "\\wrapper.exe");
        argv.Add("--wait");
        bool wrapperEnded = false;
        const platform::ProcessId wrapper =
            platform::Spawn(argv, platform::SpawnOptions(), [&](int) { wrapperEnded = true; });
        ASSERT_TRUE(wrapper.IsSet());
        HeldProcesses started;
        const HANDLE wrapperHandle = started.Hold(static_cast<DWORD>(wrapper.pid));
        ASSERT_TRUE(WaitFor([&] { return ServerStartedBy(wrapper.pid) != 0; }));
        const HANDLE server = started.Hold(ServerStartedBy(wrapper.pid));
        ASSERT_NE(server, nullptr);

        switch (end) {
        case End::Kill:
            platform::Kill(wrapper);
            break;
        case End::KillAndWait:
            platform::KillAndWait({wrapper}, 5000);
            EXPECT_TRUE(Ended(server, 0)) << "the wait ended before the server";
            break;
        case End::Alone:
            TerminateProcess(wrapperHandle, 1);
            break;
        }
        ASSERT_TRUE(WaitFor([&] { return wrapperEnded; }));
        EXPECT_TRUE(Ended(server, 5000)) << "the wrapper's server outlived it";
    }
}

} // namespace
