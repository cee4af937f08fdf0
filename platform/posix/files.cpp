// Files on POSIX: the lock directory, links and replacement.
#include "platform/Platform.h"

#include <wx/filename.h>

#include <cstdlib>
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

wxString AllFilesWildcard() {
    return "*";
}

wxString FollowLinks(const wxString& path) {
    wxString current = path;
    // A bound on the chain, as the system has for lookups.
    for (int hops = 0; hops < 40; ++hops) {
        const wxCharBuffer native = current.fn_str();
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
