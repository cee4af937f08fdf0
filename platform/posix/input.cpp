// Children's input on POSIX: a pipe per child, fed from its source by a
// thread of the background pool that blocks on the pipe as the child reads.
#include "platform/posix/OutputPipes.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr size_t kChunk = 64 * 1024;

// False when the child has closed its end (it ended, or was ended).
bool WriteAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Blocks until nobody holds the pipe's read end any more.
void WaitForReaderGone(int fd) {
    pollfd watched{fd, 0, 0};
    while (!(watched.revents & (POLLERR | POLLNVAL)))
        if (poll(&watched, 1, -1) < 0 && errno != EINTR)
            return;
}

void Run(int fd, InputSource& source) {
    // A write into a pipe the child has closed raises SIGPIPE, which would
    // end the manager: it is held back on this thread and taken afterwards.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const long got = source.Read(buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0) {
            WaitForReaderGone(fd);
            break;
        }
        if (!WriteAll(fd, buffer.data(), static_cast<size_t>(got)))
            break;
    }
    close(fd);
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A descriptor above the standard three: one of them as the child's end
// would stay close-on-exec through its dup2 onto itself.
int AboveStandard(int fd) {
    if (fd >= 3)
        return fd;
    const int above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return above;
}

} // namespace

namespace pipes {

InputPipe OpenInput() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {};
    InputPipe pipe{AboveStandard(ends[0]), AboveStandard(ends[1])};
    if (pipe.childEnd < 0 || pipe.feedEnd < 0) {
        for (const int fd : {pipe.childEnd, pipe.feedEnd})
            if (fd >= 0)
                close(fd);
        return {};
    }
    return pipe;
}

void Feed(int feedEnd, std::shared_ptr<InputSource> source) {
    RunDetached([feedEnd, source] { Run(feedEnd, *source); });
}

} // namespace pipes

} // namespace platform
