// The Windows platform layer against real processes, the service control
// manager and a real HTTP server, under wine.
#include "WindowsTestSupport.h"
#include "platform/FileReplace.h"
#include "platform/Platform.h"
#include "supervisor/OutputLog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using platform::ProcessId;
using platform::SpawnOptions;

namespace {

// Ports of their own, away from the instance ports.
constexpr int kHttpPort = 39281;

// Filled in by the exit handler, which keeps a reference to it. It must stay in place until done
// is set, so tests wait for done even after a kill has already ended the process.
struct Finished {
    bool done = false;
    int status = 0;
};

// The lambda captures finished by reference, so the caller must not move it or let it go out of
// scope while the process may still end.
ProcessId SpawnWatched(const wxArrayString& argv, const SpawnOptions& options, Finished& finished) {
    return platform::Spawn(argv, options, [&finished](int status) {
        finished.done = true;
        finished.status = status;
    });
}

// Builds an argument vector in place, mixing literals and computed paths. It also serves for
// expected values, since wxArrayString compares element by element.
wxArrayString Args(std::initializer_list<wxString> arguments) {
    wxArrayString argv;
    for (const wxString& argument : arguments)
        argv.Add(argument);
    return argv;
}

// Top-level windows of the process that are visible.
int VisibleWindowsWithTitle(const wxString& part) {
    // The callback has to be a plain function pointer and can capture nothing, so the text sought
    // and the count travel through the LPARAM. The text is lowered here and each title in the
    // callback, which makes the match blind to case.
    struct Search {
        std::wstring part;
        int found = 0;
    } search{part.Lower().ToStdWstring()};
    // The search goes over the top-level windows of the whole desktop and matches by title, not by
    // process id. A window left by another program with the same text in its title would be
    // counted too.
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* search = reinterpret_cast<Search*>(context);
            wchar_t title[512] = {};
            GetWindowTextW(window, title, 511);
            CharLowerW(title);
            if (IsWindowVisible(window) && wcsstr(title, search->part.c_str()))
                ++search->found;
            // TRUE keeps the enumeration going; FALSE would stop it at the first match and the
            // count could never pass one.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// googletest builds a new fixture for every test, so each one gets its own copy of the tree and
// its record files do not mix with those of another test.
class PlatformTest : public ::testing::Test {
protected:
    FixtureTree tree;
    wxString Recorder() const { return tree / "apache\\bin\\httpd.exe"; }
    wxString Waiter() const { return tree / "ruby\\bin\\ruby.exe"; }

    // The server runs in rails_app, the folder under which SetBehaviour writes its per-port files.
    // Tests here set the behaviour before they start the server.
    ProcessId StartServer(int port, Finished& finished) {
        SpawnOptions options;
        options.workingDirectory = tree / "rails_app";
        options.output = platform::ChildOutput::InstanceHidden;
        return SpawnWatched(Args({Waiter(), "script/server", "-p", wxString::Format("%d", port)}),
                            options, finished);
    }
    static wxString Url(int port) {
        return wxString::Format("http://127.0.0.1:%d/time?orvand=true", port);
    }
};

TEST_F(PlatformTest, ArgumentVectorsComeBackAsGiven) {
    // Each vector strains a different quoting rule of Windows command lines. For example, "C:\dir
    // with blank\" needs quotes for its blanks, and then its last backslash must be doubled, or it
    // would escape the closing quote and swallow the next argument.
    const std::vector<wxArrayString> cases = {
        Args({"plain", "two words", ""}),
        Args({"say \"hi\"", "\"", "a\"b"}),
        Args({"C:\\dir with blank\\", "two at the end\\\\", "trailing\\", "\\\\server\\share"}),
        Args({"before quote\\\"", "\\\\\"", "a\\\\b c"}),
        Args({wxString::FromUTF8("второе дерево"), "%PATH%", "a&b|c>d"}),
    };
    for (const wxArrayString& arguments : cases) {
        // Insert changes the array, so the program goes into a copy and the case stays as the
        // expected value for the comparison further down.
        wxArrayString argv = arguments;
        argv.Insert(Recorder(), 0);
        Finished finished;
        ASSERT_TRUE(SpawnWatched(argv, SpawnOptions(), finished).IsSet());
        // Waiting for the end before the next start keeps the records in the order of the cases,
        // which the comparison by index relies on.
        ASSERT_TRUE(WaitFor([&] { return finished.done; }));
        EXPECT_EQ(finished.status, 0);
    }
    const auto records = tree.Records("httpd");
    ASSERT_EQ(records.size(), cases.size());
    // Records trims the right end of a line, tabs included. The first case therefore comes back as
    // "plain" and "two words", two arguments for the three passed, and is padded to three before
    // comparing.
    for (size_t index = 0; index < cases.size(); ++index) {
        wxArrayString seen = records[index];
        seen.RemoveAt(0); // the working directory
        // A trailing empty argument has no tab after it to split at.
        while (seen.size() < cases[index].size())
            seen.Add(wxString());
        EXPECT_EQ(seen, cases[index]) << "case " << index;
    }
}

TEST_F(PlatformTest, ChildGetsItsDirectoryEnvironmentAndInput) {
    const wxString directory = tree / "dir with blanks";
    wxFileName::Mkdir(directory);
    WriteFile(tree / "input.sql", "source this;\n");
    SpawnOptions options;
    options.workingDirectory = directory;
    // The blank and the quote must arrive untouched: an environment value is not parsed as a
    // command line is, so quoting it like an argument would corrupt it.
    options.environment["MYSQL_PWD"] = "se cret\"";
    options.standardInput = tree / "input.sql";
    Finished finished;
    ASSERT_TRUE(
        SpawnWatched(Args({tree / "mysql\\bin\\mysql.exe", "-u", "root"}), options, finished)
            .IsSet());
    ASSERT_TRUE(WaitFor([&] { return finished.done; }));
    ASSERT_EQ(tree.Records("mysql").size(), 1u);
    // The first field of a record is the working directory, so this also shows that a directory
    // with blanks in its name is passed on whole.
    EXPECT_EQ(tree.Records("mysql")[0][0], directory);
    EXPECT_EQ(ReadFile(tree / "record\\mysql.env"), "MYSQL_PWD=se cret\"\n");
    EXPECT_EQ(ReadFile(tree / "record\\mysql.stdin"), "source this;\n");
    // The manager's own environment never holds it.
    EXPECT_FALSE(wxGetEnv("MYSQL_PWD", nullptr));
}

TEST_F(PlatformTest, StartFailuresGiveNoId) {
    bool called = false;
    EXPECT_FALSE(platform::Spawn(Args({tree / "missing.exe"}), SpawnOptions(), [&](int) {
                     called = true;
                 }).IsSet());
    // From here on the program does exist, so a failed start can come only from the option under
    // test: first an input file that is missing, then a working directory that is missing.
    SpawnOptions options;
    options.standardInput = tree / "no such input.sql";
    EXPECT_FALSE(platform::Spawn(Args({Recorder()}), options, [&](int) { called = true; }).IsSet());
    // Starts again from the defaults, otherwise the missing input file would still be set and
    // would hide what the missing directory does.
    options = SpawnOptions();
    options.workingDirectory = tree / "no such directory";
    EXPECT_FALSE(platform::Spawn(Args({Recorder()}), options, [&](int) { called = true; }).IsSet());
    // The condition never holds, so this is a plain pause of 200 ms, giving a handler called by
    // mistake the time to show itself.
    WaitFor([] { return false; }, 200);
    EXPECT_FALSE(called);
}

TEST_F(PlatformTest, ExitStatusReachesTheHandler) {
    Finished failed;
    // The server without a port complains and ends with 1.
    ASSERT_TRUE(SpawnWatched(Args({Waiter(), "script/server"}), SpawnOptions(), failed).IsSet());
    ASSERT_TRUE(WaitFor([&] { return failed.done; }));
    EXPECT_EQ(failed.status, 1);
}

TEST_F(PlatformTest, HiddenInstanceLivesUntilKilled) {
    SpawnOptions options;
    options.output = platform::ChildOutput::InstanceHidden;
    Finished finished;
    const ProcessId id = SpawnWatched(Args({Waiter(), "--wait"}), options, finished);
    ASSERT_TRUE(id.IsSet());
    // The start time is the second half of a process's identity. A zero here would leave the id
    // alone to tell processes apart, and the checks with a changed start time below would mean
    // little.
    EXPECT_NE(id.startTime, 0u);
    EXPECT_TRUE(platform::ProcessAlive(id));
    EXPECT_EQ(VisibleWindowsWithTitle("ruby.exe"), 0);

    // Same id, other start time: a later process that got the id.
    ProcessId other = id;
    // One unit off is enough: both ProcessAlive and Kill must compare the start time exactly and
    // leave the running process alone.
    other.startTime += 1;
    EXPECT_FALSE(platform::ProcessAlive(other));
    platform::Kill(other);
    // A kill takes effect after the call returns, so a wrong one gets 200 ms to show before the
    // process is checked.
    wxMilliSleep(200);
    EXPECT_TRUE(platform::ProcessAlive(id));

    platform::Kill(id);
    ASSERT_TRUE(WaitFor([&] { return finished.done; }));
    // A process ended through Kill reports -1, which sets it apart from the statuses 0, 1 and 3
    // that programs in these tests end with by themselves.
    EXPECT_EQ(finished.status, -1);
    EXPECT_FALSE(platform::ProcessAlive(id));
}

// A hidden instance's output goes through its pipe to its own file, run
// after run, and its console stays out of sight.
TEST_F(PlatformTest, HiddenInstanceOutputGoesToItsFile) {
    OutputLog log(tree.Root(), "instance-3001.log");
    // Two runs into the same log show that BeginRun adds to the file rather than emptying it: the
    // line must be there twice at the end.
    for (int run = 0; run < 2; ++run) {
        SpawnOptions options;
        options.output = platform::ChildOutput::InstanceHidden;
        // BeginRun prepares the options that the spawn then uses, so it has to come before the
        // start, and once for each run.
        log.BeginRun(options);
        Finished finished;
        ASSERT_TRUE(SpawnWatched(Args({Waiter(), "script/server"}), options, finished).IsSet());
        EXPECT_EQ(VisibleWindowsWithTitle("ruby.exe"), 0);
        ASSERT_TRUE(WaitFor([&] { return finished.done; }));
        EXPECT_EQ(finished.status, 1);
        // Read once the exit handler has run, when the output must already have been taken in.
        // LastLine gives the text without its line end.
        EXPECT_EQ(log.LastLine(), "no -p PORT");
    }
    wxString content = ReadFile(log.Path());
    content.Replace("\r", ""); // a text-mode stream's line ends
    EXPECT_EQ(content, "no -p PORT\nno -p PORT\n");
}

// Numbered lines across several rotations: each kept once, whole and in
// order in the file and its old copy, neither past the limit; the exit
// handler sees the last line, written without a newline.
TEST_F(PlatformTest, OutputIsMovedAsideBetweenLinesAndItsLastLineIsTheReason) {
    // The limit is 102,400 bytes and a line has 32, so about 3,200 lines fit in one file. The
    // 20,000 lines fill more than six such files, and the log has to be moved aside several times.
    constexpr long long limit = 100 * 1024;
    constexpr int count = 20000; // 640,000 bytes
    // Measured from a sample line, newline included. The checks on size and on split lines depend
    // on it, so the sample must match the program's output format.
    const size_t lineLength = std::string("line 000001 of the numbered run\n").size();
    OutputLog log(tree.Root(), "statistics.log", limit);
    SpawnOptions options;
    log.BeginRun(options);
    bool done = false;
    wxString reason;
    // Started without SpawnWatched because the handler itself has to read LastLine: the reason
    // must be complete at the moment the exit is reported, not some time later.
    const ProcessId id = platform::Spawn(Args({Waiter(), "--lines", wxString::Format("%d", count)}),
                                         options, [&](int status) {
                                             EXPECT_EQ(status, 3);
                                             reason = log.LastLine();
                                             done = true;
                                         });
    ASSERT_TRUE(id.IsSet());
    long long largest = 0;
    // The condition also samples the file's size at every poll, so a log that outgrew its limit
    // for a while during the run can be noticed, not just its final size.
    ASSERT_TRUE(WaitFor(
        [&] {
            // Read from the directory, not through a handle: a file held
            // open cannot be moved aside, and the test must not be the one
            // holding it. Gone for a moment while it is moved aside.
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (GetFileAttributesExW(log.Path().wc_str(), GetFileExInfoStandard, &data))
                largest = std::max<long long>(largest,
                                              (static_cast<long long>(data.nFileSizeHigh) << 32) |
                                                  data.nFileSizeLow);
            return done;
        },
        30000));
    EXPECT_EQ(reason, "last words");
    // One line of slack: the largest size accepted is 102,400 + 32 = 102,432 bytes.
    EXPECT_LE(largest, limit + static_cast<long long>(lineLength));
    // For a file that is not there GetSize returns the largest possible value, so this fails too
    // if no old copy was left.
    EXPECT_LE(wxFileName::GetSize(log.Path() + ".old").GetValue(),
              static_cast<unsigned long long>(limit + lineLength));
    // The old copy holds the earlier lines and has to come first, or the numbers would not run on
    // from one file into the other.
    const std::string kept = std::string(ReadFile(log.Path() + ".old").ToAscii()) +
                             std::string(ReadFile(log.Path()).ToAscii());
    const std::string ending = "last words";
    ASSERT_GT(kept.size(), static_cast<size_t>(limit));
    // The last words carry no newline. They are checked and cut off here so that the loop below
    // meets numbered lines only.
    ASSERT_EQ(kept.substr(kept.size() - ending.size()), ending);
    std::istringstream lines(kept.substr(0, kept.size() - ending.size()));
    std::string line;
    // Zero means no line seen yet. Earlier rotations are gone, so the first kept number is taken
    // as it comes and every later one must be one higher.
    int expected = 0;
    while (std::getline(lines, line)) {
        int number = 0;
        // The result tells only that a number was read, not that the words after it matched. The
        // length check that follows catches a line that was cut short or joined to another.
        ASSERT_EQ(sscanf(line.c_str(), "line %6d of the numbered run", &number), 1) << line;
        ASSERT_EQ(line.size() + 1, lineLength) << "a split line: " << line;
        if (expected != 0) {
            ASSERT_EQ(number, expected) << "a line lost or repeated";
        }
        expected = number + 1;
    }
    // The last numbered line is 20000, which leaves expected at 20001. Had no line been kept,
    // expected would still be 0 and this would fail.
    EXPECT_EQ(expected, count + 1);
}

TEST_F(PlatformTest, ShownInstanceHasAVisibleConsole) {
    SpawnOptions options;
    options.output = platform::ChildOutput::InstanceShown;
    Finished finished;
    const ProcessId id = SpawnWatched(Args({Waiter(), "--wait"}), options, finished);
    ASSERT_TRUE(id.IsSet());
    // The console window appears some time after the process starts, so its title is polled for
    // rather than looked up once.
    EXPECT_TRUE(WaitFor([] { return VisibleWindowsWithTitle("ruby.exe") == 1; }, 5000));
    platform::KillAndWait({id}, 500);
    EXPECT_FALSE(platform::ProcessAlive(id));
    EXPECT_TRUE(WaitFor([&] { return finished.done; }));
}

TEST_F(PlatformTest, KillAndWaitEndsEveryProcess) {
    std::vector<ProcessId> ids;
    Finished finished[2];
    // Taken by reference because the handlers write to these very elements; a copy would be gone
    // before the process ends.
    for (Finished& each : finished)
        ids.push_back(SpawnWatched(Args({Waiter(), "--wait"}), SpawnOptions(), each));
    platform::KillAndWait(ids, 500);
    // Checked without waiting, since KillAndWait must not return while the processes still run.
    // Their exit handlers may come later and are waited for separately.
    for (const ProcessId& id : ids)
        EXPECT_FALSE(platform::ProcessAlive(id));
    EXPECT_TRUE(WaitFor([&] { return finished[0].done && finished[1].done; }));
}

TEST_F(PlatformTest, TiedChildrenEndWithTheManager) {
    const wxString idsFile = tree / "ids.txt";
    Finished manager;
    // The test executable starts itself in a second role. It starts two children and writes a line
    // with id and start time for each: first the tied one, then the one that is to outlive it.
    const ProcessId standin = SpawnWatched(
        Args({SelfPath(), "--manager-standin", idsFile, Waiter()}), StandinOptions(), manager);
    ASSERT_TRUE(standin.IsSet());
    // Two newlines mean that both lines are complete. Waiting for the file alone could catch a
    // half-written number.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(idsFile).Freq('\n') == 2; }));
    std::vector<ProcessId> children;
    wxStringTokenizer lines(ReadFile(idsFile), "\n");
    while (lines.HasMoreTokens()) {
        ProcessId id;
        wxStringTokenizer fields(lines.GetNextToken(), " ");
        fields.GetNextToken().ToLong(&id.pid);
        fields.GetNextToken().ToULongLong(&id.startTime);
        children.push_back(id);
    }
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(platform::ProcessAlive(children[0])) << "recorded: " << ReadFile(idsFile);
    EXPECT_TRUE(platform::ProcessAlive(children[1])) << "recorded: " << ReadFile(idsFile);

    // Killed, as a crash or the task manager would end it.
    platform::Kill(standin);
    ASSERT_TRUE(WaitFor([&] { return manager.done; }));
    EXPECT_TRUE(WaitFor([&] { return !platform::ProcessAlive(children[0]); }, 5000));
    EXPECT_TRUE(platform::ProcessAlive(children[1]));
    // This child survives its manager by design, so the test has to end it itself.
    platform::KillAndWait({children[1]}, 500);
}

TEST(ServiceTest, StatesOfWineServices) {
    // wine runs its plug-and-play service; the spooler waits to be started.
    EXPECT_EQ(platform::QueryService("PlugPlay"), platform::ServiceState::Running);
    EXPECT_EQ(platform::QueryService("StiSvc"), platform::ServiceState::NotRunning);
    // Not installed is a state of its own, apart from installed but stopped, because
    // RestartService is told which of the two it is dealing with.
    EXPECT_EQ(platform::QueryService("ov_apache"), platform::ServiceState::Missing);
    EXPECT_EQ(platform::QueryService("MySQL"), platform::ServiceState::Missing);
}

TEST_F(PlatformTest, ServiceRestartsRunTheStackCommands) {
    struct Case {
        wxString service;
        bool missing;
        wxString directory;
        std::vector<std::pair<wxString, wxString>> commands; // program, arguments
    };
    // A missing service costs one install command more than a stopped one: three commands instead
    // of two for ov_apache, two instead of one for MySQL.
    const std::vector<Case> cases = {
        {"ov_apache",
         true,
         "apache\\bin",
         {{"httpd", "-k install -n ov_apache"},
          {"httpd", "-k install -n ov_apache"},
          {"httpd", "-k start -n ov_apache"}}},
        {"ov_apache",
         false,
         "apache\\bin",
         {{"httpd", "-k install -n ov_apache"}, {"httpd", "-k start -n ov_apache"}}},
        {"MySQL", true, "mysql\\bin", {{"mysqld", "--install"}, {"net", "start mysql"}}},
        {"MySQL", false, "mysql\\bin", {{"net", "start mysql"}}},
    };
    for (const Case& each : cases) {
        // Records pile up in one file per program. Removing them before each case lets the indexes
        // below start at zero.
        for (const char* program : {"httpd", "mysqld", "net"}) {
            const wxString log = tree / wxString("record\\") + program + ".log";
            if (wxFileExists(log))
                wxRemoveFile(log);
        }
        // The records are read straight after this call, so it must have run its commands to their
        // end before it returns.
        platform::RestartService(each.service, each.missing, tree / each.directory);
        size_t seen = 0;
        // Counts the records used up per program, because each program writes a file of its own.
        // The order is thus checked among the calls of one program, not between mysqld and net.
        std::map<wxString, size_t> next;
        for (const auto& command : each.commands) {
            const auto records = tree.Records(command.first);
            const size_t index = next[command.first]++;
            ASSERT_LT(index, records.size()) << each.service << " " << command.first;
            EXPECT_EQ(records[index][0], tree / each.directory);
            wxArrayString arguments = records[index];
            arguments.RemoveAt(0);
            EXPECT_EQ(wxJoin(arguments, ' '), command.second);
            ++seen;
        }
        // Counts the records of all three programs, so that a command run beyond the expected ones
        // is noticed. For the missing ov_apache that is 3 + 0 + 0 = 3.
        size_t recorded = 0;
        for (const char* program : {"httpd", "mysqld", "net"})
            recorded += tree.Records(program).size();
        EXPECT_EQ(recorded, seen) << each.service << (each.missing ? " missing" : " stopped");
    }
    // A stack directory that is not there: nothing runs.
    platform::RestartService("ov_apache", true, tree / "nowhere\\bin");
    // The last cases removed httpd's log and did not run it again, so a record here could come
    // only from the call just made.
    EXPECT_EQ(tree.Records("httpd").size(), 0u);
}

TEST_F(PlatformTest, ProbeSeesAnyStatusLine) {
    std::atomic<bool> cancelled{false};
    for (const char* behaviour : {"ok", "500"}) {
        tree.SetBehaviour(kHttpPort, behaviour);
        Finished finished;
        const ProcessId server = StartServer(kHttpPort, finished);
        ASSERT_TRUE(server.IsSet());
        // The start returns before the server listens, so the probe is repeated until it is
        // answered. Status 500 counts as an answer as much as "ok" does.
        EXPECT_TRUE(WaitFor(
            [&] { return platform::HttpAnswers(Url(kHttpPort).ToStdString(), 2, cancelled); },
            10000))
            << behaviour;
        // The watchdog asks by name; the server listens on IPv4 only.
        EXPECT_TRUE(platform::HttpAnswers(
            wxString::Format("http://localhost:%d/time?orvand=true", kHttpPort).ToStdString(), 2,
            cancelled));
        platform::KillAndWait({server}, 500);
        // Each round reuses the port, and the handler still refers to this round's finished, so
        // the old server must be gone before the next round begins.
        WaitFor([&] { return finished.done; });
    }
    // Nothing listens any more.
    EXPECT_FALSE(platform::HttpAnswers(Url(kHttpPort).ToStdString(), 2, cancelled));
    EXPECT_FALSE(platform::HttpAnswers("not a url", 2, cancelled));
}

TEST_F(PlatformTest, InputPositionFollowsTheChildsReads) {
    const wxString input = tree / "dump.sql";
    WriteFile(input, wxString('x', 100000));
    SpawnOptions options;
    options.standardInput = input;
    Finished finished;
    const ProcessId reader = SpawnWatched(Args({Waiter(), "--read", "4096"}), options, finished);
    ASSERT_TRUE(reader.IsSet());
    // The child reads 4,096 of the 100,000 bytes and stays alive. The position must settle at what
    // was read, neither at 0 nor at the file's size.
    EXPECT_TRUE(WaitFor([&] { return platform::InputPosition(reader) == 4096; }, 10000))
        << platform::InputPosition(reader);
    platform::KillAndWait({reader}, 2000);
    // With the process gone there is no position to ask for, and -1 keeps that apart from a child
    // that has read nothing yet.
    EXPECT_EQ(platform::InputPosition(reader), -1);
    EXPECT_TRUE(WaitFor([&] { return finished.done; }));
}

TEST_F(PlatformTest, ProbeGivesUpOnASilentServer) {
    tree.SetBehaviour(kHttpPort + 1, "hang");
    Finished finished;
    const ProcessId server = StartServer(kHttpPort + 1, finished);
    ASSERT_TRUE(server.IsSet());
    // The record shows that the server has started, not that it listens yet; the pause below
    // covers the rest. It cannot be probed for readiness, since it never answers.
    ASSERT_TRUE(WaitFor([&] { return tree.Records("server").size() == 1; }));
    wxMilliSleep(300); // listening
    std::atomic<bool> cancelled{false};
    EXPECT_FALSE(platform::HttpAnswers(Url(kHttpPort + 1).ToStdString(), 1, cancelled));

    // Cancelled long before its time-out.
    std::thread canceller([&] {
        Sleep(300);
        cancelled = true;
    });
    // An EXPECT, not an ASSERT: returning from here would skip the join, and destroying a thread
    // that was not joined ends the whole test program.
    EXPECT_FALSE(platform::HttpAnswers(Url(kHttpPort + 1).ToStdString(), 60, cancelled));
    canceller.join();
    platform::KillAndWait({server}, 500);
    WaitFor([&] { return finished.done; });
}

TEST(PlatformNames, WindowsConventions) {
    EXPECT_EQ(platform::ExecutableName("mysqldump"), "mysqldump.exe");
    // The extension is recognised whatever its case and the name is kept as written, so no second
    // ".exe" is added.
    EXPECT_EQ(platform::ExecutableName("httpd.EXE"), "httpd.EXE");
    EXPECT_EQ(platform::DefaultBrowserCommand(), "FirefoxPortable.exe localhost");
    // Quotes hold "pro duction" together as one argument and are themselves dropped.
    EXPECT_EQ(platform::SplitCommandLine("ruby script/server -e \"pro duction\" -p 3000"),
              Args({"ruby", "script/server", "-e", "pro duction", "-p", "3000"}));
    EXPECT_EQ(platform::SplitCommandLine("  ").size(), 0u);
}

TEST_F(PlatformTest, ProgramsAreFoundInTheDirectoryThenAlongPath) {
    const wxString mysqlBin = tree / "mysql\\bin";
    // The first entry does not exist and must be passed over without ending the search.
    const wxString path = tree / "nowhere;" + mysqlBin + ";" + tree / "apache\\bin";
    EXPECT_EQ(platform::FindProgram("net.exe", tree.Root(), path), mysqlBin + "\\net.exe");
    EXPECT_EQ(platform::FindProgram("httpd", tree.Root(), path), tree / "apache\\bin\\httpd.exe");
    // With an empty path only the given directory is searched, and mysql\bin has no httpd.exe.
    EXPECT_EQ(platform::FindProgram("httpd.exe", mysqlBin, ""), "");
    // A name with a folder in it is taken relative to the given directory.
    EXPECT_EQ(platform::FindProgram("bin\\mysqld.exe", tree / "mysql", ""),
              mysqlBin + "\\mysqld.exe");
    EXPECT_EQ(platform::FindProgram("FirefoxPortable.exe", tree.Root(), path),
              tree / "FirefoxPortable.exe");
    EXPECT_EQ(platform::FindProgram("missing.exe", tree.Root(), path), "");
}

// One tick's probes go out as a batch: each URL gets its own answer, in
// order, and a silent server costs no more than the time-out.
TEST_F(PlatformTest, BatchOfProbesAnswersEachInOrder) {
    const int answering = kHttpPort + 2;
    const int silent = kHttpPort + 3;
    tree.SetBehaviour(answering, "ok");
    tree.SetBehaviour(silent, "hang");
    Finished finished[2];
    // One after the other: their starts are recorded in one file.
    ProcessId servers[] = {StartServer(silent, finished[0]), ProcessId()};
    ASSERT_TRUE(WaitFor([&] { return tree.Records("server").size() == 1; }));
    servers[1] = StartServer(answering, finished[1]);
    std::atomic<bool> cancelled{false};
    ASSERT_TRUE(WaitFor(
        [&] { return platform::HttpAnswers(Url(answering).ToStdString(), 2, cancelled); }, 10000));
    // The silent server comes first and the answering one is listed twice, around a port where
    // nothing was started. Answers sorted by arrival, or merged for equal URLs, would not give
    // false, true, false, true.
    const std::vector<std::string> urls = {Url(silent).ToStdString(), Url(answering).ToStdString(),
                                           Url(kHttpPort + 4).ToStdString(),
                                           Url(answering).ToStdString()};
    EXPECT_EQ(platform::HttpAnswersAll(urls, 2, cancelled),
              std::vector<bool>({false, true, false, true}));
    EXPECT_TRUE(platform::HttpAnswersAll({}, 2, cancelled).empty());
    platform::KillAndWait({servers[0], servers[1]}, 500);
    WaitFor([&] { return finished[0].done && finished[1].done; });
}

// A port holder is named only when nothing ties it to the manager: neither
// the instances it ties to itself nor what it starts for the operator.
TEST_F(PlatformTest, OnlyProcessesOutsideTheManagerAreStrangers) {
    Finished finished[2];
    const ProcessId tied = SpawnWatched(Args({Waiter(), "--wait"}), SpawnOptions(), finished[0]);
    SpawnOptions browser;
    browser.endWithManager = false;
    const ProcessId untied = SpawnWatched(Args({Waiter(), "--wait"}), browser, finished[1]);
    ASSERT_TRUE(tied.IsSet());
    ASSERT_TRUE(untied.IsSet());
    // Started past the platform layer, as any other program would be.
    std::wstring commandLine = L"\"" + Waiter().ToStdWstring() + L"\" --wait";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
    // constant.
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info));
    HeldProcesses held;
    // Must come before the handles are closed: while info.hProcess is open the id cannot pass to
    // another process. Nothing ties this process to the test, so held ends it when the test
    // returns, even after a failure.
    held.Hold(info.dwProcessId);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);

    EXPECT_FALSE(platform::IsStranger(tied.pid)) << "an instance";
    EXPECT_FALSE(platform::IsStranger(untied.pid)) << "the browser";
    EXPECT_TRUE(platform::IsStranger(static_cast<long>(info.dwProcessId)));
    platform::KillAndWait({tied, untied}, 2000);
    // An id whose process has ended is not a stranger, so a holder that has just gone is not
    // named.
    EXPECT_FALSE(platform::IsStranger(tied.pid)) << "gone";
    WaitFor([&] { return finished[0].done && finished[1].done; });
}

