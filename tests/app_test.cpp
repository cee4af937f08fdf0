// The program as a user starts it: the real binary in a temporary tree.
#include "app/App.h"
#include "support/ManagerProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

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

TEST(App, PeriodIsParsedFromItsLeadingNumber) {
    const struct {
        const char* stored;
        const char* writtenBack;
    } cases[] = {{"", "1"}, {"abc", "0"}, {"12abc", "12"}, {"-3", "-3"}};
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
