// The front web server's balancer during a restart: each instance drained
// before its stop and back in rotation once its successor answers, and a
// manager page that cannot be used costing nothing but one journal line.
#include "app/AppSettings.h"
#include "supervisor/FrontBalancer.h"
#include "supervisor/Instance.h"
#include "support/FrameDriver.h"
#include "support/FrontServer.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Covers three layers in turn: reading the manager page into a balancer with its nonce and
// members, accepting a manager address only on this machine, and real restarts of the stack behind
// a private Apache. The stack tests point appSettings at a manager page, start the window, cause a
// restart or a repair, and judge the result from the manager page, the client's counts, the
// process ids and the journal. Settings must be changed after a FrontStack is built and before its
// Start(). Watcher threads poll the page while the main thread waits, and their findings are read
// only after the join.
const char kApachePage[] = R"(<?xml version='1.0' encoding='UTF-8' ?>
<httpd:manager xmlns:httpd='http://httpd.apache.org'>
  <httpd:balancers>
    <httpd:balancer>
      <httpd:name>balancer://other</httpd:name>
      <httpd:nonce>11111111-2222-3333-4444-555555555555</httpd:nonce>
      <httpd:workers><httpd:worker>
          <httpd:name>http://127.0.0.1:3001</httpd:name><httpd:port>3001</httpd:port>
          <httpd:status>Init Ok </httpd:status><httpd:busy>0</httpd:busy>
      </httpd:worker></httpd:workers>
    </httpd:balancer>
    <httpd:balancer>
      <httpd:name>balancer://orvand</httpd:name>
      <httpd:nonce>c48beaa7-7560-e7e4-6457-c949f6fa3360</httpd:nonce>
      <httpd:timeout>0</httpd:timeout>      <httpd:maxattempts>3</httpd:maxattempts>
      <httpd:workers>
        <httpd:worker>
          <httpd:name>http://127.0.0.1:3000</httpd:name>
          <httpd:scheme>http</httpd:scheme>
          <httpd:hostname>127.0.0.1</httpd:hostname>
          <httpd:port>3000</httpd:port>
          <httpd:status>Init Drn Ok </httpd:status>
          <httpd:busy>2</httpd:busy>
        </httpd:worker>
        <httpd:worker>
          <httpd:name>http://127.0.0.1:3001</httpd:name>
          <httpd:port>3001</httpd:port>
          <httpd:status>Init Err </httpd:status>
          <httpd:error_time>Fri, 18 Dec 2026 03:05:39 GMT</httpd:error_time>
          <httpd:busy>0</httpd:busy>
        </httpd:worker>
        <httpd:worker>
          <httpd:name>http://127.0.0.1:3002"><script></httpd:name>
          <httpd:port>3002</httpd:port>
          <httpd:status>Init Ok </httpd:status>
          <httpd:busy>0</httpd:busy>
        </httpd:worker>
      </httpd:workers>
    </httpd:balancer>
  </httpd:balancers>
</httpd:manager>
)";

TEST(BalancerPage, OnlyTheNamedBalancerAndMembersInTheExpectedShapesAreRead) {
    for (const char* name : {"orvand", "balancer://orvand"}) {
        const std::optional<BalancerPage> page = ReadBalancerPage(kApachePage, name);
        ASSERT_TRUE(page) << name;
        EXPECT_EQ(page->nonce, "c48beaa7-7560-e7e4-6457-c949f6fa3360");
        // The member whose name carries markup is not one to change.
        ASSERT_EQ(page->members.size(), 2u);
        EXPECT_EQ(page->members[0].name, "http://127.0.0.1:3000");
        EXPECT_EQ(page->members[0].port, 3000);
        EXPECT_EQ(page->members[0].busy, 2);
        EXPECT_TRUE(page->members[0].Draining());
        // Init Err is an error state, not a drained one: only the Drn word in 3000's status counts
        // as draining.
        EXPECT_EQ(page->members[1].port, 3001);
        EXPECT_FALSE(page->members[1].Draining());
    }
    std::string badNonce = kApachePage;
    // Both strings are 8 characters long, so only the nonce's content changes. Its & and = would
    // split a request's parameters if the nonce were copied into one, so the whole page is refused
    // rather than just this field.
    badNonce.replace(badNonce.find("c48beaa7"), 8, "c48&w=x;");
    // Each page must give no result at all, never a partly filled one. The cut at 700 characters
    // falls after orvand's name and nonce but before its workers, so finding those two is not
    // enough. The length 47 takes in the two stray bytes and the 45 characters after them.
    const struct {
        const char* what;
        std::string page;
    } unusable[] = {
        {"no such balancer",
         std::string(kApachePage)
             .replace(std::string(kApachePage).find("balancer://orvand"), 17, "balancer://orvanx")},
        {"the HTML page", "<html><body><h1>Load Balancer Manager</h1></body></html>"},
        {"garbage", std::string("\x01\xff<httpd:balancer><httpd:name>balancer://orvand", 47)},
        {"an unfinished element", std::string(kApachePage).substr(0, 700)},
        {"a nonce that is not one", badNonce},
        {"nothing", ""},
    };
    for (const auto& c : unusable)
        EXPECT_FALSE(ReadBalancerPage(c.page, "orvand")) << c.what;
}

