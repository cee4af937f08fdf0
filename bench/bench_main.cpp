// Measures how responsive, how costly and how steady the manager is, and
// prints one table. Run by scripts/bench under a virtual display.
//
//   manager_bench [--soak-ticks N] [--soak-minutes M] [--idle] [--only-recovery]
//                 [--only-tick] [--startup-under-load] [--output-flood] [--restart] [--stop]
//                 [--dump-writes] [--front] [--control]
//
// --startup-under-load, --output-flood, --restart, --stop, --dump-writes, --front and
// --control run that phase alone; --only-recovery and --only-tick run the start-up
// sequence, then that phase alone.
#include "XRC_resource/resource.h"
#include "bench/Http.h"
#include "bench/ManagerDriver.h"
#include "bench/Readings.h"
#include "bench/WindowWatch.h"
#include "support/FrontServer.h"
#include "support/ManagerProcess.h"
#include "support/MariaDb.h"
#include "support/TestSupport.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/timer.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. It is the environment handed to the children
// started here.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// By the steady clock, so a change of the system's time during a phase does not distort a figure.
// Fractions of a millisecond are kept.
double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes to stderr, which leaves stdout to the table. The attribute above lets the compiler check
// the values against the format, as it does for printf.
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "bench: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
}

// OnInit opens no window and just reports success; the phases open the manager's window through
// ManagerDriver.
class BenchApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// A 10 ms timer on the GUI thread; the largest gap between two firings (or
// between the start or end of a phase and the nearest firing) is the
// longest time the event loop could not run.
class Heartbeat : public wxEvtHandler {
public:
    // The timer runs as long as the object lives, and Begin just resets the measuring, so one
    // Heartbeat serves several phases in turn. It fires only while the event loop turns, which is
    // what makes its gaps a measure of stalls.
    Heartbeat() : m_timer(this) {
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Beat(); });
        m_timer.Start(10);
    }
    void Begin() {
        m_last = Clock::now();
        m_largest = 0;
    }
    // The closing Beat counts the gap that is still open: with the last firing 300 ms ago and the
    // loop blocked since, it returns 300, although no timer event has told of it.
    double End() {
        Beat();
        return m_largest;
    }

private:
    void Beat() {
        const Clock::time_point now = Clock::now();
        m_largest =
            std::max(m_largest, std::chrono::duration<double, std::milli>(now - m_last).count());
        m_last = now;
    }
    wxTimer m_timer;
    Clock::time_point m_last = Clock::now();
    double m_largest = 0;
};

// Sorts a copy, so the caller's order stays. An even number of values gives the mean of the middle
// two: 1, 2, 4, 9 gives 3. No values give 0, so a caller that must tell this from a measured 0 has
// to test for it first.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Url(int port) {
    return "http://localhost:" + std::to_string(port) + "/time?orvand=true";
}

struct Row {
    std::string figure, unit, value;
};

// Filled by Add in the order in which the phases run, and printed by PrintTable at the end.
std::vector<Row> table;

// The format must hold exactly one conversion for a double; unlike Say, this function has no
// attribute that lets the compiler check it. Text beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// Says the figure on stderr at once as well, so a run that is broken off has still shown what it
// measured.
void Add(const std::string& figure, const std::string& unit, const std::string& value) {
    table.push_back({figure, unit, value});
    Say("%s: %s %s", figure.c_str(), value.c_str(), unit.c_str());
}

struct Options {
    // The soak ends at whichever of soakTicks and soakMinutes is reached first.
    long soakTicks = 10000;
    double soakMinutes = 7;
    bool idle = false;
    bool onlyRecovery = false; // the start-up, then the killed instances only
    bool onlyTick = false;     // the start-up, then the ticks and requests only
    bool onlyStartupUnderLoad = false;
    bool onlyOutputFlood = false;
    bool onlyRestart = false;
    bool onlyStop = false;
    bool onlyDumpWrites = false;
    bool onlyFront = false;
    bool onlyControl = false;
    // MeasureRecovery takes this as its number of kills, too.
    int rounds = 20; // healthy ticks and request rounds
    int coldStarts = 5;
};

// An installation laid out by scripts/make-tree in a temporary directory. Declare it before the
// ManagerDriver that works in it: the driver is then destroyed first, while its files are still
// there. Ok has to be asked before use, as the constructor does not report a failed script itself.
class Tree {
public:
    Tree() {
        int status = -1;
        CommandOutput({std::string((SourceDir() + "/scripts/make-tree").utf8_str()),
                       std::string(m_dir.Path().utf8_str())},
                      &status);
        m_ok = status == 0;
    }
    bool Ok() const { return m_ok; }
    const wxString& Root() const { return m_dir.Path(); }
    void SetBehaviour(int port, const wxString& behaviour) const {
        const wxString file = m_dir / wxString::Format("rails_app/behaviour/%d", port);
        if (behaviour.empty())
            wxRemoveFile(file);
        else
            WriteFile(file, behaviour);
    }

private:
    TempDir m_dir;
    bool m_ok = false;
};

// Stops at the first port that does not answer, which can take 2 s. The requests block the GUI
// thread, so the callers keep this outside the stretches that a Heartbeat measures.
bool AllAnswer(ManagerDriver& manager) {
    for (int i = 0; i < ManagerDriver::InstanceCount(); ++i)
        if (!EasyGet(Url(manager.InstancePort(i)), 2))
            return false;
    return true;
}

// Passes over an instance without a recorded process: its pid is 0, and kill with 0 would signal
// the benchmark's own process group.
void KillInstances(ManagerDriver& manager) {
    for (int i = 0; i < ManagerDriver::InstanceCount(); ++i)
        if (manager.InstancePid(i) > 0)
            kill(manager.InstancePid(i), SIGKILL);
}

// Times healthy ticks against two plain ways of asking the same ports, then a single tick against
// four instances that hang. The probe batches recorded by the driver show whether a tick did the
// work its figure names; where it did not, the row says so instead of giving a number. At the end
// healthy instances are brought back for the next phase.
void MeasureTicks(ManagerDriver& manager, const Tree& tree, Heartbeat& heartbeat,
                  const Options& options) {
    const int count = ManagerDriver::InstanceCount();
    const long probeLimitSeconds = 2;
    manager.UseShortTimings(50, probeLimitSeconds);
    // A tick asks only the instances that have answered since their launch.
    const auto allAnswered = [&] {
        for (int i = 0; i < count; ++i)
            if (!manager.InstanceAnswered(i))
                return false;
        return true;
    };
    // The result is not tested here: an instance that is still booting shows up below as a tick
    // that asked too few.
    PumpUntil(allAnswered, 30000);
    std::vector<double> tickMs, curlMs, easyMs;
    double stall = 0;
    int partialTicks = 0; // asked fewer than four
    for (int round = 0; round < options.rounds; ++round) {
        // Begin and End enclose the tick alone, because the request rounds below block this thread
        // themselves and would be taken for a stall of the manager.
        heartbeat.Begin();
        Clock::time_point start = Clock::now();
        manager.RunTick(60000);
        tickMs.push_back(MsSince(start));
        stall = std::max(stall, heartbeat.End());
        const std::vector<ManagerDriver::ProbeBatch> asked = manager.LastTickBatches();
        // The tick's first batch should hold all the instances. A shorter one means that some were
        // not running or still booting when the tick came.
        if (asked.empty() || asked.front().asked != count)
            ++partialTicks;

        // The yardstick: the same ports one after another, first with a program started for each
        // request, then with a fresh libcurl handle for each. The limit of 20 s is far above a
        // healthy answer, so it does not shape the figures.
        start = Clock::now();
        for (int i = 0; i < count; ++i)
            CurlCommandGet(Url(manager.InstancePort(i)), 20);
        curlMs.push_back(MsSince(start));

        start = Clock::now();
        for (int i = 0; i < count; ++i)
            EasyGet(Url(manager.InstancePort(i)), 20);
        easyMs.push_back(MsSince(start));
        PumpFor(20);
    }
    const double tick = Median(tickMs), curl = Median(curlMs), easy = Median(easyMs);
    const std::string tickRow =
        "Healthy tick, wall time (median of " + std::to_string(options.rounds) + ")";
    // A single partial tick withholds the figures, since a median over ticks with unequal work
    // would compare with nothing. The ratios further down are left out for the same reason.
    if (partialTicks == 0) {
        Add("Largest stall: healthy tick", "time, ms", Format("%.0f", stall));
        Add(tickRow, "time, ms", Format("%.1f", tick));
    } else {
        Say("the healthy ticks measured less than they name: %d of %d asked fewer than %d "
            "instances",
            partialTicks, options.rounds, count);
        Add("Largest stall: healthy tick", "time, ms", "not measured");
        Add(tickRow, "time, ms", "not measured");
    }
    Add("4 sequential curl CLI requests", "time, ms", Format("%.1f", curl));
    Add("4 sequential libcurl easy requests", "time, ms", Format("%.1f", easy));
    if (partialTicks == 0) {
        Add("Healthy tick / 4 curl CLI requests", "ratio", Format("%.2f", tick / curl));
        Add("Healthy tick / 4 libcurl easy requests", "ratio", Format("%.2f", tick / easy));
    }

    // Four instances that stop answering: each answers the question that
    // ends its boot, then holds every later one. One that never answered
    // would still count as booting, and a tick asks no booting instance.
    for (int i = 0; i < count; ++i)
        tree.SetBehaviour(manager.InstancePort(i), "stall");
    KillInstances(manager);
    // Lets the relaunches after the kill come to rest. The new servers then answer the one
    // question that ends their boot, and only after that does the measured tick find all four
    // ready to be asked.
    manager.RunTick(120000);
    const bool booted = PumpUntil(allAnswered, 30000);
    heartbeat.Begin();
    const Clock::time_point start = Clock::now();
    manager.RunTick(120000);
    const double hungMs = MsSince(start);
    const double hungStall = heartbeat.End();
    // The figure stands only when the tick asked all four and waited for
    // them to the probe's limit.
    const std::vector<ManagerDriver::ProbeBatch> batches = manager.LastTickBatches();
    const double limitMs = 1000.0 * probeLimitSeconds;
    // The wait is checked as well, because four quick refusals would also count as unanswered.
    // With the limit of 2 s at least 0.9 * 2000 = 1800 ms must have passed; the tenth allows for a
    // wait that ends a little early.
    const bool measured = booted && !batches.empty() && batches.front().asked == count &&
                          batches.front().unanswered == count &&
                          batches.front().waitedMs >= 0.9 * limitMs;
    if (measured) {
        Add("Largest stall: tick with 4 hung instances (2 s probe time-out)", "time, ms",
            Format("%.0f", hungStall));
        Add("Tick with 4 hung instances, wall time", "time, ms", Format("%.0f", hungMs));
        Add("Tick with 4 hung instances, wait for their answers", "time, ms",
            Format("%.0f", batches.front().waitedMs));
    } else {
        if (!booted)
            Say("the hung tick measured nothing: not every instance answered its boot");
        else if (batches.empty())
            Say("the hung tick measured nothing: it asked no instance");
        else
            Say("the hung tick measured nothing: it asked %d instances, %d did not answer, "
                "its wait was %.0f ms",
                batches.front().asked, batches.front().unanswered, batches.front().waitedMs);
        Add("Largest stall: tick with 4 hung instances (2 s probe time-out)", "time, ms",
            "not measured");
        Add("Tick with 4 hung instances, wall time", "time, ms", "not measured");
    }

    // The behaviour files are removed before the kill, so that the relaunched servers start
    // without one.
    for (int i = 0; i < count; ++i)
        tree.SetBehaviour(manager.InstancePort(i), wxString());
    KillInstances(manager);
    manager.RunTick(120000);
    if (!PumpUntil([&] { return AllAnswer(manager); }, 30000))
        Say("the instances did not come back after the hung tick");
}

