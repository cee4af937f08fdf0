// Create dump and Load dump: against a private MariaDB server where the data
// matters, against recording clients where the argument vectors matter.
#include "app/AppSettings.h"
#include "platform/FileReplace.h"
#include "supervisor/MainFrame.h"
#include "support/FakeHost.h"
#include "support/FrameDriver.h"
#include "support/ManagerProcess.h"
#include "support/MariaDb.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char dumpFailed[] = "Creating the database dump failed";
const char loadFailed[] = "Loading the database dump failed";
// Shown top-level windows besides the main window: a busy notice (the
// scripted dialogs are no windows).
size_t NoticesShown(MainFrame* frame) {
    return std::count_if(
        wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
        [frame](wxWindow* window) { return window != frame && window->IsShown(); });
}

const char closeDuringLoad[] = "A database load is under way. Closing now stops it and leaves "
                               "the database partly loaded. Close anyway?";
const char loadStoppedLine[] = "database load stopped by closing the manager";

// Each returns once the command, and whatever it started, has ended and
// any box it asked for has been shown.
void MakeDump(MainFrame* frame) {
    Click(frame, "ID_MAKE_DUMP");
    EXPECT_TRUE(WaitSettled(frame));
    Pump(30);
}
void LoadDump(MainFrame* frame) {
    Click(frame, "ID_LOAD_DUMP");
    EXPECT_TRUE(WaitSettled(frame, 60000));
    Pump(30);
}

// A main window in the current directory, its start-up sequence ended
// before it began: the servers are stopped.
MainFrame* OpenFrame(TestHost& host) {
    host.timings.startupDelayMs = 3600 * 1000;
    MainFrame* frame = new MainFrame(wxTheApp);
    frame->GetSupervisor().Stop();
    EXPECT_TRUE(WaitSettled(frame));
    return frame;
}

// Readable in failure messages, which show a wxString as character codes.
std::string U8(const wxString& text) {
    return text.utf8_str().data();
}
template <typename Strings> std::vector<std::string> U8(const Strings& strings) {
    std::vector<std::string> result;
    for (const wxString& s : strings)
        result.push_back(U8(s));
    return result;
}

// Names of the plain files in a directory, sorted.
std::vector<std::string> FilesIn(const wxString& directory) {
    std::vector<std::string> names;
    wxDir dir(directory);
    wxString name;
    for (bool more = dir.IsOpened() && dir.GetFirst(&name, wxString(), wxDIR_FILES | wxDIR_HIDDEN);
         more; more = dir.GetNext(&name))
        names.push_back(U8(name));
    std::sort(names.begin(), names.end());
    return names;
}

void MakeDir(const wxString& path) {
    wxFileName::Mkdir(path, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
}

int AliveInstances(TestHost& host, MainFrame* frame) {
    int alive = 0;
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        if (host.ProcessAlive(frame->GetSupervisor().InstanceProcess(i)))
            ++alive;
    return alive;
}

bool IsClient(const wxArrayString& argv, const char* client) {
    return wxFileName(argv[0]).GetFullName() == client;
}

// An installation tree whose mysql/bin holds clients that only record their
// arguments. It uses no instance ports, so it goes without the port lock.
class ClientTree {
public:
    ClientTree() {
        int status = -1;
        CommandOutput({(SourceDir() + "/scripts/make-tree").ToStdString(),
                       m_dir.Path().ToStdString(), "--recording-clients"},
                      &status);
        if (status != 0)
            ADD_FAILURE() << "make-tree failed";
    }
    const wxString& Root() const { return m_dir.Path(); }
    wxString operator/(const wxString& name) const { return m_dir / name; }
    // One entry per run: working directory, then the arguments.
    std::vector<wxArrayString> Records(const wxString& program) const {
        std::vector<wxArrayString> records;
        for (const wxString& line :
             wxSplit(ReadFile(m_dir / ("record/" + program + ".log")), '\n', 0))
            if (!line.empty())
                records.push_back(wxSplit(line, '\t', 0));
        return records;
    }

private:
    TempDir m_dir;
};

// Makes a recording client of a tree take this long; killed, it leaves
// no process behind.
void SlowClient(const wxString& binDirectory, const char* client, const char* seconds) {
    const wxString path = binDirectory + "/" + client;
    ASSERT_TRUE(wxRenameFile(path, path + "-record"));
    WriteFile(path, wxString::Format("#!/usr/bin/env ruby\nsleep %s\nexec(__FILE__ + \"-record\", "
                                     "*ARGV)\n",
                                     seconds));
    wxFileName(path).SetPermissions(0755);
}

// Runs a check the moment a file chooser or a question opens, or a program
// is about to start.
class WatchingHost : public TestHost {
public:
    std::function<void()> beforeChooser;
    std::function<void()> beforeQuestion;
    std::function<void(const wxArrayString&)> beforeSpawn;

    wxString ChooseFile(const wxString& message, const wxString& defaultDirectory,
                        const wxString& defaultName, const wxString& extension,
                        const wxString& wildcard, int flags, wxWindow* parent) override {
        if (beforeChooser)
            beforeChooser();
        return TestHost::ChooseFile(message, defaultDirectory, defaultName, extension, wildcard,
                                    flags, parent);
    }
    int AskYesNo(const wxString& message, const wxString& caption, long style,
                 wxWindow* parent) override {
        if (beforeQuestion)
            beforeQuestion();
        return TestHost::AskYesNo(message, caption, style, parent);
    }
    platform::ProcessId Spawn(const wxArrayString& argv, const platform::SpawnOptions& options,
                              platform::ExitHandler onExit) override {
        if (beforeSpawn)
            beforeSpawn(argv);
        return TestHost::Spawn(argv, options, std::move(onExit));
    }
};

} // namespace

// One private server for the whole suite; every test starts from the same rows.
class DumpRestore : public ::testing::Test {
protected:
    static MariaDb* server;
    static wxString startError;

    static void SetUpTestSuite() {
        server = new MariaDb;
        if (server->Start(&startError))
            server->ExportClientEnvironment();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server->Running()) << startError.utf8_str().data();
        ASSERT_TRUE(server->ResetRows());
    }

    // Settings for the installation root, with the server's account.
    void UseServerSettings(const wxString& root) {
        UseDefaultSettings(root);
        appSettings.databaseUser = MariaDb::user;
        appSettings.databasePassword = server->Password();
    }

    void ChangeRows() {
        ASSERT_TRUE(server->Sql("DELETE FROM ov_development.notes WHERE id = 2;\n"
                                "UPDATE ov_development.notes SET body = 'changed' WHERE id = 1;\n"
                                "INSERT INTO ov_development.notes VALUES (9, 'new');\n"));
        ASSERT_NE(MariaDb::InitialRows(), server->Rows());
    }
};

