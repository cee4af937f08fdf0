// A system journal of the test's own: in the tests' private mount namespace
// an empty directory covers the journal's, and a datagram socket of the
// test's at the journal's socket path keeps every entry sent to it. The
// managers the test starts afterwards write to it too.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class JournalSocket {
public:
    // Field name to value, as sent.
    using Entry = std::map<std::string, std::string>;

    // reading false: bound but not read, as a journal that is stuck, until
    // StartReading.
    explicit JournalSocket(bool reading = true);
    ~JournalSocket();
    JournalSocket(const JournalSocket&) = delete;
    JournalSocket& operator=(const JournalSocket&) = delete;

    // Empty when the socket is in place; otherwise why it is not.
    const std::string& Error() const { return m_error; }

    void StartReading();

    // The entries that came so far, in order, once at least count came or
    // the time is up.
    std::vector<Entry> WaitForEntries(size_t count, int timeoutMs = 10000) const;

    static const char path[];

private:
    void Receive();

    std::string m_mountPoint;
    int m_fd = -1;
    std::string m_error;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::thread m_reader;
};

// One datagram of the journal's native protocol: "NAME=value\n" lines, and
// "NAME\n", a 64-bit little-endian length, the bytes and "\n" for values
// that hold a line end. A malformed datagram gives what came before the fault
// plus a field "?" naming it.
JournalSocket::Entry ParseJournalDatagram(const std::string& datagram);