// Part files carry a lock that only other lockers heed: a leftover whose
// lock nobody holds is cleared away, one being written is kept.
TEST_F(PlatformTest, FileLocksStopOnlyOtherLockers) {
    const wxString path = tree / "startup\\locked.sql";
    EXPECT_EQ(platform::TakeFileLock(path), platform::noFileLock) << "no file";
    WriteFile(path, "");
    const platform::FileLock held = platform::TakeFileLock(path);
    ASSERT_NE(held, platform::noFileLock);
    // The second attempt fails although it comes from the same process: the lock belongs to its
    // holder, not to the program.
    EXPECT_EQ(platform::TakeFileLock(path), platform::noFileLock);
    {
        // The writer takes no lock and is not stopped by the one held. The inner scope closes the
        // file before it is read back.
        wxFile writer(path, wxFile::write_append);
        EXPECT_TRUE(writer.Write(wxString("data")));
    }
    EXPECT_EQ(ReadFile(path), "data");
    platform::ReleaseFileLock(held);
    const platform::FileLock again = platform::TakeFileLock(path);
    ASSERT_NE(again, platform::noFileLock);
    // Removed under its holder: the path names no file to lock any more.
    EXPECT_TRUE(wxRemoveFile(path));
    EXPECT_EQ(platform::TakeFileLock(path), platform::noFileLock);
    platform::ReleaseFileLock(again);
    EXPECT_FALSE(wxFileExists(path));

    const wxString target = tree / "startup\\dump.sql";
    PartLock writing;
    // Asking with a PartLock keeps the new part file locked for as long as writing lives, which
    // must be until the checks at the end.
    const wxString written = TempPathBeside(target, &writing);
    const wxString leftover = TempPathBeside(target);
    ASSERT_FALSE(written.empty());
    ASSERT_FALSE(leftover.empty());
    // This third call does the clearing: it finds leftover unlocked and removes it, and finds
    // written locked and keeps it.
    const wxString next = TempPathBeside(target);
    EXPECT_TRUE(wxFileExists(written));
    EXPECT_FALSE(wxFileExists(leftover));
    EXPECT_TRUE(wxFileExists(next));
}

} // namespace

