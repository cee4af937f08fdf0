// The console companion of the window program (Windows): consoles wait for
// it and get its output and exit status. Without a command word it starts
// the window program beside it.
#include "control/ControlCommand.h"
#include "platform/Platform.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (IsControlCommand(args))
        return RunControlCommand(args);
    return platform::StartWindowProgramBeside(argc, argv);
}
