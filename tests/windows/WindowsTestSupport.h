// Pieces of the tests run under wine: fixture trees copied from the laid-out
// template. Folders, files and waiting come from the shared test support.
#pragma once

#include "support/Common.h"

#include <wx/arrstr.h>
#include <wx/string.h>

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
