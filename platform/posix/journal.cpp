// The system journal on POSIX: entries in its native protocol, sent by the
// manager itself on a socket that never blocks. A journal that stops
// reading must not hold up the window: an entry that cannot go at once
// waits in a bounded backlog that a thread of its own hands over; one that
// does not fit there either is refused, and the caller counts it.
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

const char journalSocket[] = "/run/systemd/journal/socket";

// Larger than this the journal itself refuses an entry, even in a memfd.
const size_t largestEntry = 64 * 1024 * 1024;

// One datagram: "NAME=value\n", or for a value with a line end "NAME\n",
// its length as 64-bit little endian, the bytes and "\n".
std::string Encode(const JournalFields& fields) {
    std::string datagram;
    for (const auto& field : fields) {
        const std::string value = field.second.utf8_string();
        datagram += field.first;
        if (value.find('\n') == std::string::npos) {
            datagram += '=';
        } else {
            datagram += '\n';
            unsigned long long length = value.size();
            for (int byte = 0; byte < 8; ++byte, length >>= 8)
                datagram += static_cast<char>(length & 0xff);
        }
        datagram += value;
        datagram += '\n';
    }
    return datagram;
}

sockaddr_un JournalAddress() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, journalSocket);
    return address;
}

JournalSend SendAsFile(int fd, const std::string& datagram);

// One entry, sent without waiting: Busy when the journal's queue is full.
JournalSend Send(int fd, const std::string& datagram) {
    const sockaddr_un address = JournalAddress();
    if (sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0)
        return JournalSend::Sent;
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return JournalSend::Busy;
    case EMSGSIZE:
    case ENOBUFS:
        return SendAsFile(fd, datagram);
    default:
        // No journal (no socket, or nobody bound to it): nothing to wait for.
        return JournalSend::Refused;
    }
}

// Too large for one datagram: the journal takes the entry as a sealed
// memory file passed along the socket.
JournalSend SendAsFile(int fd, const std::string& datagram) {
    if (datagram.size() > largestEntry)
        return JournalSend::Refused;
    const int file = memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0)
        return JournalSend::Refused;
    bool written = true;
    for (size_t at = 0; written && at < datagram.size();) {
        const ssize_t n = write(file, datagram.data() + at, datagram.size() - at);
        written = n > 0;
        at += written ? static_cast<size_t>(n) : 0;
    }
    if (!written ||
        fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(file);
        return JournalSend::Refused;
    }
    sockaddr_un address = JournalAddress();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &file, sizeof(int));
    const ssize_t sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int error = errno;
    close(file);
    if (sent >= 0)
        return JournalSend::Sent;
    return error == EAGAIN || error == EWOULDBLOCK ? JournalSend::Busy : JournalSend::Refused;
}

// Entries the journal did not take at once wait here, in order, for a
// thread of their own to hand over; the window's thread only adds to it.
// Bounded: what does not fit is refused as Busy.
class Backlog {
public:
    JournalSend Add(std::string datagram) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.size() >= maxEntries || m_bytes + datagram.size() > maxBytes)
            return JournalSend::Busy;
        m_bytes += datagram.size();
        m_entries.push_back(std::move(datagram));
        if (!m_writer) {
            m_writer = true;
            std::thread([this] { Write(); }).detach();
        }
        m_added.notify_one();
        return JournalSend::Sent;
    }

    bool Empty() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries.empty();
    }

    // Waits up to waitMs for the entries to be handed over; the number
    // still waiting then.
    size_t Flush(int waitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_handedOver.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)),
                              [this] { return m_entries.empty(); });
        return m_entries.size();
    }

private:
    static const size_t maxEntries = 256;
    static const size_t maxBytes = 4 * 1024 * 1024;

    void Write() {
        // Connected, so that it polls writable only once the journal's
        // queue has room again.
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_un address = JournalAddress();
        bool connected = false;
        for (;;) {
            std::string next;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_added.wait(lock, [this] { return !m_entries.empty(); });
                next = m_entries.front();
            }
            if (!connected)
                connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                               sizeof address) == 0;
            // Without a journal the entry is dropped; with a full one the
            // thread waits for room, a while at a time.
            JournalSend sent = JournalSend::Refused;
            while (connected && (sent = Send(fd, next)) == JournalSend::Busy) {
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, 1000);
            }
            connected = sent == JournalSend::Sent;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes -= m_entries.front().size();
            m_entries.pop_front();
            if (m_entries.empty())
                m_handedOver.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_added;
    std::condition_variable m_handedOver;
    std::deque<std::string> m_entries;
    size_t m_bytes = 0;
    bool m_writer = false;
};

// Never freed: the backlog's thread may outlive everything else.
Backlog& TheBacklog() {
    static Backlog* backlog = new Backlog;
    return *backlog;
}

} // namespace

JournalSend WriteJournal(const JournalFields& fields) {
    // One socket for the manager's life, never blocking; each entry names
    // the journal's address, so a journal started again is found again.
    static std::mutex mutex;
    static int fd = -1;
    Backlog* backlog = &TheBacklog();
    std::lock_guard<std::mutex> lock(mutex);
    if (fd < 0)
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return JournalSend::Refused;
    std::string datagram = Encode(fields);
    // Straight to the journal unless earlier entries still wait their turn.
    if (backlog->Empty()) {
        const JournalSend sent = Send(fd, datagram);
        if (sent != JournalSend::Busy)
            return sent;
    }
    return backlog->Add(std::move(datagram));
}

size_t FlushJournal(int waitMs) {
    return TheBacklog().Flush(waitMs);
}

} // namespace platform