// SIGKILL to one instance at a time, with the program's own timings: how
// long until its port answers again.
void MeasureRecovery(ManagerDriver& manager, const Options& options) {
    manager.UseRealTimings();
    // After UseRealTimings, which would reset it. Without it an instance killed again soon after
    // its relaunch could wait a doubled delay, and the rounds would not be comparable.
    manager.TreatEveryRunAsLong();
    std::vector<double> recoveryMs;
    int lost = 0;
    for (int round = 0; round < options.rounds; ++round) {
        // Takes the instances in turn: with four of them and 20 rounds each is killed five times.
        const int victim = round % ManagerDriver::InstanceCount();
        if (!PumpUntil([&] { return AllAnswer(manager); }, 30000))
            Say("not all instances answer before round %d", round);
        // Kept to tell the relaunched process from the killed one.
        const long old = manager.InstancePid(victim);
        const Clock::time_point start = Clock::now();
        kill(old, SIGKILL);
        const bool back = PumpUntil(
            [&] {
                // The process id is compared first, so no blocking request is made until the
                // manager has recorded a new process. An answer then comes from the successor.
                return manager.InstancePid(victim) != old &&
                       EasyGet(Url(manager.InstancePort(victim)), 1);
            },
            60000);
        if (back)
            recoveryMs.push_back(MsSince(start));
        else
            ++lost;
    }
    // The median covers the rounds that came back; the others are counted in a row of their own,
    // and "-" stands for no round at all.
    Add("Instance killed -> port answers again (median of " + std::to_string(options.rounds) +
            ", real timings)",
        "time, ms", recoveryMs.empty() ? "-" : Format("%.0f", Median(recoveryMs)));
    if (!recoveryMs.empty())
        Add("Instance killed -> port answers again, slowest", "time, ms",
            Format("%.0f", *std::max_element(recoveryMs.begin(), recoveryMs.end())));
    if (lost)
        Add("Instance killed -> port never answered again within 60 s", "count",
            std::to_string(lost));
}

// Runs many ticks against instances killed at random, and compares the process's memory,
// descriptors, threads and children before and after. The manager runs inside the benchmark, so
// the readings of getpid() include the manager's own. A relaunch is counted by when it was
// noticed: before the next tick, at it, or later.
void Soak(ManagerDriver& manager, const Options& options) {
    const int count = ManagerDriver::InstanceCount();
    const int periodMs = 10, settleMs = 50;
    manager.UseShortTimings(settleMs, 2);
    // A fixed seed, so that runs with the same library draw the same sequence of kills and
    // victims.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> oneInTen(0, 9), anyInstance(0, count - 1);

    // Half a second for what the earlier phase left under way; the closing reading waits as long,
    // so that the two are taken alike.
    PumpFor(500);
    const ProcessReadings before = ReadProcess(getpid());
    std::vector<long> pids(count);
    for (int i = 0; i < count; ++i)
        pids[i] = manager.InstancePid(i);
    std::map<int, long> killedBeforeTick; // instance -> tick it should be repaired at
    // Two sums hold throughout: repairs is between plus onTime plus late, and deaths is repairs
    // plus what is still in killedBeforeTick. What is left there at the end was not repaired.
    long deaths = 0, repairs = 0, between = 0, onTime = 0, late = 0, maxLate = 0, spurious = 0,
         failedTicks = 0, silentRelaunches = 0;
    const Clock::time_point start = Clock::now();
    double inTicksMs = 0, waitingMs = 0;
    long tick = 0;
    for (; tick < options.soakTicks; ++tick) {
        // Looked at between rounds, so the time limit does not break off a tick. It can be passed
        // by the length of one round.
        if (MsSince(start) > options.soakMinutes * 60000) {
            Say("soak stopped after %ld ticks: time limit of %.1f minutes", tick,
                options.soakMinutes);
            break;
        }
        std::vector<int> relaunched;
        // Instances with a new process since the last look; inTick: the
        // tick just run relaunched them.
        auto countRelaunches = [&](bool inTick) {
            for (int i = 0; i < count; ++i) {
                const long now = manager.InstancePid(i);
                if (now == pids[i])
                    continue;
                pids[i] = now;
                relaunched.push_back(i);
                // A new process without a kill on record is a relaunch that the benchmark did not
                // cause.
                const auto killed = killedBeforeTick.find(i);
                if (killed == killedBeforeTick.end()) {
                    ++spurious;
                    continue;
                }
                ++repairs;
                // Ticks between the kill and the repair: killed before tick 120 and relaunched in
                // tick 120 gives 0, which is on time; noticed in tick 122 it gives 2.
                const long lateBy = tick - killed->second;
                if (!inTick)
                    ++between;
                else if (lateBy == 0)
                    ++onTime;
                else
                    ++late;
                maxLate = std::max(maxLate, lateBy);
                killedBeforeTick.erase(killed);
            }
        };
        if (oneInTen(random) == 0) {
            const int victim = anyInstance(random);
            // An instance whose repair is still awaited is not killed again: its entry would take
            // the new tick's number, and one repair would stand for two deaths.
            if (!killedBeforeTick.count(victim) && manager.InstancePid(victim) > 0) {
                kill(manager.InstancePid(victim), SIGKILL);
                killedBeforeTick[victim] = tick;
                ++deaths;
                // The manager sees the end at once; the period it waits
                // for here is far shorter than the real one.
                const Clock::time_point waitStart = Clock::now();
                // pids still holds the killed process here, as countRelaunches runs after this
                // wait. Running out of the 5 s is no error: the repair is then found at this tick
                // or a later one and counted there.
                PumpUntil(
                    [&] {
                        return manager.InstancePid(victim) != pids[victim] &&
                               PortAccepts(manager.InstancePort(victim));
                    },
                    5000);
                waitingMs += MsSince(waitStart);
            }
        }
        // Has to run before the tick, so that a relaunch the supervisor made on its own is not
        // credited to the tick.
        countRelaunches(false);
        const Clock::time_point tickStart = Clock::now();
        if (!manager.RunTick(120000))
            ++failedTicks;
        inTicksMs += MsSince(tickStart);
        countRelaunches(true);
        // A fixture server takes longer to start than a shortened tick
        // period; the real period is minutes. The next tick waits for the
        // relaunched ones, or it would kill them while they start.
        const Clock::time_point waitStart = Clock::now();
        // Asks the instances relaunched in this round; with none the condition holds at once and
        // costs nothing. The test is a bare connection, which does not need the server to work out
        // an answer.
        const bool answering = PumpUntil(
            [&] {
                for (int i : relaunched)
                    if (!PortAccepts(manager.InstancePort(i)))
                        return false;
                return true;
            },
            5000);
        // Kept apart from the time in ticks, since it is the servers' start that is waited for
        // here and not the manager.
        waitingMs += MsSince(waitStart);
        if (!answering)
            ++silentRelaunches;
        PumpFor(periodMs);
        if (tick % 1000 == 999)
            Say("soak: %ld ticks, %ld deaths, %ld repairs", tick + 1, deaths, repairs);
    }
    const double minutes = MsSince(start) / 60000;
    PumpFor(500);
    const ProcessReadings after = ReadProcess(getpid());

    Add("Soak: ticks run (period " + std::to_string(periodMs) + " ms, launch settle " +
            std::to_string(settleMs) + " ms)",
        "count", std::to_string(tick) + " in " + Format("%.1f", minutes) + " min");
    Add("Soak: time in ticks / waiting for relaunched servers to answer", "time, s",
        Format("%.0f", inTicksMs / 1000) + " / " + Format("%.0f", waitingMs / 1000));
    Add("Soak: deaths (SIGKILL before ~1 tick in 10)", "count", std::to_string(deaths));
    Add("Soak: repairs / before the next tick / at it / later (max ticks late) / never", "count",
        std::to_string(repairs) + " / " + std::to_string(between) + " / " + std::to_string(onTime) +
            " / " + std::to_string(late) + " (" + std::to_string(maxLate) + ") / " +
            std::to_string(killedBeforeTick.size()));
    Add("Soak: relaunches of instances nobody killed", "count", std::to_string(spurious));
    if (silentRelaunches)
        Add("Soak: ticks whose relaunched instances did not answer within 5 s", "count",
            std::to_string(silentRelaunches));
    if (failedTicks)
        Add("Soak: ticks not run (watchdog stopped or tick unfinished)", "count",
            std::to_string(failedTicks));
    auto startEnd = [](long a, long b) { return std::to_string(a) + " -> " + std::to_string(b); };
    Add("Soak: RSS start -> end", "size, KiB", startEnd(before.rssKb, after.rssKb));
    Add("Soak: open descriptors start -> end", "count",
        startEnd(before.descriptors, after.descriptors));
    Add("Soak: threads start -> end", "count", startEnd(before.threads, after.threads));
    Add("Soak: children start -> end", "count", startEnd(before.children, after.children));
    Add("Soak: zombies start -> end", "count", startEnd(before.zombies, after.zombies));
}

