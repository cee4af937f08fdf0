// Background work on POSIX systems: a thread of its own per piece of work.
#include "platform/Platform.h"

#include <thread>

namespace platform {

void RunDetached(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

} // namespace platform
