// The program as a user starts it: the real binary in a temporary tree.
#include "app/App.h"
#include "app/AppSettings.h"
#include "support/JournalSocket.h"
#include "support/ManagerProcess.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/fileconf.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/sstream.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A bare tree: root with a start-up directory and nothing of the stack, so
// no instance can start and a run takes a second or two.
struct BareTree {
    // The settings file lies one level below the root, in the directory the manager is started
    // from; the parent of that directory becomes root-path. Home is a separate directory, so that
    // what a run leaves there never mixes with the tree.
    TempDir root;
    TempDir home;
    wxString Startup() const { return root / "startup"; }
    wxString Ini() const { return Startup() + "/orvand-protocol-server.ini"; }
    // No settings file is made here: a test that writes none sees a first run with the defaults,
    // and one that needs stored values must write them before it starts the manager.
    BareTree() { wxFileName::Mkdir(Startup()); }
};

// Runs the manager once to its end by SIGTERM and returns the settings file.
wxString RunOnce(const BareTree& tree) {
    // Every run through here gets the variable, though only a file that refers to
    // $ORVAND_TEST_VALUE is changed by it. The settings must be in place before this line.
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {},
                           {"ORVAND_TEST_VALUE=expanded-value"});
    // The title stands for a finished start: SIGTERM goes out only once the window is up. Both
    // checks are EXPECT, so a failure still lets the caller compare and print the file.
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_EQ(0, manager.Terminate());
    // Read after the end, not before: the manager writes its settings when it ends, and a running
    // one still shows the file as it was stored.
    return ReadFile(tree.Ini());
}

} // namespace

// The whole file is compared, so a new setting, a changed default or another order fails here.
// There is no passwordDB line, because no password was stored. A setting added with a default also
// belongs in the other two whole-file comparisons, for the existing file and for the repeated
// groups.
TEST(App, FirstRunWritesEveryKeyButThePasswordInOrder) {
    BareTree tree;
    WriteFile(tree.root / "error.log", "old line of an earlier run\n");

    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    // The event log lies in the installation root and starts empty.
    EXPECT_TRUE(wxFileExists(tree.root / "error.log"));
    // Read as soon as the window is up, while the old line must already be gone. Launches that
    // fail in a bare tree add lines of their own later.
    EXPECT_EQ("", ReadFile(tree.root / "error.log"));
    ASSERT_EQ(0, manager.Terminate());

    const wxString root = tree.root.Path();
    EXPECT_EQ("[i18n]\nLanguage=\n"
              "[app]\nroot-path=" +
                  root + "\npathDB=" + root +
                  "\nuserDB=root\n"
                  "[server]\ncommand=ruby script/server mongrel -e production\n"
                  "server=127.0.0.1:80\n"
                  "statistics_command=ruby script/runner PointEventByHour.calc_statistics\n"
                  "period_generate=1\n"
                  "statistics_limit_minutes=60\n"
                  "boot_limit_seconds=120\n"
                  "output_log_limit_mb=4\n"
                  "[browser]\ncommand=firefox localhost\n",
              ReadFile(tree.Ini()));
    // The two files go to different places: error.log into the root, the settings into the
    // start-up directory alone.
    EXPECT_FALSE(wxFileExists(tree.root / "orvand-protocol-server.ini"));
}

TEST(App, ExistingFileKeepsOrderPasswordAndExpandsReferences) {
    BareTree tree;
    // Stored keys keep their place, and missing ones follow at the end of their own group in the
    // order of a first run: [server] holds two keys here and gets its other five after them.
    // Groups missing altogether, [i18n] and [browser], go to the end of the file. [front] stays
    // although a first run writes no such group.
    WriteFile(tree.Ini(), "[server]\nserver=$ORVAND_TEST_VALUE/x\nperiod_generate=12abc\n"
                          "[app]\npasswordDB=hand-written secret\nuserDB=ov\n"
                          "[front]\nbalancer=orvand\n"
                          "balancer_manager_url=http://127.0.0.1:8080/balancer-manager\n");
    const wxString written = RunOnce(tree);
    const wxString root = tree.root.Path();
    // The value in use is what is written back: $ORVAND_TEST_VALUE/x becomes expanded-value/x for
    // good, and 12abc becomes 12.
    EXPECT_EQ("[server]\nserver=expanded-value/x\nperiod_generate=12\n"
              "command=ruby script/server mongrel -e production\n"
              "statistics_command=ruby script/runner PointEventByHour.calc_statistics\n"
              "statistics_limit_minutes=60\n"
              "boot_limit_seconds=120\n"
              "output_log_limit_mb=4\n"
              "[app]\npasswordDB=hand-written secret\nuserDB=ov\nroot-path=" +
                  root + "\npathDB=" + root +
                  "\n"
                  "[front]\nbalancer=orvand\n"
                  "balancer_manager_url=http://127.0.0.1:8080/balancer-manager\n"
                  "[i18n]\nLanguage=\n"
                  "[browser]\ncommand=firefox localhost\n",
              written);
}

