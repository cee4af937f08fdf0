// The manager against a real stack: a Rails application served by puma in
// cluster mode, and a MariaDB server. scripts/test-real-stack prepares both
// and runs this program in a network namespace of its own under Xvfb; the
// environment names what it prepared:
//   REAL_STACK_TREE      installation tree, rails_app holding the application
//   REAL_STACK_DB_USER   database account of the application and the manager
//   REAL_STACK_DB_PASSWORD
// The application's config/puma.rb writes tmp/clean-exit/PID when a puma
// master with that id ends by itself (never when it is killed).
#include "XRC_resource/resource.h"
#include "app/AppSettings.h"
#include "support/FrameDriver.h"
#include "support/ManagerProcess.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>

namespace {

const int bootTimeoutMs = 240000; // four clusters booting on a loaded machine

wxString Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? wxString::FromUTF8(value) : wxString();
}

wxString Tree() {
    return Env("REAL_STACK_TREE");
}

// The HTTP status of GET url, "000" when nothing answered.
wxString Status(int port, const wxString& path = "/time") {
    return CommandOutput({"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}",
                          wxString::Format("http://127.0.0.1:%d%s", port, path).ToStdString()})
        .Trim();
}

bool AllAnswer() {
    for (int port = 3000; port < 3004; ++port)
        if (Status(port) != "200")
            return false;
    return true;
}

long ParentOf(long pid) {
    const wxString stat(ReadBytes(wxString::Format("/proc/%ld/stat", pid)));
    long parent = 0;
    stat.AfterLast(')').Trim(false).AfterFirst(' ').BeforeFirst(' ').ToLong(&parent);
    return parent;
}

// The command line, arguments separated by blanks; puma puts its title there.
wxString CommandLine(long pid) {
    std::string line = ReadBytes(wxString::Format("/proc/%ld/cmdline", pid));
    std::replace(line.begin(), line.end(), '\0', ' ');
    return wxString::FromUTF8(line.c_str()).Trim();
}

// The puma masters of the tree (the manager's children there), by port.
std::map<int, long> Masters(long manager) {
    std::map<int, long> masters;
    for (long pid : ProcessesWorkingIn(Tree() + "/rails_app")) {
        if (ParentOf(pid) != manager)
            continue;
        // "puma 5.6.5 (tcp://0.0.0.0:3001) [rails_app]" once booted.
        const wxString line = CommandLine(pid);
        for (int port = 3000; port < 3004; ++port)
            if (line.Contains(wxString::Format(":%d)", port)) ||
                line.EndsWith(wxString::Format(" -p %d", port)))
                masters[port] = pid;
    }
    return masters;
}

std::vector<long> ChildrenOf(long parent) {
    std::vector<long> children;
    for (long pid : ProcessesWorkingIn(Tree() + "/rails_app"))
        if (ParentOf(pid) == parent)
            children.push_back(pid);
    return children;
}

bool Alive(long pid) {
    const wxString stat(ReadBytes(wxString::Format("/proc/%ld/stat", pid)));
    return !stat.empty() && !stat.AfterLast(')').Trim(false).StartsWith("Z");
}

bool EndedCleanly(long master) {
    return wxFileExists(Tree() + wxString::Format("/rails_app/tmp/clean-exit/%ld", master));
}

// Every row of the application's table, in order, as the client prints it.
wxString Rows() {
    int status = -1;
    const wxString rows = CommandOutput(
        {"mariadb", "-N", "-e", "SELECT id, value FROM readings ORDER BY id", "ov_development"},
        &status);
    EXPECT_EQ(status, 0);
    return rows;
}

void Sql(const std::string& statement) {
    int status = -1;
    CommandOutput({"mariadb", "-e", statement, "ov_development"}, &status);
    ASSERT_EQ(status, 0) << statement;
}

class RealStack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Tree().empty()) << "run by scripts/test-real-stack";
        ASSERT_TRUE(wxDirExists(Tree() + "/rails_app/app"));
    }
};

