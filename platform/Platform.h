// What the manager needs of the operating system, one implementation per
// platform (platform/posix, platform/windows), one file there for each group
// below. Nothing outside this folder tests which platform it runs on.
//
// Functions marked "GUI thread" must be called on the toolkit's main thread;
// those marked "blocks" are meant for a worker thread and never run there.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// ---- Processes: processes.cpp

// A started process: its id plus what tells it apart from a later process
// that happens to get the same id.
struct ProcessId {
    long pid = 0;
    unsigned long long startTime = 0;
    bool IsSet() const { return pid != 0; }
    bool operator==(const ProcessId& other) const {
        return pid == other.pid && startTime == other.startTime;
    }
    bool operator!=(const ProcessId& other) const { return !(*this == other); }
};

// Program names as the stack ships them ("mysqldump", "httpd"); the platform
// adds its executable suffix where it has one.
wxString ExecutableName(const wxString& program);

// Looks the program up the way the stack expects: in the given working
// directory first, then along searchPath (a PATH value). A name with a
// directory part is taken relative to the working directory. Empty when
// nothing runnable is found.
wxString FindProgram(const wxString& program, const wxString& workingDirectory,
                     const wxString& searchPath);

// Splits a configured command line into its arguments the platform's way.
wxArrayString SplitCommandLine(const wxString& commandLine);

// Where a started child's standard output and error go.
enum class ChildOutput {
    Inherited,      // the manager's own (commands, jobs)
    InstanceHidden, // an instance without "log": out of sight
    InstanceShown,  // an instance with "log": where the operator can see it
};

class OutputSink;  // output.cpp, below
class InputSource; // input.cpp, below

// Why a child could not be made, or could not begin to run its program.
struct LaunchError {
    wxString text;      // in English, for the records
    wxString localText; // in the interface language, for the window
};

struct SpawnOptions {
    // The child's working directory; the manager's own never changes.
    wxString workingDirectory;
    // Set in the child's environment only, over the manager's own.
    std::map<wxString, wxString> environment;
    // File given to the child as its standard input; empty: inherited.
    wxString standardInput;
    ChildOutput output = ChildOutput::Inherited;
    // When set, standard output and error go through a pipe of the child's
    // own to this sink instead (output.cpp); a pipe that cannot be made
    // leaves them as output says.
    std::shared_ptr<OutputSink> outputSink;
    // When set, standard output alone goes through a pipe of its own to
    // this sink (standard error goes as the options above say). Without
    // such a pipe the child is not started.
    std::shared_ptr<OutputSink> standardOutputSink;
    // When set, standard input is a pipe fed from this source by a thread
    // of its own (input.cpp), instead of standardInput. Without such a pipe
    // the child is not started.
    std::shared_ptr<InputSource> inputSource;
    // The child is ended when the manager dies, however it dies.
    bool endWithManager = true;
    // The TCP port the child serves; 0: none. A tied child that ends with
    // status 0 while a process of its tree listens there has gone to the
    // background: that process takes its place (onBackground hears of it),
    // and the exit handler runs when it ends. Otherwise its end is an end.
    int port = 0;
    std::function<void(const ProcessId& server)> onBackground;
    // When given, told why, whenever Spawn returns an unset id.
    LaunchError* error = nullptr;
};

// Exit status of a child, or -1 when it did not exit normally.
using ExitHandler = std::function<void(int exitStatus)>;

// GUI thread. Starts argv[0] (already resolved) without waiting. onExit runs
// later on the GUI thread, once, when the child (or the server that took
// its place, see SpawnOptions::port) has ended and been reaped
// and its output sink, if any, has taken all it wrote; it may be empty.
// Returns an unset id, and never calls onExit, when no child could be made,
// when the child could not begin to run the program (its directory, its
// input or the program itself), or when its end could not be watched: a
// child that runs always has its onExit called.
ProcessId Spawn(const wxArrayString& argv, const SpawnOptions& options, ExitHandler onExit);

