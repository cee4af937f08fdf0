#include "maintenance/FileReplace.h"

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

// Nothing writes to a part file once its manager has gone: one that is
// still there was left by a manager that was killed on the way.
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
    for (const wxString& leftover : leftovers)
        wxRemoveFile(platform::ReachablePath(directory + wxFILE_SEP_PATH + leftover));
}

} // namespace

wxString TempPathBeside(const wxString& targetPath) {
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
        if (file.Create(platform::ReachablePath(path), false, wxS_IRUSR | wxS_IWUSR))
            return path;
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