TEST(FrontSettings, OnlyAManagerPageOnTheLoopbackIsUsed) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1/balancer-manager", true},
        {"http://127.0.0.1:8080/balancer-manager", true},
        {"https://localhost:8443/balancer-manager", true},
        {"http://LOCALHOST/balancer-manager", true},
        {"http://127.1.2.3/bm", true},
        {"http://[::1]:80/balancer-manager", true},
        {"http://192.168.1.10/balancer-manager", false},
        {"http://example.org/balancer-manager", false},
        {"http://127.0.0.1.example.org/balancer-manager", false},
        {"http://127.0.0.1@example.org/balancer-manager", false},
        {"http://localhost:80@example.org/", false},
        {"http://127.0.0.1:/balancer-manager", false},
        {"http://127.0.0.256/", false},
        {"ftp://127.0.0.1/balancer-manager", false},
        {"127.0.0.1/balancer-manager", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsLoopbackUrl(c.url), c.loopback) << c.url;
}

// Declared ahead of its body because FrontStack::Restart() calls it.
std::vector<Event> EventsOf(const std::vector<Event>& journal, Event::Kind kind, size_t from);

// The fixture's stand-in instances behind a private Apache, the window's own
// start-up, and a client sending requests through Apache.
struct FrontStack {
    FixtureTree tree;
    // Initialised from tree, so it must stay declared after it; members are destroyed in reverse
    // order, so the tree outlives it.
    WorkingDirectory inRoot{tree.Root()};
    TestHost host;
    // A weak reference turns null once the window is deleted, which is why the destructor tests it
    // first.
    wxWeakRef<MainFrame> frame;

    // Runs before a test sets its front web server values; setting those first would let the
    // defaults overwrite them.
    FrontStack() { UseDefaultSettings(tree.Root()); }
    ~FrontStack() {
        if (frame)
            frame->Destroy();
        // The condition is never met, so this waits out the full 200 ms. wxWidgets deletes a
        // destroyed top-level window later, from the event loop, and the processes are ended only
        // after that.
        WaitFor([] { return false; }, 200);
        EndStartedProcesses(host);
    }
    Supervisor& Sup() { return frame->GetSupervisor(); }
    bool Start() {
        frame = new MainFrame(wxTheApp);
        // Running alone is not enough: the second wait holds until each instance is Up, so that a
        // test begins with the full set. Either wait running out makes Start() return false.
        return WaitFor([&] { return StateOf(frame) == Supervisor::State::Running; }, 60000) &&
               WaitFor(
                   [&] {
                       for (int i = 0; i < Supervisor::instanceCount; ++i)
                           if (!Sup().GetInstance(i).Up())
                               return false;
                       return true;
                   },
                   60000);
    }
    size_t Restart() {
        // Marks where this restart's entries begin. With 12 events already in the journal, from is
        // 12 and the search starts at the thirteenth, so an earlier RestartComplete cannot end the
        // wait. Callers pass the returned index to FrontEvents() for the same reason.
        const size_t from = host.journal.size();
        Sup().Restart();
        EXPECT_TRUE(WaitFor(
            [&] { return !EventsOf(host.journal, Event::Kind::RestartComplete, from).empty(); },
            120000))
            << "the restart did not complete";
        return from;
    }
};

