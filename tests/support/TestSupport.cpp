/*
 * Backs the Linux tests with real processes, sockets and files, and replaces the clock, dialogs
 * and services with scripted ones. A fixture tree runs a script to lay out an installation and
 * reads back the logs its programs wrote. The helpers over /proc find processes by directory,
 * state or ancestry, and the assertion helpers turn what they find into failure messages. TestHost
 * notes each launch and passes it on to the real Host, so that EndStartedProcesses can later end
 * exactly those ids. EnterPrivateNetwork has to run before the first PortLock, which reads the
 * flag it sets.
 */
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

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Stays false when the network was unshared but its loopback could not be raised, so PortLock then
// still takes the file lock.
bool g_privateNetwork = false;
} // namespace

bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    // A new network has its loopback down.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the copy of at most IFNAMSIZ - 1 characters below always leaves a terminated
    // name.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // SIOCSIFFLAGS replaces the whole set of flags, so the ones just read are kept and IFF_UP is
    // added to them.
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        close(fd);
    g_privateNetwork = up;
    return up;
}

PortLock::PortLock() {
    if (g_privateNetwork)
        return;
    // The lock rests on the open file and not on its existence: the first run creates it, later
    // runs open the same one, and a file left in /tmp holds nobody up.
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

// The port lock is declared before the directory, so it is taken before the tree exists and let go
// only after the tree is gone. The options go into the shell command as text, so one string can
// carry several arguments.
FixtureTree::FixtureTree(const wxString& options) {
    const wxString command = SourceDir() + "/scripts/make-tree " + m_dir.Path() + " " + options;
    // Anything but 0 counts as failure, be it the script's exit status or a shell that could not
    // be run. The failure is not fatal here: the constructor still finishes.
    const int status = std::system(command.utf8_str());
    if (status != 0)
        ADD_FAILURE() << "make-tree failed: " << command;
}

std::vector<wxArrayString> FixtureTree::Records(const wxString& program) const {
    std::vector<wxArrayString> records;
    // With a delimiter that is white space the tokenizer skips empty tokens, so blank lines and
    // the final newline give no record.
    wxStringTokenizer lines(ReadFile(m_dir / ("record/" + program + ".log")), "\n");
    // The escape character 0 switches off wxSplit's backslash handling, so a backslash in an
    // argument stays as the program wrote it.
    while (lines.HasMoreTokens())
        records.push_back(wxSplit(lines.GetNextToken(), '\t', 0));
    return records;
}

// One file per port, so port 3002 is steered by rails_app/behaviour/3002 alone. The watchdog tests
// undo this by deleting the file.
void FixtureTree::SetBehaviour(int port, const wxString& behaviour) const {
    WriteFile(m_dir / wxString::Format("rails_app/behaviour/%d", port), behaviour);
}

// Reads until the end instead of asking for the size first, since files under /proc, which
// DescribeProcess reads with this, report a size of 0. A read error ends the loop like the end of
// the file, and what came before it is returned.
std::string ReadBytes(const wxString& path) {
    std::string bytes;
    const int fd = open(path.fn_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(count));
    close(fd);
    return bytes;
}

void WriteBytes(const wxString& path, const std::string& bytes) {
    const int fd = open(path.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write is expected to take everything; a smaller count or -1 fails the test, and the
    // descriptor is closed either way.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "short write to " << path;
    close(fd);
}

// Holds one directory open at a time and opens the next name relative to it. The caller owns the
// descriptor that is returned.
int OpenDirectory(const wxString& path, bool create) {
    const std::string bytes(path.fn_str());
    // Searching backwards from position 0 can match only there, so this asks whether the path
    // starts with a slash: absolute paths begin at the root, others at the current directory.
    int fd = open(bytes.rfind('/', 0) == 0 ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (fd >= 0 && start < bytes.size()) {
        // Cuts out the name up to the next slash. "/a//b" gives "", "a", "" and "b"; the empty
        // ones are skipped, and start then lies past the end and stops the loop.
        size_t end = bytes.find('/', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string name = bytes.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        // The result is not looked at: a directory that already exists is fine, and any other
        // failure shows in the openat that follows.
        if (create)
            mkdirat(fd, name.c_str(), 0755);
        const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed whether or not the next step opened. A next of -1 ends the loop and
        // becomes the result.
        close(fd);
        fd = next;
    }
    return fd;
}

namespace {

// The state letter and the parent of a process, from /proc/PID/stat; the
// command name in parentheses may hold blanks.
bool ProcessState(long pid, char& state, long& parent) {
    // The process may have ended since it was listed; the read then fails and the callers pass
    // over it.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line) || line.rfind(')') == std::string::npos)
        return false;
    // Starts after the last parenthesis because the name may contain one itself: "42 (a) b) S 7"
    // leaves " S 7", which gives state S and parent 7.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    return static_cast<bool>(fields >> state >> parent);
}

// A snapshot: any of these processes may be gone before the caller looks at it, so each further
// read under /proc must allow for failure.
std::vector<long> AllProcesses() {
    std::vector<long> all;
    wxDir proc("/proc");
    wxString entry;
    for (bool more = proc.GetFirst(&entry, wxString(), wxDIR_DIRS); more;
         more = proc.GetNext(&entry)) {
        long pid = 0;
        // ToLong accepts an entry only if all of it is a number, which drops names such as "self"
        // and "sys".
        if (entry.ToLong(&pid))
            all.push_back(pid);
    }
    return all;
}

} // namespace

std::vector<long> ProcessesWorkingIn(const wxString& directory) {
    std::vector<long> found;
    // Removes a trailing slash, so "/t/x/" becomes "/t/x", the form in which the kernel names a
    // working directory. The comparison is by text, so the path given must have its symbolic links
    // resolved.
    const std::string wanted(wxFileName::DirName(directory).GetPath().utf8_str());
    for (const long pid : AllProcesses()) {
        char target[4096];
        // readlink adds no terminator, so one byte is kept back for the 0 written below.
        const ssize_t length =
            readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = 0;
        char state = 0;
        long parent = 0;
        // A zombie waiting for its reaper is already gone.
        if (wanted == target && ProcessState(pid, state, parent) && state != 'Z')
            found.push_back(pid);
    }
    return found;
}

std::vector<long> ZombieChildren() {
    std::vector<long> found;
    for (const long pid : AllProcesses()) {
        char state = 0;
        long parent = 0;
        // Only direct children are asked for, as a zombie can be reaped by its parent alone.
        if (ProcessState(pid, state, parent) && state == 'Z' && parent == getpid())
            found.push_back(pid);
    }
    return found;
}

bool PortFree(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    // Lets the bind succeed over old connections still in TIME_WAIT, while a socket that listens
    // on the port still makes it fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

std::string DescribeProcess(long pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // The arguments are separated and ended by zero bytes. The trailing ones go first, the rest
    // become blanks: "ruby\0-e\0" reads "ruby -e".
    std::string command = ReadBytes(dir + "/cmdline");
    while (!command.empty() && command.back() == '\0')
        command.pop_back();
    std::replace(command.begin(), command.end(), '\0', ' ');
    char cwd[4096];
    const ssize_t length = readlink((dir + "/cwd").c_str(), cwd, sizeof cwd - 1);
    // On failure the length is -1; index 0 is then used and the directory prints as empty.
    cwd[length > 0 ? length : 0] = 0;
    return "pid " + std::to_string(pid) + " `" + command + "` in " + cwd;
}

namespace {

std::string Describe(const std::vector<long>& pids) {
    std::string text;
    for (const long pid : pids)
        text += (text.empty() ? "" : "; ") + DescribeProcess(pid);
    return text;
}

} // namespace

std::string DescribePortHolder(int port) {
    const platform::PortUser holder = platform::PortHolder(port);
    return holder.pid > 0 ? DescribeProcess(holder.pid) : std::string();
}

::testing::AssertionResult NothingRunsIn(const wxString& directory, int waitMs) {
    // The result of the wait is dropped, because the list is read afresh below to name what is
    // left. With waitMs 0 there is a single look.
    if (waitMs > 0)
        WaitFor([&] { return ProcessesWorkingIn(directory).empty(); }, waitMs);
    const std::vector<long> left = ProcessesWorkingIn(directory);
    if (left.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left running: " << Describe(left);
}

::testing::AssertionResult PortIsFree(int port) {
    if (PortFree(port))
        return ::testing::AssertionSuccess();
    // The bind has already decided; the lookup merely adds a name and may find none although the
    // port is taken.
    const std::string holders = DescribePortHolder(port);
    return ::testing::AssertionFailure()
           << "port " << port << " is taken by "
           << (holders.empty() ? std::string("a process of another namespace or a closing socket")
                               : holders);
}

namespace {

// Living descendants of this process, by walking the parent links.
std::vector<long> Descendants() {
    // Zombies are kept as links, so that a chain leading through one is not broken, but they are
    // left out of the living.
    std::map<long, long> parents;
    std::set<long> living;
    for (const long pid : AllProcesses()) {
        char state = 0;
        long parent = 0;
        if (ProcessState(pid, state, parent)) {
            parents[pid] = parent;
            if (state != 'Z')
                living.insert(pid);
        }
    }
    std::vector<long> found;
    for (const long pid : living) {
        // Climbs from parent to parent. If this is process 100 and 130 is a child of 120, itself a
        // child of 100, the walk goes 120, 100 and counts 130. An unknown parent gives 0, and the
        // limit of 64 ends the walk even if links read at different moments form a ring.
        long up = parents[pid];
        for (int depth = 0; up > 1 && up != getpid() && depth < 64; ++depth)
            up = parents.count(up) ? parents[up] : 0;
        if (up == getpid() && pid != getpid())
            found.push_back(pid);
    }
    return found;
}

// gtest calls OnTestEnd after the test object is destroyed, so whatever is printed here has
// outlived the fixture's own clean-up.
class LeftoverReporter : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (!test.result()->Failed())
            return;
        for (int port = 3000; port < 3004; ++port) {
            const std::string holders = DescribePortHolder(port);
            if (!holders.empty())
                std::fprintf(stderr, "after the failure, port %d is held by %s\n", port,
                             holders.c_str());
        }
        for (const long pid : Descendants())
            std::fprintf(stderr, "after the failure, still running: %s\n",
                         DescribeProcess(pid).c_str());
    }
};

} // namespace

// The listener list takes ownership of the reporter. Call once: a second call would print
// everything twice.
void ReportLeftoversOfFailedTests() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverReporter);
}

// The clock is set to the present once and then stands still until a test moves it. The host is
// put in use last, with its timings already in place.
TestHost::TestHost() : now(wxDateTime::Now()) {
    timings.startupDelayMs = 100;
    timings.watchdogPeriodMs = 3600 * 1000; // ticks are rung by the tests
    timings.launchSettleMs = 400;
    timings.bootProbePeriodMs = 50;
    timings.logRemovalPauseMs = 10;
    timings.stopPauseMs = 10;
    timings.closePauseMs = 10;
    timings.probeTimeoutSeconds = 2;
    UseHost(this);
}

TestHost::~TestHost() {
    // Comes before the pump, so that callbacks set off by ending the processes can still run while
    // the host exists.
    EndStartedProcesses(*this);
    // Events still queued for this host's callbacks run before it goes.
    Pump(20);
    UseHost(nullptr);
}

// Entry k of started, startedOptions and startedIds describes the same launch, also when the
// launch failed, since all three are appended without looking at the result.
platform::ProcessId TestHost::Spawn(const wxArrayString& argv,
                                    const platform::SpawnOptions& options,
                                    platform::ExitHandler onExit) {
    started.push_back(argv);
    startedOptions.push_back(options);
    // The status is noted before the caller's handler runs, so the handler already finds it in the
    // list. The callback holds this host, which must therefore outlive it.
    const platform::ProcessId id = Host::Spawn(argv, options, [this, onExit](int status) {
        exitStatuses.push_back(status);
        if (onExit)
            onExit(status);
    });
    startedIds.push_back(id);
    return id;
}

// The override is shared with Kill, so a test that counts its calls counts requests to end and
// kills together. Returning false lets the real action go ahead.
void TestHost::Terminate(const platform::ProcessId& process) {
    if (killOverride && killOverride(process))
        return;
    Host::Terminate(process);
}

void TestHost::Kill(const platform::ProcessId& process) {
    if (killOverride && killOverride(process))
        return;
    Host::Kill(process);
}

wxDateTime TestHost::Now() {
    return now;
}

// A service the test did not enter reads as ManagerUnavailable, not as stopped.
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
    // An unscripted question fails the test but still gets an answer, so the run goes on instead
    // of waiting for a user.
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected question: " << message;
        return wxNO;
    }
    // Answers are used up from the front: {wxYES, wxNO} answers the first question with yes and
    // the second with no.
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

wxString TestHost::ChooseFile(const wxString& message, const wxString& defaultDirectory,
                              const wxString& defaultName, const wxString& extension,
                              const wxString& wildcard, int flags, wxWindow*) {
    DialogOpen open(*this);
    fileChoices.push_back({message, defaultDirectory, defaultName, extension, wildcard, flags});
    // The empty name is what wxWidgets' own file selector returns when it is cancelled.
    if (chosenFiles.empty()) {
        ADD_FAILURE() << "unexpected file chooser: " << message;
        return wxString();
    }
    const wxString chosen = chosenFiles.front();
    chosenFiles.erase(chosenFiles.begin());
    return chosen;
}

void UseDefaultSettings(const wxString& root) {
    // Starts from a fresh object, so nothing an earlier test changed in the global settings
    // carries over.
    appSettings = AppSettings();
    appSettings.serverCommand = "ruby script/server mongrel -e production";
    appSettings.statisticsCommand = "ruby script/runner PointEventByHour.calc_statistics";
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
    // Makes a second call, such as the one from the host's destructor, find nothing to do.
    // Afterwards the ids no longer line up with started.
    host.startedIds.clear();
}
