// Children's input on Windows: an anonymous pipe per child, fed from its
// source in the system's thread pool (background.cpp) with blocking writes.
#include "platform/windows/OutputPipes.h"
#include "platform/windows/common.h"

#include <vector>

namespace platform {

namespace {

constexpr DWORD kChunk = 64 * 1024;

// False when the child has closed its end (it ended, or was ended).
bool WriteAll(HANDLE pipe, const char* bytes, size_t size) {
    while (size > 0) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(size < kChunk ? size : kChunk);
        if (!WriteFile(pipe, bytes, piece, &written, nullptr))
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

} // namespace

namespace pipes {

bool OpenInput(HANDLE* childEnd, HANDLE* feedEnd) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, kChunk))
        return false;
    // Only the child's end goes to the child.
    SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    *childEnd = read;
    *feedEnd = write;
    return true;
}

void Feed(HANDLE feedEnd, HANDLE process, std::shared_ptr<InputSource> source) {
    RunDetached([feedEnd, process, source] {
        std::vector<char> buffer(kChunk);
        for (;;) {
            const long got = source->Read(buffer.data(), buffer.size());
            if (got == 0)
                break;
            if (got < 0) {
                // Held open, without more input, until the child has gone.
                WaitForSingleObject(process, INFINITE);
                break;
            }
            if (!WriteAll(feedEnd, buffer.data(), static_cast<size_t>(got)))
                break;
        }
        CloseHandle(feedEnd);
        CloseHandle(process);
    });
}

} // namespace pipes

} // namespace platform
