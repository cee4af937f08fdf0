// Files on Windows: the working directory, the single-instance lock, links
// and replacement.
#include "platform/Platform.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/snglinst.h>

#include <memory>

#include <windows.h>

#include "platform/windows/common.h"

namespace platform {

wxString InstanceLockDirectory() {
    // The guard is a named mutex here: the directory is never written to.
    return wxFileName::GetTempDir();
}

wxString CurrentDirectory() {
    // Asked for the length first: no fixed buffer limits the depth.
    std::wstring directory(GetCurrentDirectoryW(0, nullptr), L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), &directory[0]);
    if (length == 0 || length >= directory.size())
        return wxString();
    directory.resize(length);
    return wxString(directory);
}

wxString ReachablePath(const wxString& path) {
    return path;
}

// Windows locks are binding on every writer: the lock lies on one byte far
// past any data, where it stops only other lockers.
FileLock TakeFileLock(const wxString& path) {
    const HANDLE file = CreateFileW(path.wc_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return noFileLock;
    OVERLAPPED place{};
    place.OffsetHigh = 0x7fffffff;
    FILE_STANDARD_INFO info{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) ||
        info.DeletePending) {
        CloseHandle(file);
        return noFileLock;
    }
    return reinterpret_cast<FileLock>(file);
}

void ReleaseFileLock(FileLock lock) {
    if (lock != noFileLock)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

namespace {

wxSingleInstanceChecker* instanceGuard = nullptr;

} // namespace

InstanceLock TakeInstanceLock(const wxString& name) {
    // A named mutex, made and looked at in one step: two managers started
    // together cannot both take it.
    wxLogNull noLog;
    auto guard = std::make_unique<wxSingleInstanceChecker>();
    if (!guard->Create(name, InstanceLockDirectory()))
        return InstanceLock::NoPlace;
    if (guard->IsAnotherRunning())
        return InstanceLock::HeldByAnother;
    instanceGuard = guard.release();
    return InstanceLock::Taken;
}

void ReleaseInstanceLock() {
    delete instanceGuard;
    instanceGuard = nullptr;
}

wxString AllFilesWildcard() {
    return "*.*";
}

wxString FollowLinks(const wxString& path) {
    // The handle of a file opened through links is the file itself; a path
    // that cannot be opened (a dangling link, no file yet) stays as given.
    Handle file(CreateFileW(Wide(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid())
        return path;
    std::wstring final(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(
        file.Get(), &final[0], static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    if (length >= final.size()) {
        final.resize(length + 1);
        length = GetFinalPathNameByHandleW(file.Get(), &final[0], static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= final.size())
        return path;
    final.resize(length);
    // "\\?\C:\..." back to the usual form; network paths keep the prefix.
    if (final.compare(0, 4, L"\\\\?\\") == 0 && final.size() > 6 && final[5] == L':')
        final.erase(0, 4);
    return wxString(final);
}

bool MoveFileOver(const wxString& source, const wxString& target) {
    const std::wstring from = Wide(source);
    const std::wstring to = Wide(target);
    // Over an existing file: the replacement keeps that file's security and
    // attributes.
    if (IsFile(target) && ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return true;
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace platform