MariaDb* DumpRestore::server = nullptr;
wxString DumpRestore::startError;

// A file named *.sql.gz is written compressed, as gzip reads it, and loaded
// back through the same decompression.
TEST_F(DumpRestore, DumpChangeLoadBringsTheRowsBack) {
    TempDir root, out;
    MakeDir(root / "mysql/bin"); // empty: the real clients come from PATH
    UseServerSettings(root.Path());
    WorkingDirectory wd(root.Path());
    WatchingHost host;
    MainFrame* frame = OpenFrame(host);
    // While a client runs the panel takes no input.
    std::vector<bool> panelEnabledAtClient;
    host.beforeSpawn = [&](const wxArrayString&) {
        panelEnabledAtClient.push_back(XRCCTRL(*frame, "ID_START", wxButton)->IsEnabled());
    };

    for (const char* name : {"backup.sql", "backup.sql.gz"}) {
        SCOPED_TRACE(name);
        const bool compressed = wxString(name).EndsWith(".gz");
        panelEnabledAtClient.clear();
        const wxString dump = out / name;
        host.chosenFiles = {dump};
        MakeDump(frame);
        EXPECT_TRUE(host.messages.empty()) << "a successful dump shows nothing";
        EXPECT_EQ(std::vector<std::string>{name}, FilesIn(out.Path()));
        int status = -1;
        const wxString text =
            compressed ? CommandOutput({"gzip", "-dc", U8(dump)}, &status) : ReadFile(dump);
        EXPECT_TRUE(!compressed || status == 0) << "gzip cannot read it";
        EXPECT_TRUE(text.Contains("DROP TABLE IF EXISTS `notes`"));
        EXPECT_TRUE(text.Contains(wxString::FromUTF8("Привіт, світе")));

        ChangeRows();
        host.chosenFiles = {dump};
        LoadDump(frame);
        EXPECT_TRUE(host.messages.empty()) << "a successful load shows nothing";
        EXPECT_EQ(U8(MariaDb::InitialRows()), U8(server->Rows()));
        EXPECT_EQ(std::vector<bool>(2, false), panelEnabledAtClient);
        EXPECT_TRUE(XRCCTRL(*frame, "ID_START", wxButton)->IsEnabled());
        wxRemoveFile(dump);
    }
    EXPECT_EQ(root.Path(), wxGetCwd());
    frame->Destroy();
}

// Two managers dump into one directory at the same time: neither's
// clean-up of leftover part files takes the part file the other is writing.
TEST_F(DumpRestore, TwoManagersDumpIntoOneDirectoryAtOnce) {
    TempDir out;
    struct Manager {
        TempDir root;
        Host host;
        RecordingView view;
        std::unique_ptr<Supervisor> supervisor;
    } managers[2];
    UseServerSettings(out.Path());
    for (Manager& m : managers) {
        // The real client, holding its result file open a while before it
        // writes, as it does through a long dump.
        MakeDir(m.root / "mysql/bin");
        const wxString client = m.root / "mysql/bin/mysqldump";
        WriteFile(client, "#!/usr/bin/env ruby\n"
                          "out = ARGV.find { |a| a.start_with?('--result-file=') }\n"
                          "file = File.open(out.sub('--result-file=', ''), 'w')\n"
                          "sleep 2\n"
                          "exec('/usr/bin/mysqldump', *(ARGV - [out]), out: file)\n");
        wxFileName(client).SetPermissions(0755);
        m.supervisor = std::make_unique<Supervisor>(m.host, m.view, m.root.Path());
    }
    managers[0].supervisor->Dump(out / "first.sql");
    Pump(1000);
    managers[1].supervisor->Dump(out / "second.sql");
    EXPECT_TRUE(WaitFor(
        [&] {
            return managers[0].supervisor->GetState() == Supervisor::State::Stopped &&
                   managers[1].supervisor->GetState() == Supervisor::State::Stopped;
        },
        30000));
    EXPECT_EQ((std::vector<std::string>{"first.sql", "second.sql"}), FilesIn(out.Path()));
    for (const char* name : {"first.sql", "second.sql"})
        EXPECT_TRUE(ReadFile(out / name).Contains("DROP TABLE IF EXISTS `notes`")) << name;
    for (Manager& m : managers)
        EXPECT_TRUE(m.view.messages.empty()) << U8(m.view.messages[0]);
}