std::vector<Event> EventsOf(const std::vector<Event>& journal, Event::Kind kind, size_t from) {
    std::vector<Event> found;
    // A from of 0 searches the whole journal; one equal to its size finds nothing.
    for (size_t i = from; i < journal.size(); ++i)
        if (journal[i].kind == kind)
            found.push_back(journal[i]);
    return found;
}

std::vector<std::string> FrontEvents(const TestHost& host, size_t from) {
    std::vector<std::string> texts;
    for (const Event& event : EventsOf(host.journal, Event::Kind::FrontBalancerFailed, from))
        texts.push_back(event.text.ToStdString());
    return texts;
}

// The port after this one is used for the listener that stays silent, and the one after that for
// the refused connection.
constexpr int kFrontPort = 8089;

TEST(FrontRestart, EachInstanceIsDrainedFirstAndNoRequestThroughTheWebServerFails) {
    if (!FrontServerAvailable())
        GTEST_SKIP() << "apache2-bin is not installed";
    FrontStack stack;
    FrontServer apache(kFrontPort);
    ASSERT_TRUE(apache.Ready()) << apache.ErrorLog();
    // The order matters here: the stack's constructor has already set the defaults, and Start()
    // below creates the window that works with these values.
    appSettings.frontManagerUrl = apache.ManagerUrl();
    appSettings.frontBalancer = "orvand";
    ASSERT_TRUE(stack.Start());

    FrontClient client(apache.Url("/time?orvand=true"));
    // Traffic must be flowing before the restart begins, or zero failures would prove nothing.
    ASSERT_TRUE(WaitFor([&] { return client.Sent() > 0; }));
    // Seen from outside: each member is out of rotation at some point.
    std::vector<bool> drained(4, false);
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        // Polls without a pause, since a member may be drained only briefly. The watcher alone
        // writes to drained, and the test reads it after join(), so only the stop flag has to be
        // atomic.
        while (watching) {
            const std::optional<BalancerPage> page =
                ReadBalancerPage(apache.ManagerPage(), "orvand");
            // A page that could not be read is skipped and asked for again. Port 3002 sets
            // drained[2]; the range check keeps the index within the four entries.
            if (page)
                for (const BalancerPage::Member& member : page->members)
                    if (member.Draining() && member.port >= 3000 && member.port < 3004)
                        drained[member.port - 3000] = true;
        }
    });
    const size_t from = stack.Restart();
    // Counted once the restart is complete: from 150 sent, the wait ends at 171 or more, so
    // requests to the new instances are among those checked for failure.
    const int sentBefore = client.Sent();
    ASSERT_TRUE(WaitFor([&] { return client.Sent() > sentBefore + 20; }));
    watching = false;
    watcher.join();
    client.Finish();

    EXPECT_EQ(client.Failed(), 0) << "of " << client.Sent() << " requests";
    EXPECT_EQ(drained, std::vector<bool>(4, true));
    EXPECT_EQ(FrontEvents(stack.host, from), std::vector<std::string>());
    // Back in rotation, every one, and none left in error.
    const std::optional<BalancerPage> page = ReadBalancerPage(apache.ManagerPage(), "orvand");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->members.size(), 4u);
    // The exact text, trailing space included, rules out a leftover Drn or Err.
    for (const BalancerPage::Member& member : page->members)
        EXPECT_EQ(member.status, "Init Ok ") << member.name;
}

