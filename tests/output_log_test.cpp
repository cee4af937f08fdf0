// What the stack's programs print, through their pipes into bounded files:
// real children writing numbered lines, one endless line, a last line
// without its newline, and a flood while the manager ends.
#include "app/AppSettings.h"
#include "platform/Platform.h"
#include "supervisor/OutputLog.h"
#include "support/ManagerProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <climits>
#include <csignal>
#include <sstream>
#include <unistd.h>

namespace {

long long SizeOf(const wxString& path) {
    const wxULongLong size = wxFileExists(path) ? wxFileName::GetSize(path) : wxULongLong(0);
    return size == wxInvalidSize ? 0 : static_cast<long long>(size.GetValue());
}

// One child of the test whose output goes to the log.
struct Child {
    platform::ProcessId id;
    bool ended = false;
    int status = INT_MIN;
    wxString reasonAtEnd; // the log's last line as the exit handler saw it

    Child(OutputLog& log, const std::string& script) {
        platform::SpawnOptions options;
        log.BeginRun(options);
        wxArrayString argv;
        argv.Add("/bin/sh");
        argv.Add("-c");
        argv.Add(script);
        id = platform::Spawn(argv, options, [this, &log](int exitStatus) {
            status = exitStatus;
            reasonAtEnd = log.LastLine();
            ended = true;
        });
    }
};

// The largest sizes the file and its old copy had, looked at while the
// child writes.
struct Largest {
    long long file = 0;
    long long old = 0;
    // False when the child did not end in time.
    bool WatchUntilEnded(const OutputLog& log, const Child& child) {
        return WaitFor(
            [&] {
                file = std::max(file, SizeOf(log.Path()));
                old = std::max(old, SizeOf(log.Path() + ".old"));
                return child.ended;
            },
            60000);
    }
};

bool HoldsOpen(const wxString& path) {
    wxDir fds("/proc/self/fd");
    wxString fd;
    for (bool more = fds.GetFirst(&fd); more; more = fds.GetNext(&fd)) {
        char target[4096] = {};
        if (readlink(("/proc/self/fd/" + fd).utf8_str(), target, sizeof target - 1) > 0 &&
            wxString::FromUTF8(target).StartsWith(path))
            return true;
    }
    return false;
}

// Numbered lines written at full speed, and written in two pieces with a
// pause between them (the pipe brings half a line at a time).
TEST(OutputLog, NumberedLinesSurviveRotationsWholeAndInOrder) {
    struct Case {
        const char* name;
        long long limit;
        int count; // six rotations or more
        std::string script;
    } const cases[] = {
        {"at once", 100 * 1024, 20000, "seq -f 'line %06g of the numbered run' 1 20000"},
        // Room for the first piece of a line but not for all of it.
        {"in two pieces", 660, 150,
         "i=1; while [ $i -le 150 ]; do printf 'line %06d of the ' $i; sleep 0.01; "
         "printf 'numbered run\\n'; i=$((i + 1)); done"},
    };
    const size_t lineLength = std::string("line 000001 of the numbered run\n").size();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir root;
        const long long limit = test.limit;
        OutputLog log(root.Path(), "instance-3000.log", limit);
        Child child(log, test.script);
        ASSERT_TRUE(child.id.IsSet());
        Largest largest;
        ASSERT_TRUE(largest.WatchUntilEnded(log, child));
        EXPECT_EQ(child.status, 0);
        EXPECT_LE(largest.file, limit + static_cast<long long>(lineLength));
        EXPECT_LE(largest.old, limit + static_cast<long long>(lineLength));

        // Each file begins with a line and ends with one.
        const std::string old = ReadBytes(log.Path() + ".old"), current = ReadBytes(log.Path());
        for (const std::string* file : {&old, &current}) {
            ASSERT_FALSE(file->empty());
            EXPECT_EQ(file->rfind("line ", 0), 0u) << file->substr(0, 40);
            EXPECT_EQ(file->back(), '\n');
        }
        const std::string kept = old + current;
        std::istringstream lines(kept);
        std::string line;
        int expected = 0;
        while (std::getline(lines, line)) {
            int number = 0;
            char rest[64] = {};
            ASSERT_EQ(sscanf(line.c_str(), "line %6d of the numbered %63s", &number, rest), 2)
                << "a split line: '" << line << "'";
            ASSERT_EQ(line.size() + 1, lineLength) << line;
            if (expected != 0) {
                ASSERT_EQ(number, expected) << "a line lost or repeated";
            }
            expected = number + 1;
        }
        EXPECT_EQ(expected, test.count + 1) << "the last lines are kept";
        EXPECT_GT(kept.size(), static_cast<size_t>(limit)) << "the old copy holds the lines before";
        EXPECT_EQ(child.reasonAtEnd, wxString::Format("line %06d of the numbered run", test.count));
    }
}

