#include "support/TestSupport.h"

#include "app/AppSettings.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dir.h>
#include <wx/evtloop.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

PortLock::PortLock() {
    m_fd = open("/tmp/orvand-test-ports.lock", O_CREAT | O_RDWR, 0666);
    if (m_fd >= 0)
        flock(m_fd, LOCK_EX);
}

PortLock::~PortLock() {
    if (m_fd >= 0)
        close(m_fd); // releases the lock
}

wxString SourceDir() {
    return SOURCE_DIR;
}

FixtureTree::FixtureTree(const wxString& options) {
    const wxString command = SourceDir() + "/scripts/make-tree " + m_dir.Path() + " " + options;
    const int status = std::system(command.utf8_str());
    if (status != 0)
        ADD_FAILURE() << "make-tree failed: " << command;
}

std::vector<wxArrayString> FixtureTree::Records(const wxString& program) const {
    std::vector<wxArrayString> records;
    wxStringTokenizer lines(ReadFile(m_dir / ("record/" + program + ".log")), "\n");
    while (lines.HasMoreTokens())
        records.push_back(wxSplit(lines.GetNextToken(), '\t', 0));
    return records;
}

void FixtureTree::SetBehaviour(int port, const wxString& behaviour) const {
    WriteFile(m_dir / wxString::Format("rails_app/behaviour/%d", port), behaviour);
}

TestHost::TestHost() : now(wxDateTime::Now()) {
    timings.startupDelayMs = 100;
    timings.watchdogPeriodMs = 3600 * 1000; // ticks are rung by the tests
    timings.launchSettleMs = 400;
    timings.browserDelayMs = 10;
    timings.logRemovalPauseMs = 10;
    timings.stopPauseMs = 10;
    timings.closePauseMs = 10;
    timings.probeTimeoutSeconds = 2;
    UseHost(this);
}

TestHost::~TestHost() {
    EndStartedProcesses(*this);
    // Events still queued for this host's callbacks run before it goes.
    Pump(20);
    UseHost(nullptr);
}

platform::ProcessId TestHost::Spawn(const wxArrayString& argv,
                                    const platform::SpawnOptions& options,
                                    platform::ExitHandler onExit) {
    started.push_back(argv);
    startedOptions.push_back(options);
    const platform::ProcessId id = Host::Spawn(argv, options, [this, onExit](int status) {
        exitStatuses.push_back(status);
        if (onExit)
            onExit(status);
    });
    startedIds.push_back(id);
    return id;
}

void TestHost::Kill(const platform::ProcessId& process) {
    if (killOverride && killOverride(process))
        return;
    Host::Kill(process);
}

wxDateTime TestHost::Now() {
    return now;
}

platform::ServiceState TestHost::QueryService(const wxString& name) {
    const auto found = services.find(name);
    return found == services.end() ? platform::ServiceState::ManagerUnavailable : found->second;
}

void TestHost::RestartService(const wxString& name, bool missing, const wxString& stackDirectory) {
    restarts.push_back({name, missing, stackDirectory});
}

void TestHost::RunInBackground(std::function<void()> work, std::function<void()> then) {
    work();
    Post(then);
}

void TestHost::ShowMessage(const wxString& message, const wxString&, long, wxWindow*) {
    DialogOpen open(*this);
    messages.push_back(message);
}

int TestHost::AskYesNo(const wxString& message, const wxString&, long, wxWindow*) {
    DialogOpen open(*this);
    questions.push_back(message);
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected question: " << message;
        return wxNO;
    }
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

wxString TestHost::ChooseFile(const wxString& message, const wxString& defaultDirectory,
                              const wxString& defaultName, const wxString& extension,
                              const wxString& wildcard, int flags, wxWindow*) {
    DialogOpen open(*this);
    fileChoices.push_back({message, defaultDirectory, defaultName, extension, wildcard, flags});
    if (chosenFiles.empty()) {
        ADD_FAILURE() << "unexpected file chooser: " << message;
        return wxString();
    }
    const wxString chosen = chosenFiles.front();
    chosenFiles.erase(chosenFiles.begin());
    return chosen;
}

void UseDefaultSettings(const wxString& root) {
    appSettings = AppSettings();
    appSettings.serverCommand = "ruby script/server mongrel -e production";
    appSettings.rootPath = root;
    appSettings.browserCommand = "firefox localhost";
    appSettings.startupDirectory = root + "/startup";
    appSettings.serverAddress = "127.0.0.1:80";
    appSettings.databasePath = root;
    appSettings.statisticsPeriod = 1;
    appSettings.databaseUser = "root";
    appSettings.databasePassword = "vqmz";
}

WorkingDirectory::WorkingDirectory(const wxString& path) : m_previous(wxGetCwd()) {
    wxSetWorkingDirectory(path);
}

WorkingDirectory::~WorkingDirectory() {
    wxSetWorkingDirectory(m_previous);
}

void EndStartedProcesses(TestHost& host) {
    // Only what this test started, by the identity recorded at the start.
    platform::KillAndWait(host.startedIds, 2000);
    host.startedIds.clear();
}
