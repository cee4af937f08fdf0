// The control command's console on POSIX systems: the program always has
// the standard output and error it was given.
#include "platform/Platform.h"

namespace platform {

void UseCallerConsole() {}

int StartWindowProgramBeside(int, char**) {
    return 1;
}

} // namespace platform