// True while the recorded process still runs: the id is alive, not a zombie,
// and still belongs to the process that was recorded.
bool ProcessAlive(const ProcessId& process);

// GUI thread. Ends the recorded process forcefully with all it started: its
// process tree on Linux, also when only what a request to end let live on
// after it is left (the process itself has gone); on Windows the job of a
// child tied to the manager, the process alone for an untied one. Returns
// at once; a child of ours reports its end through its exit handler.
void Kill(const ProcessId& process);

// GUI thread. True when the process runs and nothing ties it to the
// manager: it is no child the manager started nor anything below one, and
// (Linux) neither adopted by the manager nor marked by one of its children.
bool IsStranger(long pid);

// GUI thread. Asks the recorded process and all it started to end, so that
// they can finish their work and clean up. On Linux every process of its
// tree gets SIGTERM: its process group, the sessions and groups its members
// made, the orphans it left; each one signalled is known to be the tree's.
// On Windows a Ctrl+C on each console of its job's processes and a close
// request to each of their top-level windows. When the process then ends,
// the rest of its tree (its job) is left to finish (TreeAlive tells when it
// has) until Kill ends it. Returns at once. A process that ends without
// being asked takes its tree along at once.
void Terminate(const ProcessId& process);

// GUI thread. True while the recorded process, or any process of its tree
// that a request to end let live on after it, still runs (zombies do not).
// Once nothing of such a tree runs, it is forgotten.
bool TreeAlive(const ProcessId& process);

// For the last moments of the manager only: kills the processes and what
// is left of their trees, as Kill does, and waits for them and what they
// started up to waitMs in all. Blocks.
void KillAndWait(const std::vector<ProcessId>& processes, int waitMs);

// ---- Children's output: output.cpp

// Takes what a child writes to a pipe given in SpawnOptions. One thread,
// never the GUI thread, reads every such pipe and calls its sink.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // The bytes in the order written, in pieces of any size.
    virtual void Write(const char* bytes, size_t size) = 0;
    // Called once, last: nothing holds the pipe's write end any more, or
    // the manager ends.
    virtual void Close() = 0;
};

// For the last moments of the manager only: takes in what the pipes still
// hold for up to waitMs, then closes every sink and stops the reading.
// Blocks (about waitMs at most).
void FinishOutput(int waitMs);

// ---- Children's input: input.cpp

// Gives what a child reads on its standard input, when SpawnOptions name it.
// Called on a thread of its own that writes each piece into the child's
// pipe and waits while the child has not taken the last one yet.
class InputSource {
public:
    virtual ~InputSource() = default;
    // Fills up to size bytes. Returns how many (more than 0), 0 at the end
    // of the input, or -1 when the input cannot be read further: the pipe
    // is then held open, without more input, until the child is ended, so
    // that it never takes half an input for a whole one.
    virtual long Read(char* buffer, size_t size) = 0;
};

// ---- Background work: background.cpp

// Runs work once on a thread nobody waits for, and returns at once. Any
// thread may call it.
void RunDetached(std::function<void()> work);

// ---- HTTP probes: http.cpp

// Blocks. True when the server sent back a status line, whatever the status.
// Gives up after timeoutSeconds, or soon after cancelled becomes true.
bool HttpAnswers(const std::string& url, long timeoutSeconds, const std::atomic<bool>& cancelled);

// Blocks. HttpAnswers for every URL at once: the batch takes about as long
// as its slowest request. One answer per URL, in order.
std::vector<bool> HttpAnswersAll(const std::vector<std::string>& urls, long timeoutSeconds,
                                 const std::atomic<bool>& cancelled);

// One request's outcome: the status (0: no status line came back, error
// says why) and the body, cut at the caller's limit.
struct HttpReply {
    long status = 0;
    std::string body;
    std::string error;
};

