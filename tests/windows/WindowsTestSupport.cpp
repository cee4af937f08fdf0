#include "WindowsTestSupport.h"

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

TempDir::TempDir() {
    static int counter = 0;
    m_path = wxFileName::GetTempDir() +
             wxString::Format("\\orvand-test-%lu-%d", wxGetProcessId(), ++counter);
    wxFileName::Mkdir(m_path, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
}

TempDir::~TempDir() {
    // Children that still hold files keep them only until they end.
    for (int attempt = 0; attempt < 20 && wxDirExists(m_path); ++attempt) {
        wxFileName::Rmdir(m_path, wxPATH_RMDIR_RECURSIVE);
        if (wxDirExists(m_path))
            wxMilliSleep(100);
    }
}

FixtureTree::FixtureTree() {
    wxString templateTree;
    wxGetEnv("ORVAND_WINDOWS_TREE", &templateTree);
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

wxString ReadFile(const wxString& path) {
    wxFile file;
    wxString text;
    if (wxFileExists(path) && file.Open(path))
        file.ReadAll(&text, wxConvUTF8);
    return text;
}

void WriteFile(const wxString& path, const wxString& text) {
    wxFile file(path, wxFile::write);
    file.Write(text, wxConvUTF8);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const wxLongLong end = wxGetLocalTimeMillis() + timeoutMs;
    while (!condition()) {
        if (wxGetLocalTimeMillis() >= end)
            return false;
        wxTheApp->Yield(true);
        wxMilliSleep(5);
    }
    return true;
}

wxString SelfPath() {
    return wxStandardPaths::Get().GetExecutablePath();
}
