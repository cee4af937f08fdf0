// Asking a child to end on Windows: a Ctrl+C on its job's consoles, a close
// request to its windows, and what is left of the job killed afterwards.
// The stand-in (fixture/stoppable.cpp) notes each request it gets in its
// mark file.
#include "WindowsTestSupport.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <windows.h>

#include <memory>
#include <string>

using platform::ChildOutput;
using platform::ProcessId;

namespace {

class Stoppable {
public:
    // how and childHow as the stand-in takes them; no child when empty.
    Stoppable(const TempDir& dir, const wxString& name, const wxString& how,
              const wxString& childHow, ChildOutput output, bool tied)
        : mark(dir / name + ".mark"), childMark(dir / name + "-child.mark"),
          hasChild(!childHow.empty()) {
        wxArrayString argv;
        argv.Add(wxFileName(SelfPath()).GetPath() + "\\stoppable.exe");
        argv.Add(mark);
        argv.Add(how);
        if (!childHow.empty()) {
            argv.Add(childMark);
            argv.Add(childHow);
        }
        platform::SpawnOptions options;
        options.output = output;
        options.endWithManager = tied;
        id = platform::Spawn(argv, options, [ended = m_ended](int) { *ended = true; });
        held.Hold(static_cast<DWORD>(id.pid));
    }
    // Its exit handler has run.
    bool Ended() const { return *m_ended; }
    bool Ready() const {
        return wxFileExists(mark + ".ready") && (!hasChild || wxFileExists(childMark + ".ready"));
    }
    // As text, so that a failure shows it.
    std::string Mark() const { return ReadFile(mark).ToStdString(); }
    std::string ChildMark() const { return ReadFile(childMark).ToStdString(); }

    const wxString mark;
    const wxString childMark;
    const bool hasChild;
    ProcessId id;

private:
    // Shared with the exit handler, which may come after a failed test.
    std::shared_ptr<bool> m_ended = std::make_shared<bool>(false);
    HeldProcesses held;
};

// Only a process without a console can borrow its children's; on a
// terminal wine gives the tests one, which the GUI manager never has.
const char* const kWithoutConsole = "run the tests through scripts/test-windows, off a terminal";

// The request reaches the child and what it started, once each, and nothing
// outside its job; the job is held until the last of them has finished.
TEST(StopRequest, ReachesTheWholeJobAndNothingElse) {
    ASSERT_EQ(GetConsoleCP(), 0u) << kWithoutConsole;
    struct Case {
        const char* how;
        const char* childHow;
        ChildOutput output;
        bool tied;
        const char* marks; // the first process's
    };
    const Case cases[] = {
        {"console", "slow", ChildOutput::InstanceHidden, true, "ctrl-c\n"},
        {"console", "slow", ChildOutput::InstanceShown, true, "ctrl-c\n"},
        {"console", "slow", ChildOutput::Inherited, true, "ctrl-c\n"},
        {"window", "", ChildOutput::InstanceHidden, true, "close\n"},
        {"console", "", ChildOutput::Inherited, false, "ctrl-c\n"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(wxString::Format("%s/%s output %d tied %d", each.how, each.childHow,
                                      static_cast<int>(each.output), each.tied)
                         .ToStdString());
        TempDir dir;
        Stoppable asked(dir, "asked", each.how, each.childHow, each.output, each.tied);
        Stoppable bystander(dir, "bystander", each.how, each.childHow, each.output, each.tied);
        ASSERT_TRUE(asked.id.IsSet());
        ASSERT_TRUE(bystander.id.IsSet());
        ASSERT_TRUE(WaitFor([&] { return asked.Ready() && bystander.Ready(); }));

        platform::Terminate(asked.id);
        ASSERT_TRUE(WaitFor([&] { return asked.Ended(); }));
        EXPECT_TRUE(WaitFor([&] { return !platform::TreeAlive(asked.id); }));
        EXPECT_EQ(asked.Mark(), each.marks);
        if (*each.childHow) {
            EXPECT_EQ(asked.ChildMark(), "ctrl-c\ndone\n") << "the child was not let finish";
        }
        platform::Kill(asked.id); // owed after a request; nothing left to end

        EXPECT_EQ(bystander.Mark() + bystander.ChildMark(), "");
        EXPECT_TRUE(platform::TreeAlive(bystander.id));
        platform::Kill(bystander.id);
        EXPECT_TRUE(
            WaitFor([&] { return bystander.Ended() && !platform::TreeAlive(bystander.id); }));
    }
}

// A process that ignores the request runs on, the first one or one it
// started, until Kill ends the job, even once the first process has gone.
TEST(StopRequest, WhatIgnoresItIsKilledAfterwards) {
    ASSERT_EQ(GetConsoleCP(), 0u) << kWithoutConsole;
    for (const bool firstIgnores : {true, false}) {
        SCOPED_TRACE(firstIgnores ? "the first process ignores it" : "its child ignores it");
        TempDir dir;
        Stoppable asked(dir, "asked", firstIgnores ? "ignore" : "console",
                        firstIgnores ? "" : "ignore", ChildOutput::InstanceHidden, true);
        ASSERT_TRUE(asked.id.IsSet());
        ASSERT_TRUE(WaitFor([&] { return asked.Ready(); }));

        platform::Terminate(asked.id);
        const wxString& ignoring = firstIgnores ? asked.mark : asked.childMark;
        ASSERT_TRUE(WaitFor([&] { return ReadFile(ignoring) == "ctrl-c\n"; }));
        if (!firstIgnores) {
            ASSERT_TRUE(WaitFor([&] { return asked.Ended(); }));
        }
        // Time for a job closed with its first process to take the rest.
        Pump(500);
        EXPECT_EQ(platform::ProcessAlive(asked.id), firstIgnores);
        EXPECT_TRUE(platform::TreeAlive(asked.id));

        platform::Kill(asked.id);
        EXPECT_TRUE(WaitFor([&] { return asked.Ended() && !platform::TreeAlive(asked.id); }));
    }
}

} // namespace