// A watchdog repair drains the silent instance too, and its successor is
// back in rotation once it answers.
TEST(FrontRestart, ARepairDrainsTheSilentInstanceFirst) {
    if (!FrontServerAvailable())
        GTEST_SKIP() << "apache2-bin is not installed";
    FrontStack stack;
    FrontServer apache(kFrontPort);
    ASSERT_TRUE(apache.Ready()) << apache.ErrorLog();
    appSettings.frontManagerUrl = apache.ManagerUrl();
    appSettings.frontBalancer = "orvand";
    // Answers its boot question, then nothing more.
    stack.tree.SetBehaviour(3001, "stall");
    ASSERT_TRUE(stack.Start());
    // Kept to show below that the process was really replaced and did not merely recover.
    const long silent = stack.Sup().InstanceProcess(1).pid;
    bool drained = false;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            const std::optional<BalancerPage> page =
                ReadBalancerPage(apache.ManagerPage(), "orvand");
            if (page)
                for (const BalancerPage::Member& member : page->members)
                    drained = drained || (member.port == 3001 && member.Draining());
        }
    });
    ASSERT_TRUE(Tick(stack.frame, 60000));
    ASSERT_TRUE(WaitFor([&] { return stack.Sup().GetInstance(1).Up(); }, 30000));
    // Polled, because the instance may count as Up before the page shows it back in rotation.
    // Asking for four members first keeps members[1] within range.
    EXPECT_TRUE(WaitFor([&] {
        const std::optional<BalancerPage> page = ReadBalancerPage(apache.ManagerPage(), "orvand");
        return page && page->members.size() == 4u && !page->members[1].Draining();
    })) << "not back in rotation";
    watching = false;
    watcher.join();
    EXPECT_TRUE(drained);
    EXPECT_NE(stack.Sup().InstanceProcess(1).pid, silent);
    EXPECT_EQ(FrontEvents(stack.host, 0), std::vector<std::string>());
}

// Listens, and never accepts: a manager page that does not answer.
class SilentListener {
public:
    explicit SilentListener(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes connections into the backlog without an accept, so a client
        // connects and then waits for a reply that never comes. A failed socket() leaves m_fd at
        // -1, which makes bind() fail and Ok() return false.
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(m_fd, 64) == 0;
    }
    ~SilentListener() { close(m_fd); }
    bool Ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

TEST(FrontRestart, AManagerPageThatCannotBeUsedLetsTheRestartGoOnAndIsSaidOnce) {
    if (!FrontServerAvailable())
        GTEST_SKIP() << "apache2-bin is not installed";
    FrontServer apache(kFrontPort);
    ASSERT_TRUE(apache.Ready()) << apache.ErrorLog();
    SilentListener silent(kFrontPort + 1);
    ASSERT_TRUE(silent.Ok());
    // The cases fail at different stages: the address check, the connection, the wait for a reply,
    // the status code and the reading of the page. The last field needs to be only a part of the
    // journal's text.
    const struct {
        const char* what;
        std::string url;
        std::string balancer;
        const char* said; // in the journal's line
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(kFrontPort + 2) + "/balancer-manager",
         "orvand", "did not answer"},
        {"missing", apache.Url("/no-manager"), "orvand", "answered with status 404"},
        {"a page it cannot read", apache.Url("/time"), "orvand", "shows no balancer orvand"},
        {"another balancer", apache.ManagerUrl(), "elsewhere", "shows no balancer elsewhere"},
        {"slow", "http://127.0.0.1:" + std::to_string(kFrontPort + 1) + "/balancer-manager",
         "orvand", "did not answer"},
        {"not on the loopback", "http://192.0.2.1/balancer-manager", "orvand",
         "is not on the loopback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrontStack stack;
        // Set before Start(), since the start-up asks the manager page too; it keeps the silent
        // listener's case short.
        stack.host.timings.frontRequestTimeoutSeconds = 1;
        appSettings.frontManagerUrl = c.url;
        appSettings.frontBalancer = c.balancer;
        ASSERT_TRUE(stack.Start());
        std::vector<long> before;
        // All four ids must differ after the restart, which shows that the failed balancer step
        // held back no instance.
        for (int i = 0; i < 4; ++i)
            before.push_back(stack.Sup().InstanceProcess(i).pid);
        stack.Restart();
        for (int i = 0; i < 4; ++i)
            EXPECT_NE(stack.Sup().InstanceProcess(i).pid, before[i]) << i;
        // Once for the whole run: the start-up's instances were to be put
        // back in rotation too.
        const std::vector<std::string> said = FrontEvents(stack.host, 0);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    }
}

} // namespace
