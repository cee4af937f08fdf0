// Background work on Windows: the system's thread pool. Not std::thread: a
// detached std::thread goes through the mingw runtime's pthreads, whose
// thread records can be handed to a new thread while the ending one still
// uses them, and a new thread then starts with its work lost or null.
#include "platform/Platform.h"

#include <windows.h>

#include <memory>

namespace platform {

namespace {

using Work = std::function<void()>;

void CALLBACK RunPooled(PTP_CALLBACK_INSTANCE, void* context) {
    std::unique_ptr<Work> work(static_cast<Work*>(context));
    (*work)();
}

DWORD WINAPI RunOnOwnThread(void* context) {
    std::unique_ptr<Work> work(static_cast<Work*>(context));
    (*work)();
    return 0;
}

} // namespace

void RunDetached(std::function<void()> work) {
    auto* pending = new Work(std::move(work));
    if (TrySubmitThreadpoolCallback(RunPooled, pending, nullptr))
        return;
    // The pool refused (out of resources): a plain system thread.
    if (HANDLE thread = CreateThread(nullptr, 0, RunOnOwnThread, pending, 0, nullptr)) {
        CloseHandle(thread);
        return;
    }
    std::unique_ptr<Work> last(pending);
    (*last)();
}

} // namespace platform
