// Shared pieces of the tests run under wine: fixture trees copied from the
// laid-out template, waiting on conditions with the event loop turning.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <functional>
#include <vector>

// A directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const wxString& Path() const { return m_path; }
    wxString operator/(const wxString& name) const { return m_path + "\\" + name; }

private:
    wxString m_path;
};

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

wxString ReadFile(const wxString& path);
void WriteFile(const wxString& path, const wxString& text);

// Keeps the toolkit's event loop turning until the condition holds.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000);

// The test executable's own path.
wxString SelfPath();