TEST_F(PlatformTest, FilesAreReplacedInOneStep) {
    const wxString target = tree / "startup\\orvand-protocol-server.ini";
    WriteFile(target, "old");
    WriteFile(tree / "startup\\partial", "new");
    EXPECT_TRUE(platform::MoveFileOver(tree / "startup\\partial", target));
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_FALSE(wxFileExists(tree / "startup\\partial"));

    // The same call must also work when there is no file at the target yet.
    WriteFile(tree / "startup\\partial", "fresh");
    EXPECT_TRUE(platform::MoveFileOver(tree / "startup\\partial", tree / "startup\\new.sql"));
    EXPECT_EQ(ReadFile(tree / "startup\\new.sql"), "fresh");
    // The source was moved away just before, so there is nothing left to move and the call reports
    // failure.
    EXPECT_FALSE(platform::MoveFileOver(tree / "startup\\partial", target));

    // Without links, a path leads to itself, whether the file is there or not.
    EXPECT_EQ(platform::FollowLinks(target).Lower(), target.Lower());
    EXPECT_EQ(platform::FollowLinks(tree / "startup\\none.ini"), tree / "startup\\none.ini");
}

// Probes start short pieces of background work from several threads at once,
// each of which may start another. Every piece must run: detached threads of
// the mingw runtime lost some of them (and started others with null state).
TEST(Background, ShortWorkFromManyThreadsAllRuns) {
    constexpr int starters = 4;
    constexpr int rounds = 300;
    // Every round counts twice, once in the outer piece and once in the one it starts: 2 * 4 * 300
    // = 2,400.
    constexpr int pieces = 2 * starters * rounds;
    // Shared: pieces lost for a while must not outlive what they count on.
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> threads;
    for (int starter = 0; starter < starters; ++starter)
        threads.emplace_back([ran] {
            for (int round = 0; round < rounds; ++round)
                platform::RunDetached([ran] {
                    // Started from inside a piece already running in the background, so starts
                    // from the four test threads and from the background overlap.
                    platform::RunDetached([ran] { ++*ran; });
                    ++*ran;
                });
        });
    for (std::thread& thread : threads)
        thread.join();
    // The joins above show only that the work was handed out, not that it ran, so the counter is
    // waited for, up to two minutes.
    EXPECT_TRUE(WaitFor([&] { return ran->load() == pieces; }, 120000))
        << ran->load() << " of " << pieces << " pieces of work ran";
}
