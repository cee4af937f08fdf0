// Runs the tests inside a live toolkit (under Xvfb), except when ctest only
// lists them, where there is no display.
#include "XRC_resource/resource.h"
#include "support/Common.h"
#include "support/SystemdBus.h"

#include <wx/image.h>
#include <wx/xrc/xmlres.h>

int main(int argc, char** argv) {
    // Before any thread starts, so that all of them share it.
    EnterPrivateMountNamespace();
    return RunTestsInToolkit(argc, argv, [] {
        wxImage::AddHandler(new wxXPMHandler);
        wxXmlResource::Get()->InitAllHandlers();
        InitXmlResource();
    });
}