// While the application writes a row every 20 ms into a table of a few
// hundred thousand rows, a dump locks no table and holds one moment of the
// writes: loaded back, the writer's numbering has no gap.
TEST_F(DumpRestore, ADumpDuringWritesLocksNoTableAndHoldsOneMoment) {
    TempDir root, out, logs;
    const wxString generalLog = logs / "general.log";
    wxString error;
    ASSERT_TRUE(server->Sql(
        "USE ov_development;\n"
        "CREATE DATABASE control;\n"
        "CREATE TABLE control.stop (x INT);\n"
        "CREATE TABLE ov_development.ticks (id INT AUTO_INCREMENT PRIMARY KEY, n INT NOT NULL, "
        "body CHAR(32)) ENGINE=InnoDB;\n"
        "INSERT INTO ov_development.ticks (n, body) SELECT 0, MD5(seq) FROM seq_1_to_200000;\n"
        "DELIMITER //\n"
        "CREATE PROCEDURE control.tick() BEGIN DECLARE i INT DEFAULT 0; "
        "WHILE NOT EXISTS (SELECT 1 FROM control.stop) DO SET i = i + 1; "
        "INSERT INTO ov_development.ticks (n) VALUES (i); DO SLEEP(0.02); END WHILE; END //\n"
        "DELIMITER ;\n",
        nullptr, &error))
        << U8(error);
    const long writer = server->SqlInBackground("CALL control.tick();\n");
    ASSERT_NE(0, writer);
    auto Figure = [&](const wxString& sql) {
        wxString text;
        long value = -1;
        server->Sql(sql, &text);
        text.Trim().ToLong(&value);
        return value;
    };
    EXPECT_TRUE(WaitFor([&] { return Figure("SELECT MAX(n) FROM ov_development.ticks;") > 0; }));
    ASSERT_TRUE(server->Sql("SET GLOBAL general_log_file = '" + generalLog +
                            "'; SET GLOBAL general_log = 1;\n"));

    MakeDir(root / "mysql/bin");
    UseServerSettings(root.Path());
    Host host;
    RecordingView view;
    Supervisor supervisor(host, view, root.Path());
    const long before = Figure("SELECT MAX(n) FROM ov_development.ticks;");
    supervisor.Dump(out / "during.sql");
    EXPECT_TRUE(
        WaitFor([&] { return supervisor.GetState() == Supervisor::State::Stopped; }, 120000));
    const long after = Figure("SELECT MAX(n) FROM ov_development.ticks;");
    server->Sql("SET GLOBAL general_log = 0;\nINSERT INTO control.stop VALUES (1);\n");
    EXPECT_EQ(0, server->WaitSql(writer));
    EXPECT_TRUE(view.messages.empty()) << U8(view.messages[0]);
    EXPECT_LT(before, after) << "the writer wrote during the dump";

    // What the dump's session sent: a snapshot, and no lock taken (an
    // UNLOCK TABLES with nothing to release aside).
    wxString log = ReadFile(generalLog).Upper();
    EXPECT_TRUE(log.Contains("WITH CONSISTENT SNAPSHOT")) << U8(log.Left(2000));
    log.Replace("UNLOCK TABLES", "");
    EXPECT_FALSE(log.Contains("LOCK TABLES")) << U8(log.Left(2000));
    EXPECT_FALSE(log.Contains("READ LOCK")) << U8(log.Left(2000));

    supervisor.Restore(out / "during.sql");
    EXPECT_TRUE(
        WaitFor([&] { return supervisor.GetState() == Supervisor::State::Stopped; }, 120000));
    EXPECT_TRUE(view.messages.empty()) << U8(view.messages[0]);
    const long written = Figure("SELECT MAX(n) FROM ov_development.ticks;");
    EXPECT_GT(written, 0);
    EXPECT_EQ(written, Figure("SELECT COUNT(*) FROM ov_development.ticks WHERE n > 0;"));
    EXPECT_EQ(200000, Figure("SELECT COUNT(*) FROM ov_development.ticks WHERE n = 0;"));
    EXPECT_TRUE(server->Sql("DROP TABLE ov_development.ticks;\nDROP DATABASE control;\n"));
}

// The busy notice tells how far a dump and a load of a big database have got.
TEST_F(DumpRestore, ADumpAndALoadOfABigDatabaseShowHowFarTheyHaveGot) {
    // About 40 MB of rows.
    wxString error;
    ASSERT_TRUE(server->Sql("USE ov_development;\n"
                            "CREATE TABLE bulk (id INT PRIMARY KEY, body TEXT);\n"
                            "INSERT INTO bulk SELECT seq, REPEAT(MD5(seq), 64) "
                            "FROM seq_1_to_20000;\n",
                            nullptr, &error))
        << U8(error);
    TempDir root, out;
    MakeDir(root / "mysql/bin");
    UseServerSettings(root.Path());
    WorkingDirectory wd(root.Path());
    WatchingHost host;
    host.timings.progressPeriodMs = 100;
    MainFrame* frame = OpenFrame(host);
    // Every text the notice shows while the work runs, each change once.
    std::vector<wxString> shown;
    auto watch = [&] {
        const wxString text = BusyText(frame);
        if (!text.empty() && (shown.empty() || shown.back() != text))
            shown.push_back(text);
        return Settled(frame);
    };
    auto Joined = [](const std::vector<wxString>& texts) {
        wxString all;
        for (const wxString& text : texts)
            all += text + "|";
        return U8(all);
    };
    auto figures = [&](const wxString& marker) {
        std::vector<wxString> found;
        for (const wxString& text : shown)
            if (text.Contains(marker))
                found.push_back(text.AfterLast('\n'));
        return found;
    };

    // A compressed load counts the compressed bytes the manager has read.
    for (const char* name : {"big.sql", "big.sql.gz"}) {
        SCOPED_TRACE(name);
        shown.clear();
        host.chosenFiles = {out / name};
        Click(frame, "ID_MAKE_DUMP");
        ASSERT_TRUE(WaitFor(watch, 120000));
        const std::vector<wxString> written = figures(" written");
        EXPECT_GE(written.size(), 2u) << Joined(shown);
        EXPECT_EQ(BusyText(frame), "");

        shown.clear();
        host.chosenFiles = {out / name};
        Click(frame, "ID_LOAD_DUMP");
        ASSERT_TRUE(WaitFor(watch, 120000));
        const std::vector<wxString> read = figures("% of ");
        ASSERT_GE(read.size(), 2u) << Joined(shown);
        for (const wxString& figure : read)
            EXPECT_TRUE(figure.EndsWith("B read")) << U8(figure);
        long first = 0, last = 0;
        EXPECT_TRUE(read.front().BeforeFirst('%').ToLong(&first));
        EXPECT_TRUE(read.back().BeforeFirst('%').ToLong(&last));
        EXPECT_LT(first, last);
        EXPECT_TRUE(host.messages.empty());
    }
    EXPECT_TRUE(server->Sql("DROP TABLE ov_development.bulk;\n"));
    frame->Destroy();
}

// A dump chosen through a link replaces the link's target and keeps its
// permissions; the link stays.
TEST_F(DumpRestore, DumpThroughALinkKeepsTheLinkAndTheTargetsMode) {
    TempDir root, out;
    MakeDir(root / "mysql/bin");
    MakeDir(out / "shared");
    UseServerSettings(root.Path());
    WorkingDirectory wd(root.Path());
    WatchingHost host;
    MainFrame* frame = OpenFrame(host);
    const wxString target = out / "shared/latest.sql";
    WriteFile(target, "old dump");
    ASSERT_EQ(0, chmod(target.fn_str(), 0640));
    ASSERT_EQ(0, symlink("shared/latest.sql", (out / "chosen.sql").fn_str()));

    host.chosenFiles = {out / "chosen.sql"};
    MakeDump(frame);
    EXPECT_TRUE(host.messages.empty());
    struct stat link, file;
    ASSERT_EQ(0, lstat((out / "chosen.sql").fn_str(), &link));
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(0, stat(target.fn_str(), &file));
    EXPECT_EQ(0640u, file.st_mode & 07777);
    EXPECT_TRUE(ReadFile(target).Contains("DROP TABLE IF EXISTS `notes`"));
    EXPECT_EQ(std::vector<std::string>{"latest.sql"}, FilesIn(out / "shared"));
    frame->Destroy();
}

