#include "WindowsTestSupport.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

namespace {

void CopyTree(const wxString& from, const wxString& to) {
    wxFileName::Mkdir(to, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    wxDir dir(from);
    wxString name;
    for (bool more = dir.GetFirst(&name); more; more = dir.GetNext(&name)) {
        const wxString source = from + "\\" + name;
        if (wxDirExists(source))
            CopyTree(source, to + "\\" + name);
        else
            wxCopyFile(source, to + "\\" + name);
    }
}

} // namespace

FixtureTree::FixtureTree() {
    wxString templateTree;
    if (!wxGetEnv("ORVAND_WINDOWS_TREE", &templateTree) || !wxDirExists(templateTree))
        ADD_FAILURE() << "no fixture tree in ORVAND_WINDOWS_TREE (scripts/test-windows sets it)";
    CopyTree(templateTree, m_dir.Path());
}

std::vector<wxArrayString> FixtureTree::Records(const wxString& program) const {
    // Read to its end as it is now: a recording program may be appending
    // meanwhile, which a whole-file read takes for a fault.
    std::string bytes;
    wxLogNull missingIsEmpty;
    wxFile file;
    if (file.Open(m_dir / "record\\" + program + ".log")) {
        char buffer[4096];
        ssize_t got;
        while ((got = file.Read(buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(got));
    }
    std::vector<wxArrayString> records;
    wxStringTokenizer lines(wxString::FromUTF8(bytes), "\n");
    while (lines.HasMoreTokens())
        records.push_back(wxSplit(lines.GetNextToken().Trim(), '\t', 0));
    return records;
}

void FixtureTree::SetBehaviour(int port, const wxString& behaviour) const {
    WriteFile(m_dir / wxString::Format("rails_app\\behaviour\\%d", port), behaviour);
}

wxString SelfPath() {
    return wxStandardPaths::Get().GetExecutablePath();
}

platform::SpawnOptions StandinOptions() {
    platform::SpawnOptions options;
    options.endWithManager = false;
    return options;
}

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

} // namespace

// A wrapper may have a console host as a child too, and the recorded parent
// id alone is not enough: ids are reused at once, and the orphans of an
// ended process keep naming it.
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

HANDLE HeldProcesses::Hold(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (process)
        processes.push_back(process);
    return process;
}

HeldProcesses::~HeldProcesses() {
    for (HANDLE process : processes) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

bool Ended(HANDLE process, int timeoutMs) {
    return WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}