// A private server with the application's database filled by sql; false
// (and said why) when it cannot be had.
bool StartFilled(MariaDb& database, const wxString& sql) {
    wxString error;
    if (!database.Start(&error)) {
        Say("no private MariaDB: %s", static_cast<const char*>(error.utf8_str()));
        return false;
    }
    // Prepares the environment that the client programs inherit. OldDump, for one, names no server
    // on its command line.
    database.ExportClientEnvironment();
    if (!database.Sql(sql, nullptr, &error)) {
        Say("filling the database failed: %s", static_cast<const char*>(error.utf8_str()));
        return false;
    }
    return true;
}

// Dumps the private database through the manager and loads the same file again, each with its wall
// time and largest stall. The servers are running, so the restore's time includes stopping and
// starting them. The short timings keep the manager's own pauses at 50 ms within that.
void DumpAndRestore(ManagerDriver& manager, Heartbeat& heartbeat) {
    MariaDb database;
    // About 50 MB: 50,000 rows of 1 KiB.
    if (!StartFilled(database, "SET SESSION max_recursive_iterations = 100000;\n"
                               "CREATE TABLE ov_development.bulk (id INT PRIMARY KEY, body TEXT);\n"
                               "INSERT INTO ov_development.bulk WITH RECURSIVE n(i) AS"
                               " (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
                               " SELECT i, REPEAT(MD5(i), 32) FROM n;\n"))
        return;
    // The account has to be set before the dump, which logs in with it.
    manager.UseDatabaseAccount(MariaDb::user, database.Password());
    manager.UseShortTimings(50, 2);
    TempDir dumps;
    const wxString path = dumps / "bench.sql";

    heartbeat.Begin();
    Clock::time_point start = Clock::now();
    const bool dumped = manager.Dump(path, 600000);
    const double dumpMs = MsSince(start);
    const double dumpStall = heartbeat.End();
    // Decimal megabytes: 50,000 bodies of 32 * 32 = 1024 bytes are 51.2, and the dump's own text
    // comes on top.
    const double megabytes = wxFileName::GetSize(path).ToDouble() / 1e6;
    if (!dumped)
        Say("the dump failed");
    Add("Largest stall: dump of " + Format("%.0f", megabytes) + " MB", "time, ms",
        Format("%.0f", dumpStall));
    Add("Dump, wall time", "time, ms", Format("%.0f", dumpMs));

    heartbeat.Begin();
    start = Clock::now();
    const bool restored = manager.Restore(path, 600000);
    const double restoreMs = MsSince(start);
    Add("Largest stall: restore (servers stopped and started again)", "time, ms",
        Format("%.0f", heartbeat.End()));
    Add("Restore, wall time", "time, ms", Format("%.0f", restoreMs));
    if (!restored)
        Say("the restore failed");
}

