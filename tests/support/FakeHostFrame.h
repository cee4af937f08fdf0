// A main window over a host whose time and children the test moves.
#pragma once

#include "app/AppSettings.h"
#include "support/FakeHost.h"
#include "support/FrameDriver.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/weakref.h>

#include <vector>

// A window whose children live until the test ends them and whose time
// moves only when the test says; the servers run. Its boxes are kept.
struct FakeHostFrame : public FakeHost {
    TempDir root;
    WorkingDirectory inRoot{root.Path()};
    std::vector<wxString> messages;
    wxWeakRef<MainFrame> frame;

    FakeHostFrame() {
        for (const char* path : {"startup", "rails_app/log", "ruby/bin", "mysql/bin"})
            wxFileName::Mkdir(root / path, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        for (const char* program : {"ruby/bin/ruby", "mysql/bin/mysql", "mysql/bin/mysqldump"})
            WriteFile(root / program, "#!/bin/sh\n");
        UseDefaultSettings(root.Path());
        appSettings.statisticsPeriod = 0;
        UseHost(this);
        frame = new MainFrame(wxTheApp);
        frame->Show();
        Pump(200); // laid out on the screen, as long before any dump
        Advance(timings.logRemovalPauseMs + timings.startupDelayMs + 4 * timings.launchSettleMs);
    }
    ~FakeHostFrame() override {
        // The window's supervisor uses this host until it goes.
        if (frame)
            frame->Destroy();
        WaitFor([&] { return !frame; }, 10000);
        UseHost(nullptr);
    }
    void ShowMessage(const wxString& message, const wxString&, long, wxWindow*) override {
        messages.push_back(message);
    }
};
