// The program as a user starts it: the real binary in a temporary tree.
#include "app/App.h"
#include "app/AppSettings.h"
#include "support/ManagerProcess.h"
#include "support/TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A bare tree: root with a start-up directory and nothing of the stack, so
// no instance can start and a run takes a second or two.
struct BareTree {
    TempDir root;
    TempDir home;
    wxString Startup() const { return root / "startup"; }
    wxString Ini() const { return Startup() + "/orvand-protocol-server.ini"; }
    BareTree() { wxFileName::Mkdir(Startup()); }
};

// Runs the manager once to its end by SIGTERM and returns the settings file.
wxString RunOnce(const BareTree& tree) {
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {},
                           {"ORVAND_TEST_VALUE=expanded-value"});
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_EQ(0, manager.Terminate());
    return ReadFile(tree.Ini());
}

} // namespace

TEST(App, FirstRunWritesEveryKeyButThePasswordInOrder) {
    BareTree tree;
    WriteFile(tree.root / "error.log", "old line of an earlier run\n");

    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    // The event log lies in the installation root and starts empty.
    EXPECT_TRUE(wxFileExists(tree.root / "error.log"));
    EXPECT_EQ("", ReadFile(tree.root / "error.log"));
    ASSERT_EQ(0, manager.Terminate());

    const wxString root = tree.root.Path();
    EXPECT_EQ("[i18n]\nLanguage=\n"
              "[app]\nroot-path=" +
                  root + "\npathDB=" + root +
                  "\nuserDB=root\n"
                  "[server]\ncommand=ruby script/server mongrel -e production\n"
                  "server=127.0.0.1:80\nperiod_generate=1\n"
                  "[browser]\ncommand=firefox localhost\n",
              ReadFile(tree.Ini()));
    EXPECT_FALSE(wxFileExists(tree.root / "orvand-protocol-server.ini"));
}

TEST(App, ExistingFileKeepsOrderPasswordAndExpandsReferences) {
    BareTree tree;
    WriteFile(tree.Ini(), "[server]\nserver=$ORVAND_TEST_VALUE/x\nperiod_generate=12abc\n"
                          "[app]\npasswordDB=hand-written secret\nuserDB=ov\n");
    const wxString written = RunOnce(tree);
    const wxString root = tree.root.Path();
    EXPECT_EQ("[server]\nserver=expanded-value/x\nperiod_generate=12\n"
              "command=ruby script/server mongrel -e production\n"
              "[app]\npasswordDB=hand-written secret\nuserDB=ov\nroot-path=" +
                  root + "\npathDB=" + root +
                  "\n"
                  "[i18n]\nLanguage=\n"
                  "[browser]\ncommand=firefox localhost\n",
              written);
}

TEST(App, PeriodIsParsedFromItsLeadingNumberAndKeptInRange) {
    const struct {
        const char* stored;
        const char* writtenBack;
    } cases[] = {{"", "1"},
                 {"abc", "0"},
                 {"12abc", "12"},
                 {"-5", "0"},
                 {"720", "720"},
                 {"721", "720"},
                 {"99999999999999999999999", "720"},
                 {"-99999999999999999999999", "0"}};
    for (const auto& c : cases) {
        BareTree tree;
        WriteFile(tree.Ini(), wxString("[server]\nperiod_generate=") + c.stored + "\n");
        const wxString written = RunOnce(tree);
        EXPECT_TRUE(written.Contains(wxString("period_generate=") + c.writtenBack + "\n"))
            << "stored '" << c.stored << "', file now:\n"
            << written;
    }
}

