// Children's output on Windows: a pipe per child, its read end overlapped,
// all read by one long-lived thread that waits on them together, so that a
// child that writes faster than the disk takes is slowed by its pipe, never
// the window. (Anonymous pipes cannot be waited on together; a named pipe
// made the way CreatePipe makes its own can.)
#include <wx/app.h>

#include "platform/windows/OutputPipes.h"
#include "platform/windows/common.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kChunk = 64 * 1024;
// WaitForMultipleObjects takes this many, the wake-up event among them.
constexpr size_t kMostPipes = MAXIMUM_WAIT_OBJECTS - 1;

void RunOnGuiThread(std::function<void()> function) {
    if (wxTheApp)
        wxTheApp->CallAfter(std::move(function));
    else
        function();
}

struct Waiting {
    unsigned long long upTo = 0; // done once this much has been taken
    std::function<void()> done;
};

// One pipe and its read in progress. The system writes into buffer and overlapped while a read is
// under way, so a Reading must keep its address: it is held by unique_ptr, and End waits for the
// read before the object goes.
struct Reading {
    unsigned long long key = 0;
    std::shared_ptr<OutputSink> sink;
    HANDLE pipe = nullptr;
    HANDLE event = nullptr;
    OVERLAPPED overlapped = {};
    std::vector<char> buffer = std::vector<char>(kChunk);
    bool reading = false;
    bool ended = false;
    unsigned long long taken = 0;
    std::vector<Waiting> waiting;
};

struct Request {
    unsigned long long key = 0;
    std::function<void()> done;
};

// Callers leave new pipes in m_added and requests in m_requests under m_mutex, then set m_wake.
// The thread in Run moves them into its own state, starts and collects the reads, and alone writes
// and closes the sinks. Finish asks it to stop and waits for it.
class Reader {
public:
    pipes::Pipe Open(std::shared_ptr<OutputSink> sink) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_count covers pipes still in m_added as well as those being read, so the wait in Run
        // gets at most 63 pipes plus m_wake, the 64 that WaitForMultipleObjects takes.
        if (m_stopping || m_count >= kMostPipes || !Start())
            return {};
        const unsigned long long key = m_nextKey++;
        const std::wstring name = L"\\\\.\\pipe\\orvand-output-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(key);
        auto reading = std::make_unique<Reading>();
        reading->pipe = CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, kChunk, 0, nullptr);
        if (reading->pipe == INVALID_HANDLE_VALUE)
            return {};
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        // Opened without FILE_FLAG_OVERLAPPED, so the child gets an ordinary blocking handle; only
        // this end is inheritable. The reader sees the end of the pipe only once every copy of
        // this handle is closed, the one returned to the caller included.
        HANDLE childEnd = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        reading->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (childEnd == INVALID_HANDLE_VALUE || !reading->event) {
            if (childEnd != INVALID_HANDLE_VALUE)
                CloseHandle(childEnd);
            if (reading->event)
                CloseHandle(reading->event);
            CloseHandle(reading->pipe);
            return {};
        }
        reading->key = key;
        reading->sink = std::move(sink);
        m_added.push_back(std::move(reading));
        ++m_count;
        SetEvent(m_wake);
        return {childEnd, key};
    }

    void AfterTaken(unsigned long long key, std::function<void()> done) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Once the thread is done nobody would serve the request. The callback then runs after
            // the lock is released, since without a wxTheApp it runs right here and may call back
            // into the reader.
            if (m_started && !m_done) {
                m_requests.push_back({key, std::move(done)});
                SetEvent(m_wake);
                return;
            }
        }
        RunOnGuiThread(std::move(done));
    }

    void Finish(int waitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_started || m_stopping)
            return;
        m_stopping = true;
        m_deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        SetEvent(m_wake);
        // With waitMs 2000 the thread gives up reading after 2000 ms, and this call waits up to
        // 2500 ms, so that reads can still be cancelled and sinks closed.
        const bool done = m_finished.wait_for(lock, std::chrono::milliseconds(waitMs + 500),
                                              [this] { return m_done; });
        lock.unlock();
        // A thread that missed the wait, for instance inside a sink's Write, is let go. m_stopping
        // stays set, so Open refuses pipes from then on.
        if (!done) {
            m_thread.detach();
            return;
        }
        // Joined before m_started is cleared, because Start assigns to m_thread, and assigning
        // over a joinable std::thread ends the program.
        m_thread.join();
        // Ready for pipes again (only tests live on after this).
        lock.lock();
        m_started = m_stopping = m_done = false;
    }

