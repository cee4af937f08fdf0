// Background work on POSIX systems: a pool of threads that wait for work.
// A piece of work that finds no idle thread gets a new one, so a blocked
// piece never holds up another; threads beyond the few kept for the next
// round end after a while without work.
#include "platform/Platform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

namespace {

constexpr int kKeptThreads = 2;
constexpr std::chrono::seconds kSpareThreadLinger(30);

class WorkerPool {
public:
    void Submit(std::function<void()> work) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(work));
        if (m_idle > m_queue.size() - 1) {
            m_wake.notify_one();
            return;
        }
        ++m_threads;
        lock.unlock();
        std::thread([this] { Serve(); }).detach();
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            while (m_queue.empty()) {
                ++m_idle;
                const bool woken =
                    m_wake.wait_for(lock, kSpareThreadLinger, [this] { return !m_queue.empty(); });
                --m_idle;
                if (!woken && m_threads > kKeptThreads) {
                    --m_threads;
                    return;
                }
            }
            std::function<void()> work = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            work();
            work = nullptr; // what it holds goes before the next wait
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    size_t m_idle = 0;
    size_t m_threads = 0;
};

} // namespace

void RunDetached(std::function<void()> work) {
    // Never destroyed: its threads may still wait on it while the program
    // ends.
    static WorkerPool* pool = new WorkerPool;
    pool->Submit(std::move(work));
}

} // namespace platform