TEST(App, SecondCopyEndsAtOnceAndLeavesTheSettingsAlone) {
    BareTree tree;
    const wxString original = "[server]\nperiod_generate=5\n";
    WriteFile(tree.Ini(), original);
    ManagerProcess first(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    ASSERT_EQ(APP_TITLE, first.WaitForTitle());

    ManagerProcess second(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    const int status = second.WaitForExit(10000);
    EXPECT_NE(-1, status) << "the second copy did not end by itself";
    EXPECT_NE(0, status);
    EXPECT_EQ(original, ReadFile(tree.Ini()));
    EXPECT_FALSE(first.Exited());

    EXPECT_EQ(0, first.Terminate());
    // After the first copy has ended, a new one starts normally.
    ManagerProcess third(MANAGER_BINARY, tree.Startup(), tree.home.Path());
    EXPECT_EQ(APP_TITLE, third.WaitForTitle());
    EXPECT_EQ(0, third.Terminate());
}

TEST(App, StartedFromTheFilesystemRootUsesItAsInstallationRoot) {
    if (wxFileExists("/orvand-protocol-server.ini") || wxFileExists("/error.log"))
        GTEST_SKIP() << "files of an earlier run are in /";
    TempDir home;
    ManagerProcess manager(MANAGER_BINARY, "/", home.Path());
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_EQ(0, manager.Terminate());
    const wxString written = ReadFile("/orvand-protocol-server.ini");
    wxRemoveFile("/orvand-protocol-server.ini");
    wxRemoveFile("/error.log");
    EXPECT_TRUE(written.Contains("root-path=/\n")) << written;
    EXPECT_TRUE(written.Contains("pathDB=/\n")) << written;
}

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
    ASSERT_EQ(0, symlink("../shared/common.ini", tree.Ini().fn_str()));

    const wxString written = RunOnce(tree);
    struct stat info;
    ASSERT_EQ(0, lstat(tree.Ini().fn_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    EXPECT_TRUE(written.StartsWith("[server]\nperiod_generate=7\n")) << written;
    EXPECT_TRUE(written.Contains("root-path=" + tree.root.Path() + "\n")) << written;
    wxArrayString names;
    wxDir::GetAllFiles(tree.root / "shared", &names, wxString(), wxDIR_FILES | wxDIR_HIDDEN);
    EXPECT_EQ(1u, names.size()) << wxJoin(names, ' ');
}

TEST(App, UnwritableSettingsPathLeavesNoTemporaryFile) {
    BareTree tree;
    wxFileName::Mkdir(tree.Ini());
    const wxString errors = tree.root / "manager.err";
    ManagerProcess manager(MANAGER_BINARY, tree.Startup(), tree.home.Path(), {}, {}, errors);
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_TRUE(manager.AloneAfterStartup()) << "a box came up";
    EXPECT_EQ(0, manager.Terminate());
    wxArrayString names;
    wxDir::GetAllFiles(tree.Startup(), &names, wxString(), wxDIR_FILES | wxDIR_HIDDEN);
    EXPECT_TRUE(names.empty()) << wxJoin(names, ' ');
    EXPECT_TRUE(ReadFile(errors).Contains("cannot write the settings file " + tree.Ini()))
        << ReadFile(errors);
}

TEST(App, PasswordIsReadVerbatimAndOtherValuesExpanded) {
    TempDir root;
    wxFileName::Mkdir(root / "startup");
    WriteFile(root / "startup/orvand-protocol-server.ini",
              "[app]\npasswordDB=pa$$word x$HOME ${HOME}\nuserDB=$ORVAND_TEST_USER\n");
    wxSetEnv("ORVAND_TEST_USER", "expanded-user");
    wxAppConsole* const testApp = wxAppConsole::GetInstance();
    {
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
    TempDir places;
    const wxString missing = places / "missing";
    wxFileName::Mkdir(places / "runtime");
    wxFileName::Mkdir(places / "home");
    wxFileName::Mkdir(places / "tmp");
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BareTree tree;
        const wxString errors = tree.root / "first.err";
        ManagerProcess first(MANAGER_BINARY, tree.Startup(), c.home, {}, c.environment, errors);
        EXPECT_EQ(APP_TITLE, first.WaitForTitle());
        EXPECT_TRUE(first.AloneAfterStartup()) << "a box came up";
        ManagerProcess second(MANAGER_BINARY, tree.Startup(), c.home, {}, c.environment,
                              tree.root / "second.err");
        if (c.lockDirectory.empty()) {
            // Unguarded: both run, and each says so once.
            EXPECT_EQ(APP_TITLE, second.WaitForTitle());
            EXPECT_EQ(0, second.Terminate());
            EXPECT_EQ(1u, wxSplit(ReadFile(errors).Trim(), '\n').size()) << ReadFile(errors);
            EXPECT_TRUE(ReadFile(errors).Contains("single-instance lock")) << ReadFile(errors);
        } else {
            EXPECT_EQ(255, second.WaitForExit(10000));
            EXPECT_TRUE(wxFileExists(c.lockDirectory + "/" + APP_TITLE));
            EXPECT_EQ("", ReadFile(errors));
        }
        EXPECT_EQ(0, first.Terminate());
    }
    struct stat info;
    ASSERT_EQ(0, stat((places / "tmp").fn_str(), &info));
}

TEST(App, NonAsciiRootUnderAnAsciiLocale) {
    PortLock ports;
    TempDir base;
    const wxString root = base / wxString::FromUTF8("второе дерево");
    const wxString layout = "'" + SourceDir() + "/scripts/make-tree' '" + root + "'";
    ASSERT_EQ(0, std::system(layout.utf8_str()));
    TempDir home;
    ManagerProcess manager(MANAGER_BINARY, root + "/startup", home.Path(), {},
                           {"LANG=C", "LC_ALL=C"});
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_TRUE(wxFileExists(root + "/error.log"));
    // The first instance starts in the tree: its directory reached the child
    // byte for byte.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(root + "/record/server.log").empty(); }));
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
    EXPECT_TRUE(manager.AloneAfterStartup()) << "a box came up";
    EXPECT_EQ(0, manager.Terminate());
    EXPECT_TRUE(ReadFile(errors).Contains("error.log")) << ReadFile(errors);
}