TEST(App, NumbersAreParsedFromTheirLeadingDigitsAndKeptInRange) {
    // A number is taken from the start of the value, sign included, and what follows is dropped:
    // "16MB" gives 16. Without one the default holds, so " x7" gives 1. The result is then brought
    // into the key's range: 0 to 720 for period_generate, 1 to 1024 for output_log_limit_mb, 1 to
    // 3600 for boot_limit_seconds. A number too long for any integer type goes to the end of the
    // range on its own side and does not wrap.
    const struct {
        const char* key;
        const char* stored;
        const char* writtenBack;
    } cases[] = {{"period_generate", "", "1"},
                 {"period_generate", "abc", "1"},
                 {"period_generate", " x7", "1"},
                 {"period_generate", "12abc", "12"},
                 {"period_generate", "-5", "0"},
                 {"period_generate", "720", "720"},
                 {"period_generate", "721", "720"},
                 {"period_generate", "99999999999999999999999", "720"},
                 {"period_generate", "-99999999999999999999999", "0"},
                 {"output_log_limit_mb", "", "4"},
                 {"output_log_limit_mb", "abc", "4"},
                 {"output_log_limit_mb", "16MB", "16"},
                 {"output_log_limit_mb", "0", "1"},
                 {"output_log_limit_mb", "5000", "1024"},
                 {"boot_limit_seconds", "", "120"},
                 {"boot_limit_seconds", "90s", "90"},
                 {"boot_limit_seconds", "0", "1"},
                 {"boot_limit_seconds", "99999", "3600"}};
    for (const auto& c : cases) {
        // A new tree for each row: the manager rewrites the file, so a shared one would carry the
        // values of the row before. Each row therefore costs a full start and end of the program.
        BareTree tree;
        WriteFile(tree.Ini(), wxString("[server]\n") + c.key + "=" + c.stored + "\n");
        const wxString written = RunOnce(tree);
        // The line end belongs to the text looked for: without it, an expected "period_generate=1"
        // would also be found in "period_generate=12".
        EXPECT_TRUE(written.Contains(wxString(c.key) + "=" + c.writtenBack + "\n"))
            << "stored '" << c.stored << "', file now:\n"
            << written;
    }
}

