// A balancer manager for the front web server, standing in where the web
// server itself cannot run: it serves the manager page's machine-readable
// form for the balancer "orvand" over the members on ports 3000-3003, takes
// the page's change requests and keeps each member's drain flag. Every
// change is recorded with what the test says of the instance at that
// moment. Listens on the loopback and answers each request on a thread of
// its own, as the web server answers requests side by side.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StandInBalancer {
public:
    enum class Answer { Manager, NotFound, Garbage };

    struct Change {
        int port = 0;
        bool drain = false;
        // The test's look at the instance when the change arrived.
        bool oldProcessAlive = false;
        bool answering = false;
    };

    // oldProcessAlive and answering are asked, on the server's thread, for
    // the member a change names. A member set to drain reports a request
    // busy on it for busyMs after the change.
    StandInBalancer(int port, Answer answer, int busyMs = 0);
    ~StandInBalancer();
    bool Listening() const { return m_socket != ~0ull; }
    std::string ManagerUrl() const;

    std::function<bool(int port)> oldProcessAlive;
    std::function<bool(int port)> answering;
    // The first page read after a drained member's successor answers
    // is answered this much later: a request that follows it overtakes it.
    int slowLookMs = 0;

    std::vector<Change> Changes() const;
    // The most members set to drain at one moment.
    int MostDraining() const;
    // For each member, the page reads that showed it busy; and of all
    // those, the ones made after its old process had gone.
    std::vector<int> BusyReads() const;
    int BusyReadsAfterTheStop() const;
    // Change requests refused (wrong nonce, balancer or member).
    int Refused() const;
    std::vector<bool> Draining() const;

private:
    void Serve();
    void AnswerConnection(unsigned long long client);
    void SlowLook();
    std::string Respond(const std::string& request);
    // The page, and the members it shows busy.
    std::string Page(std::vector<int>* busyPorts);

    int m_port;
    Answer m_answer;
    int m_busyMs;
    unsigned long long m_socket = ~0ull;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    bool m_draining[4] = {false, false, false, false};
    bool m_slowed[4] = {false, false, false, false};
    unsigned long long m_drainedAt[4] = {0, 0, 0, 0};
    std::vector<Change> m_changes;
    int m_mostDraining = 0;
    int m_busyReads[4] = {0, 0, 0, 0};
    int m_busyReadsAfterTheStop = 0;
    int m_refused = 0;
    std::thread m_thread;
    std::vector<std::thread> m_answering; // the server's thread's own
};