// Whatever the name holds, it names one file: nothing in it reaches a shell
// or the client's own parser.
TEST_F(DumpRestore, OddNamesLandExactlyThereAndLoadBack) {
    struct Case {
        const char* typed;
        const char* written;
    } const cases[] = {
        {"it's a \"dump\"; $(touch pwned) `touch pwned`.sql",
         "it's a \"dump\"; $(touch pwned) `touch pwned`.sql"},
        {"-leading --result-file=pwned.sql", "-leading --result-file=pwned.sql"},
        {"Дамп бази", "Дамп бази.sql"}, // typed without extension
        {"line\nDROP TABLE notes;\n.sql", "line\nDROP TABLE notes;\n.sql"},
    };
    TempDir root, out;
    MakeDir(root / "mysql/bin");
    UseServerSettings(root.Path());
    WorkingDirectory wd(root.Path());
    TestHost host;
    MainFrame* frame = OpenFrame(host);
    const wxString directory = out / wxString::FromUTF8("my dumps; $(touch pwned) 'q' Дамп");
    MakeDir(directory);

    for (const Case& c : cases) {
        const wxString typed = wxString::FromUTF8(c.typed);
        const wxString written = wxString::FromUTF8(c.written);
        SCOPED_TRACE(written.utf8_str().data());
        ASSERT_TRUE(server->ResetRows());

        host.chosenFiles = {directory + "/" + typed};
        MakeDump(frame);
        EXPECT_EQ(std::vector<std::string>{U8(written)}, FilesIn(directory));
        EXPECT_EQ(directory, appSettings.databasePath);

        ChangeRows();
        host.chosenFiles = {directory + "/" + written};
        LoadDump(frame);
        EXPECT_EQ(U8(MariaDb::InitialRows()), U8(server->Rows()));
        EXPECT_TRUE(host.messages.empty());
        wxRemoveFile(directory + "/" + written);
    }
    for (const wxString& place : {root.Path(), root / "mysql/bin", out.Path(), directory})
        EXPECT_FALSE(wxFileExists(place + "/pwned")) << place.utf8_str().data();
    frame->Destroy();
}

