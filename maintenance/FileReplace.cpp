#include "maintenance/FileReplace.h"

#include "platform/Platform.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

wxString TempPathBeside(const wxString& targetPath) {
    const wxFileName target(platform::FollowLinks(targetPath));
    wxString directory = target.GetPath();
    if (directory.empty())
        directory = ".";
    wxLogNull noLog;
    return wxFileName::CreateTempFileName(directory + wxFILE_SEP_PATH + "." + target.GetFullName() +
                                          ".");
}

bool ReplaceFileWith(const wxString& partialPath, const wxString& targetPath) {
    if (platform::MoveFileOver(partialPath, platform::FollowLinks(targetPath)))
        return true;
    wxLogNull noLog;
    wxRemoveFile(partialPath);
    return false;
}