// The dump client as the manager ran it before it read from one snapshot
// (the client's default --lock-tables); the password in its environment.
bool OldDump(const wxString& user, const wxString& password, const wxString& path) {
    std::vector<std::string> arguments = {"mysqldump",
                                          "-u",
                                          std::string(user.utf8_str()),
                                          "--add-drop-table",
                                          "--result-file=" + std::string(path.utf8_str()),
                                          MariaDb::database};
    // Points into the strings of arguments, which must not change from here until the child has
    // been started.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    // Leaves out an inherited password, so that the one appended below is the only one in the
    // list.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "MYSQL_PWD=", 10) != 0)
            environment.push_back(*entry);
    environment.push_back("MYSQL_PWD=" + std::string(password.utf8_str()));
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return false;
    // Stays -1 when the wait below runs out, which on Linux does not read as a normal exit, so the
    // result is then false.
    int status = -1;
    // Polls with WNOHANG so that the event loop goes on turning while the client works.
    PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 600000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The application's writes during a dump: a writer inserts a row every 20 ms
// into the big InnoDB table being dumped and records how long each insert
// took. Before: the old command line, run by the benchmark; after: the
// manager's own dump.
void DumpUnderWrites(ManagerDriver& manager) {
    // The procedure control.tick() is the writer. It loops until control.stop holds a row, and
    // notes for each insert the microseconds it took. Both helper tables are in a database of
    // their own, because the locks that the old dump puts on the application's tables would
    // otherwise hold up the notes as well. SYSDATE is used since it reads the clock at the call,
    // while NOW stands still within a procedure.
    MariaDb database;
    // About 100 MB: 600,000 rows of 160 bytes.
    if (!StartFilled(database,
                     "USE ov_development;\n"
                     "CREATE DATABASE control;\n"
                     "CREATE TABLE control.stop (x INT);\n"
                     "CREATE TABLE control.waits (us BIGINT);\n"
                     "CREATE TABLE ticks (id INT AUTO_INCREMENT PRIMARY KEY, n INT NOT NULL, "
                     "body TEXT) ENGINE=InnoDB;\n"
                     "INSERT INTO ticks (n, body) SELECT 0, REPEAT(MD5(seq), 5) "
                     "FROM seq_1_to_600000;\n"
                     "DELIMITER //\n"
                     "CREATE PROCEDURE control.tick() BEGIN DECLARE i INT DEFAULT 0; "
                     "WHILE NOT EXISTS (SELECT 1 FROM control.stop) DO SET i = i + 1; "
                     "SET @t = SYSDATE(6); INSERT INTO ov_development.ticks (n) VALUES (i); "
                     "INSERT INTO control.waits VALUES "
                     "(TIMESTAMPDIFF(MICROSECOND, @t, SYSDATE(6))); "
                     "DO SLEEP(0.02); END WHILE; END //\n"
                     "DELIMITER ;\n"))
        return;
    manager.UseDatabaseAccount(MariaDb::user, database.Password());
    TempDir dumps;
    // Runs a query that yields one value. -1 comes back when the text does not begin with a
    // number.
    auto Figure = [&](const wxString& sql) {
        wxString text;
        double value = -1;
        database.Sql(sql, &text);
        text.Trim().ToCDouble(&value);
        return value;
    };
    // The rounds differ in who dumps and in the file's name: the ending .gz is what asks the
    // manager for a compressed dump.
    struct Round {
        bool before;
        const char* name;
        const char* how;
    } const rounds[] = {{true, "writes.sql", "old command line, tables locked"},
                        {false, "writes.sql", "one snapshot"},
                        {false, "writes.sql.gz", "one snapshot, compressed"}};
    for (const Round& round : rounds) {
        const wxString path = dumps / round.name;
        // Clears the flag of the round before; a row left there would end the new writer at its
        // first test. The old waits go too, or the maximum would be taken over several rounds.
        database.Sql("DELETE FROM control.stop; DELETE FROM control.waits;\n");
        const long writer = database.SqlInBackground("CALL control.tick();\n");
        // A second of undisturbed inserts, which also gives the writer time to get going before
        // the dump begins.
        PumpFor(1000);
        const Clock::time_point start = Clock::now();
        const bool dumped = round.before ? OldDump(MariaDb::user, database.Password(), path)
                                         : manager.Dump(path, 600000);
        const double dumpMs = MsSince(start);
        // An insert that the dump held up can finish now and be noted, before the writer is told
        // to stop.
        PumpFor(500);
        database.Sql("INSERT INTO control.stop VALUES (1);\n");
        // The writer must have ended before its figures are read and before the next round empties
        // the tables.
        database.WaitSql(writer);
        if (!dumped)
            Say("the dump failed");
        const std::string how = round.how;
        Add("Writer's longest wait during a dump (" + how + ")", "time, ms",
            Format("%.1f", Figure("SELECT MAX(us) / 1000 FROM control.waits;")));
        Add("Writer's inserts, 1 s before the dump to 0.5 s after (" + how + ")", "count",
            Format("%.0f", Figure("SELECT COUNT(*) FROM control.waits;")));
        Add("Dump (" + how + "), wall time", "time, ms", Format("%.0f", dumpMs));
        Add("Dump (" + how + "), file size", "size, MB",
            Format("%.1f", wxFileName::GetSize(path).ToDouble() / 1e6));
        // Two rounds use the same name, and Dump takes the file's presence as one sign of success,
        // so a file left behind could vouch for a later dump.
        wxRemoveFile(path);
    }
}

// The real binary in a tree without a stack, so nothing but the window
// comes up; until its window is mapped.
void ColdStart(const Options& options) {
    WindowWatch watch;
    if (!watch.Connected()) {
        Say("no display for the cold start");
        return;
    }
    std::vector<double> times;
    for (int run = 0; run < options.coldStarts; ++run) {
        // A fresh root and a fresh home for each run, so that no run finds what the one before has
        // left.
        TempDir root, home;
        wxFileName::Mkdir(root / "startup");
        const Clock::time_point start = Clock::now();
        ManagerProcess manager(MANAGER_BINARY, root / "startup", home.Path());
        bool mapped = false;
        // Looks every millisecond, which is also about how finely the figure can tell. A program
        // that exits early ends the wait, instead of using up the 30 s.
        while (!(mapped = watch.Mapped(manager.Pid())) && MsSince(start) < 30000 &&
               !manager.Exited())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A run without a window gives no time, so the median is taken over those that showed one.
        // The amount taken off is 0 as PrescribedWaitBeforeWindowMs stands.
        if (mapped)
            times.push_back(MsSince(start) - ManagerDriver::PrescribedWaitBeforeWindowMs());
        manager.Terminate();
    }
    if (times.empty()) {
        Say("the window never showed");
        return;
    }
    std::string all;
    for (double t : times)
        all += (all.empty() ? "" : ", ") + Format("%.0f", t);
    Add("Cold start to window mapped, minus the prescribed " +
            std::to_string(ManagerDriver::PrescribedWaitBeforeWindowMs()) + " ms (median; " + all +
            ")",
        "time, ms", Format("%.0f", Median(times)));
}

// The real binary, real timings, four healthy instances, five minutes.
void Idle() {
    Tree tree;
    TempDir home;
    ManagerProcess manager(MANAGER_BINARY, tree.Root() + "/startup", home.Path());
    const Clock::time_point start = Clock::now();
    // 3003 is the port of the fourth instance, counting from 3000, so its answer is taken as the
    // sign that the launches are through.
    while (!EasyGet(Url(3003), 2) && MsSince(start) < 120000 && !manager.Exited())
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The result is judged 10 s after the last launch.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const int seconds = 300;
    // The difference of two readings leaves out the CPU time spent on starting up.
    const double before = CpuSeconds(manager.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = CpuSeconds(manager.Pid()) - before;
    manager.Terminate();
    // 1.5 s of CPU time within the 300 s would be 0.5 %.
    Add("Idle: CPU of the real manager over 5 min, 4 healthy instances", "% of one core",
        Format("%.3f", 100 * used / seconds));
}

// Compiles of the project's own sources, one after another until ended: the
// load of a developer's or an updater's build running beside the manager.
class CompilerJob {
public:
    explicit CompilerJob(std::vector<std::string> arguments)
        : m_arguments(std::move(arguments)), m_thread([this] { Run(); }) {}
    ~CompilerJob() {
        // Set before the group is read, while Run stores the group before it looks at m_stop.
        // Whichever comes first, one of the two sees the other's change, so a compiler started at
        // this very moment is killed and join does not wait for a whole compile.
        m_stop = true;
        // The compiler and its own children leave together.
        const pid_t group = m_group;
        if (group > 0)
            kill(-group, SIGKILL);
        m_thread.join();
    }
    int Finished() const { return m_finished; }
    int Failed() const { return m_failed; }

private:
    // Starts the same command again and again until m_stop is set or a start fails. It waits for
    // each compiler in a blocking call, so the destructor has to kill the one that is running.
    void Run() {
        std::vector<char*> argv;
        for (std::string& argument : m_arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With the attribute's default group of 0 the child leads a new group whose id is its own
        // pid. kill(-pid) then reaches the compiler and the processes it started, but not the
        // benchmark.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        while (!m_stop) {
            pid_t pid = 0;
            if (posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ) != 0)
                break;
            // Published before m_stop is looked at again; the destructor relies on this order.
            m_group = pid;
            if (m_stop)
                kill(-pid, SIGKILL);
            int status = 0;
            const pid_t reaped = waitpid(pid, &status, 0);
            // 0 tells the destructor that there is nothing to kill. The number of a reaped process
            // may be given to another one.
            m_group = 0;
            // The manager's code may have reaped it as a stray of its own.
            if (reaped == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !m_stop)
                ++m_failed;
            else if (!m_stop)
                ++m_finished;
        }
        posix_spawnattr_destroy(&attributes);
    }

    std::vector<std::string> m_arguments;
    std::atomic<bool> m_stop{false};
    std::atomic<pid_t> m_group{0};
    std::atomic<int> m_finished{0}, m_failed{0};
    // Declared last: it starts in the initialiser list and uses the members above, which have to
    // exist by then.
    std::thread m_thread;
};

// Asks wx-config for the flags and splits them at blanks and line ends. The object goes to
// /dev/null, so the compile can be repeated without leaving files. This runs a program and waits
// for it, so it belongs before a measured stretch.
std::vector<std::string> CompileCommand(const char* source) {
    std::vector<std::string> command = {"g++", "-std=c++17", "-O2"};
    wxStringTokenizer flags(CommandOutput({"wx-config", "--cxxflags"}), " \n");
    while (flags.HasMoreTokens())
        command.push_back(std::string(flags.GetNextToken().utf8_str()));
    const std::string sources(SourceDir().utf8_str());
    for (const std::string& argument :
         std::vector<std::string>{"-I" + sources, "-c", sources + "/" + source, "-o", "/dev/null"})
        command.push_back(argument);
    return command;
}

// The start-up sequence with the real timings while two compiler jobs keep
// both cores of a small machine busy.
void StartupUnderLoad(Heartbeat& heartbeat) {
    Tree tree;
    if (!tree.Ok()) {
        Say("make-tree failed");
        return;
    }
    ManagerDriver manager(tree.Root());
    manager.UseRealTimings();
    int finished = 0, failed = 0;
    double stall = 0, spawnMs = 0, idleStall = 0;
    bool opened = false;
    {
        // The jobs live in this block alone, so they have ended before the manager is closed and
        // the figures are entered.
        CompilerJob first(CompileCommand("supervisor/Supervisor.cpp"));
        CompilerJob second(CompileCommand("supervisor/MainFrame.cpp"));
        PumpFor(2000); // both compilers well under way
        // What the machine gives any event loop under this load: the same
        // loop turning with nothing to do.
        heartbeat.Begin();
        PumpFor(15000);
        idleStall = heartbeat.End();
        const bool shown = manager.OpenManager();
        heartbeat.Begin();
        opened = shown && manager.RunStartup(180000);
        stall = heartbeat.End();
        // The driver is new, so the maximum covers the starts made since it was created.
        spawnMs = manager.TakeLargestSpawnMs();
        // Read while the jobs still exist. Compiles that the end of the block breaks off are
        // counted neither as finished nor as failed.
        finished = first.Finished() + second.Finished();
        failed = first.Failed() + second.Failed();
    }
    if (!opened)
        Say("the start-up sequence did not end");
    if (failed)
        Say("%d compiles failed: the load was lighter than meant", failed);
    Add("Largest stall: start-up sequence under two compiler jobs (" + std::to_string(finished) +
            " compiles done)",
        "time, ms", Format("%.0f", stall));
    Add("Longest start of a child on the GUI thread, under that load", "time, ms",
        Format("%.1f", spawnMs));
    Add("Largest stall: the loop alone for 15 s under that load, no manager", "time, ms",
        Format("%.0f", idleStall));
    manager.Close();
}

// What a flood of output leaves in an instance's files, seen from a thread
// of the benchmark's own (reading the files on the GUI thread would count
// as the manager's stall).
class FloodWatch {
public:
    explicit FloodWatch(std::vector<wxString> paths)
        : m_paths(std::move(paths)), m_files(m_paths.size()), m_thread([this] { Watch(); }) {}
    ~FloodWatch() { Stop(); }

    // The watcher takes one more full look after it has seen m_stop, and join waits for that. The
    // figures are plain members written by the thread, so they may be read only after Stop. The
    // destructor calls this again, which joinable allows.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    long long LargestFile() const { return Largest(&File::largest); }
    long long LargestOld() const { return Largest(&File::largestOld); }
    long Lost() const { return Sum(&File::lost); }
    long Split() const { return Sum(&File::split); }
    long Rotations() const { return Sum(&File::rotations); }
    // Each flood numbers its lines from 1, so the highest number seen in a file tells how many
    // lines were written, including those that rotations have since removed.
    long long LastNumbers() const {
        long long sum = 0;
        for (const File& file : m_files)
            sum += file.last;
        return sum;
    }
    double CpuMs() const { return m_cpuMs; }

private:
    struct File {
        long long largest = 0, largestOld = 0, last = 0;
        long lost = 0, split = 0, rotations = 0;
        ino_t oldInode = 0;
        // What has been counted already. The same text is read again at each check until it is
        // rotated away, and these sets keep a gap or a broken line from being counted twice.
        std::set<std::pair<long long, long long>> gaps;
        std::set<std::string> splitSeen;
    };

    long long Largest(long long File::*field) const {
        long long most = 0;
        for (const File& file : m_files)
            most = std::max(most, file.*field);
        return most;
    }
    long Sum(long File::*field) const {
        long sum = 0;
        for (const File& file : m_files)
            sum += file.*field;
        return sum;
    }

    // A file that is not there counts as empty and leaves the inode as the caller set it.
    static long long SizeOf(const std::string& path, ino_t* inode = nullptr) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            return 0;
        if (inode)
            *inode = info.st_ino;
        return info.st_size;
    }

    // The old copy and the file together: numbered lines one after the
    // other, or a new run beginning at a lower number.
    void Check(const std::string& path, File& file) {
        // The inode of the old copy is read before and after the contents. If it changed, a
        // rotation came between the two reads, the halves need not fit together, and the look is
        // dropped rather than reported as a loss.
        ino_t before = 0, after = 0;
        // Without an old copy there is no seam to check. The last number is not taken either, so
        // LastNumbers stays 0 for a file until its first rotation.
        if (SizeOf(path + ".old", &before) == 0)
            return;
        const std::string kept = ReadBytes(path + ".old") + ReadBytes(path);
        SizeOf(path + ".old", &after);
        if (before != after)
            return; // moved aside meanwhile
        long long previous = 0;
        size_t begin = 0;
        // Takes only lines closed by a line end; a last line that is still being written is left
        // for the next look.
        for (size_t end; (end = kept.find('\n', begin)) != std::string::npos; begin = end + 1) {
            const std::string line = kept.substr(begin, end - begin);
            long long number = 0;
            char rest = 0;
            if (sscanf(line.c_str(), "line %lld%c", &number, &rest) != 1) {
                if (file.splitSeen.insert(line).second)
                    ++file.split;
                continue;
            }
            // After 100 the number 104 means three lines lost. A number that is not above the
            // previous one begins a new run and counts as no loss, and previous is 0 only before
            // the first whole line.
            if (previous > 0 && number > previous + 1 &&
                file.gaps.insert({previous, number}).second)
                file.lost += number - previous - 1;
            previous = number;
        }
        file.last = std::max(file.last, previous);
    }

    void Watch() {
        // The thread measures its own CPU time, so that OutputFlood can take it off the process's
        // total.
        timespec cpuStart;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        Clock::time_point checked = Clock::now();
        for (bool last = false; !last;) {
            // Read before the look and not after it, so that a full look with its check still
            // follows the request to stop.
            last = m_stop;
            for (size_t i = 0; i < m_paths.size(); ++i) {
                const std::string path(m_paths[i].utf8_str());
                File& file = m_files[i];
                file.largest = std::max(file.largest, SizeOf(path));
                ino_t inode = 0;
                file.largestOld = std::max(file.largestOld, SizeOf(path + ".old", &inode));
                // A new inode under the name of the old copy means that another file was moved
                // there. The first old copy counts too, as oldInode begins at 0.
                if (inode != 0 && inode != file.oldInode) {
                    file.oldInode = inode;
                    ++file.rotations; // at least: two may come between looks
                }
            }
            // The sizes are looked at every 2 ms, but the contents, several MiB for each instance,
            // only every half second and once at the end.
            if (last || MsSince(checked) > 500) {
                for (size_t i = 0; i < m_paths.size(); ++i)
                    Check(std::string(m_paths[i].utf8_str()), m_files[i]);
                checked = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        timespec cpuEnd;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        m_cpuMs =
            (cpuEnd.tv_sec - cpuStart.tv_sec) * 1000.0 + (cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e6;
    }

    std::vector<wxString> m_paths;
    std::vector<File> m_files;
    std::atomic<bool> m_stop{false};
    double m_cpuMs = 0;
    // Declared last, because the thread uses the members above from its first moment.
    std::thread m_thread;
};

// Covers the threads of this process, but not its children, so the CPU time of the flooding shells
// and servers is not in it.
double ProcessCpuMs() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Each instance a shell that prints numbered lines as fast as it can beside
// a stand-in server that answers; true once all four answer.
bool StartFlooding(const Tree& tree, ManagerDriver& manager) {
    const wxString flood = tree.Root() + "/rails_app/script/flood";
    // seq goes to the background and keeps the instance's output. exec then puts the server in the
    // shell's place with its own output discarded, so the file holds nothing but numbered lines,
    // and the process the manager started becomes the server.
    WriteFile(flood, "#!/bin/sh\n"
                     "seq -f 'line %.0f' 1 999999999999 &\n"
                     "exec ruby script/server \"$@\" >/dev/null 2>&1\n");
    wxFileName(flood).SetPermissions(0755);
    // Set before OpenManager, whose start-up sequence launches the instances with it.
    manager.UseServerCommand("script/flood");
    manager.UseShortTimings(50, 2);
    return manager.OpenManager() && manager.RunStartup(60000) &&
           PumpUntil([&] { return AllAnswer(manager); }, 30000);
}

// Four flooding instances for 30 s with a watchdog tick in the middle.
void OutputFlood(Heartbeat& heartbeat) {
    Tree tree;
    if (!tree.Ok()) {
        Say("make-tree failed");
        return;
    }
    ManagerDriver manager(tree.Root());
    if (!StartFlooding(tree, manager)) {
        Say("the flooding instances did not come up");
        return;
    }
    std::vector<wxString> paths;
    for (int i = 0; i < ManagerDriver::InstanceCount(); ++i)
        paths.push_back(tree.Root() +
                        wxString::Format("/log/instance-%d.log", manager.InstancePort(i)));
    constexpr double floodMs = 30000;
    double cpuMs = ProcessCpuMs();
    FloodWatch watch(paths);
    heartbeat.Begin();
    const Clock::time_point start = Clock::now();
    // The time already spent is taken off, so the tick comes about 10 s after the start and the
    // whole stretch lasts about 30 s, however long the tick takes. Should the time be used up, the
    // argument is negative and PumpFor returns at once.
    PumpFor(static_cast<int>(floodMs / 3 - MsSince(start)));
    const bool ticked = manager.RunTick(60000);
    PumpFor(static_cast<int>(floodMs - MsSince(start)));
    const double stall = heartbeat.End();
    const double elapsedMs = MsSince(start);
    // Stop comes before the CPU reading below, because the watcher enters its own CPU time as its
    // thread ends.
    watch.Stop();
    // The process's time since the start without the watcher's: from 1000 at the start to 9000
    // now, with 500 for the watcher, leaves 7500 ms for the rest. Over 30 s that would be 25 % of
    // a core.
    cpuMs = ProcessCpuMs() - cpuMs - watch.CpuMs();
    const Clock::time_point closing = Clock::now();
    manager.Close();
    const double closeMs = MsSince(closing);

    Add("Output flood (4 instances, 30 s" + std::string(ticked ? ", one tick" : ", tick failed") +
            "): largest stall",
        "time, ms", Format("%.0f", stall));
    Add("Output flood: largest instance file / .old seen (limit 4 MiB)", "size, KiB",
        Format("%.0f", watch.LargestFile() / 1024.0) + " / " +
            Format("%.0f", watch.LargestOld() / 1024.0));
    Add("Output flood: lines written (all four, by their numbers) / rotations seen", "count",
        std::to_string(watch.LastNumbers()) + " / " + std::to_string(watch.Rotations()));
    Add("Output flood: lines lost / split at rotations", "count",
        std::to_string(watch.Lost()) + " / " + std::to_string(watch.Split()));
    Add("Output flood: the manager's CPU (GUI and output threads)", "% of a core",
        Format("%.1f", 100 * cpuMs / elapsedMs));
    Add("Output flood: closing the window while they write, wall time", "time, ms",
        Format("%.0f", closeMs));
}

// Which of the four ports answer HTTP, asked every 50 ms by a thread of the
// benchmark's own (requests on the GUI thread would count as the manager's
// stall). A port answers when a status line comes back within 1 s.
class AnswerWatch {
public:
    static constexpr int periodMs = 50;

    // The last answers are set to the start, so a port that is silent from the beginning has its
    // silence counted from there once it answers.
    explicit AnswerWatch(std::vector<int> ports)
        : m_ports(std::move(ports)), m_start(Clock::now()), m_lastAnswer(m_ports.size(), m_start),
          m_silent(m_ports.size(), 0), m_thread([this] { Watch(); }) {}
    ~AnswerWatch() { Stop(); }

    // LongestSilenceMs reads values that are not atomic and has to wait until this has joined the
    // thread. The atomic counts and AllBackMs may be asked while the watch runs.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Samples taken so far.
    long Samples() const { return m_samples; }
    int Fewest() const { return m_fewest; }
    // Samples at which no port answered.
    long NoneAnswering() const { return m_none; }
    // The longest one port went without answering, from its last answer
    // before to its first after.
    double LongestSilenceMs() const { return *std::max_element(m_silent.begin(), m_silent.end()); }
    // When all answered again, at the first sample after the one numbered
    // after that found all answering, counted from since; -1: not yet.
    double AllBackMs(long after, Clock::time_point since) const {
        // The watching thread appends to this list while the GUI thread asks. The entries stand in
        // rising order of samples, so the first one that fits is the earliest.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [sample, at] : m_allAnswering)
            if (sample > after)
                return std::chrono::duration<double, std::milli>(at - since).count();
        return -1;
    }

private:
    void Watch() {
        Clock::time_point next = m_start;
        // Begins as true, so a first sample at which all ports answer is not entered as a return.
        bool allBefore = true;
        while (!m_stop) {
            int answering = 0;
            for (size_t i = 0; i < m_ports.size(); ++i) {
                const Clock::time_point asked = Clock::now();
                if (!EasyGet(Url(m_ports[i]), 1))
                    continue;
                ++answering;
                // Measured from one answered question to the next, so even a port that misses
                // nothing shows about the sampling period of 50 ms. A silence is entered when the
                // port answers again.
                m_silent[i] = std::max(
                    m_silent[i],
                    std::chrono::duration<double, std::milli>(asked - m_lastAnswer[i]).count());
                m_lastAnswer[i] = asked;
            }
            const long sample = ++m_samples;
            m_fewest = std::min<int>(m_fewest, answering);
            if (answering == 0)
                ++m_none;
            const bool all = answering == static_cast<int>(m_ports.size());
            // Enters the change from some silent to all answering, and not the samples that follow
            // it.
            if (all && !allBefore) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_allAnswering.emplace_back(sample, Clock::now());
            }
            allBefore = all;
            // Moves along a fixed schedule instead of sleeping 50 ms after the work. After a round
            // that took longer, the overdue samples follow without a pause until the schedule is
            // met.
            next += std::chrono::milliseconds(periodMs);
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<int> m_ports;
    const Clock::time_point m_start;
    std::vector<Clock::time_point> m_lastAnswer;
    std::vector<double> m_silent;
    std::atomic<long> m_samples{0}, m_none{0};
    // Above any number of ports asked here, so the first sample replaces it.
    std::atomic<int> m_fewest{1000};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::pair<long, Clock::time_point>> m_allAnswering; // sample, taken at
    // Declared last, because it starts with the object and uses the members above.
    std::thread m_thread;
};

// A stand-in instance started by the benchmark itself, as the manager
// starts one (in rails_app, with the default server command).
pid_t SpawnStandIn(const Tree& tree, int port) {
    std::vector<std::string> arguments = {
        "ruby", "script/server", "mongrel", "-e", "production", "-p", std::to_string(port)};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const std::string directory((tree.Root() + "/rails_app").utf8_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the directory in the child alone; the benchmark keeps its own, which is shared by
    // its threads.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // After a failed start the pid is not to be relied on, so it is set to 0, which the callers
    // test for.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Until the child has ended (or someone else reaped it).
void AwaitEnd(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        // Another error, such as an interrupted call, just leads to the next look.
        if (reaped == pid || (reaped < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The clock is read after a failed request, so at least one is made, and the last one can run up
// to 1 s past the limit.
bool AwaitAnswer(int port, int timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (!EasyGet(Url(port), 1)) {
        if (MsSince(start) > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One instance relaunched by hand, alone, with nothing else to wait for:
// SIGTERM, its end, a new start, its first answer (asked every 10 ms).
// The four ports in turn; the sum of the four, -1 when one did not answer.
double FourSingleRelaunchesMs(const Tree& tree) {
    double sum = 0;
    for (int i = 0; i < ManagerDriver::InstanceCount(); ++i) {
        const int port = 3000 + i;
        pid_t pid = SpawnStandIn(tree, port);
        // This first start is not timed: it provides the running server that is to be replaced.
        // When it fails, a process that was started is killed and reaped so that it does not keep
        // the port.
        if (!pid || !AwaitAnswer(port, 30000)) {
            if (pid) {
                kill(pid, SIGKILL);
                AwaitEnd(pid);
            }
            return -1;
        }
        // The time runs from SIGTERM to the first answer of the successor. Neither the start
        // before nor the shutdown after is in it.
        const Clock::time_point start = Clock::now();
        kill(pid, SIGTERM);
        AwaitEnd(pid);
        pid = SpawnStandIn(tree, port);
        const bool answered = pid && AwaitAnswer(port, 30000);
        sum += MsSince(start);
        // The successor ends as well, since RestartPhase later opens the manager on the same
        // ports.
        if (pid) {
            kill(pid, SIGTERM);
            AwaitEnd(pid);
        }
        if (!answered)
            return -1;
    }
    return sum;
}

// With "%.0f" the values 1200.4 and 1350 become "1200, 1350".
std::string List(const std::vector<double>& values, const char* format) {
    std::string all;
    for (double value : values)
        all += (all.empty() ? "" : ", ") + Format(format, value);
    return all;
}

// The four instances take bootSeconds to boot before they listen; their ports.
std::vector<int> BootingInstances(const Tree& tree, const char* bootSeconds) {
    std::vector<int> ports;
    for (int i = 0; i < ManagerDriver::InstanceCount(); ++i) {
        ports.push_back(3000 + i);
        // For 1.5 s the file holds "boot-1.5". It has to be written before the instances are
        // launched.
        tree.SetBehaviour(3000 + i, wxString("boot-") + bootSeconds);
    }
    return ports;
}

// Restarts, each while a thread asks the four ports every 50 ms.
struct WatchedRestarts {
    // One entry for each restart that completed; stall, in contrast, also takes in one that
    // failed.
    std::vector<double> wallMs, silenceMs;
    int fewest = 1000;
    long samples = 0;
    double stall = 0;

    // restart says whether the restart reported success. False when it did
    // not, or left an instance unreplaced.
    bool Run(ManagerDriver& manager, const std::vector<int>& ports, Heartbeat& heartbeat,
             const std::function<bool()>& restart) {
        PumpFor(1000);
        AnswerWatch watch(ports);
        // Two samples make sure that healthy ports have answered before the restart begins, so
        // that a silence is counted from a real answer.
        PumpUntil([&] { return watch.Samples() >= 2; }, 5000);
        std::vector<long> before;
        // The process ids before the restart, against which the new ones are compared below. An
        // answering port alone would not show that its server was replaced.
        for (int i = 0; i < ManagerDriver::InstanceCount(); ++i)
            before.push_back(manager.InstancePid(i));
        heartbeat.Begin();
        const Clock::time_point start = Clock::now();
        bool restarted = restart();
        const double ms = MsSince(start);
        stall = std::max(stall, heartbeat.End());
        // Three more sampling periods, 150 ms, so that a silence which the last relaunch ended is
        // still seen and entered.
        PumpFor(3 * AnswerWatch::periodMs);
        watch.Stop();
        // Each instance replaced, none left out.
        for (int i = 0; i < ManagerDriver::InstanceCount(); ++i)
            restarted = restarted && manager.InstancePid(i) != before[i];
        if (!restarted)
            return false;
        wallMs.push_back(ms);
        silenceMs.push_back(watch.LongestSilenceMs());
        fewest = std::min(fewest, watch.Fewest());
        samples += watch.Samples();
        return true;
    }
};

// Four instances that boot for bootSeconds before they listen. Restart
// with the program's own timings, three times, while a thread asks the four
// ports every 50 ms; against it, the same four relaunched by hand one after
// another, and Stop then Start, the only way before Restart.
void RestartPhase(Heartbeat& heartbeat) {
    const char* bootSeconds = "1.5";
    const int rounds = 3;
    Tree tree;
    if (!tree.Ok()) {
        Say("make-tree failed");
        return;
    }
    // Written once for both parts: the servers started by hand and those of the manager boot
    // equally long, which the ratio below depends on.
    const std::vector<int> ports = BootingInstances(tree, bootSeconds);

    // Done before the manager is opened, because both use the same ports.
    std::vector<double> byHand;
    for (int round = 0; round < rounds; ++round) {
        const double ms = FourSingleRelaunchesMs(tree);
        if (ms < 0) {
            Say("a stand-in relaunched by hand did not answer");
            return;
        }
        byHand.push_back(ms);
    }

    ManagerDriver manager(tree.Root());
    manager.UseRealTimings();
    if (!manager.OpenManager() || !manager.RunStartup(180000) ||
        !PumpUntil([&] { return AllAnswer(manager); }, 30000)) {
        Say("the booting instances did not come up");
        return;
    }
    WatchedRestarts restarts;
    // Up to eight minutes for a restart, which is two for each of the four instances. A failed one
    // ends the phase without its rows.
    for (int round = 0; round < rounds; ++round)
        if (!restarts.Run(manager, ports, heartbeat, [&] { return manager.Restart(4 * 120000); })) {
            Say("restart %d did not complete with four new instances", round + 1);
            return;
        }
    const std::vector<double>& restartMs = restarts.wallMs;

    // Before Restart: Stop, then Start, until all four answer again.
    PumpFor(1000);
    AnswerWatch watch(ports);
    PumpUntil([&] { return watch.Samples() >= 2; }, 5000);
    // The number of the last sample before Stop. AllBackMs passes over entries up to it, so a
    // return noted earlier cannot pass for the one awaited here.
    const long before = watch.Samples();
    const Clock::time_point start = Clock::now();
    // Timed by the watch: the start-up sequence goes on after the last
    // launch answers.
    const bool cycled = manager.Stop(60000) && manager.Start(180000) &&
                        PumpUntil([&] { return watch.AllBackMs(before, start) >= 0; }, 60000);
    const double cycleMs = watch.AllBackMs(before, start);
    watch.Stop();
    manager.Close();

    const std::string boot = std::string("booting ") + bootSeconds + " s";
    Add("Restart (4 instances " + boot + "): fewest ports answering at a 50 ms sample (" +
            std::to_string(restarts.samples) + " samples, " + std::to_string(rounds) + " restarts)",
        "count", std::to_string(restarts.fewest));
    Add("Restart, wall time (median of " + std::to_string(rounds) + "; " + List(restartMs, "%.0f") +
            ")",
        "time, ms", Format("%.0f", Median(restartMs)));
    Add("Four single relaunches by hand, one after another (median of " + std::to_string(rounds) +
            "; " + List(byHand, "%.0f") + ")",
        "time, ms", Format("%.0f", Median(byHand)));
    // Below 1 the manager's restart takes less time than the four relaunches done by hand in a
    // row.
    Add("Restart / four single relaunches", "ratio",
        Format("%.2f", Median(restartMs) / Median(byHand)));
    Add("Restart: longest one port did not answer (median of " + std::to_string(rounds) + "; " +
            List(restarts.silenceMs, "%.0f") + ")",
        "time, ms", Format("%.0f", Median(restarts.silenceMs)));
    Add("Largest stall: restart", "time, ms", Format("%.0f", restarts.stall));
    // The rows about Restart are in the table already, so they stay when this second part has
    // failed.
    if (!cycled) {
        Say("Stop then Start did not bring the four back");
        return;
    }
    Add("Stop then Start: fewest ports answering at a 50 ms sample (" +
            std::to_string(watch.Samples()) + " samples)",
        "count", std::to_string(watch.Fewest()));
    Add("Stop then Start, wall time until all four answer", "time, ms", Format("%.0f", cycleMs));
    // Three samples without an answer are given as 150 ms; the figure is no finer than the
    // sampling period.
    Add("Stop then Start: no port answering (samples with none x 50 ms)", "time, ms",
        Format("%.0f", watch.NoneAnswering() * double(AnswerWatch::periodMs)));
}

// Where the manager listens for the program with a command word that runs
// with this HOME (and no runtime directory).
wxString ControlEndpointIn(const wxString& home) {
    return home + "/orvand-protocol-server.control";
}

// The program with a command word, as a script runs it, for the manager
// whose channel listens in home. Started from a thread of the benchmark's
// own while the loop turns: a start from the GUI thread would count as the
// manager's stall.
struct CommandRun {
    double ms = -1; // from the start until it was reaped; -1: did not end
    int status = -1;
};

CommandRun RunCommandWord(const wxString& home, const std::vector<std::string>& words,
                          int timeoutMs) {
    // Passes the benchmark's environment on with HOME replaced and the runtime directory taken
    // out, so that the program looks for the channel in the given home.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        if (strncmp(*variable, "HOME=", 5) != 0 && strncmp(*variable, "XDG_RUNTIME_DIR=", 16) != 0)
            environment.emplace_back(*variable);
    environment.push_back("HOME=" + std::string(home.utf8_str()));
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    std::vector<std::string> arguments = {MANAGER_BINARY};
    arguments.insert(arguments.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    // Written by the runner and read after join, so it needs no lock. A program that could not be
    // started, or did not end by itself, leaves both values at -1.
    CommandRun run;
    std::atomic<pid_t> child{0};
    std::atomic<bool> done{false};
    std::thread runner([&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const Clock::time_point start = Clock::now();
        pid_t pid = 0;
        const bool spawned =
            posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned) {
            // Published so that the GUI thread can kill the program when the time runs out; 0
            // until there is one.
            child = pid;
            if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
                run.ms = MsSince(start);
                run.status = WEXITSTATUS(status);
            }
        }
        done = true;
    });
    // Killing the program ends the runner's waitpid, so that join can return. A killed program has
    // not exited by itself, so its run counts as not ended.
    if (!PumpUntil([&] { return done.load(); }, timeoutMs) && child > 0)
        kill(child, SIGKILL);
    runner.join();
    return run;
}

// Nearest rank.
double Percentile(std::vector<double> values, double percent) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For 95 % of 200 values the rank is 190, which is index 189. 100 % gives the largest value,
    // and a rank of 0 is raised to 1.
    const size_t rank = static_cast<size_t>(std::ceil(percent / 100 * values.size()));
    return values[std::max<size_t>(rank, 1) - 1];
}

// Median, 95th percentile and largest, as in "1.20 / 2.05 / 7.31", or "-" without values.
std::string Spread(const std::vector<double>& values) {
    if (values.empty())
        return "-";
    return Format("%.2f", Median(values)) + " / " + Format("%.2f", Percentile(values, 95)) + " / " +
           Format("%.2f", Percentile(values, 100));
}

// Status requests while the loop turns: first count of the client's own
// (connection to the answer's last line), then count by the program with
// the command word (its whole run), each stretch with its largest stall.
// Given a home where no manager listens, each program run is followed by
// one there (exit status 4): the program's own share, under the same load.
struct StatusRequests {
    struct Stretch {
        std::vector<double> ms;
        double stall = 0;
        double elapsedMs = 0;
    };
    // One stretch for each way of asking. alone shares its turns with command, so its own stall
    // and elapsed time stay 0, and without a second home it stays empty and Report leaves its row
    // out.
    Stretch channel, command, alone;
    int failed = 0;

    void Run(ManagerDriver& manager, const wxString& home, const wxString& unansweredHome,
             Heartbeat& heartbeat, int count) {
        Time(heartbeat, channel, [&] {
            for (int i = 0; i < count; ++i) {
                // AskControl sends from another thread and turns the loop here, so the heartbeat
                // goes on and shows how long the manager's handling held it.
                const double ms =
                    manager.AskControl(ControlEndpointIn(home), "{\"command\":\"status\"}", 10000);
                if (ms < 0)
                    ++failed;
                else
                    channel.ms.push_back(ms);
            }
        });
        Time(heartbeat, command, [&] {
            // The two kinds of program run take turns within one loop, so both meet the same
            // conditions, and subtracting one median from the other leaves the share of the
            // request itself.
            for (int i = 0; i < count; ++i) {
                // 0: all four answer.
                Take(RunCommandWord(home, {"status"}, 10000), 0, command);
                // 4: no manager runs.
                if (!unansweredHome.empty())
                    Take(RunCommandWord(unansweredHome, {"status"}, 10000), 4, alone);
            }
        });
    }
    void Report(const std::string& when) const {
        // The number named in a row is that of the requests that succeeded, as a failed one leaves
        // no time.
        const auto count = [](const Stretch& stretch) {
            return " (median / 95th percentile / largest of " + std::to_string(stretch.ms.size()) +
                   ")";
        };
        Add("Status round trip over the channel, " + when + count(channel), "time, ms",
            Spread(channel.ms));
        Add("Status by the program `status`, whole run, " + when + count(command), "time, ms",
            Spread(command.ms));
        if (!alone.ms.empty())
            Add("The program `status` where no manager listens, whole run, " + when + count(alone),
                "time, ms", Spread(alone.ms));
        Add("Status requests failed, " + when, "count", std::to_string(failed));
    }

private:
    // Sets the heartbeat and the clock around one stretch. elapsedMs is used beyond the report:
    // ControlPhase makes its quiet stretch as long as the program runs took.
    static void Time(Heartbeat& heartbeat, Stretch& stretch, const std::function<void()>& run) {
        heartbeat.Begin();
        const Clock::time_point start = Clock::now();
        run();
        stretch.elapsedMs = MsSince(start);
        stretch.stall = heartbeat.End();
    }
    // An unexpected exit status counts as a failure and its time is left out. A run that did not
    // end has the status -1 and so lands there too.
    void Take(const CommandRun& run, int status, Stretch& stretch) {
        if (run.status != status)
            ++failed;
        else
            stretch.ms.push_back(run.ms);
    }
};

// The control channel on the manager's loop: status requests while the
// manager is idle and while four instances flood their output (the flood's
// largest stall with and without them), and Restart by the button against
// the program's `restart`, three times each by turns, watched as the
// restart phase watches the button's.
void ControlPhase(Heartbeat& heartbeat) {
    const int requests = 200;
    const int rounds = 3;
    {
        // Each half has a tree and a manager of its own in its own block, so the booting instances
        // are gone before the flooding ones need the same ports.
        Tree tree;
        if (!tree.Ok()) {
            Say("make-tree failed");
            return;
        }
        const std::vector<int> ports = BootingInstances(tree, "1.5");
        ManagerDriver manager(tree.Root());
        // Shortens the start-up alone; the real timings are set again below, before the first
        // measurement.
        manager.UseShortTimings(50, 2);
        if (!manager.OpenManager() || !manager.RunStartup(180000) ||
            !PumpUntil([&] { return AllAnswer(manager); }, 30000) ||
            !manager.OpenControlChannel(ControlEndpointIn(tree.Root()))) {
            Say("the manager did not come up with its control channel");
            return;
        }
        // The program's own timings from here: no tick unless asked, and the
        // restart's real steps.
        manager.UseRealTimings();
        PumpFor(1000);
        // An empty directory used as HOME: nothing listens there, so the program has to end with
        // its status 4.
        const wxString unanswered = tree.Root() + "/unanswered";
        wxMkdir(unanswered);
        StatusRequests idle;
        idle.Run(manager, tree.Root(), unanswered, heartbeat, requests);
        idle.Report("manager idle");
        Add("Largest stall, manager idle: channel requests (" +
                Format("%.1f", idle.channel.elapsedMs / 1000) + " s) / program runs (" +
                Format("%.1f", idle.command.elapsedMs / 1000) + " s)",
            "time, ms",
            Format("%.0f", idle.channel.stall) + " / " + Format("%.0f", idle.command.stall));

        // By turns, the button and the program, which ends with 0 once the
        // restart is complete.
        WatchedRestarts button, command;
        // The or runs the button's restart first and the program's only when that one completed,
        // so the two stay paired round by round.
        for (int round = 0; round < rounds; ++round)
            if (!button.Run(manager, ports, heartbeat,
                            [&] { return manager.Restart(4 * 120000); }) ||
                !command.Run(manager, ports, heartbeat, [&] {
                    // RunCommandWord turns the loop while it waits, which it must: the manager
                    // that carries out this restart runs on that loop.
                    return RunCommandWord(tree.Root(), {"restart"}, 4 * 120000).status == 0;
                })) {
                Say("restart %d did not complete with four new instances", round + 1);
                return;
            }
        manager.Close();
        const std::string of = "median of " + std::to_string(rounds) + "; ";
        Add("Restart by the button, 4 instances booting 1.5 s, wall time (" + of +
                List(button.wallMs, "%.0f") + ")",
            "time, ms", Format("%.0f", Median(button.wallMs)));
        Add("Restart by the program `restart`, wall time until it ends (" + of +
                List(command.wallMs, "%.0f") + ")",
            "time, ms", Format("%.0f", Median(command.wallMs)));
        Add("Restart by the button / by the program: fewest ports answering at a 50 ms sample (" +
                std::to_string(button.samples) + " / " + std::to_string(command.samples) +
                " samples)",
            "count", std::to_string(button.fewest) + " / " + std::to_string(command.fewest));
        Add("Restart by the button / by the program: longest one port did not answer (median)",
            "time, ms",
            Format("%.0f", Median(button.silenceMs)) + " / " +
                Format("%.0f", Median(command.silenceMs)));
        Add("Largest stall: restart by the button / by the program", "time, ms",
            Format("%.0f", button.stall) + " / " + Format("%.0f", command.stall));
    }
    {
        Tree tree;
        if (!tree.Ok()) {
            Say("make-tree failed");
            return;
        }
        ManagerDriver manager(tree.Root());
        if (!StartFlooding(tree, manager) ||
            !manager.OpenControlChannel(ControlEndpointIn(tree.Root()))) {
            Say("the flooding instances did not come up with the control channel");
            return;
        }
        PumpFor(3000); // the floods under way, the first rotations behind
        StatusRequests flooded;
        // An empty home leaves out the program runs where no manager listens.
        flooded.Run(manager, tree.Root(), wxString(), heartbeat, requests);
        // As long as the program's runs without any request, 5 s at least.
        const double quietMs = std::max(flooded.command.elapsedMs, 5000.0);
        // The baseline under the same flood: a stall of this size is there without any request.
        heartbeat.Begin();
        PumpFor(static_cast<int>(quietMs));
        const double quietStall = heartbeat.End();
        manager.Close();
        flooded.Report("four instances flooding their output");
        Add("Largest stall, four instances flooding: channel requests (" +
                Format("%.1f", flooded.channel.elapsedMs / 1000) + " s) / program runs (" +
                Format("%.1f", flooded.command.elapsedMs / 1000) + " s) / no requests (" +
                Format("%.1f", quietMs / 1000) + " s)",
            "time, ms",
            Format("%.0f", flooded.channel.stall) + " / " + Format("%.0f", flooded.command.stall) +
                " / " + Format("%.0f", quietStall));
    }
}

// Stop of four instances that ignore the request to end, so that each waits
// out its whole grace while the manager looks at what is left of it, with
// and without 200 unrelated processes on the machine: the largest stall and
// the wall time of each Stop.
void StopAmongProcesses(Heartbeat& heartbeat) {
    Tree tree;
    if (!tree.Ok()) {
        Say("make-tree failed");
        return;
    }
    // Written before the manager opens, so that the instances start with it.
    for (int i = 0; i < ManagerDriver::InstanceCount(); ++i)
        tree.SetBehaviour(3000 + i, "ignore-term");
    ManagerDriver manager(tree.Root());
    manager.UseShortTimings(50, 2);
    if (!manager.OpenManager() || !manager.RunStartup(180000) ||
        !PumpUntil([&] { return AllAnswer(manager); }, 30000)) {
        Say("the instances did not come up");
        return;
    }
    // The same manager goes through both passes and is started again in between, so the passes
    // differ in the number of other processes.
    for (const int others : {0, 200}) {
        std::vector<pid_t> sleepers;
        for (int i = 0; i < others; ++i) {
            const char* argv[] = {"/bin/sleep", "600", nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) ==
                0)
                sleepers.push_back(pid);
        }
        // Half a second for the new processes to come to rest before the heartbeat begins.
        PumpFor(500);
        heartbeat.Begin();
        const Clock::time_point start = Clock::now();
        const bool stopped = manager.Stop(60000);
        const double stopMs = MsSince(start);
        const double stall = heartbeat.End();
        // All are killed before the first is waited for, so the waits do not add up. This comes
        // before the test of stopped, so that a failed Stop leaves no sleepers behind either.
        for (const pid_t pid : sleepers)
            kill(pid, SIGKILL);
        for (const pid_t pid : sleepers)
            waitpid(pid, nullptr, 0);
        if (!stopped) {
            Say("Stop did not end");
            return;
        }
        const std::string with = std::to_string(others) + " unrelated processes";
        Add("Largest stall: Stop of 4 instances that ignore the request (3 s grace), " + with,
            "time, ms", Format("%.0f", stall));
        Add("Stop of 4 instances that ignore the request, wall time, " + with, "time, ms",
            Format("%.0f", stopMs));
        // The next pass needs four running instances that answer. After the last pass the start is
        // made as well, and Close then ends them.
        if (!manager.Start(180000) || !PumpUntil([&] { return AllAnswer(manager); }, 30000)) {
            Say("the instances did not come up again");
            return;
        }
    }
    manager.Close();
}

void PrintTable() {
    // A Markdown table on stdout. The cells are written as they are, so a figure's name must not
    // contain a vertical bar.
    printf("\n| figure | unit | value |\n|---|---|---|\n");
    for (const Row& row : table)
        printf("| %s | %s | %s |\n", row.figure.c_str(), row.unit.c_str(), row.value.c_str());
    printf("\nMachine: %ld cores.\n", sysconf(_SC_NPROCESSORS_ONLN));
}

// The same four booting instances behind a private Apache, and a client
// sending requests through it one after another: Restart three times
// without the [front] settings, then three times with them, each time with
// an Apache of its own (a member it put in error stays so for 60 s).
void FrontPhase() {
    const char* bootSeconds = "1.5";
    const int rounds = 3;
    const int apachePort = 8089;
    // Tested before anything is started, so that a machine without the server loses this phase and
    // nothing else.
    if (!FrontServerAvailable()) {
        Say("apache2-bin is not installed");
        return;
    }
    Tree tree;
    if (!tree.Ok()) {
        Say("make-tree failed");
        return;
    }
    for (int i = 0; i < ManagerDriver::InstanceCount(); ++i)
        tree.SetBehaviour(3000 + i, wxString("boot-") + bootSeconds);
    ManagerDriver manager(tree.Root());
    manager.UseRealTimings();
    if (!manager.OpenManager() || !manager.RunStartup(180000) ||
        !PumpUntil([&] { return AllAnswer(manager); }, 30000)) {
        Say("the booting instances did not come up");
        return;
    }
    for (const bool drain : {false, true}) {
        FrontServer apache(apachePort);
        if (!apache.Ready()) {
            Say("the private Apache did not start: %s", apache.ErrorLog().c_str());
            return;
        }
        // In the first pass the address is empty, so the manager restarts the instances without
        // telling the balancer. In the second it has a page on which it can drain a member first.
        manager.UseFrontBalancer(drain ? wxString(apache.ManagerUrl()) : wxString(), "orvand");
        std::vector<double> restartMs;
        int failed = 0;
        int sent = 0;
        for (int round = 0; round < rounds; ++round) {
            PumpFor(1000);
            FrontClient client(apache.Url("/time?orvand=true"));
            // Five requests sent show that the client is under way before the restart begins.
            PumpUntil([&] { return client.Sent() >= 5; }, 10000);
            const Clock::time_point start = Clock::now();
            if (!manager.Restart(4 * 120000)) {
                Say("restart %d did not complete", round + 1);
                return;
            }
            restartMs.push_back(MsSince(start));
            // Five more after the restart, so that a failure caused by the last relaunch still
            // falls into the count.
            const int before = client.Sent();
            PumpUntil([&] { return client.Sent() >= before + 5; }, 10000);
            // The client is ended before its totals are read, so that the two numbers belong
            // together.
            client.Finish();
            failed += client.Failed();
            sent += client.Sent();
        }
        const std::string mode = drain ? "with [front], drained first" : "without [front]";
        Add("Restart through a private Apache, " + mode + ": failed requests (" +
                std::to_string(sent) + " sent, " + std::to_string(rounds) + " restarts)",
            "count", std::to_string(failed));
        Add("Restart through a private Apache, " + mode + ": wall time (median of " +
                std::to_string(rounds) + "; " + List(restartMs, "%.0f") + ")",
            "time, ms", Format("%.0f", Median(restartMs)));
    }
    // The settings still name the Apache that ended with the loop's last pass.
    manager.UseFrontBalancer(wxString(), wxString());
    manager.Close();
}

// An unknown word, and a soak option that stands last without its value, end in the usage text and
// false. atol and atof turn a value that is no number into 0, with which the soak runs no tick or
// stops at once.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--idle")
            options.idle = true;
        else if (arg == "--only-recovery")
            options.onlyRecovery = true;
        else if (arg == "--only-tick")
            options.onlyTick = true;
        else if (arg == "--startup-under-load")
            options.onlyStartupUnderLoad = true;
        else if (arg == "--output-flood")
            options.onlyOutputFlood = true;
        else if (arg == "--restart")
            options.onlyRestart = true;
        else if (arg == "--stop")
            options.onlyStop = true;
        else if (arg == "--dump-writes")
            options.onlyDumpWrites = true;
        else if (arg == "--front")
            options.onlyFront = true;
        else if (arg == "--control")
            options.onlyControl = true;
        else if (arg == "--soak-ticks" && i + 1 < argc)
            options.soakTicks = std::atol(argv[++i]);
        else if (arg == "--soak-minutes" && i + 1 < argc)
            options.soakMinutes = std::atof(argv[++i]);
        else {
            fprintf(stderr,
                    "usage: %s [--soak-ticks N] [--soak-minutes M] [--idle] "
                    "[--only-recovery] [--only-tick] [--startup-under-load] [--output-flood] "
                    "[--restart] [--stop] [--dump-writes] [--front] [--control]\n",
                    argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace

// Reads the options first, so that a wrong one is reported even without a display, and then sets
// the toolkit up by hand. When several single-phase options are given, the first one tested below
// wins, in the order output flood, front, control, restart, stop, dump writes, start-up under
// load. The whole run returns 1 without a table when the first manager does not come up.
int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;

    // wxEntry would run an event loop of its own until the program ends. Here the steps are made
    // one by one, because the benchmark decides when the loop turns, and wxEntryCleanup has to
    // follow at the end.
    wxApp::SetInstance(new BenchApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "cannot start the toolkit (is there a display?)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    // The driver turns this loop; it waits for events instead of sleeping.
    wxGUIEventLoop loop;
    // PumpUntil fetches the active loop; without this line there would be none to dispatch.
    wxEventLoopActivator activeLoop(&loop);
    // SetActiveTarget returns the previous target, which is then the caller's to delete. Messages
    // now go to stderr and not into a dialog that would wait for a click.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    // The handlers for images and for XRC have to be in place before a window is built from the
    // resources.
    wxImage::AddHandler(new wxXPMHandler);
    wxXmlResource::Get()->InitAllHandlers();
    InitXmlResource();

    // A phase run alone: its table, then the toolkit's end.
    auto alone = [](const char* says, const std::function<void(Heartbeat&)>& phase) {
        // Returns 0 even when the phase gave up; what went wrong is told on stderr, and its rows
        // are missing from the table.
        Heartbeat heartbeat;
        Say(says);
        phase(heartbeat);
        PrintTable();
        wxTheApp->OnExit();
        wxEntryCleanup();
        return 0;
    };
    if (options.onlyOutputFlood)
        return alone("four instances flooding their output (about 40 s)", OutputFlood);
    if (options.onlyFront)
        return alone("restarts through a private Apache, without and with draining (about 2 "
                     "minutes)",
                     [](Heartbeat&) { FrontPhase(); });
    if (options.onlyControl)
        return alone("status requests idle and under an output flood, restart by button and "
                     "command (about 5 minutes)",
                     ControlPhase);
    if (options.onlyRestart)
        return alone("restart of four booting instances, and Stop then Start (about 2 minutes)",
                     RestartPhase);
    if (options.onlyStop)
        return alone("stop of four instances that ignore the request, among 0 and 200 processes",
                     StopAmongProcesses);

    // Does not go through alone, because this phase needs a manager that is already up, and a
    // failure to open one ends the program with 1.
    if (options.onlyDumpWrites) {
        Tree tree;
        if (!tree.Ok()) {
            Say("make-tree failed");
            return 1;
        }
        ManagerDriver manager(tree.Root());
        manager.UseShortTimings(50, 2);
        if (!manager.OpenManager() || !manager.RunStartup(180000)) {
            Say("the manager did not come up");
            return 1;
        }
        Say("dumps while the application writes (about a minute)");
        DumpUnderWrites(manager);
        manager.Close();
        PrintTable();
        wxTheApp->OnExit();
        wxEntryCleanup();
        return 0;
    }

    if (options.onlyStartupUnderLoad)
        return alone("start-up sequence under two compiler jobs (about 45 s)", StartupUnderLoad);

    {
        Heartbeat heartbeat;
        Tree tree;
        if (!tree.Ok()) {
            Say("make-tree failed");
            return 1;
        }
        ManagerDriver manager(tree.Root());

        Say("start-up sequence with the real timings (about 45 s)");
        manager.UseRealTimings();
        // Building the window is not part of the sequence: the stall counts
        // from the first turn of the loop with the window up.
        const Clock::time_point start = Clock::now();
        const bool shown = manager.OpenManager();
        heartbeat.Begin();
        const bool opened = shown && manager.RunStartup(180000);
        // Counts from before OpenManager, so unlike the stall this time includes building the
        // window.
        const double startupMs = MsSince(start);
        Add("Largest stall: start-up sequence (real timings)", "time, ms",
            Format("%.0f", heartbeat.End()));
        Add("Start-up sequence, wall time", "time, ms", Format("%.0f", startupMs));
        if (!opened || !PumpUntil([&] { return AllAnswer(manager); }, 30000)) {
            Say("the instances did not come up");
            return 1;
        }

        // The start-up figures are in the table already, so they are printed along with those of
        // the recovery.
        if (options.onlyRecovery) {
            MeasureRecovery(manager, options);
            manager.Close();
            PrintTable();
            return 0;
        }
        Say("ticks and requests");
        MeasureTicks(manager, tree, heartbeat, options);
        if (options.onlyTick) {
            manager.Close();
            PrintTable();
            return 0;
        }
        Say("instance killed, port answering again");
        MeasureRecovery(manager, options);
        Say("soak");
        Soak(manager, options);
        Say("dump and restore");
        DumpAndRestore(manager, heartbeat);
        Say("dumps while the application writes (about a minute)");
        DumpUnderWrites(manager);
        // The phases below open managers of their own on the same ports, so this one has to be
        // gone first.
        manager.Close();
        Say("start-up sequence under two compiler jobs (about 45 s)");
        StartupUnderLoad(heartbeat);
        Say("four instances flooding their output (about 40 s)");
        OutputFlood(heartbeat);
        Say("restart of four booting instances, and Stop then Start (about 2 minutes)");
        RestartPhase(heartbeat);
        Say("stop of four instances that ignore the request, among 0 and 200 processes");
        StopAmongProcesses(heartbeat);
        Say("restarts through a private Apache, without and with draining (about 2 minutes)");
        FrontPhase();
        Say("status requests idle and under an output flood, restart by button and command "
            "(about 5 minutes)");
        ControlPhase(heartbeat);
    }
    Say("cold start");
    // Runs after the block, when the managers inside the benchmark are closed, since it starts the
    // real program.
    ColdStart(options);
    if (options.idle) {
        Say("idle run (5 minutes)");
        Idle();
    }
    PrintTable();

    wxTheApp->OnExit();
    wxEntryCleanup();
    return 0;
}