// The program itself, as the operator starts it: four clusters come up one
// after another, a killed master is replaced, and closing lets every master
// end by itself and leaves nothing of puma behind.
TEST_F(RealStack, TheProgramRunsFourClustersGetsAKilledMasterBackAndEndsThemCleanly) {
    TempDir home;
    ManagerProcess manager(MANAGER_BINARY, Tree() + "/startup", home.Path());
    ASSERT_TRUE(manager.Started());
    ASSERT_TRUE(WaitFor(AllAnswer, bootTimeoutMs)) << "not all four instances answered";
    EXPECT_EQ(Status(3000, "/time?orvand=true"), "200"); // what the watchdog asks
    std::map<int, long> masters = Masters(manager.Pid());
    ASSERT_EQ(masters.size(), 4u);

    // A cluster whose master is killed outright: its workers go with it and
    // the manager starts it again between ticks.
    const long killed = masters[3001];
    const std::vector<long> workers = ChildrenOf(killed);
    EXPECT_EQ(workers.size(), 2u);
    kill(static_cast<pid_t>(killed), SIGKILL);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::map<int, long> now = Masters(manager.Pid());
            return now.count(3001) && now.at(3001) != killed && Status(3001) == "200";
        },
        bootTimeoutMs))
        << "the killed master was not replaced";
    for (long worker : workers)
        EXPECT_FALSE(Alive(worker)) << "worker " << worker << " of the killed master";
    EXPECT_FALSE(EndedCleanly(killed));

    masters = Masters(manager.Pid());
    ASSERT_EQ(masters.size(), 4u);
    manager.Signal(SIGTERM); // closes as the close button does
    EXPECT_EQ(manager.WaitForExit(10000), 0);
    EXPECT_TRUE(ProcessesWorkingIn(Tree() + "/rails_app").empty()) << "puma left running";
    for (const auto& master : masters)
        EXPECT_TRUE(EndedCleanly(master.second)) << "port " << master.first << " was killed";
}

// The manager's own code in this process, with its waits shortened and the
// watchdog rung by the test: the probe gets its answer from puma, Stop lets
// every master finish, and a dump loaded back gives the same rows.
TEST_F(RealStack, TheProbeStopDumpAndLoadWorkAgainstTheRealStack) {
    WorkingDirectory root(Tree());
    TestHost host;
    UseDefaultSettings(Tree());
    appSettings.serverCommand = "puma -e production -w 2";
    appSettings.statisticsPeriod = 0;
    appSettings.databaseUser = Env("REAL_STACK_DB_USER");
    appSettings.databasePassword = Env("REAL_STACK_DB_PASSWORD");
    wxWeakRef<MainFrame> frame = new MainFrame(wxTheApp);
    frame->Show(true);
    ASSERT_TRUE(WaitFor([&] { return StateOf(frame) == Supervisor::State::Running; }, 60000));
    ASSERT_TRUE(WaitFor(AllAnswer, bootTimeoutMs)) << "not all four instances answered";
    Supervisor& supervisor = frame->GetSupervisor();
    std::vector<platform::ProcessId> before;
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        before.push_back(supervisor.InstanceProcess(i));

    ASSERT_TRUE(Tick(frame, 120000));
    EXPECT_TRUE(EventTexts(Tree() + "/error.log").empty()) << "an instance failed the probe";
    for (int i = 0; i < MainFrame::instanceCount; ++i)
        EXPECT_EQ(supervisor.InstanceProcess(i), before[i]) << "instance " << i << " replaced";

    Click(frame, "ID_STOP");
    ASSERT_TRUE(WaitSettled(frame));
    EXPECT_EQ(StateOf(frame), Supervisor::State::Stopped);
    EXPECT_TRUE(ProcessesWorkingIn(Tree() + "/rails_app").empty()) << "puma left running";
    for (const platform::ProcessId& master : before)
        EXPECT_TRUE(EndedCleanly(master.pid)) << "master " << master.pid << " was killed";

    const wxString rows = Rows();
    ASSERT_GT(rows.Freq('\n'), 1000);
    TempDir dumps;
    const wxString dump = dumps / "dump.sql";
    host.chosenFiles = {dump};
    Click(frame, "ID_MAKE_DUMP");
    ASSERT_TRUE(WaitSettled(frame, 120000));
    ASSERT_TRUE(wxFileExists(dump));
    EXPECT_TRUE(host.messages.empty()) << host.messages.front();

    Sql("DELETE FROM readings WHERE id % 3 = 0; UPDATE readings SET value = 'changed'");
    ASSERT_NE(Rows(), rows);
    host.answers = {wxYES};
    host.chosenFiles = {dump};
    Click(frame, "ID_LOAD_DUMP");
    ASSERT_TRUE(WaitSettled(frame, 120000));
    EXPECT_TRUE(host.messages.empty()) << host.messages.front();
    EXPECT_EQ(Rows(), rows);
    EXPECT_TRUE(ProcessesWorkingIn(Tree() + "/rails_app").empty());
    EXPECT_TRUE(CloseFrame(frame));
}

} // namespace

int main(int argc, char** argv) {
    return RunTestsInToolkit(argc, argv, [] {
        wxImage::AddHandler(new wxXPMHandler);
        wxXmlResource::Get()->InitAllHandlers();
        InitXmlResource();
    });
}