TEST(App, SecondCopyEndsAtOnceAndLeavesTheSettingsAlone) {
    BareTree tree;
    // One key alone, on purpose: a manager that wrote the file would add all the missing ones, so
    // even a single write by the second copy shows in the comparison below.
    const wxString original = "[server]\nperiod_generate=5\n";
    WriteFile(tree.Ini(), original);
    ManagerProcess first(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    ASSERT_EQ(APP_TITLE, first.WaitForTitle());

    ManagerProcess second(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    // WaitForExit gives -1 when the time is over and the process still runs. That value is not 0
    // either, so the two cases are checked apart.
    const int status = second.WaitForExit(10000);
    EXPECT_NE(-1, status) << "the second copy did not end by itself";
    EXPECT_NE(0, status);
    // This has to come before the first copy is ended, as that one fills in the missing keys on
    // its way out.
    EXPECT_EQ(original, ReadFile(tree.Ini()));
    EXPECT_FALSE(first.Exited());

    EXPECT_EQ(0, first.Terminate());
    // After the first copy has ended, a new one starts normally.
    ManagerProcess third(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    EXPECT_EQ(APP_TITLE, third.WaitForTitle());
    EXPECT_EQ(0, third.Terminate());
}

TEST(App, StartedFromTheFilesystemRootUsesItAsInstallationRoot) {
    // Both files are deleted further down, so the test only runs where neither existed before.
    // Otherwise it would remove something it did not make.
    if (wxFileExists("/orvand-protocol-server.ini") || wxFileExists("/error.log"))
        GTEST_SKIP() << "files of an earlier run are in /";
    TempDir home;
    ManagerProcess manager(MANAGER_BINARY, "/", home.Path());
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_EQ(0, manager.Terminate());
    // The text is kept first and the files are removed before it is judged, so that a later run is
    // not skipped because of this one.
    const wxString written = ReadFile("/orvand-protocol-server.ini");
    wxRemoveFile("/orvand-protocol-server.ini");
    wxRemoveFile("/error.log");
    // The root directory has no parent to serve as installation root, so it serves itself. The
    // line end after the slash rules out any longer path.
    EXPECT_TRUE(written.Contains("root-path=/\n")) << written;
    EXPECT_TRUE(written.Contains("pathDB=/\n")) << written;
}

// The argument after the program's name decides alone, compared exactly: no folding of case, no
// trimming, no leading dash. What follows it does not matter, so "log x" counts and "x log" does
// not. No process is started for this.
TEST(App, OnlyAnExactFirstArgumentLogSetsLogMode) {
    const struct {
        std::vector<const char*> args;
        bool logMode;
    } cases[] = {
        {{"prog", "log"}, true},       {{"prog"}, false},
        {{"prog", "LOG"}, false},      {{"prog", "-log"}, false},
        {{"prog", "log "}, false},     {{"prog", "logs"}, false},
        {{"prog", "x", "log"}, false}, {{"prog", "log", "x"}, true},
    };
    for (const auto& c : cases) {
        wxArrayString args;
        for (const char* a : c.args)
            args.Add(a);
        EXPECT_EQ(c.logMode, LogModeRequested(args)) << args[args.size() - 1];
    }
}

TEST(App, SettingsFileThatIsALinkIsUpdatedThroughIt) {
    BareTree tree;
    wxFileName::Mkdir(tree.root / "shared");
    const wxString target = tree.root / "shared/common.ini";
    WriteFile(target, "[server]\nperiod_generate=7\n");
    // The link's target is relative and is resolved from the start-up directory, where the link
    // lies, not from the manager's root. Writing a new file and renaming it onto the link's own
    // name would replace the link.
    ASSERT_EQ(0, symlink("../shared/common.ini", tree.Ini().fn_str()));

    const wxString written = RunOnce(tree);
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report a regular file in either
    // case. The text in written, on the other hand, was read through the link and is the target's.
    ASSERT_EQ(0, lstat(tree.Ini().fn_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    EXPECT_TRUE(written.StartsWith("[server]\nperiod_generate=7\n")) << written;
    EXPECT_TRUE(written.Contains("root-path=" + tree.root.Path() + "\n")) << written;
    wxArrayString names;
    // Hidden files are listed too, so that a temporary file left beside the target is counted: one
    // name means common.ini alone.
    wxDir::GetAllFiles(tree.root / "shared", &names, wxString(), wxDIR_FILES | wxDIR_HIDDEN);
    EXPECT_EQ(1u, names.size()) << wxJoin(names, ' ');
}

TEST(App, UnwritableSettingsPathLeavesNoTemporaryFile) {
    BareTree tree;
    // A directory at the file's place makes the write fail for every user, root included, whom
    // missing permissions would not stop.
    wxFileName::Mkdir(tree.Ini());
    const wxString errors = tree.root / "manager.err";
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, {}, errors);
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_TRUE(manager.AloneAfterStartup()) << "a box came up";
    EXPECT_EQ(0, manager.Terminate());
    wxArrayString names;
    // GetAllFiles collects files only, so the directory standing at the settings path does not
    // count and the list must be empty.
    wxDir::GetAllFiles(tree.Startup(), &names, wxString(), wxDIR_FILES | wxDIR_HIDDEN);
    EXPECT_TRUE(names.empty()) << wxJoin(names, ' ');
    EXPECT_TRUE(ReadFile(errors).Contains("cannot write the settings file " + tree.Ini()))
        << ReadFile(errors);
}

TEST(App, PasswordIsReadVerbatimAndOtherValuesExpanded) {
    TempDir root;
    wxFileName::Mkdir(root / "startup");
    // The toolkit's configuration class expands $NAME and ${NAME} when it reads a string. A
    // password may hold such characters as they are, so it must come through untouched, the
    // doubled dollar sign included, while userDB is expanded.
    WriteFile(root / "startup/orvand-protocol-server.ini",
              "[app]\npasswordDB=pa$$word x$HOME ${HOME}\nuserDB=$ORVAND_TEST_USER\n");
    wxSetEnv("ORVAND_TEST_USER", "expanded-user");
    // A wxAppConsole makes itself the current application in its constructor and leaves none
    // behind in its destructor. The test program's own is remembered here and put back once App is
    // gone, as later tests rely on it.
    wxAppConsole* const testApp = wxAppConsole::GetInstance();
    {
        // Declared before App, so it is destroyed after it: the working directory stays the
        // start-up directory for the whole life of the object.
        WorkingDirectory inStartup(root / "startup");
        // The application object reads the file from the current directory.
        App app;
        app.LoadConfig();
        EXPECT_EQ("pa$$word x$HOME ${HOME}", appSettings.databasePassword);
        EXPECT_EQ("expanded-user", appSettings.databaseUser);
    }
    wxAppConsole::SetInstance(testApp);
    wxUnsetEnv("ORVAND_TEST_USER");
}

// Where the single-instance lock goes and what happens without one. No box
// may come up in any case.
TEST(App, InstanceLockFindsAUsableDirectory) {
    // The places are tried in order: the runtime directory, the home directory, then a directory
    // of the user's own below TMPDIR, named with the user id. Each row makes the earlier ones
    // unusable to reach the next. When none is left the manager runs unguarded.
    TempDir places;
    const wxString missing = places / "missing";
    wxFileName::Mkdir(places / "runtime");
    wxFileName::Mkdir(places / "home");
    wxFileName::Mkdir(places / "tmp");
    // A plain file given as TMPDIR can never hold a directory, whoever runs the test; a directory
    // without write permission would not stop root.
    WriteFile(places / "plain-file", "");
    const std::string tmp = "TMPDIR=" + std::string((places / "tmp").utf8_str());
    const std::string runtime = "XDG_RUNTIME_DIR=" + std::string((places / "runtime").utf8_str());
    const std::string noRuntime = "XDG_RUNTIME_DIR=" + std::string(missing.utf8_str());
    const struct {
        const char* what;
        wxString home;
        std::vector<std::string> environment;
        wxString lockDirectory; // empty: no guard
    } cases[] = {
        {"runtime dir, no home", missing, {runtime, tmp}, places / "runtime"},
        {"missing runtime dir, home", places / "home", {noRuntime, tmp}, places / "home"},
        {"neither",
         missing,
         {"XDG_RUNTIME_DIR", tmp},
         places / wxString::Format("tmp/orvand-protocol-server-%lu",
                                   static_cast<unsigned long>(getuid()))},
        {"nothing usable",
         missing,
         {"XDG_RUNTIME_DIR", "TMPDIR=" + std::string((places / "plain-file").utf8_str())},
         wxString()},
        // A directory of that name that others may enter, or that is not
        // the user's, could be read or changed by them: never used.
        {"own temporary directory open to others",
         missing,
         {"XDG_RUNTIME_DIR", "TMPDIR=" + std::string((places / "open-tmp").utf8_str())},
         wxString()},
        {"own temporary directory of another user",
         missing,
         {"XDG_RUNTIME_DIR", "TMPDIR=" + std::string((places / "foreign-tmp").utf8_str())},
         wxString()},
    };
    // This must be the name the manager builds for itself, as in the third row above; under
    // another name the two prepared directories would not be looked at and their rows would prove
    // nothing.
    const wxString ownName =
        wxString::Format("orvand-protocol-server-%lu", static_cast<unsigned long>(getuid()));
    wxFileName::Mkdir(places / "open-tmp/" + ownName, 0755, wxPATH_MKDIR_FULL);
    // The mode given to mkdir is cut by the umask. Under a umask of 077 the directory would come
    // out as 0700, private and thus usable, so the mode is set again.
    chmod((places / "open-tmp/" + ownName).fn_str(), 0755);
    // Mode 0700 leaves the owner as the only thing wrong with this one, so the row tests the
    // ownership check and not the mode check again.
    wxFileName::Mkdir(places / "foreign-tmp/" + ownName, 0700, wxPATH_MKDIR_FULL);
    // Only root may give a directory away.
    const bool foreignMade =
        chown((places / "foreign-tmp/" + ownName).fn_str(), getuid() + 1, getgid()) == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the change of owner the directory is the user's own and private, hence a proper
        // place for the lock, and the row's expectation would not hold.
        if (wxString(c.what).Contains("another user") && !foreignMade)
            continue;
        BareTree tree;
        const wxString errors = tree.root / "first.err";
        ManagerProcess first(MANAGER_BINARY, tree.Startup(), c.home, {}, c.environment, errors);
        EXPECT_EQ(APP_TITLE, first.WaitForTitle());
        EXPECT_TRUE(first.AloneAfterStartup()) << "a box came up";
        // Same home and same environment as the first, so both look for the lock in the same
        // place. Its messages go to a file of their own, which keeps the count of lines below to
        // those of the first.
        ManagerProcess second(MANAGER_BINARY, tree.Startup(), c.home, {}, c.environment,
                              tree.root / "second.err");
        if (c.lockDirectory.empty()) {
            // Unguarded: both run, and each says so once.
            EXPECT_EQ(APP_TITLE, second.WaitForTitle());
            EXPECT_EQ(0, second.Terminate());
            // The last line end is trimmed before the split, so the pieces are the lines: one
            // complaint for each manager, not one for each place tried.
            EXPECT_EQ(1u, wxSplit(ReadFile(errors).Trim(), '\n').size()) << ReadFile(errors);
            EXPECT_TRUE(ReadFile(errors).Contains("single-instance lock")) << ReadFile(errors);
            for (const char* shared : {"open-tmp/", "foreign-tmp/"})
                EXPECT_FALSE(wxFileExists(places / shared + ownName + "/" + APP_TITLE)) << shared;
        } else {
            // 255 is how a refused second copy ends. The lock file must also be where the row
            // says, and the first manager must have had nothing to complain of, which tells a real
            // guard from a fallback.
            EXPECT_EQ(255, second.WaitForExit(10000));
            EXPECT_TRUE(wxFileExists(c.lockDirectory + "/" + APP_TITLE));
            EXPECT_EQ("", ReadFile(errors));
        }
        EXPECT_EQ(0, first.Terminate());
    }
    struct stat info;
    ASSERT_EQ(0, stat((places / "tmp").fn_str(), &info));
}

// Something other than a plain file at the lock file's place: the manager
// runs without the guard, and neither the thing there nor what a link names
// is created, locked, changed or removed.
TEST(App, InstanceLockIsNeverALinkNorAFifo) {
    const struct {
        const char* what;
        bool fifo;
        bool targetExists;
    } cases[] = {
        {"link to nothing", false, false},
        {"link to a file", false, true},
        {"fifo", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BareTree tree;
        TempDir elsewhere;
        // With a runtime directory that does not exist, set below, the home directory is the next
        // place tried, so the link or the fifo stands exactly where the lock file would go.
        const wxString lock = tree.home / APP_TITLE;
        const wxString target = elsewhere / "target";
        if (c.targetExists)
            WriteFile(target, "kept\n");
        if (c.fifo)
            ASSERT_EQ(0, mkfifo(lock.fn_str(), 0600));
        else
            ASSERT_EQ(0, symlink(target.fn_str(), lock.fn_str()));
        const wxString errors = tree.root / "manager.err";
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {},
                               {"XDG_RUNTIME_DIR=" + std::string((tree.root / "none").utf8_str())},
                               errors);
        // Opening a fifo for reading or writing alone waits until someone opens the other end, so
        // a manager that opened it that way would hang before its window.
        EXPECT_EQ(APP_TITLE, manager.WaitForTitle()) << "it did not come up";
        // To be tried while the manager still runs, since a lock it held would end with it.
        // LOCK_NB makes the call fail at once if another process has the file locked, instead of
        // waiting.
        if (c.targetExists) {
            const int fd = open(target.fn_str(), O_RDONLY);
            EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)) << "the target is locked";
            close(fd);
        }
        EXPECT_EQ(0, manager.Terminate());
        EXPECT_TRUE(ReadFile(errors).Contains("single-instance lock")) << ReadFile(errors);
        struct stat info;
        // lstat is needed for the link to nothing: stat would follow it and fail although the link
        // is still there.
        ASSERT_EQ(0, lstat(lock.fn_str(), &info)) << "removed";
        EXPECT_TRUE(c.fifo ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode));
        // For the link to nothing this catches a file made through the link, as a plain open with
        // O_CREAT would do; for the link to a file it catches the target's removal.
        EXPECT_EQ(c.targetExists, wxFileExists(target)) << "created or removed";
        if (c.targetExists)
            EXPECT_EQ("kept\n", ReadFile(target));
    }
}

