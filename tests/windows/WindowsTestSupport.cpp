#include "WindowsTestSupport.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

namespace {

void CopyTree(const wxString& from, const wxString& to) {
    wxFileName::Mkdir(to, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    wxDir dir(from);
    wxString name;
    for (bool more = dir.GetFirst(&name); more; more = dir.GetNext(&name)) {
        const wxString source = from + "\\" + name;
        if (wxDirExists(source))
            CopyTree(source, to + "\\" + name);
        else
            wxCopyFile(source, to + "\\" + name);
    }
}

} // namespace

FixtureTree::FixtureTree() {
    wxString templateTree;
    if (!wxGetEnv("ORVAND_WINDOWS_TREE", &templateTree) || !wxDirExists(templateTree))
        ADD_FAILURE() << "no fixture tree in ORVAND_WINDOWS_TREE (scripts/test-windows sets it)";
    CopyTree(templateTree, m_dir.Path());
}

std::vector<wxArrayString> FixtureTree::Records(const wxString& program) const {
    std::vector<wxArrayString> records;
    wxStringTokenizer lines(ReadFile(m_dir / "record\\" + program + ".log"), "\n");
    while (lines.HasMoreTokens())
        records.push_back(wxSplit(lines.GetNextToken().Trim(), '\t', 0));
    return records;
}

void FixtureTree::SetBehaviour(int port, const wxString& behaviour) const {
    WriteFile(m_dir / wxString::Format("rails_app\\behaviour\\%d", port), behaviour);
}

wxString SelfPath() {
    return wxStandardPaths::Get().GetExecutablePath();
}
