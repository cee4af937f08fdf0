/*
 * Takes the journal's place: mounts a tmpfs over part of the socket's path, binds a datagram
 * socket there and parses what arrives into entries. A reader thread runs Receive and appends to
 * m_entries under m_mutex, from which WaitForEntries hands out copies. A constructor step that
 * fails leaves its reason in m_error and ends the set-up.
 */
#include "support/JournalSocket.h"

#include "support/SystemdBus.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const char JournalSocket::path[] = "/run/systemd/journal/socket";

namespace {

bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

JournalSocket::JournalSocket(bool reading) {
    if (!HavePrivateMounts()) {
        m_error = "needs a private mount namespace (run the tests as root)";
        return;
    }
    // A fresh file system over the deepest directory of the socket's path
    // that exists (no journal runs on most test machines), the rest made in it.
    const std::string directory = "/run/systemd/journal";
    m_mountPoint = directory;
    // With only /run present, /run/systemd/journal shrinks to /run/systemd and then to /run.
    while (!m_mountPoint.empty() && !IsDirectory(m_mountPoint))
        m_mountPoint = m_mountPoint.substr(0, m_mountPoint.rfind('/'));
    if (m_mountPoint.empty() ||
        mount("tmpfs", m_mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        m_error = "cannot mount over " + m_mountPoint + ": " + std::strerror(errno);
        m_mountPoint.clear();
        return;
    }
    // The tmpfs starts out empty, so each level below the mount point is made again: from /run,
    // slash 4 finds /run itself there, slash 12 makes /run/systemd, and the call after the loop
    // makes the last level. A level that could not be made shows up as a failing bind.
    for (size_t slash = m_mountPoint.size(); slash != std::string::npos;
         slash = directory.find('/', slash + 1))
        mkdir(directory.substr(0, slash).c_str(), 0755);
    mkdir(directory.c_str(), 0755);

    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        m_error = std::string("cannot bind the socket: ") + std::strerror(errno);
        return;
    }
    // The queue holds a handful of datagrams only; a full one would hold
    // a blocking sender up.
    if (reading)
        StartReading();
}

void JournalSocket::StartReading() {
    if (m_fd >= 0 && !m_reader.joinable())
        m_reader = std::thread([this] { Receive(); });
}

JournalSocket::~JournalSocket() {
    // The reader has to end before its descriptor is closed; while the socket is idle it looks at
    // m_stop about every 50 ms. The detaching unmount works even while something still holds the
    // file system open.
    m_stop = true;
    if (m_reader.joinable())
        m_reader.join();
    if (m_fd >= 0)
        close(m_fd);
    if (!m_mountPoint.empty())
        umount2(m_mountPoint.c_str(), MNT_DETACH);
}

void JournalSocket::Receive() {
    std::string buffer(1 << 20, '\0');
    while (!m_stop) {
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        // An entry too large for a datagram comes as a memory file.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(m_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (size < 0)
            continue;
        std::string datagram = buffer.substr(0, static_cast<size_t>(size));
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int file = -1;
            std::memcpy(&file, CMSG_DATA(header), sizeof file);
            datagram.clear();
            char chunk[65536];
            ssize_t n;
            // A passed descriptor shares its file offset with the sender, who may have left it at
            // the end; pread takes its own offset, the bytes read so far, and so starts at 0.
            while ((n = pread(file, chunk, sizeof chunk, static_cast<off_t>(datagram.size()))) > 0)
                datagram.append(chunk, static_cast<size_t>(n));
            close(file);
        }
        Entry entry = ParseJournalDatagram(datagram);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
}

// Polls every 20 ms, with the lock released in between so that Receive can append. When the time
// runs out the result holds fewer than count entries; it can also hold more.
std::vector<JournalSocket::Entry> JournalSocket::WaitForEntries(size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_entries.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return m_entries;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

JournalSocket::Entry ParseJournalDatagram(const std::string& datagram) {
    JournalSocket::Entry entry;
    size_t at = 0;
    while (at < datagram.size()) {
        const size_t end = datagram.find('\n', at);
        if (end == std::string::npos) {
            entry["?"] = "line without its end at " + std::to_string(at);
            break;
        }
        const std::string line = datagram.substr(at, end - at);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            // A field sent twice keeps its last value.
            entry[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
            continue;
        }
        // The binary form: the length, the bytes, a line end.
        if (end + 1 + 8 > datagram.size()) {
            entry["?"] = "length of " + line + " cut off";
            break;
        }
        unsigned long long length = 0;
        // The last byte is the highest: 03 00 00 00 00 00 00 00 gives 3.
        for (int i = 7; i >= 0; --i)
            length = length << 8 | static_cast<unsigned char>(datagram[end + 1 + i]);
        const size_t value = end + 1 + 8;
        // Comparing length with what remains first keeps value + length from overflowing. For the
        // name MESSAGE with a three-byte value, end is 7, value is 16, the closing line end lies
        // at 19 and the next field would start at 20.
        if (length > datagram.size() - value || value + length >= datagram.size() ||
            datagram[value + length] != '\n') {
            entry["?"] = "value of " + line + " cut off";
            break;
        }
        entry[line] = datagram.substr(value, length);
        at = value + length + 1;
    }
    return entry;
}