TEST(App, NonAsciiRootUnderAnAsciiLocale) {
    // The tree is complete, so instances really start, on the fixed ports from 3000 up. Declared
    // first, the lock is released last, after the manager has gone. The bare trees need none.
    PortLock ports;
    TempDir base;
    // The name has a space as well as letters outside ASCII, so the quotes in the command below
    // are needed too.
    const wxString root = base / wxString::FromUTF8("второе дерево");
    const wxString layout = "'" + SourceDir() + "/scripts/make-tree' '" + root + "'";
    ASSERT_EQ(0, std::system(layout.utf8_str()));
    TempDir home;
    // LC_ALL overrules LANG and the other locale variables; in the C locale a conversion of file
    // names by locale could not represent this root.
    ManagerProcess manager(MANAGER_BINARY, root + "/startup", home.Path(), {},
                           {"LANG=C", "LC_ALL=C"});
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_TRUE(wxFileExists(root + "/error.log"));
    // The first instance starts in the tree: its directory reached the child
    // byte for byte.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(root + "/record/server.log").empty(); }));
    // The recorded line begins with the directory the child ran in, and the tab behind it ends the
    // comparison at the full name. The wait before is needed because the window comes up ahead of
    // the first launch.
    EXPECT_TRUE(ReadFile(root + "/record/server.log").StartsWith(root + "/rails_app\t"))
        << ReadFile(root + "/record/server.log");
    EXPECT_EQ(0, manager.Terminate());
    const wxString written = ReadFile(root + "/startup/orvand-protocol-server.ini");
    EXPECT_TRUE(written.Contains("root-path=" + root + "\n")) << written;
    EXPECT_TRUE(written.Contains("pathDB=" + root + "\n")) << written;
}