// Blocks. A GET, or a POST of the urlencoded form when form is not empty,
// carrying referer as its Referer. No redirect is followed, no proxy used.
// Gives up after timeoutSeconds, or soon after cancelled becomes true.
HttpReply HttpRequest(const std::string& url, const std::string& form, const std::string& referer,
                      long timeoutSeconds, size_t maxBody, const std::atomic<bool>& cancelled);

// ---- Requests to end: termination.cpp

// Calls onRequest on the GUI thread when the system asks the program to end,
// or (Windows) a close request is posted to one of its windows from outside.
void OnTerminationRequest(std::function<void()> onRequest);

// ---- System services: services.cpp

enum class ServiceState { ManagerUnavailable, Missing, Running, NotRunning };

// Blocks (a bounded while). State of the system service of that name:
// "ov_apache" (the stack's web server) or "MySQL" (its database server).
ServiceState QueryService(const wxString& name);

// Blocks. Registers the stack's own server as the named service when it is
// missing, then starts it. stackDirectory is the absolute directory of the
// server's program (apache/bin or mysql/bin). Outcomes are not reported: the
// next check looks again.
void RestartService(const wxString& name, bool missing, const wxString& stackDirectory);

// ---- Ports: ports.cpp

// Who listens on a local TCP port.
struct PortUser {
    long pid = 0;  // 0: nobody, or nobody the manager may see
    wxString name; // the program's name as the system shows it
};

// Blocks briefly. The process listening on the TCP port, on any local
// address, IPv4 or IPv6.
PortUser PortHolder(int port);

// ---- Progress of a child's input: progress.cpp

// How far the process has read the file given as its standard input, in
// bytes; -1 when that cannot be seen.
long long InputPosition(const ProcessId& process);

// ---- Files: files.cpp

// Directory for the single-instance lock: $XDG_RUNTIME_DIR when usable, else
// HOME, else a directory of this user's own below the temporary directory
// (made private when missing). Empty when none of them can hold the lock.
wxString InstanceLockDirectory();

// The directory the manager runs in, at any depth. Empty when it cannot be
// told.
wxString CurrentDirectory();

// The path in a form the system takes in one call: one too long for that
// which lies below the current directory becomes relative to it. Any other
// path comes back as it is.
wxString ReachablePath(const wxString& path);

enum class InstanceLock {
    Taken,         // held by this manager until ReleaseInstanceLock
    HeldByAnother, // another copy runs for this user
    NoPlace,       // no directory can hold it
};

// Takes this user's single-instance lock of that name in
// InstanceLockDirectory(). Of two managers started at the same instant,
// exactly one takes it, whatever an earlier one left behind.
InstanceLock TakeInstanceLock(const wxString& name);
void ReleaseInstanceLock();

// An exclusive lock on an existing file that only other lockers heed (the
// file's writers are not hindered), taken without waiting. noFileLock when
// another holds it, or when the path no longer names the file locked (it
// was removed meanwhile). Held until ReleaseFileLock or the process ends.
using FileLock = intptr_t;
const FileLock noFileLock = -1;
FileLock TakeFileLock(const wxString& path);
void ReleaseFileLock(FileLock lock);

// The chooser filter that matches every file name, with or without a dot.
wxString AllFilesWildcard();

// The path with any symbolic links at its end followed: the file a write
// to the path really changes. A dangling link gives the path it points to.
wxString FollowLinks(const wxString& path);

// Moves source over target in one step (both in one directory). The moved
// file gets the permissions of the file it replaces, or those of a newly
// created file when there was none. False when nothing was moved.
bool MoveFileOver(const wxString& source, const wxString& target);

// ---- Desktop: desktop.cpp

// The browser command used when the settings file names none.
wxString DefaultBrowserCommand();

// Browser command (program and arguments) used when no browser of the
// stack is found and the configured command is the default one.
wxArrayString FallbackBrowserCommand();

// ---- System journal: journal.cpp (Linux's; nothing on Windows)

