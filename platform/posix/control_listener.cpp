// The manager's end of the control channel on POSIX systems: a Unix domain
// socket only this user may reach, served by one thread of its own. The GUI
// thread only hands it requests' answers; nothing there waits for a client.
#include "platform/Platform.h"
#include "platform/posix/common.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

// An empty result means there is no lock directory; AskControl and ListenForControl both turn an
// empty path down.
wxString ControlEndpoint(const wxString& name) {
    const wxString directory = InstanceLockDirectory();
    return directory.empty() ? wxString() : directory + "/" + name + ".control";
}

namespace {

// Another user's process is turned away even where the socket's mode
// would let it connect.
bool PeerIsThisUser(int socket) {
    // The kernel supplies these credentials, not the peer. If they cannot be read, the peer counts
    // as another user.
    struct ucred peer;
    socklen_t size = sizeof peer;
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == geteuid();
}

using Clock = std::chrono::steady_clock;

// A client whose unread answers grow past this is dropped, never waited for.
constexpr size_t kMaxUnsent = 1 << 20;

// Clients belong to the serving thread alone, so they need no lock. Send and Finish only queue
// under m_mutex and wake that thread, which moves the queues into its clients at the start of a
// round. Both handlers run on the serving thread with the lock free, so they may call Send and
// Finish. Clients are named by number, not by reference, so an answer for one that has gone is
// simply dropped.
class SocketListener : public ControlListener {
public:
    SocketListener(int listening, std::string path, const ControlLimits& limits, Handlers handlers)
        : m_listening(listening), m_path(std::move(path)), m_limits(limits),
          m_handlers(std::move(handlers)) {
        int wake[2];
        // Both ends are non-blocking: a full pipe must not hold up a caller of Send, and the loop
        // that drains it must end once it is empty.
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_wakeRead = wake[0];
            m_wakeWrite = wake[1];
        }
        // Started in the body, not in the initialiser list: the mutex and the queues are declared
        // after m_thread and must exist before Serve uses them.
        m_thread = std::thread([this] { Serve(); });
    }

    // The thread polls these descriptors until it is joined, so they are closed only afterwards.
    // Answers still queued are not sent, and onGone is not called for the clients left. Must not
    // run on the serving thread, which cannot join itself.
    ~SocketListener() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ending = true;
        }
        Wake();
        m_thread.join();
        for (auto& entry : m_clients)
            close(entry.second.fd);
        close(m_listening);
        close(m_wakeRead);
        close(m_wakeWrite);
        // Only the socket this manager made goes.
        struct stat info;
        // Comparing the inode spares a socket that another manager has since put at the same path.
        if (lstat(m_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == m_inode)
            unlink(m_path.c_str());
    }

    // Needs no lock although the thread already runs: only the destructor reads the value.
    void SetInode(ino_t inode) { m_inode = inode; }

    // Adds no newline: the text must bring its own, as the client waits for whole lines. Several
    // calls before the next round are joined in their order.
    void Send(Connection connection, const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outgoing[connection] += text;
        }
        Wake();
    }

    // Texts given to Send before this call still go out: the connection closes only once its
    // output is empty.
    void Finish(Connection connection) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing.push_back(connection);
        }
        Wake();
    }

