// Shared pieces of the Linux tests: the fixture installation, the port
// lock, a scripted host.
#pragma once

#include "supervisor/Host.h"
#include "support/Common.h"

#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Gives this process (and what it starts afterwards) a network of its own
// with only the loopback up: a server one test leaves behind keeps its port
// from no other run, and none of another run's servers answers here. Call
// before any thread starts. False when it cannot be had (not root).
bool EnterPrivateNetwork();

// Held by everything that uses the instance ports 3000-3003, so test runs
// sharing the machine's network (several build trees on one machine) take
// turns. Within a private network there is nobody to wait for.
class PortLock {
public:
    PortLock();
    ~PortLock();

private:
    int m_fd = -1;
};

// An installation tree laid out by scripts/make-tree, with the start-up
// directory "startup" below its root. Holds the port lock while it lives.
class FixtureTree {
public:
    explicit FixtureTree(const wxString& options = wxString());
    const wxString& Root() const { return m_dir.Path(); }
    wxString StartupDir() const { return m_dir / "startup"; }
    wxString operator/(const wxString& name) const { return m_dir / name; }
    // Lines a recording program of the tree wrote (record/<program>.log),
    // each split at tabs: working directory, then the arguments.
    std::vector<wxArrayString> Records(const wxString& program) const;
    // Makes the server on this port misbehave: "exit", "hang", "404", "500".
    void SetBehaviour(int port, const wxString& behaviour) const;

private:
    PortLock m_ports;
    TempDir m_dir;
};

// A file's bytes as they are; empty when it cannot be read.
std::string ReadBytes(const wxString& path);
void WriteBytes(const wxString& path, const std::string& bytes);

// A descriptor of the directory (O_PATH), reached one name at a time, so
// that paths longer than the system takes in one call work too; -1 when it
// cannot be reached. With create, missing directories are made on the way.
int OpenDirectory(const wxString& path, bool create = false);

// Processes (zombies aside) whose working directory is the given one: the
// instances of a tree and whatever they start run in its rails_app.
std::vector<long> ProcessesWorkingIn(const wxString& directory);

// Children of this process that have ended and wait to be reaped.
std::vector<long> ZombieChildren();

// True when a listener could be bound to the loopback port now.
bool PortFree(int port);

// What a process is, for a failure message: pid, command line, working
// directory.
std::string DescribeProcess(long pid);
// The process listening on the port, described; empty when none.
std::string DescribePortHolder(int port);
// Fails naming the processes still working in the directory after waiting
// up to waitMs for them to go.
::testing::AssertionResult NothingRunsIn(const wxString& directory, int waitMs = 0);
// Fails naming whoever holds the port.
::testing::AssertionResult PortIsFree(int port);
// After a failed test, names what still runs of it: listeners on the
// instance ports and the test's own descendants.
void ReportLeftoversOfFailedTests();

// Fast waits, a settable clock, scripted dialogs and services; processes,
// timers and probes are real.
class TestHost : public Host {
public:
    TestHost();
    ~TestHost() override;

    wxDateTime now;
    std::map<wxString, platform::ServiceState> services;
    struct ServiceRestart {
        wxString name;
        bool missing;
        wxString directory;
    };
    std::vector<ServiceRestart> restarts;
    std::vector<wxString> messages;      // texts of message boxes shown
    std::vector<Event> journal;          // kept from the machine's journal
    std::vector<wxString> notifications; // "title: text", kept from the desktop
    std::vector<int> answers;            // answers to questions, in order
    std::vector<wxString> questions;
    std::vector<wxString> chosenFiles; // answers of file choosers, in order
    struct FileChoice {
        wxString message, directory, name, extension, wildcard;
        int flags;
    };
    std::vector<FileChoice> fileChoices;
    std::vector<wxArrayString> started; // every start, in order
    std::vector<platform::SpawnOptions> startedOptions;
    std::vector<platform::ProcessId> startedIds;
    std::vector<int> exitStatuses; // of started children that ended, in order
    // Runs instead of a request to end and of a kill; return true when it
    // handled them.
    std::function<bool(const platform::ProcessId&)> killOverride;

    platform::ProcessId Spawn(const wxArrayString& argv, const platform::SpawnOptions& options,
                              platform::ExitHandler onExit) override;
    void Terminate(const platform::ProcessId& process) override;
    void Kill(const platform::ProcessId& process) override;
    wxDateTime Now() override;
    platform::ServiceState QueryService(const wxString& name) override;
    void RestartService(const wxString& name, bool missing,
                        const wxString& stackDirectory) override;
    // Service checks run at once, on the GUI thread; what follows them still
    // comes as an event.
    void RunInBackground(std::function<void()> work, std::function<void()> then) override;
    void Journal(const Event& event) override { journal.push_back(event); }
    void Notify(const wxString& title, const wxString& text) override {
        notifications.push_back(title + ": " + text);
    }
    void ShowMessage(const wxString& message, const wxString& caption, long style,
                     wxWindow* parent) override;
    int AskYesNo(const wxString& message, const wxString& caption, long style,
                 wxWindow* parent) override;
    wxString ChooseFile(const wxString& message, const wxString& defaultDirectory,
                        const wxString& defaultName, const wxString& extension,
                        const wxString& wildcard, int flags, wxWindow* parent) override;
};

// Settings as the program would hold them after loading, for a tree.
void UseDefaultSettings(const wxString& root);

// Changes into a directory for the life of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const wxString& path);
    ~WorkingDirectory();

private:
    wxString m_previous;
};

// Ends every process the test host started that still runs.
void EndStartedProcesses(TestHost& host);

wxString SourceDir();