// One journal entry: the fields as NAME and value, MESSAGE and PRIORITY
// among them. Values may hold any text, line ends included. Never waits:
// Busy when the journal does not take entries now (its queue is full),
// Refused when there is no journal or the entry cannot be sent at all.
// Nothing is printed. Any thread.
using JournalFields = std::vector<std::pair<std::string, wxString>>;
enum class JournalSend { Sent, Busy, Refused };
JournalSend WriteJournal(const JournalFields& fields);

// For the last moments of the manager only: waits up to waitMs for the
// entries WriteJournal took but has not handed over yet. Returns how many
// are still waiting, and so lost with the manager. Blocks.
size_t FlushJournal(int waitMs);

// ---- Desktop notifications: notification.cpp (Linux's; nothing on Windows)

// GUI thread. A notification on the desktop, when a notification service
// is there to show it; otherwise nothing happens.
void ShowNotification(const wxString& title, const wxString& text);

// ---- The control channel: control_listener.cpp (the manager's end),
// control_client.cpp (the control command's)

// Where this user's manager listens for control commands: a socket beside
// the single-instance lock (Linux), a named pipe of the user's session
// (Windows). Empty when there is no place for one.
wxString ControlEndpoint(const wxString& name);

// What the manager's end puts up with from a client.
struct ControlLimits {
    size_t maxRequest = 4096; // bytes of the one request line
    int silenceMs = 2000;     // connected -> request read
    int maxClients = 16;      // at once; more are turned away
    // The bytes that tell a refused client why (an English reason).
    std::function<std::string(const char* reason)> errorReply;
};

// The manager's end: a thread of its own reads and writes every client;
// nothing on it waits for the GUI thread, nor the GUI thread for a client.
// Each client is this user's own (peer credentials, an access list), asks
// one request and gets the answer written to it.
class ControlListener {
public:
    using Connection = long;
    struct Handlers {
        // One request line, without its end. On the channel's thread.
        std::function<void(Connection, std::string request)> onRequest;
        // A client that had asked went away before its answer was over.
        // On the channel's thread.
        std::function<void(Connection)> onGone;
    };
    // Stops the thread, drops the clients and removes the endpoint.
    virtual ~ControlListener() = default;
    // Any thread. Queues text for the client; never waits for it. A client
    // that lets a great deal pile up unread is dropped.
    virtual void Send(Connection connection, const std::string& text) = 0;
    // Any thread. Closes the connection once what is queued has gone.
    virtual void Finish(Connection connection) = 0;
};

// Made for this user alone; a stale endpoint a crashed manager left is
// replaced. Call only while holding the single-instance lock. Null, with
// the reason in *error, when it cannot be made.
std::unique_ptr<ControlListener> ListenForControl(const wxString& endpoint,
                                                  const ControlLimits& limits,
                                                  ControlListener::Handlers handlers,
                                                  wxString* error);

enum class ControlResult {
    Done,      // the answer came to its end
    NoManager, // nothing listens there
    Refused,   // the endpoint is not this user's
    TimedOut,  // no connection, or nothing more, within the limits
    Lost,      // the connection ended before the answer did
};

// Blocks. Sends the request line and hands each line of the answer to
// onLine until it returns false. Gives up after connectMs without a
// connection and after silenceMs without anything to read.
ControlResult AskControl(const wxString& endpoint, const std::string& request, int connectMs,
                         int silenceMs, const std::function<bool(const std::string&)>& onLine);

// ---- The control command's console: console.cpp

// Standard output and error of a program that has no console of its own
// (a window program on Windows) go to the console of the program that
// started it, when it has one. Nothing happens elsewhere.
void UseCallerConsole();

// The console companion without a command word: starts the window program
// beside it with the same arguments and returns without waiting (Windows);
// 1 when it cannot, and everywhere else.
int StartWindowProgramBeside(int argc, char** argv);

} // namespace platform
