// The control command's end of the channel on Windows: opens the manager's
// pipe, sends one request and reads the answer line by line, every wait
// with its limit.
#include <wx/string.h>

#include "platform/Platform.h"
#include "platform/windows/common.h"

namespace platform {

// Connects, writes the request, then hands each answer line to onLine until that returns false,
// which is the only way to Done. The end of the pipe counts as Lost even after complete lines, so
// onLine has to recognise the last one. The request must hold no newline, since the listener takes
// only what stands before the first.
ControlResult AskControl(const wxString& endpoint, const std::string& request, int connectMs,
                         int silenceMs, const std::function<bool(const std::string&)>& onLine) {
    if (endpoint.empty())
        return ControlResult::NoManager;
    const std::wstring name = Wide(endpoint);
    const DWORD started = GetTickCount();
    Handle pipe;
    for (;;) {
        pipe.Reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe.Valid())
            break;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return ControlResult::NoManager;
        if (error == ERROR_ACCESS_DENIED)
            return ControlResult::Refused;
        if (error != ERROR_PIPE_BUSY)
            return ControlResult::Lost;
        // Every instance is taken: the manager makes the next one soon.
        const DWORD elapsed = GetTickCount() - started;
        // Unsigned tick differences stay right when the counter wraps. With connectMs 2000 and
        // 1500 gone, the wait below gets 500. It never gets 0, which WaitNamedPipeW takes as the
        // pipe's default time. Its result is not needed: another client may be quicker, so only
        // the next open tells.
        if (elapsed >= static_cast<DWORD>(connectMs))
            return ControlResult::TimedOut;
        WaitNamedPipeW(name.c_str(), static_cast<DWORD>(connectMs) - elapsed);
    }

    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // One overlapped transfer, waited for up to the silence limit.
    auto transfer = [&](bool write, char* bytes, DWORD size, DWORD* moved) {
        // Gives 0 when bytes moved, 1 when time ran out, 2 when the pipe failed. The limit starts
        // anew with each transfer, so a long answer may take more than silenceMs in total.
        OVERLAPPED overlapped{};
        overlapped.hEvent = done.Get();
        ResetEvent(done.Get());
        const BOOL finished = write ? WriteFile(pipe.Get(), bytes, size, moved, &overlapped)
                                    : ReadFile(pipe.Get(), bytes, size, moved, &overlapped);
        if (finished)
            return GetOverlappedResult(pipe.Get(), &overlapped, moved, FALSE) ? 0 : 2;
        if (GetLastError() != ERROR_IO_PENDING)
            return 2;
        if (WaitForSingleObject(done.Get(), static_cast<DWORD>(silenceMs)) != WAIT_OBJECT_0) {
            CancelIo(pipe.Get());
            return 1;
        }
        return GetOverlappedResult(pipe.Get(), &overlapped, moved, FALSE) ? 0 : 2;
    };

    std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        DWORD wrote = 0;
        const int outcome =
            transfer(true, &line[sent], static_cast<DWORD>(line.size() - sent), &wrote);
        if (outcome == 1)
            return ControlResult::TimedOut;
        if (outcome == 2)
            return ControlResult::Lost;
        sent += wrote;
    }

    std::string pending;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        const int outcome = transfer(false, buffer, sizeof buffer, &got);
        if (outcome == 1)
            return ControlResult::TimedOut;
        if (outcome == 2 || got == 0)
            return ControlResult::Lost;
        pending.append(buffer, got);
        size_t end;
        // One read may bring several lines or part of one: "ab\ncd" hands on "ab" and keeps "cd"
        // until its newline comes.
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string answer = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!onLine(answer))
                return ControlResult::Done;
        }
    }
}

} // namespace platform