// No mysql/bin: the system's clients run in the root. Each failure's box
// and journal entry carry the client's own last line.
TEST_F(DumpRestore, FailuresShowTheClientsReasonAndKeepTheOlderDump) {
    TempDir root, out;
    UseServerSettings(root.Path());
    WorkingDirectory wd(root.Path());
    TestHost host;
    MainFrame* frame = OpenFrame(host);
    const wxString older = out / "keep.sql";
    const wxString olderText = "INSERT INTO notes VALUES (5, 'from the older dump');\n";
    WriteFile(older, olderText);
    WriteFile(out / "broken.sql", "this is not SQL;\n");
    // An older compressed dump, a file named so that is not compressed, and
    // a compressed dump cut short in the middle of its one statement (one
    // that must not run).
    WriteFile(out / "plain.sql.gz", "INSERT INTO notes VALUES (6, 'plain');\n");
    wxString longText;
    for (int i = 0; i < 20000; ++i)
        longText += wxString::Format("%d ", i * 7919 % 10007);
    WriteFile(out / "keep.sql.gz.in", olderText);
    WriteFile(out / "cut.sql.gz.in", "INSERT INTO notes VALUES (7, '" + longText + "');\n");
    // Whole but for its checksum, which comes last: the client has the
    // statement by then and runs it when its input ends there.
    WriteFile(out / "badsum.sql.gz.in",
              "INSERT INTO notes VALUES (8, 'bad checksum')" + wxString(' ', 100000));
    int gzipped = -1;
    CommandOutput(
        {"sh", "-c",
         "cd \"$1\" && gzip keep.sql.gz.in cut.sql.gz.in badsum.sql.gz.in && "
         "mv keep.sql.gz.in.gz keep.sql.gz && head -c 2000 cut.sql.gz.in.gz > cut.sql.gz && "
         "rm cut.sql.gz.in.gz && mv badsum.sql.gz.in.gz badsum.sql.gz && "
         "printf '\\0\\0\\0\\0' | dd of=badsum.sql.gz bs=1 conv=notrunc status=none "
         "seek=$(($(stat -c %s badsum.sql.gz) - 8))",
         "sh", U8(out.Path())},
        &gzipped);
    ASSERT_EQ(0, gzipped);
    const wxString olderCompressed = CommandOutput({"gzip", "-dc", U8(out / "keep.sql.gz")});
    ASSERT_EQ(U8(olderText), U8(olderCompressed));

    struct Case {
        const char* what;
        bool load;
        bool rightPassword;
        bool databaseThere;
        const char* file;
        const char* reason; // a part of the box's second line
    } const cases[] = {
        {"dump, wrong password", false, false, true, "keep.sql", "Access denied for user"},
        {"dump, missing database", false, true, false, "keep.sql", "Unknown database"},
        {"load, wrong password", true, false, true, "keep.sql", "Access denied for user"},
        {"load, SQL error", true, true, true, "broken.sql", "ERROR 1064"},
        {"load, missing file", true, true, true, "missing.sql", "cannot read"},
        {"compressed dump, wrong password", false, false, true, "keep.sql.gz",
         "Access denied for user"},
        {"compressed load, not compressed", true, true, true, "plain.sql.gz",
         "the compressed dump is corrupt (incorrect header check)"},
        {"compressed load, cut short", true, true, true, "cut.sql.gz",
         "the compressed dump is cut short"},
        {"compressed load, wrong checksum", true, true, true, "badsum.sql.gz",
         "the compressed dump is corrupt (incorrect data check)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.messages.clear();
        host.journal.clear();
        if (!c.databaseThere)
            ASSERT_TRUE(server->Sql("DROP DATABASE ov_development;\n"));
        appSettings.databasePassword = server->Password() + (c.rightPassword ? "" : "x");
        host.chosenFiles = {out / c.file};
        if (c.load)
            LoadDump(frame);
        else
            MakeDump(frame);
        EXPECT_TRUE(WaitFor([&] { return !host.messages.empty(); }));
        ASSERT_EQ(1u, host.messages.size());
        const wxString message = host.messages[0];
        EXPECT_TRUE(message.StartsWith(wxString(c.load ? loadFailed : dumpFailed) + "\n\n"))
            << U8(message);
        EXPECT_TRUE(message.Contains(c.reason)) << U8(message);
        EXPECT_FALSE(message.Contains(server->Password()));
        const Event::Kind kind = c.load ? Event::Kind::LoadFailed : Event::Kind::DumpFailed;
        const auto entry = std::find_if(host.journal.begin(), host.journal.end(),
                                        [&](const Event& e) { return e.kind == kind; });
        ASSERT_NE(entry, host.journal.end());
        EXPECT_TRUE(message.EndsWith(entry->output)) << U8(entry->output);
        EXPECT_TRUE(entry->text.EndsWith(": " + entry->output)) << U8(entry->text);
        if (!c.databaseThere)
            ASSERT_TRUE(server->Sql("CREATE DATABASE ov_development CHARACTER SET utf8mb4;\n"
                                    "CREATE TABLE ov_development.notes (id INT PRIMARY KEY, "
                                    "body VARCHAR(200)) CHARACTER SET utf8mb4;\n") &&
                        server->ResetRows());
        EXPECT_EQ(U8(olderText), U8(ReadFile(older)));
        EXPECT_EQ(U8(olderText), U8(CommandOutput({"gzip", "-dc", U8(out / "keep.sql.gz")})));
        EXPECT_EQ((std::vector<std::string>{"badsum.sql.gz", "broken.sql", "cut.sql.gz", "keep.sql",
                                            "keep.sql.gz", "plain.sql.gz"}),
                  FilesIn(out.Path()));
        EXPECT_EQ(U8(MariaDb::InitialRows()), U8(server->Rows()));
    }
    EXPECT_FALSE(ReadFile(root / "log/database.log").Contains(server->Password()));
    EXPECT_EQ(root.Path(), wxGetCwd());
    frame->Destroy();
}

TEST_F(DumpRestore, LoadWhileRunningStopsLoadsAndRestartsWithoutBrowser) {
    FixtureTree tree; // real clients from PATH, real instances
    UseServerSettings(tree.Root());
    WorkingDirectory wd(tree.Root());
    WatchingHost host;
    MainFrame* frame = OpenFrame(host);
    ASSERT_TRUE(StartServers(frame));
    ASSERT_EQ(MainFrame::instanceCount, AliveInstances(host, frame));
    platform::ProcessId before[MainFrame::instanceCount];
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before[i] = frame->GetSupervisor().InstanceProcess(i);
    const size_t startsBefore = host.started.size();

    const wxString file = tree / "load.sql";
    WriteFile(file, "INSERT INTO notes VALUES (4, 'loaded while running');\n");
    bool stoppingAtChooser = false;
    int aliveAtClient = -1;
    host.beforeChooser = [&] { stoppingAtChooser = !frame->GetSupervisor().ServersMeantToRun(); };
    host.beforeSpawn = [&](const wxArrayString& argv) {
        if (IsClient(argv, "mysql"))
            aliveAtClient = AliveInstances(host, frame);
    };
    host.answers = {wxYES};
    host.chosenFiles = {file};
    LoadDump(frame);

    EXPECT_EQ(1u, host.questions.size());
    EXPECT_TRUE(stoppingAtChooser) << "stopped before the file is chosen";
    EXPECT_EQ(0, aliveAtClient);
    EXPECT_TRUE(server->Rows().Contains("4\tloaded while running"));
    for (const platform::ProcessId& old : before)
        EXPECT_FALSE(host.ProcessAlive(old));
    EXPECT_EQ(Supervisor::State::Running, frame->GetSupervisor().GetState());
    // The client, then the four instances.
    ASSERT_EQ(startsBefore + 1 + MainFrame::instanceCount, host.started.size());
    EXPECT_TRUE(IsClient(host.started[startsBefore], "mysql"));
    EXPECT_EQ(MainFrame::instanceCount, AliveInstances(host, frame));
    EXPECT_FALSE(wxFileExists(tree / "record/firefox.log")) << "the browser was started";
    EXPECT_TRUE(host.messages.empty());
    frame->Destroy();
}

// The clients in the tree's mysql/bin only record what they were given.
TEST(DumpCommands, ClientsGetTheUserButNeverThePassword) {
    ClientTree tree;
    TempDir out;
    UseDefaultSettings(tree.Root());
    const wxString password = "p w'\"$;-secret";
    appSettings.databaseUser = "ovuser";
    appSettings.databasePassword = password;
    WorkingDirectory wd(tree.Root());
    TestHost host;
    MainFrame* frame = OpenFrame(host);

    host.chosenFiles = {out / "out.sql", out / "out.sql"};
    MakeDump(frame);
    LoadDump(frame);
    EXPECT_TRUE(host.messages.empty());

    // The password travels in the clients' own environment.
    ASSERT_EQ(2u, host.started.size());
    for (const platform::SpawnOptions& options : host.startedOptions) {
        EXPECT_EQ(U8(password), U8(options.environment.at("MYSQL_PWD")));
        EXPECT_EQ(tree / "mysql/bin", options.workingDirectory);
    }
    EXPECT_EQ(out / "out.sql", host.startedOptions[1].standardInput);
    for (const wxArrayString& argv : host.started)
        for (const wxString& arg : argv)
            EXPECT_FALSE(arg.Contains("secret")) << "password in an argument";

    const auto dumps = tree.Records("mysqldump");
    ASSERT_EQ(1u, dumps.size());
    const wxArrayString& dump = dumps[0];
    ASSERT_EQ(7u, dump.size());
    EXPECT_EQ(tree / "mysql/bin", dump[0]);
    EXPECT_EQ("-u", dump[1]);
    EXPECT_EQ("ovuser", dump[2]);
    EXPECT_EQ("--add-drop-table", dump[3]);
    EXPECT_EQ("--single-transaction", dump[4]);
    // Written beside the target, moved over it afterwards.
    EXPECT_TRUE(dump[5].StartsWith("--result-file=" + out / ".out.sql")) << U8(dump[5]);
    EXPECT_NE(U8("--result-file=" + out / "out.sql"), U8(dump[5]));
    EXPECT_EQ("ov_development", dump[6]);

    const auto loads = tree.Records("mysql");
    ASSERT_EQ(1u, loads.size());
    // The file comes on standard input, not as a source command.
    EXPECT_EQ((std::vector<std::string>{U8(tree / "mysql/bin"), "-u", "ovuser", "ov_development"}),
              U8(loads[0]));

    for (const auto& record : {dump, loads[0]})
        for (const wxString& arg : record)
            EXPECT_FALSE(arg.Contains("secret")) << "password in an argument";
    EXPECT_FALSE(ReadFile(tree / "error.log").Contains("secret"));
    frame->Destroy();
}

TEST(DumpCommands, LoadAsksOnlyWhileRunning) {
    FixtureTree tree("--recording-clients");
    UseDefaultSettings(tree.Root());
    WorkingDirectory wd(tree.Root());
    TestHost host;
    MainFrame* frame = OpenFrame(host);
    ASSERT_TRUE(StartServers(frame));
    ASSERT_EQ(MainFrame::instanceCount, AliveInstances(host, frame));
    const size_t starts = host.started.size();
    const wxString file = tree / "load.sql";
    WriteFile(file, "SELECT 1;\n");

    // No: nothing happens.
    host.answers = {wxNO};
    LoadDump(frame);
    EXPECT_EQ(1u, host.questions.size());
    EXPECT_TRUE(host.fileChoices.empty());
    EXPECT_EQ(Supervisor::State::Running, frame->GetSupervisor().GetState());
    EXPECT_EQ(MainFrame::instanceCount, AliveInstances(host, frame));

    // Yes, then cancel: stopped, nothing loaded, nothing started.
    host.answers = {wxYES};
    host.chosenFiles = {wxString()};
    LoadDump(frame);
    EXPECT_EQ(2u, host.questions.size());
    EXPECT_EQ(1u, host.fileChoices.size());
    EXPECT_EQ(Supervisor::State::Stopped, frame->GetSupervisor().GetState());
    EXPECT_EQ(0, AliveInstances(host, frame));
    EXPECT_EQ(starts, host.started.size());

    // Stopped: no question, the load runs, nothing else starts.
    host.chosenFiles = {file};
    LoadDump(frame);
    EXPECT_EQ(2u, host.questions.size());
    EXPECT_EQ(1u, tree.Records("mysql").size());
    EXPECT_EQ(Supervisor::State::Stopped, frame->GetSupervisor().GetState());
    EXPECT_EQ(starts + 1, host.started.size());
    EXPECT_TRUE(host.messages.empty());
    frame->Destroy();
}

TEST(DumpCommands, DumpOffersATimestampedNameInTheLastDirectory) {
    ClientTree tree;
    UseDefaultSettings(tree.Root());
    WorkingDirectory wd(tree.Root());
    TestHost host;
    host.now = wxDateTime(19, wxDateTime::Oct, 2011, 14, 5, 9);
    MainFrame* frame = OpenFrame(host);

    host.chosenFiles = {wxString()};
    MakeDump(frame);
    ASSERT_EQ(1u, host.fileChoices.size());
    EXPECT_EQ("dumpOV_2011_10_19_14_05_09", host.fileChoices[0].name);
    EXPECT_EQ(tree.Root(), host.fileChoices[0].directory);
    EXPECT_EQ("sql", host.fileChoices[0].extension);
    // Cancelled: nothing runs and the directory stays.
    Pump(30);
    EXPECT_TRUE(host.started.empty());
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(tree.Root(), appSettings.databasePath);
    frame->Destroy();
}

TEST(DumpCommands, ChosenFileSetsTheDirectoryOfTheNextChooser) {
    struct Case {
        const char* chosen;
        const char* directory;
    } const cases[] = {
        {"/a.sql", "/"},
        {"/data/x/a.sql", "/data/x"},
        {"a.sql", ""},
    };
    ClientTree tree;
    WorkingDirectory wd(tree.Root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        UseDefaultSettings(tree.Root());
        TestHost host;
        MainFrame* frame = OpenFrame(host);
        // Loads, so that nothing is written: these files do not exist.
        host.chosenFiles = {c.chosen, wxString()};
        LoadDump(frame);
        EXPECT_EQ(c.directory, appSettings.databasePath);
        MakeDump(frame);
        ASSERT_EQ(2u, host.fileChoices.size());
        EXPECT_EQ(tree.Root(), host.fileChoices[0].directory);
        EXPECT_EQ(c.directory, host.fileChoices[1].directory);
        frame->Destroy();
    }
}

// A stack without mysql/bin and mozilla: the clients and a browser command
// of the operator's own are found along PATH and run in the root.
TEST(DumpCommands, MissingStackFoldersRunTheProgramsFromPath) {
    ClientTree tree;
    TempDir out;
    // Below the root, where the recording programs still find their logs.
    const wxString elsewhere = tree / "system/bin";
    MakeDir(elsewhere);
    for (const char* program : {"mysql/bin/mysql", "mysql/bin/mysqldump", "mozilla/firefox"})
        ASSERT_TRUE(
            wxRenameFile(tree / program, elsewhere + "/" + wxFileName(program).GetFullName()));
    for (const char* folder : {"mysql/bin", "mozilla", "ruby/bin", "bin/ImageMagick"})
        ASSERT_TRUE(wxFileName::Rmdir(tree / folder, wxPATH_RMDIR_RECURSIVE));
    wxString path;
    wxGetEnv("PATH", &path);
    wxSetEnv("PATH", elsewhere + ":" + path);
    UseDefaultSettings(tree.Root());
    appSettings.browserCommand = "firefox --new-window http://localhost:3000/";
    WorkingDirectory wd(tree.Root());
    TestHost host;
    MainFrame* frame = OpenFrame(host);
    wxSetEnv("PATH", path);
    WriteFile(out / "in.sql", "");

    host.chosenFiles = {out / "x.sql", out / "in.sql"};
    MakeDump(frame);
    LoadDump(frame);
    frame->GetSupervisor().OpenBrowser();
    EXPECT_TRUE(WaitFor([&] { return tree.Records("mysql").size() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return tree.Records("firefox").size() == 1; }));
    EXPECT_TRUE(host.messages.empty()) << U8(host.messages[0]);
    for (const char* program : {"mysqldump", "mysql", "firefox"}) {
        SCOPED_TRACE(program);
        const auto records = tree.Records(program);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(tree.Root(), records[0][0]);
    }
    EXPECT_EQ("--new-window", tree.Records("firefox")[0][1]);
    // Nothing of the stack's missing folders is put in front of PATH.
    for (const platform::SpawnOptions& options : host.startedOptions) {
        EXPECT_EQ(options.environment.at("PATH"), elsewhere + ":" + path);
        EXPECT_EQ(options.environment.count("MAGICK_HOME"), 0u);
    }
    EXPECT_EQ(tree.Root(), wxGetCwd());
    frame->Destroy();
}

// Ticks come due while a chooser or a question is open and while a dump
// runs: each runs at once, beside the dump, and none is lost.
TEST(DumpCommands, SupervisionGoesOnAroundADump) {
    FixtureTree tree("--recording-clients");
    SlowClient(tree / "mysql/bin", "mysqldump", "3");
    UseDefaultSettings(tree.Root());
    appSettings.serverCommand = "no-such-server"; // a tick is cheap and visible
    WorkingDirectory wd(tree.Root());
    WatchingHost host;
    wxWeakRef<MainFrame> frame = OpenFrame(host);
    Supervisor& supervisor = frame->GetSupervisor();
    // The instances wait for the ticks, and the start-up's own lines (each
    // launch that could not be made) are not counted.
    host.timings.relaunchFirstDelayMs = host.timings.watchdogPeriodMs;
    ASSERT_TRUE(StartServers(frame));
    const size_t startup = EventTexts(tree / "error.log").size();
    auto log = [&] { return EventTexts(tree / "error.log").size() - startup; };
    const wxString dump = tree / "out.sql";

    // A tick comes due while the chooser is open; the dump chosen meanwhile
    // starts beside it.
    host.beforeChooser = [&] {
        supervisor.OnWatchdogAlarm();
        EXPECT_EQ(Supervisor::State::Ticking, supervisor.GetState());
    };
    host.chosenFiles = {dump};
    Click(frame, "ID_MAKE_DUMP");
    ASSERT_TRUE(WaitFor([&] { return supervisor.GetState() == Supervisor::State::Dumping; }));
    EXPECT_TRUE(WaitFor([&] { return log() == 4u; }));

    // Rung during the dump: the tick runs while the dump goes on.
    supervisor.OnWatchdogAlarm();
    EXPECT_TRUE(WaitFor([&] { return log() == 8u; }));
    EXPECT_EQ(Supervisor::State::Dumping, supervisor.GetState());
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_EQ(8u, log());
    EXPECT_EQ(2, supervisor.FailedTicks());
    EXPECT_TRUE(wxFileExists(dump));
    EXPECT_EQ(1u, tree.Records("mysqldump").size());

    // A tick comes due while the question is open, and runs to its end
    // before anyone answers.
    host.beforeChooser = nullptr;
    host.beforeQuestion = [&] {
        supervisor.OnWatchdogAlarm();
        EXPECT_TRUE(WaitFor([&] { return log() == 12u && Settled(frame); }));
    };
    host.answers = {wxNO};
    Click(frame, "ID_LOAD_DUMP");
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_EQ(12u, log());
    EXPECT_EQ(3, supervisor.FailedTicks());
    EXPECT_EQ(Supervisor::State::Running, supervisor.GetState());
    EXPECT_TRUE(host.messages.empty());
    frame->Destroy();
}

// Closing while a dump runs keeps the older dump and no part of the new one.
TEST(DumpCommands, ClosingDuringADumpKeepsTheOlderDumpOnly) {
    ClientTree tree;
    SlowClient(tree / "mysql/bin", "mysqldump", "10");
    UseDefaultSettings(tree.Root());
    WorkingDirectory wd(tree.Root());
    for (const char* name : {"keep.sql", "keep.sql.gz"}) {
        SCOPED_TRACE(name);
        TempDir out;
        TestHost host;
        wxWeakRef<MainFrame> frame = OpenFrame(host);
        WriteFile(out / name, "older\n");

        host.chosenFiles = {out / name};
        Click(frame, "ID_MAKE_DUMP");
        ASSERT_EQ(Supervisor::State::Dumping, frame->GetSupervisor().GetState());
        ASSERT_EQ(2u, FilesIn(out.Path()).size()) << "the new dump is written beside the old";
        frame->Close(true);
        ASSERT_TRUE(WaitFor([&] { return !frame; }, 10000));

        EXPECT_EQ(std::vector<std::string>{name}, FilesIn(out.Path()));
        EXPECT_EQ("older\n", ReadFile(out / name));
        for (const platform::ProcessId& id : host.startedIds)
            EXPECT_TRUE(WaitFor([&] { return !platform::ProcessAlive(id); })) << id.pid;
        EXPECT_TRUE(tree.Records("mysqldump").empty());
    }
}

// A part file a killed manager left beside a dump target goes the next time
// a dump is written to that directory; nobody else's file goes with it.
TEST(DumpCommands, ADumpRemovesThePartFilesAKilledManagerLeft) {
    ClientTree tree;
    TempDir out;
    // What a manager killed during a dump leaves: its part file, unfinished.
    const wxString leftover = TempPathBeside(out / "earlier.sql");
    ASSERT_FALSE(leftover.empty());
    WriteFile(leftover, "-- half a dump\n");
    std::vector<std::string> expected = {".earlier.sql.swp", ".earlier.sql.orvand-part-abc",
                                         "earlier.sql.orvand-part-abcdef",
                                         ".earlier.sql.orvand-part-abcdefg", "earlier.sql"};
    for (const std::string& name : expected)
        WriteFile(out / name, "theirs\n");
    UseDefaultSettings(tree.Root());
    WorkingDirectory wd(tree.Root());
    TestHost host;
    wxWeakRef<MainFrame> frame = OpenFrame(host);

    host.chosenFiles = {out / "new.sql"};
    MakeDump(frame);
    EXPECT_TRUE(host.messages.empty()) << U8(host.messages[0]);
    expected.push_back("new.sql");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, FilesIn(out.Path()));
    frame->Destroy();
}

