/*
 * Builds the main window over a temporary directory and expects it not running.
 */
#include "supervisor/MainFrame.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/app.h>

TEST(Smoke, FrameBuilds) {
    TempDir dir;
    UseDefaultSettings(dir.Path());
    WorkingDirectory wd(dir.Path());
    TestHost host;
    // An hour, so no start-up comes due before the check.
    host.timings.startupDelayMs = 3600000;
    MainFrame* frame = new MainFrame(wxTheApp);
    EXPECT_FALSE(frame->IsRunning());
    frame->Destroy();
}
