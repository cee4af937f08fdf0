// The main window as it first appears, its lamp pictures and its event log.
#include "app/AppSettings.h"
#include "supervisor/EventLog.h"
#include "support/FakeHostFrame.h"
#include "support/FrameDriver.h"

#include <functional>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

namespace {

// A window over a bare root (no stack), whose start-up sequence is held back.
struct BareFrame {
    TempDir root;
    // Declared after root because its initialiser reads root.Path(); members are destroyed in
    // reverse order, so this one goes before the directory itself does.
    WorkingDirectory inRoot{root.Path()};
    TestHost host;
    // The weak reference becomes null when the window is deleted, so a test that closes the window
    // leaves the destructor nothing to destroy twice.
    wxWeakRef<MainFrame> frame;

    explicit BareFrame(int period = 1) {
        UseDefaultSettings(root.Path());
        appSettings.statisticsPeriod = period;
        // One hour in milliseconds, far beyond the length of a test; it has to be in place before
        // Build() creates the window.
        host.timings.startupDelayMs = 3600 * 1000;
    }
    // Kept apart from the constructor so that a test can first put files in the root or set the
    // host's clock. Call it once per BareFrame: a second call would overwrite the reference, and
    // the destructor would then miss the first window.
    MainFrame* Build() {
        frame = new MainFrame(wxTheApp);
        return frame;
    }
    ~BareFrame() {
        if (frame)
            frame->Destroy();
    }
};

// Counts the errors the toolkit reports while it lives.
class ErrorCounter : public wxLog {
public:
    // SetActiveTarget returns the target it replaces, and the destructor puts that one back.
    // Counters must therefore end in the reverse order of their making.
    ErrorCounter() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~ErrorCounter() override { wxLog::SetActiveTarget(m_previous); }
    int errors = 0;

protected:
    // Overriding the record hook without calling the base class means nothing is shown while the
    // counter lives. Messages at other levels, warnings included, are dropped uncounted.
    void DoLogRecord(wxLogLevel level, const wxString&, const wxLogRecordInfo&) override {
        if (level == wxLOG_Error)
            ++errors;
    }

private:
    wxLog* m_previous;
};

} // namespace

TEST(MainFrame, FirstAppearance) {
    // A period other than the default argument of 1, so the "7" expected in the text field has to
    // come from the settings.
    BareFrame bare(7);
    // Written before the window exists: the empty file expected below shows that building the
    // window discards the earlier log.
    WriteFile(bare.root / "error.log", "a line of an earlier run\n");
    MainFrame* frame = bare.Build();

    EXPECT_EQ("Orvand-Protocol manager", frame->GetTitle());
    EXPECT_EQ("Starting Orvand-Protocol server failed", StatusText(frame));
    EXPECT_EQ("stop", Lamp(frame));
    EXPECT_EQ("7", XRCCTRL(*frame, "ID_PERIOD_GENERATE", wxTextCtrl)->GetValue());
    EXPECT_EQ("", ReadFile(bare.root / "error.log"));
    EXPECT_FALSE(frame->GetSupervisor().WatchdogArmed());
    // With start-up held back each instance has pid 0, yet its port is already fixed: the one at
    // index 2 has 3002.
    for (int i = 0; i < MainFrame::instanceCount; ++i) {
        EXPECT_EQ(0, frame->GetSupervisor().InstanceProcess(i).pid);
        EXPECT_EQ(3000 + i, frame->GetSupervisor().InstancePort(i));
    }

    // Fixed size: no resize border, no maximise button, but a close button.
    const long style = frame->GetWindowStyleFlag();
    EXPECT_FALSE(style & wxRESIZE_BORDER);
    EXPECT_FALSE(style & wxMAXIMIZE_BOX);
    EXPECT_TRUE(style & wxCLOSE_BOX);
    EXPECT_GE(frame->GetSize().GetWidth(), 520);
    EXPECT_EQ(1u, frame->GetIcons().GetIconCount());

    // Every control of the panel, by name, with its label.
    const struct {
        const char* name;
        const char* label;
    } buttons[] = {{"ID_START", "Start"},         {"ID_STOP", "Stop"},
                   {"ID_RESTART", "&Restart"},    {"ID_MAKE_DUMP", "Create dump"},
                   {"ID_LOAD_DUMP", "Load dump"}, {"ID_START_BROWSER", "Start browser"},
                   {"ID_SET_PERIOD", "Set"},      {"ID_GENERATE", "Generate"}};
    // GetLabel returns the label with its mnemonic marker, hence "&Restart" in the table. The
    // lookup gives null for an absent name, so the assertion comes before the button is used.
    for (const auto& b : buttons) {
        wxButton* button = XRCCTRL(*frame, b.name, wxButton);
        ASSERT_TRUE(button) << b.name;
        EXPECT_EQ(b.label, button->GetLabel());
    }
    // The start/stop column keeps its minimum width.
    EXPECT_GE(XRCCTRL(*frame, "ID_START", wxButton)->GetSize().GetWidth(), 200);

    wxArrayString boxLabels;
    // A std::function, since the lambda calls itself by name. It walks the whole window tree, so
    // the boxes are found at whatever depth the layout puts them.
    std::function<void(wxWindow*)> collect = [&](wxWindow* window) {
        if (wxStaticBox* box = wxDynamicCast(window, wxStaticBox))
            boxLabels.Add(box->GetLabel());
        for (wxWindow* child : window->GetChildren())
            collect(child);
    };
    collect(frame);
    for (const char* label : {"Orvand-Protocol manager", "Orvand-Protocol server management",
                              "Database", "Browser", "Generate statistics for point events"})
        EXPECT_NE(wxNOT_FOUND, boxLabels.Index(label)) << label;
}