private:
    // Bytes gather in "in" until a newline completes the request. "since" is the time of
    // acceptance and is not renewed by later bytes, so a request that trickles in gains no time.
    struct Client {
        int fd = -1;
        std::string in;
        std::string out;
        Clock::time_point since;
        bool asked = false;     // its request went to the handler
        bool finishing = false; // closed once out is sent
    };

    void Wake() {
        const char byte = 0;
        // The byte has no meaning of its own; that the pipe is readable is the whole message.
        if (write(m_wakeWrite, &byte, 1) < 0) {
            // Full: the thread wakes anyway.
        }
    }

    // A client refused before its request reached anyone: told why, once,
    // without waiting, and closed.
    void Reject(int fd, const char* reason) {
        const std::string text = m_limits.errorReply ? m_limits.errorReply(reason) : reason;
        if (send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // It is dropped all the same.
        }
        close(fd);
    }

    // tell is false when the exchange was completed, so that onGone reports only clients that left
    // early. Text queued for the connection goes too; if more comes later, TakeOutgoing finds no
    // client and discards it.
    void Drop(Connection connection, bool tell) {
        auto found = m_clients.find(connection);
        if (found == m_clients.end())
            return;
        // Copied first, because the erase below makes found invalid.
        const bool asked = found->second.asked;
        close(found->second.fd);
        m_clients.erase(found);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outgoing.erase(connection);
        }
        if (tell && asked && m_handlers.onGone)
            m_handlers.onGone(connection);
    }

    void Accept() {
        // Takes all that are waiting, until the non-blocking accept fails.
        for (;;) {
            const int fd = accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            if (!PeerIsThisUser(fd)) {
                Reject(fd, "refused: the manager belongs to another user");
                continue;
            }
            if (static_cast<int>(m_clients.size()) >= m_limits.maxClients) {
                Reject(fd, "too many control clients at once; try again");
                continue;
            }
            Client client;
            client.fd = fd;
            client.since = Clock::now();
            // Numbers start at 1 and are not used again, so a late answer cannot reach a newer
            // client. The new client is polled from the next round on.
            m_clients[++m_lastConnection] = std::move(client);
        }
    }

    // False when the client is gone.
    bool Read(Connection connection, Client& client) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
            // A client that closes, or merely shuts down its sending side, is gone at once, even
            // with answers unsent. It has to keep that side open until it has its answer.
            if (got == 0)
                return false;
            if (got < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // Still read, because unread bytes would make every poll return at once, and the
            // client's closing would go unnoticed behind them.
            if (client.asked)
                continue; // one request a connection; the rest is ignored
            client.in.append(buffer, static_cast<size_t>(got));
            const size_t end = client.in.find('\n');
            // With maxRequest 1000, 1000 bytes without a newline wait for more, 1001 are too long,
            // and a newline at index 1000 completes a request of just the permitted length.
            if (end == std::string::npos && client.in.size() <= m_limits.maxRequest)
                continue;
            if (end == std::string::npos || end > m_limits.maxRequest) {
                client.out += m_limits.errorReply ? m_limits.errorReply("request too long") : "";
                client.finishing = true;
                client.asked = true;
                client.in.clear();
                continue;
            }
            std::string request = client.in.substr(0, end);
            // One carriage return before the newline is dropped, though it counted towards the
            // limit.
            if (!request.empty() && request.back() == '\r')
                request.pop_back();
            client.in.clear();
            client.asked = true;
            // An answer given from inside the handler is only queued, so client stays valid for
            // the rest of this loop.
            if (m_handlers.onRequest)
                m_handlers.onRequest(connection, request);
        }
    }

    // False when the client is gone or cannot take more.
    bool Write(Client& client) {
        while (!client.out.empty()) {
            const ssize_t sent =
                send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full socket keeps the rest for a later round, up to and including 1048576 bytes.
            // Only what the socket does not take counts, not the length of the whole answer.
            if (sent < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                           ? client.out.size() <= kMaxUnsent
                           : false;
            client.out.erase(0, static_cast<size_t>(sent));
        }
        return true;
    }

    void TakeOutgoing() {
        std::map<Connection, std::string> outgoing;
        std::vector<Connection> finishing;
        {
            // Both queues are taken under one lock, so a Finish is never seen without the text
            // sent before it. Swapping keeps the lock short.
            std::lock_guard<std::mutex> lock(m_mutex);
            outgoing.swap(m_outgoing);
            finishing.swap(m_finishing);
        }
        for (auto& entry : outgoing) {
            auto found = m_clients.find(entry.first);
            if (found != m_clients.end())
                found->second.out += entry.second;
        }
        for (Connection connection : finishing) {
            auto found = m_clients.find(connection);
            if (found != m_clients.end())
                found->second.finishing = true;
        }
    }

    void Serve() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_ending)
                    return;
            }
            TakeOutgoing();
            const Clock::time_point now = Clock::now();
            const auto silence = std::chrono::milliseconds(m_limits.silenceMs);
            // -1 lets poll wait without limit, which is right once every client has asked.
            // Otherwise the client whose time runs out first sets the wait.
            int waitMs = -1;
            std::vector<Connection> silent;
            for (auto& entry : m_clients) {
                const Client& client = entry.second;
                if (client.asked)
                    continue;
                if (now - client.since >= silence) {
                    silent.push_back(entry.first);
                    continue;
                }
                // The cast cuts down, so 1 is added: with 0.4 ms left, poll waits 1 ms. A wait of
                // 0 would make the loop spin until the time had passed.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      client.since + silence - now)
                                      .count() +
                                  1;
                waitMs =
                    waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
            }
            for (Connection connection : silent) {
                Client& client = m_clients[connection];
                // Marks it as dealt with, so that the next round does not time it again. It is
                // closed once the error text is sent.
                client.asked = true;
                client.finishing = true;
                client.out += m_limits.errorReply ? m_limits.errorReply("no request in time") : "";
            }

            // The first two places are fixed, so the client at order[i] is at fds[i + 2].
            std::vector<pollfd> fds = {{m_listening, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
            std::vector<Connection> order;
            for (auto& entry : m_clients) {
                short events = POLLIN;
                if (!entry.second.out.empty())
                    events |= POLLOUT;
                fds.push_back({entry.second.fd, events, 0});
                order.push_back(entry.first);
            }
            // Silent clients have an error text ready, so poll does not wait then. After a signal
            // the revents are still 0, and the round runs through harmlessly.
            if (poll(fds.data(), fds.size(), silent.empty() ? waitMs : 0) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN) {
                char drain[64];
                // Several wakes may be swallowed here together. Whatever was queued before this
                // point is found by the check at the end of the round, and a later wake leaves a
                // new byte for the next poll.
                while (read(m_wakeRead, drain, sizeof drain) > 0) {
                }
            }
            if (fds[0].revents & POLLIN)
                Accept();
            for (size_t i = 0; i < order.size(); ++i) {
                const Connection connection = order[i];
                auto found = m_clients.find(connection);
                if (found == m_clients.end())
                    continue;
                Client& client = found->second;
                const short revents = fds[i + 2].revents;
                bool alive = true;
                // Hang-ups and errors go through Read too, so a request that arrived before the
                // closing is still taken, and recv then reports the end.
                if (revents & (POLLIN | POLLHUP | POLLERR))
                    alive = Read(connection, client);
                // Tried without waiting for POLLOUT: error texts from Read or from the silence
                // check leave in the same round, and the send does not block.
                if (alive)
                    alive = Write(client);
                if (!alive) {
                    Drop(connection, true);
                    continue;
                }
                if (client.finishing && client.out.empty()) {
                    // Taken care of: whatever was waiting for it knows.
                    Drop(connection, false);
                }
            }
            // Answers queued meanwhile are sent on the next round at once.
            std::lock_guard<std::mutex> lock(m_mutex);
            // Needed because the draining above may have taken the byte that announced these;
            // without a new one, poll could sleep while they wait.
            if (!m_outgoing.empty() || !m_finishing.empty())
                Wake();
        }
    }

    const int m_listening;
    const std::string m_path;
    const ControlLimits m_limits;
    const Handlers m_handlers;
    ino_t m_inode = 0;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::thread m_thread;

    std::map<Connection, Client> m_clients; // the thread's own
    Connection m_lastConnection = 0;

    std::mutex m_mutex; // guards what follows
    bool m_ending = false;
    std::map<Connection, std::string> m_outgoing;
    std::vector<Connection> m_finishing;
};

} // namespace