private:
    // Under m_mutex. One thread for the manager's whole life: a thread
    // costs much to start under wine.
    bool Start() {
        if (m_started)
            return true;
        if (!m_wake)
            m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_wake)
            return false;
        m_thread = std::thread([this] { Run(); });
        m_started = true;
        return true;
    }

    // The next read starts only after Write returns, so a slow sink fills the child's pipe and not
    // this process's memory. Callbacks whose mark is reached leave the list: with taken at 120, an
    // upTo of 120 is served and 121 stays.
    void Take(Reading& reading, DWORD got) {
        if (got > 0) {
            reading.sink->Write(reading.buffer.data(), got);
            reading.taken += got;
        }
        auto served = std::partition(reading.waiting.begin(), reading.waiting.end(),
                                     [&](const Waiting& w) { return w.upTo > reading.taken; });
        for (auto it = served; it != reading.waiting.end(); ++it)
            RunOnGuiThread(std::move(it->done));
        reading.waiting.erase(served, reading.waiting.end());
    }

    // Takes a finished read, if any, and starts the next; ended at the end
    // of the pipe.
    void Advance(Reading& reading) {
        // Ended already this round (a request for it may follow its end).
        if (reading.ended)
            return;
        while (!reading.ended) {
            if (reading.reading) {
                DWORD got = 0;
                if (!GetOverlappedResult(reading.pipe, &reading.overlapped, &got, FALSE)) {
                    if (GetLastError() == ERROR_IO_INCOMPLETE)
                        return;
                    reading.ended = true;
                    break;
                }
                reading.reading = false;
                Take(reading, got);
            }
            ResetEvent(reading.event);
            reading.overlapped = {};
            reading.overlapped.hEvent = reading.event;
            // ERROR_IO_PENDING is the normal case of a read waiting for data. A read that finishes
            // at once also sets the event, so both kinds are collected through
            // GetOverlappedResult.
            if (!ReadFile(reading.pipe, reading.buffer.data(), kChunk, nullptr,
                          &reading.overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                reading.ended = true;
                break;
            }
            reading.reading = true;
            // A read that finished at once is taken in the next round: the
            // others get their turn first.
            return;
        }
        End(reading);
    }

    void End(Reading& reading) {
        // The system may still be writing into buffer and overlapped. The cancel is followed by a
        // GetOverlappedResult that waits, so that both can be freed afterwards.
        if (reading.reading) {
            CancelIoEx(reading.pipe, &reading.overlapped);
            DWORD got = 0;
            GetOverlappedResult(reading.pipe, &reading.overlapped, &got, TRUE);
            reading.reading = false;
        }
        reading.ended = true;
        CloseHandle(reading.pipe);
        CloseHandle(reading.event);
        reading.sink->Close();
        reading.sink.reset();
        for (Waiting& waiting : reading.waiting)
            RunOnGuiThread(std::move(waiting.done));
        reading.waiting.clear();
    }

    void Serve(Request& request) {
        // New pipes are taken over in the same locked step as the requests, so a key not found
        // here belongs to no open pipe and there is nothing to wait for.
        const auto found = std::find_if(
            m_reading.begin(), m_reading.end(),
            [&](const std::unique_ptr<Reading>& reading) { return reading->key == request.key; });
        if (found == m_reading.end()) {
            RunOnGuiThread(std::move(request.done));
            return;
        }
        Reading& reading = **found;
        // Only what is there now: whatever the child started may go on
        // writing for good. A read under way holds nothing yet; one that
        // finished meanwhile is taken first.
        DWORD waiting = 0;
        for (;;) {
            Advance(reading);
            // An ended pipe's handle is closed by now, so ended must be tested before
            // PeekNamedPipe.
            if (reading.ended ||
                !PeekNamedPipe(reading.pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
                waiting = 0;
                break;
            }
            // A read that completed since Advance holds bytes that neither taken nor the peek has
            // counted, so the loop goes round again to take them.
            if (!HasOverlappedIoCompleted(&reading.overlapped))
                break;
        }
        if (waiting == 0) {
            RunOnGuiThread(std::move(request.done));
            return;
        }
        // The mark counts from the pipe's first byte: with 1000 bytes taken and 200 in the pipe,
        // the callback waits for 1200, and later output does not delay it.
        reading.waiting.push_back({reading.taken + waiting, std::move(request.done)});
    }

    void Run() {
        std::vector<HANDLE> events;
        for (;;) {
            std::vector<Request> requests;
            bool stopping = false;
            Clock::time_point deadline;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto& reading : m_added)
                    m_reading.push_back(std::move(reading));
                m_added.clear();
                requests.swap(m_requests);
                stopping = m_stopping;
                deadline = m_deadline;
            }
            for (auto& reading : m_reading)
                Advance(*reading);
            for (Request& request : requests)
                Serve(request);
            Forget();
            const Clock::time_point now = Clock::now();
            // Open refuses pipes once m_stopping is set, so m_reading can only shrink from here.
            // Past the deadline, pipes still open are cut off below.
            if (stopping && (m_reading.empty() || now >= deadline))
                break;
            events.assign(1, m_wake);
            for (const auto& reading : m_reading)
                events.push_back(reading->event);
            // The cast to milliseconds rounds down, so one is added: 0.4 ms left gives a timeout
            // of 1, not 0, which would spin until the deadline.
            const DWORD timeout =
                stopping ? static_cast<DWORD>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                   .count() +
                               1)
                         : INFINITE;
            WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                   timeout);
        }
        for (auto& reading : m_reading)
            if (!reading->ended)
                End(*reading);
        Forget();
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_done is set and the last requests are answered under one lock: AfterTaken either
        // queued its request before this, or sees m_done and runs the callback itself.
        m_done = true;
        for (Request& request : m_requests)
            RunOnGuiThread(std::move(request.done));
        m_requests.clear();
        m_finished.notify_all();
    }

    // m_reading needs no lock, being the thread's own; m_count does, as Open reads it. It falls
    // only after the pipes have left m_reading, so the limit holds at the next wait.
    void Forget() {
        const auto before = m_reading.size();
        m_reading.erase(
            std::remove_if(m_reading.begin(), m_reading.end(),
                           [](const std::unique_ptr<Reading>& reading) { return reading->ended; }),
            m_reading.end());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count -= before - m_reading.size();
    }

    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::vector<std::unique_ptr<Reading>> m_added;
    std::vector<Request> m_requests;
    size_t m_count = 0;
    bool m_started = false;
    bool m_stopping = false;
    bool m_done = false;
    Clock::time_point m_deadline;
    // Keys are never reused, so a late request cannot hit a newer pipe.
    unsigned long long m_nextKey = 1;
    HANDLE m_wake = nullptr;
    std::thread m_thread;
    // The reading thread's own.
    std::vector<std::unique_ptr<Reading>> m_reading;
};

// Never destroyed: the thread may still run while the program's statics go.
Reader& TheReader() {
    static Reader* reader = new Reader;
    return *reader;
}

} // namespace

namespace pipes {

Pipe Open(std::shared_ptr<OutputSink> sink) {
    return TheReader().Open(std::move(sink));
}

void AfterTaken(unsigned long long key, std::function<void()> done) {
    TheReader().AfterTaken(key, std::move(done));
}

} // namespace pipes

void FinishOutput(int waitMs) {
    TheReader().Finish(waitMs);
}

} // namespace platform