TEST(App, ToolkitErrorsGoToStandardErrorNotIntoABox) {
    BareTree tree;
    // The event log cannot be created where a directory has its name.
    wxFileName::Mkdir(tree.root / "error.log");
    const wxString errors = tree.root / "manager.err";
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, {}, errors);
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    // A toolkit program with a window shows its log messages in a dialog unless told otherwise,
    // and an unattended manager would then wait for someone to close it.
    EXPECT_TRUE(manager.AloneAfterStartup()) << "a box came up";
    EXPECT_EQ(0, manager.Terminate());
    EXPECT_TRUE(ReadFile(errors).Contains("error.log")) << ReadFile(errors);
}

// Two managers started at the same instant, ten times, each pair with its own
// lock directory: one runs and the other ends as a second copy, whatever an
// earlier manager, killed on the way, left there.
TEST(App, TwinsStartedTogetherLeaveExactlyOneRunning) {
    // The id of a process that has ended.
    const pid_t gone = fork();
    // _exit and not exit: the child shares copies of the test program's buffers and exit handlers,
    // which would otherwise run a second time.
    if (gone == 0)
        _exit(0);
    // Until it is waited for, an ended child remains as a zombie and its id still counts as
    // existing; only afterwards does it name no process.
    waitpid(gone, nullptr, 0);
    for (int pair = 0; pair < 10; ++pair) {
        // The remainder of the pair's number by 3 chooses what is left: nothing for pairs 0, 3, 6
        // and 9, the id of the ended process for 1, 4 and 7, an empty file for 2, 5 and 8.
        const char* left[] = {"nothing", "the lock of a killed manager",
                              "a lock file its manager was killed before filling"};
        SCOPED_TRACE(wxString::Format("pair %d, left: %s", pair, left[pair % 3]));
        BareTree tree;
        TempDir runtime;
        const wxString lock = runtime / APP_TITLE;
        // The content is the id in decimal digits and a closing zero byte: a process 4711 gives
        // five bytes.
        if (pair % 3 == 1)
            WriteBytes(lock, std::to_string(gone) + std::string(1, '\0'));
        if (pair % 3 == 2)
            WriteBytes(lock, std::string());
        // The file is made private to its owner, as a lock file is. In the pairs with nothing left
        // there is no file, and the call then does nothing.
        chmod(lock.fn_str(), 0600);
        const std::vector<std::string> environment{"XDG_RUNTIME_DIR=" +
                                                   std::string(runtime.Path().utf8_str())};
        ManagerProcess first(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, environment,
                             tree.root / "first.err");
        ManagerProcess second(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, environment,
                              tree.root / "second.err");
        // A start takes seconds on a loaded machine: wait until one has
        // ended, or both show their window.
        WaitFor(
            [&] {
                // Either outcome ends the wait: one process gone is the expected one, two windows
                // mean that both took the lock. The second lets a failure show at once instead of
                // after the full minute.
                return first.Exited() || second.Exited() ||
                       (!first.Windows().empty() && !second.Windows().empty());
            },
            60000);
        ASSERT_TRUE(first.Exited() || second.Exited())
            << "both run\n"
            << ReadFile(tree.root / "first.err") << ReadFile(tree.root / "second.err");
        // Should both have ended, the first is taken for the loser, and the checks on the winner
        // below fail.
        ManagerProcess& loser = first.Exited() ? first : second;
        ManagerProcess& winner = first.Exited() ? second : first;
        // No waiting is needed, as the loser is known to have ended; this only fetches its status.
        EXPECT_EQ(255, loser.WaitForExit(0));
        EXPECT_EQ(APP_TITLE, winner.WaitForTitle());
        EXPECT_FALSE(winner.Exited());
        EXPECT_EQ(0, winner.Terminate());
        // A manager that could not use the lock would run unguarded and say so. Neither may do
        // that here, so a lock left behind has to be taken over, not given up on.
        for (const char* errors : {"first.err", "second.err"})
            EXPECT_FALSE(ReadFile(tree.root / errors).Contains("single-instance lock"))
                << ReadFile(tree.root / errors);
    }
}

