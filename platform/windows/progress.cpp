// How far a child has got through its input: the position of the file
// object the manager handed it, which the child's reads move.
#include "platform/Platform.h"

#include "platform/windows/common.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex keptMutex;
std::map<DWORD, HANDLE>& Kept() {
    static std::map<DWORD, HANDLE> kept;
    return kept;
}

} // namespace

void KeepInput(DWORD pid, HANDLE file) {
    std::lock_guard<std::mutex> lock(keptMutex);
    HANDLE& slot = Kept()[pid];
    if (slot)
        CloseHandle(slot);
    slot = file;
}

void DropInput(DWORD pid) {
    std::lock_guard<std::mutex> lock(keptMutex);
    const auto found = Kept().find(pid);
    if (found == Kept().end())
        return;
    CloseHandle(found->second);
    Kept().erase(found);
}

long long InputPosition(const ProcessId& process) {
    if (!ProcessAlive(process))
        return -1;
    std::lock_guard<std::mutex> lock(keptMutex);
    const auto found = Kept().find(static_cast<DWORD>(process.pid));
    if (found == Kept().end())
        return -1;
    LARGE_INTEGER zero = {}, position = {};
    if (!SetFilePointerEx(found->second, zero, &position, FILE_CURRENT))
        return -1;
    return position.QuadPart;
}

} // namespace platform
