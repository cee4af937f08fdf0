// What the Linux and the Windows tests share: folders of their own, files,
// waiting on conditions with the event loop turning, and the test main.
#pragma once

#include <wx/string.h>

#include <functional>

// A new directory of its own in the system's temporary folder, removed with
// everything in it at the end of the test. Its name is random, never
// derived from a process id alone (wine reuses those from run to run).
class TempDir {
public:
    TempDir();
    ~TempDir();
    const wxString& Path() const { return m_path; }
    wxString operator/(const wxString& name) const;

private:
    wxString m_path;
};

// A missing file reads as empty.
wxString ReadFile(const wxString& path);
// Makes the file's folder when needed.
void WriteFile(const wxString& path, const wxString& text);

// Keeps the toolkit's event loop turning until the condition holds.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000);

// Runs the event loop for a while.
void Pump(int ms);

// Starts the toolkit (toolkit asserts fail the test, its log goes to
// standard error), calls prepare, then run (by default RUN_ALL_TESTS), and
// shuts the toolkit down. Only listing the tests needs no toolkit.
int RunTestsInToolkit(int argc, char** argv, const std::function<void()>& prepare = {},
                      const std::function<int()>& run = {});