// A settings path that names something other than a regular file, directly
// or through a link, is neither read nor replaced, and the manager says so.
TEST(App, SettingsPathThatIsNoRegularFileIsLeftAsItIs) {
    // The last flag puts the node into the root with a link to it in the start-up directory, so
    // that the kind of file must be judged after following links.
    const struct {
        const char* what;
        mode_t type;
        bool throughLink;
    } cases[] = {
        {"character device", S_IFCHR, false},
        {"device through a link", S_IFCHR, true},
        {"fifo", S_IFIFO, false},
        {"directory", S_IFDIR, false},
        {"directory through a link", S_IFDIR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BareTree tree;
        // A copy of /dev/full: the manager must not replace it.
        const wxString node = c.throughLink ? tree.root / "node" : tree.Ini();
        // The device number only counts for the character device; a fifo is given 0. An ordinary
        // user can make a fifo, so that row runs everywhere, and any error other than EPERM fails
        // the test.
        if (c.type == S_IFDIR) {
            ASSERT_TRUE(wxFileName::Mkdir(node));
        } else if (mknod(node.fn_str(), c.type | 0666, c.type == S_IFCHR ? makedev(1, 7) : 0) !=
                   0) {
            // Only root may make a device.
            ASSERT_EQ(EPERM, errno);
            continue;
        }
        if (c.throughLink)
            ASSERT_EQ(0, symlink("../node", tree.Ini().fn_str()));
        const wxString errors = tree.root / "manager.err";
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, {}, errors);
        // Reading the device would yield zero bytes without end, and opening the fifo would wait
        // for a writer: a window that comes up shows that the settings path was judged before it
        // was read.
        EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
        EXPECT_TRUE(manager.AloneAfterStartup()) << "a box came up";
        EXPECT_EQ(0, manager.Terminate());

        struct stat info;
        ASSERT_EQ(0, lstat(node.fn_str(), &info));
        // Only the type is compared, since the umask may have taken bits from the mode. For the
        // device, its number has to be the same as well.
        EXPECT_EQ(c.type, info.st_mode & S_IFMT);
        if (c.type == S_IFCHR)
            EXPECT_EQ(makedev(1, 7), info.st_rdev);
        wxArrayString names;
        wxDir::GetAllFiles(tree.Startup(), &names, wxString(), wxDIR_FILES | wxDIR_HIDDEN);
        // The node itself may be listed when it stands at the settings path, so the list need not
        // be empty here; just hidden names count as left-overs.
        for (const wxString& name : names)
            EXPECT_FALSE(wxFileName(name).GetFullName().StartsWith(".")) << name;
        EXPECT_TRUE(ReadFile(errors).Contains("cannot write the settings file " + tree.Ini() +
                                              ": not a regular file"))
            << ReadFile(errors);
    }
}

