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

// When the process was created; zero when it cannot be asked.
ULONGLONG CreatedAt(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return 0;
    FILETIME created, ended, kernel, user;
    ULONGLONG at = 0;
    if (GetProcessTimes(process, &created, &ended, &kernel, &user))
        at = (ULONGLONG(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    CloseHandle(process);
    return at;
}

// The test server a wrapper started, or 0. A wrapper may have a console
// host as a child too, and the recorded parent id alone is not enough: ids
// are reused at once, and the orphans of an ended process keep naming it.
DWORD ServerStartedBy(DWORD wrapper) {
    DWORD server = 0;
    const ULONGLONG wrapperCreated = CreatedAt(wrapper);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return server;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !server;
         more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == wrapper &&
            _wcsicmp(entry.szExeFile, L"test_server.exe") == 0 && wrapperCreated != 0 &&
            CreatedAt(entry.th32ProcessID) >= wrapperCreated)
            server = entry.th32ProcessID;
    CloseHandle(snapshot);
    return server;
}

// Holds what a test started and ends it however the test ends, so that a
// failure leaves nothing behind for the next one. Handles, not ids: an id
// may name another process by then.
struct Started {
    std::vector<HANDLE> processes;
    HANDLE Hold(DWORD pid) {
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
        if (process)
            processes.push_back(process);
        return process;
    }
    ~Started() {
        for (HANDLE process : processes) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
};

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
    Started started;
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

} // namespace