TEST(OutputLog, ALineLongerThanTheLimitIsCutIntoBoundedPieces) {
    TempDir root;
    constexpr long long limit = 4 * 1024 * 1024;
    OutputLog log(root.Path(), "statistics.log", limit);
    Child child(log, "printf 'begins\\n'; head -c 6291456 /dev/zero | tr '\\0' x");
    Largest largest;
    ASSERT_TRUE(largest.WatchUntilEnded(log, child));
    EXPECT_LE(largest.file, limit);
    EXPECT_LE(largest.old, limit);
    // All of the line is there, in pieces across the two files, with the
    // line before it.
    const std::string kept = ReadBytes(log.Path() + ".old") + ReadBytes(log.Path());
    EXPECT_EQ(kept, "begins\n" + std::string(6291456, 'x'));
    EXPECT_EQ(child.reasonAtEnd, "..." + wxString(500, 'x'));
}

// What waits for a newline is held in memory no longer than a write: a
// child printing megabytes without one has them in the file as they come,
// whatever the limit, and the line is whole once its end comes.
TEST(OutputLog, AnUnfinishedLineGoesToTheFileAsItComes) {
    TempDir root;
    constexpr long long limit = 64 * 1024 * 1024;
    OutputLog log(root.Path(), "instance-3002.log", limit);
    platform::SpawnOptions options;
    log.BeginRun(options);
    const std::string piece(4096, 'x');
    constexpr int pieces = 1024; // 4 MiB, no newline
    for (int k = 0; k < pieces; ++k)
        options.outputSink->Write(piece.data(), piece.size());
    const long long written = static_cast<long long>(piece.size()) * pieces;
    EXPECT_GE(SizeOf(log.Path()), written - 64 * 1024) << "held back in memory";
    EXPECT_EQ(log.LastLine(), "..." + wxString(500, 'x'));
    options.outputSink->Write("y\n", 2);
    options.outputSink->Close();
    EXPECT_EQ(SizeOf(log.Path()), written + 2);
    EXPECT_EQ(log.LastLine(), "..." + wxString(499, 'x') + "y");
}

// The cause of a failure comes at the end of its line, after a long trace:
// the reason keeps that end, whether the line came in one piece or in many.
TEST(OutputLog, TheReasonKeepsTheEndOfALongLastLine) {
    std::string line = "Exiting: ";
    for (int frame = 1; line.size() < 20000; ++frame)
        line += "/srv/app/gems/lib/frame_" + std::to_string(frame) +
                ".rb:" + std::to_string(frame * 7) + ":in `call' ";
    line += "Address already in use - bind(2) for \"127.0.0.1\" port 3000 (Errno::EADDRINUSE)";
    const wxString expected = "..." + wxString::FromUTF8(line.substr(line.size() - 500));
    for (const char* write : {"cat", "dd bs=700 status=none"}) {
        SCOPED_TRACE(write);
        TempDir root;
        WriteBytes(root / "line", "starting\n" + line + "\n");
        OutputLog log(root.Path(), "instance-3000.log", 1024 * 1024);
        Child child(log, std::string(write) + " < '" + std::string((root / "line").utf8_str()) +
                             "'; exit 1");
        ASSERT_TRUE(WaitFor([&] { return child.ended; }));
        EXPECT_EQ(child.reasonAtEnd, expected);
    }
}

