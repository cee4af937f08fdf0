// Runs the tests inside a live toolkit (under Xvfb), except when ctest only
// lists them, where there is no display.
#include "XRC_resource/resource.h"
#include "support/Common.h"
#include "support/SystemdBus.h"
#include "support/TestSupport.h"

#include <wx/image.h>
#include <wx/xrc/xmlres.h>

#include <cstdio>

int main(int argc, char** argv) {
    // Before any thread starts, so that all of them share it.
    EnterPrivateMountNamespace();
    // Each test binary run (ctest runs one per test) gets a network of its
    // own, so a server one test leaves behind can fail only that test.
    if (!EnterPrivateNetwork())
        std::fprintf(stderr, "no network of its own (not root?): the tests share the ports "
                             "3000-3003 with the rest of the machine\n");
    return RunTestsInToolkit(argc, argv, [] {
        wxImage::AddHandler(new wxXPMHandler);
        wxXmlResource::Get()->InitAllHandlers();
        InitXmlResource();
        ReportLeftoversOfFailedTests();
    });
}