// A load that fails between runs shows its box as it ends, while the
// servers start again, not once they are up.
TEST(DumpCommands, AFailedLoadBetweenRunsShowsItsBoxBeforeTheRestart) {
    FixtureTree tree("--recording-clients");
    WriteFile(tree / "mysql/bin/mysql", "#!/bin/sh\necho \"ERROR 2002: no server\" >&2\nexit 1\n");
    UseDefaultSettings(tree.Root());
    WorkingDirectory wd(tree.Root());
    TestHost host;
    MainFrame* frame = OpenFrame(host);
    ASSERT_TRUE(StartServers(frame));
    const wxString file = tree / "load.sql";
    WriteFile(file, "SELECT 1;\n");

    host.answers = {wxYES};
    host.chosenFiles = {file};
    Click(frame, "ID_LOAD_DUMP");
    ASSERT_TRUE(WaitFor([&] { return !host.messages.empty(); }));
    EXPECT_EQ(std::vector<std::string>{std::string(loadFailed) + "\n\nERROR 2002: no server"},
              U8(host.messages));
    EXPECT_EQ(Supervisor::State::StartingUp, frame->GetSupervisor().GetState());
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_EQ(Supervisor::State::Running, frame->GetSupervisor().GetState());
    EXPECT_EQ(MainFrame::instanceCount, AliveInstances(host, frame));
    frame->Destroy();
}