// The exit handler sees the child's last words, even when they came last,
// without a newline, after much output still in the pipe, or while
// something the child started still holds the pipe.
TEST(OutputLog, TheExitHandlerSeesTheLastLine) {
    struct Case {
        const char* script;
        int status;
        const char* reason;
    } const cases[] = {
        {"printf 'starting\\n'; printf 'cannot bind the port' >&2; exit 3", 3,
         "cannot bind the port"},
        {"seq 1 100000; echo 'final words'; exit 1", 1, "final words"},
        {"printf 'one\\n\\n   \\n'", 0, "one"},
        {"sleep 3 & echo 'left a helper'", 0, "left a helper"},
        {"exit 2", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir root;
        OutputLog log(root.Path(), "database.log", 1024 * 1024);
        Child child(log, c.script);
        ASSERT_TRUE(WaitFor([&] { return child.ended; }, 2500)) << "the exit waited for the pipe";
        EXPECT_EQ(child.status, c.status);
        EXPECT_EQ(child.reasonAtEnd, c.reason);
        EXPECT_EQ(log.LastLine(), c.reason);
    }
}

// A file that is slow to take each write (a network share, a full disk
// queue): the exit handler still waits for the child's last words.
TEST(OutputLog, TheExitHandlerWaitsForASlowFile) {
    struct SlowSink : platform::OutputSink {
        std::shared_ptr<platform::OutputSink> file;
        void Write(const char* bytes, size_t size) override {
            wxMilliSleep(500);
            file->Write(bytes, size);
        }
        void Close() override { file->Close(); }
    };
    TempDir root;
    OutputLog log(root.Path(), "instance-3003.log", 1024 * 1024);
    platform::SpawnOptions options;
    log.BeginRun(options);
    auto slow = std::make_shared<SlowSink>();
    slow->file = options.outputSink;
    options.outputSink = slow;
    wxArrayString argv;
    argv.Add("/bin/sh");
    argv.Add("-c");
    argv.Add("echo starting; sleep 0.2; echo 'still going'; sleep 0.2; echo 'last words'; exit 4");
    int status = INT_MIN;
    wxString reason;
    const platform::ProcessId id = platform::Spawn(argv, options, [&](int exitStatus) {
        reason = log.LastLine();
        status = exitStatus;
    });
    ASSERT_TRUE(id.IsSet());
    ASSERT_TRUE(WaitFor([&] { return status != INT_MIN; }));
    EXPECT_EQ(status, 4);
    EXPECT_EQ(reason, "last words");
}

TEST(OutputLog, TheManagersEndDrainsClosesAndLeavesAFloodingChildNoHang) {
    TempDir root;
    constexpr long long limit = 1024 * 1024;
    OutputLog log(root.Path(), "instance-3001.log", limit);
    Child child(log, "exec yes 'a flood of lines'");
    ASSERT_TRUE(WaitFor([&] { return wxFileExists(log.Path() + ".old"); }, 20000));
    const wxLongLong before = wxGetLocalTimeMillis();
    platform::FinishOutput(200);
    // A bound against a hang, far above the drain's own.
    EXPECT_LT((wxGetLocalTimeMillis() - before).ToLong(), 3000);
    EXPECT_FALSE(HoldsOpen(log.Path())) << "the file is closed";
    // Nobody reads its pipe any more: it is ended by SIGPIPE, not held.
    ASSERT_TRUE(WaitFor([&] { return child.ended; }, 3000));
    EXPECT_EQ(child.status, -1);
    EXPECT_LE(SizeOf(log.Path()), limit);
    EXPECT_LE(SizeOf(log.Path() + ".old"), limit);
    const std::string last = ReadBytes(log.Path());
    EXPECT_EQ(last.substr(0, 17), "a flood of lines\n") << "starts at a line";
}

// The real program with an instance that writes as fast as it can: its
// file stays within the setting, and closing the window is not held up.
TEST(OutputLog, TheProgramKeepsAFloodingInstanceBoundedAndEndsPromptly) {
    FixtureTree tree;
    TempDir home;
    const wxString flood = tree / "rails_app/script/flood";
    WriteFile(flood, "#!/bin/sh\nexec yes \"flood from $*\"\n");
    ASSERT_TRUE(wxFileName(flood).SetPermissions(0755));
    WriteFile(tree.StartupDir() + "/orvand-protocol-server.ini",
              "[server]\ncommand=script/flood\nperiod_generate=0\noutput_log_limit_mb=1\n");
    ManagerProcess manager(MANAGER_BINARY, tree.StartupDir(), home.Path());
    const wxString log = tree / "log/instance-3000.log";
    Largest largest;
    ASSERT_TRUE(WaitFor(
        [&] {
            largest.file = std::max(largest.file, SizeOf(log));
            return SizeOf(log + ".old") > 0;
        },
        20000));
    manager.Signal(SIGTERM);
    EXPECT_EQ(manager.WaitForExit(5000), 0);
    EXPECT_LE(largest.file, 1024 * 1024 + 64);
    EXPECT_LE(SizeOf(log), 1024 * 1024 + 64);
    EXPECT_LE(SizeOf(log + ".old"), 1024 * 1024 + 64);
    EXPECT_TRUE(ReadBytes(log).find("flood from -p 3000\n") == 0) << "starts at a line";
    EXPECT_TRUE(NothingRunsIn(tree / "rails_app", 3000));
}

} // namespace
