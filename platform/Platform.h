// What the manager needs of the operating system, one implementation per
// platform. Nothing outside this folder tests which platform it runs on.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <functional>
#include <map>

namespace platform {

// A started process: its id plus what tells it apart from a later process
// that happens to get the same id.
struct ProcessId {
    long pid = 0;
    unsigned long long startTime = 0;
    bool IsSet() const { return pid != 0; }
};

// Program names as the stack ships them ("mysqldump", "httpd"); the platform
// adds its executable suffix where it has one.
wxString ExecutableName(const wxString& program);

// Looks the program up the way the stack expects: in the given working
// directory first, then along PATH. A name with a directory part is taken
// relative to the working directory. Empty when nothing runnable is found.
wxString FindProgram(const wxString& program, const wxString& workingDirectory);

// Splits a configured command line into its arguments the platform's way.
wxArrayString SplitCommandLine(const wxString& commandLine);

// The browser command used when the settings file names none.
wxString DefaultBrowserCommand();

// Records the identity of a process that was just started.
ProcessId IdentifyProcess(long pid);

// True while the recorded process still runs: the id is alive, not a zombie,
// and still belongs to the process that was recorded.
bool ProcessAlive(const ProcessId& process);

// Ends the recorded process forcefully, leaving its children alone. True when
// it is gone within waitMs; a process that is already gone counts as ended.
bool KillProcess(const ProcessId& process, int waitMs);

// Starts argv[0] (already resolved) in the current directory without waiting.
// Returns the started process, or an unset id.
ProcessId StartProcess(const wxArrayString& argv);

struct RunOptions {
    // Added to the child's own environment only.
    std::map<wxString, wxString> extraEnvironment;
    // File given to the child as its standard input; empty: inherited.
    wxString standardInput;
};

// Runs argv[0] (already resolved) in the current directory and waits for it,
// with every window disabled while the toolkit keeps dispatching events.
// Returns the exit status, or -1 when the program could not be started or
// did not exit normally.
int RunAndWait(const wxArrayString& argv, const RunOptions& options);

// Hides the console window of a freshly started instance unless logMode is on.
void HideProcessWindow(long pid, bool logMode);

enum class ServiceState { ManagerUnavailable, Missing, Running, NotRunning };

// State of a system service registered under the given name.
ServiceState QueryService(const wxString& name);

// Calls onRequest on the GUI thread when the system asks the program to end.
void OnTerminationRequest(std::function<void()> onRequest);

} // namespace platform

// Desktop integration and file replacement. Kept together at the end of the
// header so it stays apart from the process functions above.
namespace platform {

// Directory for the single-instance lock: $XDG_RUNTIME_DIR when usable, else
// HOME, else a directory of this user's own below the temporary directory
// (made private when missing). Empty when none of them can hold the lock.
wxString InstanceLockDirectory();

// The chooser filter that matches every file name, with or without a dot.
wxString AllFilesWildcard();

// Browser command (program and arguments) used when no browser of the
// stack is found and the configured command is the default one.
wxArrayString FallbackBrowserCommand();

// The path with any symbolic links at its end followed: the file a write
// to the path really changes. A dangling link gives the path it points to.
wxString FollowLinks(const wxString& path);

// Moves source over target in one step (both in one directory). The moved
// file gets the permissions of the file it replaces, or those of a newly
// created file when there was none. False when nothing was moved.
bool MoveFileOver(const wxString& source, const wxString& target);

} // namespace platform
