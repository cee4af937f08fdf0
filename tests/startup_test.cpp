// Bringing the four instances up against real servers, and probing them.
#include "app/AppSettings.h"
#include "supervisor/HttpProbe.h"
#include "support/FrameDriver.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A fixture tree with the working directory at its root and a window over it.
struct Stack {
    FixtureTree tree;
    WorkingDirectory inRoot{tree.Root()};
    TestHost host;
    wxWeakRef<MainFrame> frame;

    Stack() { UseDefaultSettings(tree.Root()); }
    ~Stack() {
        if (frame)
            frame->Destroy();
    }
    MainFrame* Build(bool holdStartup = false) {
        if (holdStartup)
            host.timings.startupDelayMs = 3600 * 1000;
        frame = new MainFrame(wxTheApp);
        return frame;
    }
    // Builds the window and lets its own start-up sequence run.
    MainFrame* BuildAndStart() {
        Build();
        EXPECT_TRUE(WaitFor([&] { return frame->IsRunning(); }));
        return frame;
    }
    int Alive() {
        int alive = 0;
        for (int i = 0; i < MainFrame::instanceCount; ++i)
            alive += platform::ProcessAlive(frame->InstanceProcess(i)) ? 1 : 0;
        return alive;
    }
};

// A loopback listener that counts the connections made to it.
class CountingListener {
public:
    explicit CountingListener(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(m_fd, 8) == 0;
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~CountingListener() { close(m_fd); }
    bool Ok() const { return m_ok; }
    int Connections() {
        int fd;
        while ((fd = accept(m_fd, nullptr, nullptr)) >= 0) {
            ++m_count;
            close(fd);
        }
        return m_count;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    int m_count = 0;
};

wxString ProcessEnvironment(long pid, const wxString& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = name.ToStdString() + "=";
    std::string entry;
    while (std::getline(file, entry, '\0'))
        if (entry.rfind(prefix, 0) == 0)
            return wxString::FromUTF8(entry.substr(prefix.size()));
    return wxString();
}

} // namespace

TEST(Startup, LaunchesFourServersAndOpensTheBrowserOnceAfterTheSecond) {
    Stack stack;
    MainFrame* frame = stack.BuildAndStart();

    EXPECT_EQ("Orvand-Protocol server run", StatusText(frame));
    EXPECT_EQ("run", Lamp(frame));
    EXPECT_TRUE(frame->WatchdogActive());
    EXPECT_EQ(4, stack.Alive());

    const auto servers = stack.tree.Records("server");
    ASSERT_EQ(4u, servers.size());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(stack.tree / "rails_app", servers[i][0]);
        EXPECT_EQ(wxString::Format("mongrel -e production -p %d", 3000 + i),
                  wxJoin(wxArrayString(servers[i].begin() + 1, servers[i].end()), ' '));
        EXPECT_TRUE(frame->ProbeInstance(i)) << i;
    }
    // Order of starts: two instances, the browser, two instances.
    ASSERT_EQ(5u, stack.host.started.size());
    EXPECT_EQ(stack.tree / "mozilla/firefox", stack.host.started[2][0]);
    const auto browser = stack.tree.Records("firefox");
    ASSERT_EQ(1u, browser.size());
    EXPECT_EQ(stack.tree / "mozilla", browser[0][0]);
    EXPECT_EQ("localhost", browser[0][1]);
    EXPECT_EQ(stack.tree.Root(), wxGetCwd());

    // Start while running changes nothing.
    WriteFile(stack.tree / "rails_app/log/production.log", "kept\n");
    Click(frame, "ID_START");
    EXPECT_EQ(5u, stack.host.started.size());
    EXPECT_TRUE(wxFileExists(stack.tree / "rails_app/log/production.log"));

    // Stop, then Start: logs removed, the sequence again, no browser.
    Click(frame, "ID_STOP");
    EXPECT_FALSE(frame->IsRunning());
    WriteFile(stack.tree / "rails_app/log/development.log", "old\n");
    Click(frame, "ID_START");
    EXPECT_TRUE(frame->IsRunning());
    EXPECT_FALSE(wxFileExists(stack.tree / "rails_app/log/production.log"));
    EXPECT_FALSE(wxFileExists(stack.tree / "rails_app/log/development.log"));
    EXPECT_EQ(9u, stack.host.started.size());
    EXPECT_EQ(1u, stack.tree.Records("firefox").size());
    EXPECT_EQ(4, stack.Alive());
    EXPECT_EQ("Orvand-Protocol server run", StatusText(frame));
}

