// Children's output on POSIX: a pipe per child, all read by one thread of
// their own with poll(), so that a child that writes faster than the disk
// takes is slowed by its pipe, never the window.
#include "platform/posix/OutputPipes.h"

#include <wx/app.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;

// An fd of -1 marks a reading that has ended and that Run is about to remove from its list.
struct Reading {
    int fd = -1;
    unsigned long long key = 0;
    std::shared_ptr<OutputSink> sink;
};

struct Request {
    unsigned long long key = 0;
    std::function<void()> done;
};

// With an application, the function is queued for its event loop; without one, it runs at once on
// the calling thread.
void RunOnGuiThread(std::function<void()> function) {
    if (wxTheApp)
        wxTheApp->CallAfter(std::move(function));
    else
        function();
}

// Other threads leave pipes and requests in m_added and m_requests under m_mutex and wake the
// reading thread, which moves them into its own hands each round. Sinks are written and closed on
// that thread without the mutex. The first Open starts the thread and Finish stops it.
class Reader {
public:
    // The caller receives the write end and owns it. The reader sees the end of the pipe only once
    // every copy of that end is closed, the caller's included. A pipe that cannot be set up yields
    // an empty result.
    pipes::Pipe Open(std::shared_ptr<OutputSink> sink) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return {};
        // A manager started with its standard output closed would get 1 or
        // 2 here, and the child's copy as 1 or 2 would keep close-on-exec.
        if (ends[1] < 3) {
            const int above = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
            close(ends[1]);
            ends[1] = above;
            if (above < 0) {
                close(ends[0]);
                return {};
            }
        }
        // Only the read end stops blocking, so one pipe cannot hold up the thread. The child's end
        // still blocks, which is what slows a fast writer.
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || !Start()) {
            close(ends[0]);
            close(ends[1]);
            return {};
        }
        // Keys are not reused, even after Finish, so the key of an ended pipe cannot match a later
        // one.
        const unsigned long long key = m_nextKey++;
        m_added.push_back({ends[0], key, std::move(sink)});
        Wake();
        return {ends[1], key};
    }

    // Runs done after the output now in the pipe has gone to its sink. A key whose pipe has
    // already ended is no error: done still runs.
    void AfterTaken(unsigned long long key, std::function<void()> done) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_done is set under the same mutex hold that empties m_requests for the last time,
            // so a request is either answered there or runs below, and none is lost.
            if (m_started && !m_done) {
                m_requests.push_back({key, std::move(done)});
                Wake();
                return;
            }
        }
        RunOnGuiThread(std::move(done));
    }

    // Gives the open pipes up to waitMs to end by themselves. With 2000, the thread gives up at
    // 2000 ms and this call at 2500 ms. It does nothing if no thread was started or a stop is
    // already under way.
    void Finish(int waitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_started || m_stopping)
            return;
        m_stopping = true;
        m_deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        Wake();
        // The reader stops by itself at the deadline; the margin covers one
        // round of reads and writes.
        const bool done = m_finished.wait_for(lock, std::chrono::milliseconds(waitMs + 500),
                                              [this] { return m_done; });
        lock.unlock();
        if (!done) {
            // The thread still uses m_wake and the lists, so they are left alone. m_stopping stays
            // set, which makes later calls to Open fail.
            m_thread.detach();
            return;
        }
        m_thread.join();
        // Ready for pipes again (only tests live on after this).
        lock.lock();
        // Only after the join, as the thread polls this descriptor until it ends.
        close(m_wake);
        m_wake = -1;
        m_started = m_stopping = m_done = false;
    }