TEST(MainFrame, ClosingDestroysTheWindowAndLeavesTheDirectoryAlone) {
    BareFrame bare;
    wxFileName::Mkdir(bare.root / "startup");
    bare.Build();
    EXPECT_TRUE(CloseFrame(bare.frame));
    // BareFrame made the root the working directory, so a change made by opening or closing the
    // window would show here.
    EXPECT_EQ(bare.root.Path(), wxGetCwd());
}

TEST(StatusPictures, LampsLightTheirOwnColour) {
    const struct {
        const char* state;
        // The lamps are 8 rows apart, at rows 2, 10 and 18 of the 24.
        int litRow; // first row of the lit lamp
        unsigned char r, g, b;
        bool cornerGrey; // last pixel of the last row
    } pictures[] = {{"stop", 2, 255, 0, 0, true},
                    {"starting", 10, 255, 255, 0, false},
                    {"run", 18, 0, 255, 0, true}};
    for (const auto& p : pictures) {
        const wxImage image = StatusBitmap(p.state).ConvertToImage();
        // Checked with an assertion because the pixel reads below, up to column 11 and row 23, are
        // valid only in an image of this size.
        ASSERT_EQ(wxSize(12, 24), image.GetSize()) << p.state;
        // Column 7 of the lamp's first row is an "O".
        EXPECT_EQ(p.r, image.GetRed(7, p.litRow)) << p.state;
        EXPECT_EQ(p.g, image.GetGreen(7, p.litRow)) << p.state;
        EXPECT_EQ(p.b, image.GetBlue(7, p.litRow)) << p.state;
        // The other lamps stay grey (#808080).
        for (int row : {2, 10, 18})
            if (row != p.litRow)
                EXPECT_EQ(0x80, image.GetRed(7, row)) << p.state << " row " << row;
        EXPECT_EQ(p.cornerGrey ? 0x80 : 0xc0, image.GetRed(11, 23)) << p.state;
        EXPECT_EQ(0, image.GetRed(0, 0)) << p.state; // black frame
    }
}

TEST(EventLog, LineFormatHasNoPadding) {
    // Single digits show the lack of padding (9:5:3, not 09:05:03), and the last case shows that
    // two-digit values stay whole. The newline is part of the formatted line.
    const struct {
        int h, m, s;
        const char* expected;
    } cases[] = {
        {0, 0, 7, "0:0:7: text\n"}, {9, 5, 3, "9:5:3: text\n"}, {23, 59, 59, "23:59:59: text\n"}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected,
                  FormatEventLine(wxDateTime(1, wxDateTime::Jan, 2020, c.h, c.m, c.s), "text"));
}