TEST(Startup, StatusShowsWhetherAnyInstanceProcessLives) {
    const struct {
        std::vector<int> exitingPorts;
        const char* status;
        const char* lamp;
    } cases[] = {{{3000, 3001, 3002, 3003}, "Starting Orvand-Protocol server failed", "stop"},
                 {{3000, 3001, 3002}, "Orvand-Protocol server run", "run"}};
    for (const auto& c : cases) {
        Stack stack;
        for (int port : c.exitingPorts)
            stack.tree.SetBehaviour(port, "exit");
        // Long enough for a server told to exit to be gone when the sequence ends.
        stack.host.timings.launchSettleMs = 1000;
        MainFrame* frame = stack.BuildAndStart();
        EXPECT_EQ(wxString(c.status), StatusText(frame));
        EXPECT_EQ(wxString(c.lamp), Lamp(frame));
        EXPECT_TRUE(frame->IsRunning());
        EXPECT_TRUE(frame->WatchdogActive());
    }
}

TEST(Launch, FailuresStartNothingAndRestoreTheDirectory) {
    Stack stack;
    MainFrame* frame = stack.Build(true);

    // A program that does not exist: id 0 and no wait.
    appSettings.serverCommand = "no-such-server-program mongrel";
    stack.host.sleptMs = 0;
    frame->LaunchInstance(0);
    EXPECT_EQ(0, frame->InstanceProcess(0).pid);
    EXPECT_EQ(0, stack.host.sleptMs);
    EXPECT_TRUE(stack.host.started.empty());
    EXPECT_EQ(stack.tree.Root(), wxGetCwd());

    // A started instance, then the application directory goes away: the
    // relaunch starts nothing and keeps the old id.
    appSettings.serverCommand = "ruby script/server mongrel -e production";
    frame->LaunchInstance(1);
    const platform::ProcessId first = frame->InstanceProcess(1);
    EXPECT_NE(0, first.pid);
    EXPECT_EQ(stack.host.timings.launchSettleMs, stack.host.sleptMs);
    ASSERT_TRUE(wxRenameFile(stack.tree / "rails_app", stack.tree / "rails_app.moved"));
    frame->LaunchInstance(1);
    EXPECT_EQ(first.pid, frame->InstanceProcess(1).pid);
    EXPECT_EQ(1u, stack.host.started.size());
    EXPECT_EQ(stack.tree.Root(), wxGetCwd());
}

TEST(Launch, StackDirectoriesGoInFrontOfPathOnce) {
    Stack stack;
    MainFrame* frame = stack.Build(true);
    const wxString root = stack.tree.Root();
    const wxString front = root + "/bin/ImageMagick:" + root + "/ruby/bin:" + root + "/mysql/bin:";

    frame->PrepareChildEnvironment();
    wxString path;
    wxGetEnv("PATH", &path);
    EXPECT_TRUE(path.StartsWith(front)) << path;
    const wxString rest = path.Mid(front.length());
    EXPECT_FALSE(rest.Contains("/bin/ImageMagick")) << path;
    EXPECT_FALSE(path.EndsWith(":")) << "an empty entry would search the current directory";

    for (int i = 0; i < 5; ++i)
        frame->PrepareChildEnvironment();
    frame->LaunchInstance(0);
    wxString after;
    wxGetEnv("PATH", &after);
    EXPECT_EQ(path, after);

    // The instance inherited it, with MAGICK_HOME.
    const long pid = frame->InstanceProcess(0).pid;
    ASSERT_NE(0, pid);
    EXPECT_EQ(path, ProcessEnvironment(pid, "PATH"));
    EXPECT_EQ(root + "/bin/ImageMagick", ProcessEnvironment(pid, "MAGICK_HOME"));
}