// Returns null on failure, with the reason in error unless that is null. On success the listener
// is already serving, so handlers may be called before this function returns.
std::unique_ptr<ControlListener> ListenForControl(const wxString& endpoint,
                                                  const ControlLimits& limits,
                                                  ControlListener::Handlers handlers,
                                                  wxString* error) {
    auto fail = [error](const wxString& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    const std::string path = Bytes(endpoint);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return fail("no usable place for the control socket " + endpoint);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Called only while the single-instance lock is held: a socket found
    // there is a crashed manager's. Anything else there is left alone.
    struct stat found;
    // lstat looks at the entry itself, so a symbolic link is refused, not followed. A leftover
    // socket has to go because bind fails on a path that exists.
    if (lstat(path.c_str(), &found) == 0) {
        if (!S_ISSOCK(found.st_mode))
            return fail(endpoint + " is in the way of the control socket");
        unlink(path.c_str());
    }
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listening < 0)
        return fail(wxString("cannot make the control socket: ") + std::strerror(errno));
    // Made for the user alone from its first moment.
    const mode_t previous = umask(0177);
    // 0777 without 0177 leaves 0600. The mask holds for the whole process, so it is put back right
    // after bind, whose errno is saved before other calls can change it.
    const int bound = bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    umask(previous);
    struct stat made;
    // Each step runs only if those before it succeeded. The last one fetches the inode by which
    // the destructor knows this socket again.
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(listening, 16) != 0 ||
        lstat(path.c_str(), &made) != 0) {
        close(listening);
        return fail("cannot listen on " + endpoint + ": " +
                    std::strerror(bound != 0 ? bindError : errno));
    }
    // From here the listener owns the descriptor and closes it.
    auto listener = std::make_unique<SocketListener>(listening, path, limits, std::move(handlers));
    listener->SetInode(made.st_ino);
    return listener;
}

} // namespace platform