private:
    // Under m_mutex.
    bool Start() {
        if (m_started)
            return true;
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            return false;
        m_thread = std::thread([this] { Run(); });
        m_started = true;
        return true;
    }

    // Several wakes before the next round add up in the eventfd's counter and cause one round,
    // which is enough because a round takes everything queued.
    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
    }

    // False at the end of the pipe.
    bool ReadOnce(Reading& reading, size_t most) {
        const ssize_t got = read(reading.fd, m_buffer.data(), std::min(most, m_buffer.size()));
        if (got > 0) {
            reading.sink->Write(m_buffer.data(), static_cast<size_t>(got));
            return true;
        }
        // Nothing to read yet or an interruption keeps the pipe; a result of 0 or any other error
        // counts as its end.
        return got < 0 && (errno == EAGAIN || errno == EINTR);
    }

    void Serve(Request& request) {
        const auto found =
            std::find_if(m_reading.begin(), m_reading.end(),
                         [&](const Reading& reading) { return reading.key == request.key; });
        if (found != m_reading.end()) {
            // Only what is there now: whatever the child started may go on
            // writing for good.
            int waiting = 0;
            // The byte count is fixed here, before reading. With 150000 bytes waiting, the loop
            // reads at most 65536, 65536 and 18928, then stops even if more has come in.
            ioctl(found->fd, FIONREAD, &waiting);
            size_t left = waiting > 0 ? static_cast<size_t>(waiting) : 0;
            while (left > 0) {
                const ssize_t got =
                    read(found->fd, m_buffer.data(), std::min(left, m_buffer.size()));
                // An end or error is not handled here; the next poll reports it and Run ends the
                // reading.
                if (got <= 0)
                    break;
                found->sink->Write(m_buffer.data(), static_cast<size_t>(got));
                left -= static_cast<size_t>(got);
            }
        }
        RunOnGuiThread(std::move(request.done));
    }

    // Closing the read end makes later writes by the child fail, so this also cuts off a child
    // that is still writing.
    void End(Reading& reading) {
        close(reading.fd);
        reading.fd = -1;
        reading.sink->Close();
        reading.sink.reset();
    }

    void Run() {
        std::vector<pollfd> watched;
        for (;;) {
            std::vector<Request> requests;
            bool stopping = false;
            Clock::time_point deadline;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Pipes are taken over together with the requests and before they are served, so a
                // request made right after Open finds its pipe.
                for (Reading& reading : m_added)
                    m_reading.push_back(std::move(reading));
                m_added.clear();
                requests.swap(m_requests);
                stopping = m_stopping;
                deadline = m_deadline;
            }
            for (Request& request : requests)
                Serve(request);
            const Clock::time_point now = Clock::now();
            // Checked after the requests are served, so those already taken get their output even
            // in the last round.
            if (stopping && (m_reading.empty() || now >= deadline))
                break;
            // Slot 0 is the wake descriptor and pipe i sits in slot i + 1. m_reading must
            // therefore keep its order until the loop below is through, which is why ended
            // readings are only marked there and erased afterwards.
            watched.assign(1, pollfd{m_wake, POLLIN, 0});
            for (const Reading& reading : m_reading)
                watched.push_back(pollfd{reading.fd, POLLIN, 0});
            // The cast drops fractions, so 1 is added: 12.7 ms left gives 13, and 0.4 ms gives 1
            // instead of a busy loop of zero waits. With no stop under way, -1 waits without
            // limit.
            const int timeout =
                stopping ? static_cast<int>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                   .count()) +
                               1
                         : -1;
            if (poll(watched.data(), watched.size(), timeout) < 0)
                continue; // interrupted
            if (watched[0].revents) {
                // Reading resets the counter; otherwise poll would return at once in every round.
                uint64_t count;
                [[maybe_unused]] const ssize_t got = read(m_wake, &count, sizeof count);
            }
            // One read per pipe and round: a flood in one does not starve
            // the others.
            for (size_t i = 0; i < m_reading.size(); ++i)
                if (watched[i + 1].revents && !ReadOnce(m_reading[i], kChunk))
                    End(m_reading[i]);
            m_reading.erase(std::remove_if(m_reading.begin(), m_reading.end(),
                                           [](const Reading& reading) { return reading.fd < 0; }),
                            m_reading.end());
        }
        // Pipes still open at the deadline are closed here, and what they still hold is not read.
        for (Reading& reading : m_reading)
            End(reading);
        m_reading.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        // Requests that came in after the last round are answered without further reading, so
        // their callers are not left waiting.
        for (Request& request : m_requests)
            RunOnGuiThread(std::move(request.done));
        m_requests.clear();
        m_finished.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::vector<Reading> m_added;
    std::vector<Request> m_requests;
    bool m_started = false;
    bool m_stopping = false;
    bool m_done = false;
    // Meaningful only while m_stopping is set.
    Clock::time_point m_deadline;
    unsigned long long m_nextKey = 1;
    int m_wake = -1;
    std::thread m_thread;
    // The reading thread's own.
    std::vector<Reading> m_reading;
    std::vector<char> m_buffer = std::vector<char>(kChunk);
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
