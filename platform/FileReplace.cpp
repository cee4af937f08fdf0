#include "platform/FileReplace.h"

#include "platform/Platform.h"

#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <random>

namespace {

// Part files are hidden and carry this mark and six letters or digits after
// the target's name, so that a leftover can be told from anyone else's file.
const char kPartMark[] = ".orvand-part-";
const size_t kPartSuffixLength = 6;
const char kPartLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsPartFileName(const wxString& name) {
    const size_t mark = name.rfind(kPartMark);
    if (!name.StartsWith(".") || mark == wxString::npos || mark < 2 ||
        name.length() != mark + strlen(kPartMark) + kPartSuffixLength)
        return false;
    for (size_t i = mark + strlen(kPartMark); i < name.length(); ++i)
        if (!wxString(kPartLetters).Contains(name[i]))
            return false;
    return true;
}

// A part file whose lock nobody holds has no writer any more: it was left
// by a manager killed on the way. One whose lock is held is being written,
// by this manager or another.
void RemoveLeftoverParts(const wxString& directory) {
    wxDir dir(platform::ReachablePath(directory));
    if (!dir.IsOpened())
        return;
    wxArrayString leftovers;
    wxString name;
    for (bool more = dir.GetFirst(&name, wxString(), wxDIR_FILES | wxDIR_HIDDEN); more;
         more = dir.GetNext(&name))
        if (IsPartFileName(name))
            leftovers.Add(name);
    for (const wxString& leftover : leftovers) {
        const wxString path = platform::ReachablePath(directory + wxFILE_SEP_PATH + leftover);
        const platform::FileLock lock = platform::TakeFileLock(path);
        if (lock == platform::noFileLock)
            continue;
        wxRemoveFile(path);
        platform::ReleaseFileLock(lock);
    }
}

} // namespace

wxString TempPathBeside(const wxString& targetPath, PartLock* lock) {
    const wxFileName target(platform::FollowLinks(targetPath));
    wxString directory = target.GetPath();
    if (directory.empty())
        directory = ".";
    wxLogNull noLog;
    RemoveLeftoverParts(directory);
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<size_t> letter(0, sizeof kPartLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        wxString path = directory + wxFILE_SEP_PATH + "." + target.GetFullName() + kPartMark;
        for (size_t i = 0; i < kPartSuffixLength; ++i)
            path += kPartLetters[letter(generator)];
        // Only the owner may read it while it fills: a dump holds the database.
        wxFile file;
        if (file.Create(platform::ReachablePath(path), false, wxS_IRUSR | wxS_IWUSR)) {
            // Locked at once; one removed before that by another's clean-up
            // is given up for another name.
            const platform::FileLock held = platform::TakeFileLock(platform::ReachablePath(path));
            if (held == platform::noFileLock)
                continue;
            if (lock)
                *lock = PartLock(nullptr, [held](void*) { platform::ReleaseFileLock(held); });
            else
                platform::ReleaseFileLock(held);
            return path;
        }
        if (!wxFileName::DirExists(platform::ReachablePath(directory)))
            break;
    }
    return wxString();
}

bool ReplaceFileWith(const wxString& partialPath, const wxString& targetPath) {
    if (platform::MoveFileOver(platform::ReachablePath(partialPath),
                               platform::ReachablePath(platform::FollowLinks(targetPath))))
        return true;
    wxLogNull noLog;
    wxRemoveFile(platform::ReachablePath(partialPath));
    return false;
}
