// How far a child has got through its input.
#include "platform/Platform.h"

namespace platform {

long long InputPosition(const ProcessId&) {
    return -1;
}

} // namespace platform
