// Pieces of the tests run under wine: fixture trees copied from the laid-out
// template. Folders, files and waiting come from the shared test support.
#pragma once

#include "platform/Platform.h"
#include "support/Common.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <wx/msw/wrapwin.h> // windows.h, with what the toolkit puts before it

#include <functional>
#include <vector>

// A copy of the Windows-layout tree that scripts/make-tree-windows laid out
// (its path comes in ORVAND_WINDOWS_TREE).
class FixtureTree {
public:
    FixtureTree();
    const wxString& Root() const { return m_dir.Path(); }
    wxString operator/(const wxString& name) const { return m_dir / name; }
    // Lines a recording program wrote (record\<program>.log), each split at
    // tabs: working directory, then the arguments.
    std::vector<wxArrayString> Records(const wxString& program) const;
    // Makes the server on this port misbehave: "exit", "hang", "404", "500".
    void SetBehaviour(int port, const wxString& behaviour) const;

private:
    TempDir m_dir;
};

// The test executable's own path.
wxString SelfPath();

// How a test starts the executable as a manager stand-in: outside the
// test's own jobs, as the operator starts the manager, so that killing it
// ends the stand-in alone.
platform::SpawnOptions StandinOptions();

// The test server (test_server.exe) a wrapper started, or 0.
DWORD ServerStartedBy(DWORD wrapper);

// Holds what a test started and ends it however the test ends, so that a
// failure leaves nothing behind for the next one. Handles, not ids: an id
// may name another process by then.
struct HeldProcesses {
    std::vector<HANDLE> processes;
    HANDLE Hold(DWORD pid);
    ~HeldProcesses();
};

bool Ended(HANDLE process, int timeoutMs);
