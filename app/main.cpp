#include "app/App.h"
#include "control/ControlCommand.h"
#include "platform/Platform.h"

#include <string>
#include <vector>

wxIMPLEMENT_APP_NO_MAIN(App);

// With a command word the program is the control command: no toolkit, no
// display, no window.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (IsControlCommand(args)) {
        platform::UseCallerConsole();
        return RunControlCommand(args);
    }
    return wxEntry(argc, argv);
}