TEST(EventLog, EachLineReachesTheFileAtOnce) {
    BareFrame bare;
    // The clock is fixed, so both lines below carry the same 14:5:9.
    bare.host.now = wxDateTime(19, wxDateTime::Oct, 2011, 14, 5, 9);
    MainFrame* frame = bare.Build();
    frame->LogEvent("812 server failed terminate");
    EXPECT_EQ("14:5:9: 812 server failed terminate\n", ReadFile(bare.root / "error.log"));
    frame->LogEvent("generate statistics");
    // The window is still open at both reads, so a line held in a buffer until closing would fail
    // the test.
    EXPECT_EQ("14:5:9: 812 server failed terminate\n14:5:9: generate statistics\n",
              ReadFile(bare.root / "error.log"));
}

TEST(EventLog, AnUncreatableLogIsReportedOnceAndLinesAreDropped) {
    BareFrame bare;
    wxFileName::Mkdir(bare.root / "error.log"); // a directory in the way
    // Made before Build(), as the one error is reported while the window is built. Being declared
    // after bare, it is destroyed first and the previous log target is back before the window
    // goes.
    ErrorCounter counter;
    MainFrame* frame = bare.Build();
    EXPECT_EQ(1, counter.errors);
    frame->LogEvent("generate statistics");
    // Still one: the second event neither reports an error again nor retries aloud.
    EXPECT_EQ(1, counter.errors);
    EXPECT_TRUE(wxDirExists(bare.root / "error.log"));
}

// While a dump runs the window is not shut: Stop and the browser stay at
// hand beside the notice, whose Cancel ends the dump's client.
TEST(BusyNotice, StopStaysAtHandAndCancelEndsTheDump) {
    FakeHostFrame host;
    MainFrame* frame = host.frame;
    Supervisor& supervisor = frame->GetSupervisor();
    ASSERT_EQ(Supervisor::State::Running, supervisor.GetState());
    EXPECT_FALSE(BusyNotice(frame));

    supervisor.Dump(host.root / "a.sql");
    host.Flush();
    ASSERT_EQ(Supervisor::State::Dumping, supervisor.GetState());
    const int client = host.LastChild("mysqldump");
    // The value is an index into host.children, used below to find the pid, so a negative one must
    // stop the test here.
    ASSERT_LE(0, client);
    Pump(100); // the notice drawn, the buttons updated as the toolkit does when idle

    // Restart is expected to work as well, though the overlap check further down covers just Stop
    // and the browser button.
    const struct {
        const char* id;
        bool enabled;
    } buttons[] = {{"ID_STOP", true},       {"ID_START_BROWSER", true}, {"ID_START", false},
                   {"ID_MAKE_DUMP", false}, {"ID_LOAD_DUMP", false},    {"ID_GENERATE", false},
                   {"ID_RESTART", true}};
    for (const auto& b : buttons)
        EXPECT_EQ(b.enabled, ButtonEnabled(frame, b.id)) << b.id;
    wxWindow* notice = BusyNotice(frame);
    ASSERT_TRUE(notice);
    EXPECT_EQ("Wait, create database dump starting...", BusyText(frame));
    // Lying over the window, it leaves the buttons that work uncovered.
    for (const char* id : {"ID_STOP", "ID_START_BROWSER"})
        EXPECT_FALSE(
            notice->GetScreenRect().Intersects(XRCCTRL(*frame, id, wxWindow)->GetScreenRect()))
            << id;
    wxButton* cancel = BusyCancel(frame);
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(cancel->IsEnabled());
    // Empty before the click, so the single entry expected afterwards can only come from Cancel.
    EXPECT_TRUE(host.stops.empty());

    ClickOn(cancel, cancel, cancel->GetId());
    // Comparing the whole list also proves that no server instance was killed along with the
    // client.
    EXPECT_EQ(std::vector<wxString>{wxString::Format("kill %ld", host.children[client].id.pid)},
              host.stops);
    // The host's pending events go first, then the toolkit's, so that the window has caught up
    // with the client's end before it is examined.
    host.Flush();
    Pump(100);
    EXPECT_FALSE(BusyNotice(frame));
    EXPECT_EQ("", BusyText(frame));
    EXPECT_EQ(Supervisor::State::Running, supervisor.GetState());
    EXPECT_EQ(MainFrame::instanceCount, host.AliveInstances());
}