TEST(Probe, AnyStatusLineIsAnAnswerAndSilenceIsNot) {
    Stack stack;
    stack.tree.SetBehaviour(3001, "404");
    stack.tree.SetBehaviour(3002, "500");
    stack.tree.SetBehaviour(3003, "hang");
    MainFrame* frame = stack.BuildAndStart();
    EXPECT_TRUE(frame->ProbeInstance(0));
    EXPECT_TRUE(frame->ProbeInstance(1));
    EXPECT_TRUE(frame->ProbeInstance(2));

    const wxLongLong before = wxGetLocalTimeMillis();
    EXPECT_FALSE(frame->ProbeInstance(3));
    const long waited = (wxGetLocalTimeMillis() - before).ToLong();
    EXPECT_GE(waited, 1800); // the time-out, shortened to 2 s here
    EXPECT_LT(waited, 6000);
}

TEST(Probe, NothingListeningIsNoAnswerAtOnce) {
    // A port that was just free.
    int port;
    {
        CountingListener probe(0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        close(fd);
    }
    const wxLongLong before = wxGetLocalTimeMillis();
    EXPECT_FALSE(HttpAnswers(
        wxString::Format("http://localhost:%d/time?orvand=true", port).ToStdString(), 20));
    EXPECT_LT((wxGetLocalTimeMillis() - before).ToLong(), 1000);
}

TEST(Probe, AnInstanceWithoutALiveProcessIsNotContacted) {
    Stack stack;
    MainFrame* frame = stack.Build(true);
    CountingListener listener(3000);
    ASSERT_TRUE(listener.Ok());

    EXPECT_FALSE(frame->ProbeInstance(0));    // never started: id 0
    appSettings.serverCommand = "sh -c true"; // starts and ends at once
    frame->LaunchInstance(0);
    ASSERT_NE(0, frame->InstanceProcess(0).pid);
    ASSERT_TRUE(WaitFor([&] { return !platform::ProcessAlive(frame->InstanceProcess(0)); }));
    EXPECT_FALSE(frame->ProbeInstance(0));
    EXPECT_EQ(0, listener.Connections());

    // The listener does count a real contact.
    EXPECT_FALSE(HttpAnswers("http://localhost:3000/time?orvand=true", 1));
    EXPECT_EQ(1, listener.Connections());
}

TEST(ProcessIdentity, AReusedOrDeadIdIsNeitherCountedNorKilled) {
    TempDir dir;
    WorkingDirectory in(dir.Path());
    wxArrayString sleeper;
    sleeper.Add(platform::FindProgram("sleep", dir.Path()));
    sleeper.Add("30");
    const platform::ProcessId real = platform::StartProcess(sleeper);
    ASSERT_NE(0, real.pid);
    ASSERT_TRUE(platform::ProcessAlive(real));

    // Same id, another start time: some other process now.
    platform::ProcessId other = real;
    other.startTime += 1;
    EXPECT_FALSE(platform::ProcessAlive(other));
    EXPECT_TRUE(platform::KillProcess(other, 100));
    EXPECT_TRUE(platform::ProcessAlive(real));

    EXPECT_TRUE(platform::KillProcess(real, 2000));
    // Until the toolkit reaps it the child is a zombie: gone all the same.
    EXPECT_FALSE(platform::ProcessAlive(real));
    EXPECT_FALSE(platform::ProcessAlive(platform::ProcessId()));
}

TEST(ProgramLookup, WorkingDirectoryFirstThenPath) {
    TempDir dir;
    WriteFile(dir / "tool", "#!/bin/sh\n");
    wxFileName(dir / "tool").SetPermissions(0755);
    WriteFile(dir / "sh", "#!/bin/sh\n");
    wxFileName(dir / "sh").SetPermissions(0755);
    WriteFile(dir / "plain", "not executable\n");
    wxFileName::Mkdir(dir / "adir");

    EXPECT_EQ(dir / "tool", platform::FindProgram("tool", dir.Path()));
    EXPECT_EQ(dir / "sh", platform::FindProgram("sh", dir.Path())); // before PATH's sh
    EXPECT_TRUE(platform::FindProgram("sh", dir / "adir").EndsWith("/sh"));
    EXPECT_NE(dir / "sh", platform::FindProgram("sh", dir / "adir"));
    EXPECT_EQ("", platform::FindProgram("plain", dir.Path()));
    EXPECT_EQ("", platform::FindProgram("adir", dir.Path()));
    EXPECT_EQ("", platform::FindProgram("no-such-program-anywhere", dir.Path()));
    EXPECT_EQ(dir / "tool", platform::FindProgram("./tool", dir.Path()));
}
