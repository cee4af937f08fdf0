// The control command's end of the channel on POSIX systems: connects to
// the manager's socket, sends one request and reads its answer line by
// line. Every wait has a limit: it never hangs on a manager that is stuck.
#include "platform/Platform.h"
#include "platform/posix/common.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to ms for the socket to be ready; false on time-out.
bool WaitFor(int fd, short events, int ms) {
    // The deadline is fixed once, so a signal that interrupts poll cannot stretch the wait: with
    // ms 5000 and an interruption after 2000, the next poll gets 3000.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // Time left is cut down to whole milliseconds, so less than one counts as none, and a
        // limit of 0 returns false without polling.
        if (left <= 0)
            return false;
        pollfd ready = {fd, events, 0};
        const int got = poll(&ready, 1, static_cast<int>(left));
        // An error or hang-up on the socket ends the wait as well; the caller's next send or recv
        // tells which it was.
        if (got > 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

// connectMs limits the connecting alone. silenceMs starts anew with each wait, so a long answer
// may take any time in total as long as it keeps coming. Done is returned only when onLine returns
// false.
ControlResult AskControl(const wxString& endpoint, const std::string& request, int connectMs,
                         int silenceMs, const std::function<bool(const std::string&)>& onLine) {
    const std::string path = Bytes(endpoint);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its closing zero. An empty one is what ControlEndpoint gives when
    // there is no lock directory.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return ControlResult::NoManager;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return ControlResult::Lost;
    // Closes the socket on every return below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Either nothing is at the path, or a socket file is there that no process listens on.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR)
            return ControlResult::NoManager;
        if (errno == EACCES || errno == EPERM)
            return ControlResult::Refused;
        // A full backlog: the manager may still take it within the limit.
        if (errno != EAGAIN && errno != EINPROGRESS)
            return ControlResult::Lost;
        if (!WaitFor(fd, POLLOUT, connectMs))
            return ControlResult::TimedOut;
        int failure = 0;
        socklen_t size = sizeof failure;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0)
            return failure == ECONNREFUSED ? ControlResult::NoManager : ControlResult::Lost;
    }

    // The newline ends the request for the listener, which ignores whatever follows it, so the
    // request must not contain one itself.
    const std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // send may take only a part, hence the offset. MSG_NOSIGNAL turns a closed connection into
        // an error instead of a SIGPIPE that would end the program.
        const ssize_t wrote = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, silenceMs))
                continue;
            return errno == EAGAIN ? ControlResult::TimedOut : ControlResult::Lost;
        }
        sent += static_cast<size_t>(wrote);
    }

    // Keeps an unfinished line between reads: "ok\npar" followed by "t\n" gives onLine "ok", then
    // "part".
    std::string pending;
    char buffer[4096];
    for (;;) {
        if (!WaitFor(fd, POLLIN, silenceMs))
            return ControlResult::TimedOut;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return ControlResult::Lost;
        }
        // The manager closed before onLine was content: lost, even if some lines have arrived. An
        // unfinished last line is discarded.
        if (got == 0)
            return ControlResult::Lost;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string answer = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!onLine(answer))
                return ControlResult::Done;
        }
    }
}

} // namespace platform
