// What an instance starts is held by the manager's job object: a wrapper
// that runs its server as its child, under a manager that is killed.
#include "WindowsTestSupport.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

namespace {

// The processes whose parent is the given one.
std::vector<DWORD> ChildrenOf(DWORD parent) {
    std::vector<DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return children;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent)
            children.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return children;
}

bool Ended(HANDLE process, int timeoutMs) {
    return WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

TEST(ProcessTree, WhatAnInstanceStartsEndsWithAKilledManager) {
    FixtureTree tree;
    const wxString idsFile = tree / "ids.txt";
    const wxString wrapper = wxFileName(SelfPath()).GetPath() + "\\wrapper.exe";
    bool managerEnded = false;
    wxArrayString argv;
    for (const wxString& argument : {SelfPath(), wxString("--manager-standin"), idsFile, wrapper})
        argv.Add(argument);
    const platform::ProcessId standin =
        platform::Spawn(argv, platform::SpawnOptions(), [&](int) { managerEnded = true; });
    ASSERT_TRUE(standin.IsSet());
    // The stand-in starts the wrapper twice, tied to it and not.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(idsFile).Freq('\n') == 2; }));
    std::vector<DWORD> wrappers;
    wxStringTokenizer lines(ReadFile(idsFile), "\n");
    while (lines.HasMoreTokens()) {
        unsigned long pid = 0;
        lines.GetNextToken().BeforeFirst(' ').ToULong(&pid);
        wrappers.push_back(pid);
    }
    ASSERT_EQ(wrappers.size(), 2u);
    std::vector<HANDLE> servers;
    for (DWORD pid : wrappers) {
        ASSERT_TRUE(WaitFor([&] { return ChildrenOf(pid).size() == 1; }));
        servers.push_back(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, ChildrenOf(pid)[0]));
        ASSERT_NE(servers.back(), nullptr);
    }

    // Killed, as a crash or the task manager would end it.
    platform::Kill(standin);
    ASSERT_TRUE(WaitFor([&] { return managerEnded; }));
    EXPECT_TRUE(Ended(servers[0], 5000)) << "the tied wrapper's server outlived the manager";
    EXPECT_FALSE(Ended(servers[1], 500)) << "the untied wrapper's server went too";
    for (HANDLE server : servers) {
        TerminateProcess(server, 1);
        CloseHandle(server);
    }
    HANDLE untied = OpenProcess(PROCESS_TERMINATE, FALSE, wrappers[1]);
    if (untied) {
        TerminateProcess(untied, 1);
        CloseHandle(untied);
    }
}

} // namespace
