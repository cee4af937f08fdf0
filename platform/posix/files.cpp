// Files on POSIX: the working directory and long paths, the single-instance
// lock, links and replacement.
#include "platform/Platform.h"
#include "platform/posix/common.h"

#include <wx/filename.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

bool UsableDirectory(const wxString& path) {
    struct stat info;
    const wxCharBuffer native = path.fn_str();
    return !path.empty() && stat(native, &info) == 0 && S_ISDIR(info.st_mode) &&
           access(native, W_OK | X_OK) == 0;
}

// A variable's value as the file name bytes it holds, whatever the locale.
wxString FileNameVariable(const char* name) {
    const char* value = getenv(name);
    return value ? wxString(value, *wxConvFileName) : wxString();
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

wxString InstanceLockDirectory() {
    for (const char* variable : {"XDG_RUNTIME_DIR", "HOME"}) {
        const wxString directory = FileNameVariable(variable);
        if (UsableDirectory(directory))
            return directory;
    }
    // Shared temporary space: only a directory this user owns and nobody
    // else may enter is trusted with the lock.
    wxString base = FileNameVariable("TMPDIR");
    if (base.empty())
        base = "/tmp";
    const wxString own = wxString::Format("%s/orvand-protocol-server-%lu", base,
                                          static_cast<unsigned long>(getuid()));
    const wxCharBuffer native = own.fn_str();
    mkdir(native, 0700);
    struct stat info;
    if (lstat(native, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0 || access(native, W_OK | X_OK) != 0)
        return wxString();
    return own;
}

wxString CurrentDirectory() {
    // Given no buffer, the C library grows its own and, where the system
    // call gives up at a page, walks up the tree: any depth works.
    char* path = getcwd(nullptr, 0);
    if (!path)
        return wxString();
    const wxString directory(path, *wxConvFileName);
    free(path);
    return directory;
}

wxString ReachablePath(const wxString& path) {
    if (Bytes(path).size() < PATH_MAX)
        return path;
    const wxString here = CurrentDirectory();
    if (here.empty() || here == "/")
        return path;
    if (path == here)
        return ".";
    wxString below;
    return path.StartsWith(here + "/", &below) ? below : path;
}

namespace {

int instanceLock = -1;
std::string instanceLockPath;

} // namespace

FileLock TakeFileLock(const wxString& path) {
    const std::string name = Bytes(path);
    const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return noFileLock;
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 ||
        stat(name.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        close(fd);
        return noFileLock;
    }
    return fd;
}

void ReleaseFileLock(FileLock lock) {
    if (lock != noFileLock)
        close(static_cast<int>(lock));
}

InstanceLock TakeInstanceLock(const wxString& name) {
    const wxString directory = InstanceLockDirectory();
    if (directory.empty())
        return InstanceLock::NoPlace;
    const std::string path = Bytes(directory + "/" + name);
    // A manager that ends removes its file while it still holds the lock, so
    // a lock taken on a file no longer under that name is worth nothing:
    // the attempt starts over. Everything else is decided in one step.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return InstanceLock::NoPlace;
        }
        struct stat held;
        // Someone else's file could be held against us for good.
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != getuid() ||
            ((held.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
            close(fd);
            return InstanceLock::NoPlace;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK)
                return InstanceLock::HeldByAnother;
            if (error == EINTR)
                continue;
            return InstanceLock::NoPlace;
        }
        struct stat named;
        if (stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            close(fd);
            continue;
        }
        instanceLock = fd;
        instanceLockPath = path;
        return InstanceLock::Taken;
    }
    return InstanceLock::NoPlace;
}

void ReleaseInstanceLock() {
    if (instanceLock < 0)
        return;
    unlink(instanceLockPath.c_str());
    close(instanceLock);
    instanceLock = -1;
}

wxString AllFilesWildcard() {
    return "*";
}

wxString FollowLinks(const wxString& path) {
    wxString current = path;
    // A bound on the chain, as the system has for lookups.
    for (int hops = 0; hops < 40; ++hops) {
        const wxCharBuffer native = ReachablePath(current).fn_str();
        struct stat info;
        if (lstat(native, &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = readlink(native, target.data(), target.size() - 1);
        if (length < 0)
            return current;
        target[static_cast<size_t>(length)] = '\0';
        const wxString next(target.data(), *wxConvFileName);
        if (next.StartsWith("/"))
            current = next;
        else {
            const int slash = current.Find('/', true);
            current = (slash == wxNOT_FOUND ? wxString() : current.Left(slash + 1)) + next;
        }
    }
    return current;
}

bool MoveFileOver(const wxString& source, const wxString& target) {
    const wxCharBuffer from = source.fn_str();
    const wxCharBuffer to = target.fn_str();
    struct stat info;
    const mode_t mode = stat(to, &info) == 0 ? (info.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (chmod(from, mode) != 0)
        return false;
    return rename(from, to) == 0;
}

} // namespace platform