namespace {

// Every instance process still alive is one the supervisor records.
void ExpectOnlyRecordedInstances(TestHost& host, MainFrame* frame) {
    for (size_t i = 0; i < host.started.size(); ++i) {
        if (host.started[i].Index("-p") == wxNOT_FOUND || !host.ProcessAlive(host.startedIds[i]))
            continue;
        bool recorded = false;
        for (int k = 0; k < MainFrame::instanceCount; ++k)
            recorded = recorded || frame->GetSupervisor().InstanceProcess(k) == host.startedIds[i];
        EXPECT_TRUE(recorded) << "instance " << host.startedIds[i].pid << " runs unrecorded";
    }
}

} // namespace

// The load question is open when a tick starts the statistics job: the load
// waits for the job, then stops the servers, loads, and starts them again.
TEST(DumpCommands, ALoadConfirmedDuringATicksJobRunsWithTheServersStopped) {
    FixtureTree tree("--recording-clients");
    SlowClient(tree / "rails_app/script", "runner", "2");
    UseDefaultSettings(tree.Root());
    appSettings.statisticsPeriod = 1;
    WorkingDirectory wd(tree.Root());
    WatchingHost host;
    MainFrame* frame = OpenFrame(host);
    Supervisor& supervisor = frame->GetSupervisor();
    ASSERT_TRUE(StartServers(frame));
    platform::ProcessId before[MainFrame::instanceCount];
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before[i] = supervisor.InstanceProcess(i);
    host.now += wxTimeSpan::Hours(2); // the next tick runs the job
    const wxString file = tree / "load.sql";
    WriteFile(file, "SELECT 1;\n");

    int aliveAtClient = -1;
    host.beforeSpawn = [&](const wxArrayString& argv) {
        if (IsClient(argv, "mysql"))
            aliveAtClient = AliveInstances(host, frame);
    };
    host.beforeQuestion = [&] {
        supervisor.OnWatchdogAlarm();
        EXPECT_TRUE(WaitFor(
            [&] { return supervisor.GetState() == Supervisor::State::GeneratingStatistics; }));
    };
    host.answers = {wxYES};
    host.chosenFiles = {file};
    Click(frame, "ID_LOAD_DUMP");
    ASSERT_TRUE(WaitFor([&] { return !tree.Records("mysql").empty() && Settled(frame); }, 60000));

    EXPECT_EQ(0, aliveAtClient);
    EXPECT_EQ(1u, tree.Records("runner").size());
    for (const platform::ProcessId& old : before)
        EXPECT_FALSE(host.ProcessAlive(old)) << old.pid;
    EXPECT_EQ(Supervisor::State::Running, supervisor.GetState());
    EXPECT_EQ(MainFrame::instanceCount, AliveInstances(host, frame));
    // Relaunched, they answer once they have booted: on a busy machine that
    // can be well after the load has ended.
    EXPECT_TRUE(WaitFor([&] { return StatusText(frame) == "Orvand-Protocol server run"; }, 60000))
        << StatusText(frame);
    ExpectOnlyRecordedInstances(host, frame);
    EXPECT_TRUE(host.messages.empty());
    frame->Destroy();
}