// Lines the manager does not change keep their bytes, in whatever encoding
// the file was written: the password above all.
TEST(App, SettingsFileIsWrittenBackInItsOwnEncoding) {
    // The byte 0xff never occurs in UTF-8, so the first password cannot be read as such and must
    // survive another way. A byte order mark has to stay at the very start and must not become
    // part of the first group's header.
    const struct {
        const char* what;
        std::string start;    // before the password line
        std::string password; // the value's bytes
    } cases[] = {
        {"one byte a character", "", "pa\xa7w\xe4rd \xc0\xff"},
        {"UTF-8", "", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c \xc2\xa7"},
        {"UTF-8 with a byte order mark", "\xef\xbb\xbf",
         "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BareTree tree;
        // Several keys are missing, so the manager has something to add and does rewrite the file;
        // a complete one would prove less.
        WriteBytes(tree.Ini(), c.start + "[app]\npasswordDB=" + c.password +
                                   "\nuserDB=ov\n[server]\nperiod_generate=3\n");
        RunOnce(tree);
        // The text RunOnce returns is passed over on purpose: it has been decoded, while the bytes
        // themselves are to be compared.
        const std::string written = ReadBytes(tree.Ini());
        // Searching backwards from position 0 can only match at the start, so the result is 0 when
        // the file begins with this text and npos otherwise.
        EXPECT_EQ(0u,
                  written.rfind(c.start + "[app]\npasswordDB=" + c.password + "\nuserDB=ov\n", 0))
            << written;
        EXPECT_NE(std::string::npos, written.find("[server]\nperiod_generate=3\n")) << written;
        EXPECT_NE(std::string::npos,
                  written.find("\nroot-path=" + std::string(tree.root.Path().utf8_str()) + "\n"))
            << written;
    }
}

// Without a display the manager cannot run; it must not end as a refused
// second copy does (255).
TEST(App, NoDisplayIsNotTakenForASecondCopy) {
    BareTree tree;
    const wxString errors = tree.root / "manager.err";
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {},
                           {"DISPLAY=:4711", "WAYLAND_DISPLAY"}, errors);
    // The status is compared exactly: 255 would be taken for a refused second copy, and -1 would
    // mean that the manager was still running after ten seconds.
    EXPECT_EQ(kNoDisplayStatus, manager.WaitForExit(10000)) << ReadFile(errors);
    EXPECT_FALSE(wxFileExists(tree.Ini()));
}

// An installation root deeper than one path can name: the manager works in
// it, starts its instances there and writes its settings into the start-up
// directory.
TEST(App, RootDeeperThanOnePathCanName) {
    PortLock ports;
    TempDir base;
    TempDir shallow;
    // The script cannot be given a path this long, so the tree is made in a shallow place first
    // and then moved down as a whole.
    ASSERT_EQ(
        0, std::system(
               ("'" + SourceDir() + "/scripts/make-tree' '" + shallow / "tree" + "'").utf8_str()));
    wxString deep = base.Path();
    // Linux takes at most 4096 bytes in one path and 255 in one name. Each round adds 201
    // characters, so a base of 20 characters ends at 4643 after 23 rounds, beyond the first limit
    // while every name keeps within the second.
    while (deep.length() < 4500)
        deep += "/" + wxString('d', 200);
    const int parent = OpenDirectory(deep, true);
    ASSERT_GE(parent, 0);
    // Relative to the open parent directory the new name is just "tree". A rename cannot cross
    // file systems, so both temporary directories must lie on the same one.
    ASSERT_EQ(0, renameat(AT_FDCWD, (shallow / "tree").fn_str(), parent, "tree"));
    close(parent);
    const wxString root = deep + "/tree";
    const int rootFd = OpenDirectory(root);
    ASSERT_GE(rootFd, 0);
    // The path through /proc is short however deep the root lies. It works only while rootFd is
    // open, which is why that is closed near the end.
    auto readInRoot = [&](const char* name) {
        return ReadBytes(wxString::Format("/proc/self/fd/%d/%s", rootFd, name));
    };

    // Ruby cannot load a script that deep: the instance is a shell that
    // leaves a mark in its working directory and stays.
    const int settings = openat(rootFd, "startup/orvand-protocol-server.ini",
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(settings, 0);
    // With exec the shell becomes the sleep, so the instance is a single process, and ending it
    // leaves no child behind.
    const std::string command =
        "[server]\ncommand=sh -c 'echo started >> instance-mark; exec sleep 60'\n";
    ASSERT_EQ(static_cast<ssize_t>(command.size()),
              write(settings, command.data(), command.size()));
    close(settings);

    TempDir home;
    const wxString errors = home / "manager.err";
    {
        ManagerProcess manager(MANAGER_BINARY, root + "/startup", home.Path(), {}, {}, errors);
        EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
        // The first instance started in the tree's application directory.
        EXPECT_TRUE(WaitFor([&] { return !readInRoot("rails_app/instance-mark").empty(); }))
            << ReadFile(errors);
        EXPECT_EQ(0, manager.Terminate());
    }
    const std::string written = readInRoot("startup/orvand-protocol-server.ini");
    EXPECT_NE(std::string::npos, written.find("root-path=" + std::string(root.utf8_str()) + "\n"))
        << written.substr(0, 200);
    EXPECT_FALSE(ReadFile(errors).Contains("working directory")) << ReadFile(errors);
    close(rootFd);
    // The toolkit cannot remove what it cannot name.
    ASSERT_EQ(0, std::system(("rm -rf '" + base.Path() + "'").utf8_str()));
}

// A group named again further down (by hand, or by a script that appends
// one) and a key given twice: the manager starts without a word from the
// toolkit, the first value of a key holds, and the file written back has
// each group once with everything else the user wrote, in a file with
// Windows line ends too.
TEST(App, RepeatedGroupsAndKeysStartAndKeepTheFirstValue) {
    const std::string lines[] = {"; written by hand",
                                 "[server]",
                                 "boot_limit_seconds=90",
                                 "[custom]",
                                 "kept=yes",
                                 "; appended by a script",
                                 "[server]",
                                 "boot_limit_seconds=60",
                                 "output_log_limit_mb=16",
                                 "[app]",
                                 "passwordDB=first secret",
                                 "passwordDB=second secret",
                                 "[SERVER]",
                                 "period_generate=5"};
    for (const std::string lineEnd : {"\n", "\r\n"}) {
        SCOPED_TRACE(lineEnd == "\n" ? "line feeds" : "carriage returns and line feeds");
        BareTree tree;
        std::string text;
        for (const std::string& line : lines)
            text += line + lineEnd;
        // Written as bytes, so that no conversion of line ends undoes the second round.
        WriteBytes(tree.Ini(), text);
        const wxString errors = tree.root / "manager.err";
        ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, {}, errors);
        EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
        EXPECT_TRUE(manager.AloneAfterStartup()) << "a box came up";
        EXPECT_EQ(0, manager.Terminate());

        const wxString root = tree.root.Path();
        EXPECT_EQ("; written by hand\n"
                  "[server]\nboot_limit_seconds=90\noutput_log_limit_mb=16\nperiod_generate=5\n"
                  "command=ruby script/server mongrel -e production\n"
                  "server=127.0.0.1:80\n"
                  "statistics_command=ruby script/runner PointEventByHour.calc_statistics\n"
                  "statistics_limit_minutes=60\n"
                  "[custom]\nkept=yes\n; appended by a script\n"
                  "[app]\npasswordDB=first secret\nroot-path=" +
                      root + "\npathDB=" + root +
                      "\nuserDB=root\n"
                      "[i18n]\nLanguage=\n"
                      "[browser]\ncommand=firefox localhost\n",
                  ReadFile(tree.Ini()));
        const wxString said = ReadFile(errors);
        EXPECT_TRUE(said.Contains("line 8: [server] boot_limit_seconds repeats line 3")) << said;
        EXPECT_TRUE(said.Contains("line 12: [app] passwordDB repeats line 11")) << said;
        // A repeated key is reported by name and line numbers, never by value, as the value may be
        // the password.
        EXPECT_FALSE(said.Contains("secret")) << said;
    }
}

// Groups and keys are told apart as the toolkit tells them apart; what is
// merged, the toolkit then reads without an assertion.
TEST(App, RepeatedGroupsMergeAsTheToolkitNamesThem) {
    const struct {
        const char* what;
        const char* text;
        const char* merged; // nullptr: the text as it is
        const char* repeated;
    } cases[] = {
        {"no repeat, blank lines and line ends kept", "[a]\nx=1\n\n[b]\r\ny=2\r\n[a/b]\nx=3",
         nullptr, ""},
        {"keys and the comments among them join; what follows stays",
         "[a]\nx=1\n; about b\n[b]\ny=2\n[a]\n; note\nz=3\n; about c\n[c]\n",
         "[a]\nx=1\n; note\nz=3\n; about b\n[b]\ny=2\n; about c\n[c]\n", ""},
        {"same group, other case, escapes and path",
         "[Server]\na=1\n[ser\\ver]\nb=2\n[x/../server]\nc=3\n", "[Server]\na=1\nb=2\nc=3\n", ""},
        {"key again, other case and blanks", "[a]\nx=1\n X = 2\n[a]\nx=3\n", "[a]\nx=1\n",
         "3:2 [a] X; 5:2 [a] x; "},
        {"escaped = in a key", "[a]\nk\\=1=2\nk\\=1=3\nk=4\n", "[a]\nk\\=1=2\nk=4\n",
         "3:2 [a] k=1; "},
        {"above every group", "x=1\n[a]\ny=1\n[]\nx=2\nz=3\n", "x=1\nz=3\n[a]\ny=1\n",
         "5:1 [] x; "},
        {"first group without keys", "[a]\n; empty\n[b]\nk=1\n[a]\nx=1\n",
         "[a]\n; empty\nx=1\n[b]\nk=1\n", ""},
        {"a later group without keys", "[a]\nx=1\n[b]\n[a]\n; only this\n",
         "[a]\nx=1\n[b]\n; only this\n", ""},
        {"no closing bracket is no header", "[a]\nx=1\n[b\nx=2\n", "[a]\nx=1\n[b\n", "4:2 [a] x; "},
        {"lone carriage returns", "[a]\rx=1\r[a]\rx=2\r", "[a]\nx=1\n", "4:2 [a] x; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RepeatedKey> repeated;
        const wxString merged = MergeRepeatedGroups(c.text, &repeated);
        // With nothing to merge, the text must come back unchanged, down to a missing last line
        // end.
        EXPECT_EQ(c.merged ? c.merged : c.text, merged);
        wxString said;
        for (const RepeatedKey& key : repeated)
            said << key.line << ":" << key.firstLine << " [" << key.group << "] " << key.key
                 << "; ";
        EXPECT_EQ(c.repeated, said);
        // Its complaints about malformed lines are not the point here.
        wxLogNull quiet;
        // A string stream hands the text out as UTF-8, so the reader is given the matching
        // conversion.
        wxStringInputStream in(merged);
        wxFileConfig config(in, wxConvUTF8);
    }
}

// A line with a value and no key makes the toolkit assert while the
// settings are read, before error.log is open: the manager goes on, and the
// journal and then error.log say what happened.
TEST(App, ToolkitAssertionIsReportedAndTheManagerGoesOn) {
    // The socket has to be there before the manager starts, as the assertion comes early in its
    // start; where it cannot be had, the test is skipped.
    JournalSocket journal;
    if (!journal.Error().empty())
        GTEST_SKIP() << journal.Error();
    BareTree tree;
    WriteFile(tree.Ini(), "[server]\n=value without a key\nperiod_generate=3\n");
    const wxString errors = tree.root / "manager.err";
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, {}, errors);
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_TRUE(manager.AloneAfterStartup()) << "a box came up";

    const char assertionId[] = "e996673331e7455d9ba12b544b82dbb1";
    std::vector<JournalSocket::Entry> entries = journal.WaitForEntries(1);
    ASSERT_FALSE(entries.empty());
    const JournalSocket::Entry& first = entries.front();
    EXPECT_EQ(assertionId, first.at("MESSAGE_ID"));
    // Journal priorities are those of syslog, where 3 stands for an error.
    EXPECT_EQ("3", first.at("PRIORITY"));
    const std::string message = first.at("MESSAGE");
    EXPECT_EQ(0u, message.rfind("toolkit assertion failed: ", 0)) << message;
    // The file name and the condition are the toolkit's own wording of its assertion, so a toolkit
    // that words it otherwise fails here without any change in the manager.
    EXPECT_NE(std::string::npos, message.find("fileconf.cpp")) << message;
    EXPECT_NE(std::string::npos, message.find("strName.empty()")) << message;

    // In error.log once it is open, among the lines of the launches that
    // could not be made.
    const wxString log = ReadFile(tree.root / "error.log");
    wxString others = log;
    // Replace changes the string in place and returns how often it found the text, hence the copy.
    // A count of 1 shows that the message held back until the log was open is written once, as the
    // end of its line.
    EXPECT_EQ(1u, others.Replace(": " + wxString::FromUTF8(message) + "\n", wxString())) << log;
    EXPECT_TRUE(ReadFile(errors).Contains(wxString::FromUTF8(message))) << ReadFile(errors);
    EXPECT_EQ(0, manager.Terminate());
    // Read as far as the toolkit could: the key after the line holds.
    EXPECT_TRUE(ReadFile(tree.Ini()).Contains("period_generate=3\n")) << ReadFile(tree.Ini());
}