// Closing while a load runs that will restart the servers. The close button
// asks first, and No lets the load end and the servers come back; Yes, or a
// close that cannot ask (a signal, the end of the session), ends the client
// with one line in the event log, starts nothing again and leaves nothing.
class ClosingDuringALoad : public ::testing::TestWithParam<bool> {};

TEST_P(ClosingDuringALoad, AsksWhereItCanAndLeavesNothing) {
    const bool button = GetParam();
    FixtureTree tree("--recording-clients");
    SlowClient(tree / "mysql/bin", "mysql", "3");
    UseDefaultSettings(tree.Root());
    WorkingDirectory wd(tree.Root());
    WatchingHost host;
    wxWeakRef<MainFrame> frame = OpenFrame(host);
    ASSERT_TRUE(StartServers(frame));
    const wxString file = tree / "load.sql";
    WriteFile(file, "SELECT 1;\n");
    auto startLoad = [&] {
        host.chosenFiles = {file};
        Click(frame, "ID_LOAD_DUMP");
        ASSERT_TRUE(WaitFor([&] {
            return frame->GetSupervisor().GetState() == Supervisor::State::Restoring &&
                   IsClient(host.started.back(), "mysql");
        }));
    };

    if (button) {
        // The busy notice is up during the load, and gives way to the question.
        size_t noticesAtQuestion = 9;
        host.beforeQuestion = [&] { noticesAtQuestion = NoticesShown(frame); };
        host.answers = {wxYES, wxNO};
        startLoad();
        EXPECT_EQ(1u, NoticesShown(frame));
        frame->Close();
        ASSERT_EQ(2u, host.questions.size());
        EXPECT_EQ(closeDuringLoad, host.questions[1]);
        EXPECT_EQ(0u, noticesAtQuestion);
        ASSERT_TRUE(frame);
        EXPECT_EQ(1u, NoticesShown(frame));
        ASSERT_TRUE(WaitFor([&] { return Settled(frame); }, 60000));
        EXPECT_EQ(1u, tree.Records("mysql").size());
        EXPECT_EQ(Supervisor::State::Running, frame->GetSupervisor().GetState());
        EXPECT_EQ(MainFrame::instanceCount, AliveInstances(host, frame));
        host.answers = {wxYES, wxYES};
    } else {
        host.answers = {wxYES};
    }
    const size_t loads = tree.Records("mysql").size();
    startLoad();
    const size_t starts = host.started.size();
    frame->Close(!button);
    ASSERT_TRUE(WaitFor([&] { return !frame; }, 10000));
    Pump(300);

    EXPECT_TRUE(host.answers.empty());
    EXPECT_EQ(starts, host.started.size()) << "something started after the close";
    for (const platform::ProcessId& id : host.startedIds)
        EXPECT_TRUE(WaitFor([&] { return !platform::ProcessAlive(id); })) << id.pid;
    EXPECT_EQ(loads, tree.Records("mysql").size()) << "the load went on";
    EXPECT_EQ(1, CountOf(EventTexts(tree / "error.log"), loadStoppedLine));
}

INSTANTIATE_TEST_SUITE_P(DumpCommands, ClosingDuringALoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "CloseButton" : "Forced";
                         });
