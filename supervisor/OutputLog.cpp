#include "supervisor/OutputLog.h"

#include "platform/Platform.h"

#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <algorithm>
#include <vector>

namespace {

// Enough for any last line worth showing; a longer one is cut at the front.
constexpr wxFileOffset kTailBytes = 4096;
constexpr size_t kLineLimit = 500;

wxFileOffset SizeOf(const wxString& path) {
    wxLogNull noLog;
    const wxULongLong size = wxFileName::GetSize(path);
    return size == wxInvalidSize ? 0 : static_cast<wxFileOffset>(size.GetValue());
}

} // namespace

OutputLog::OutputLog(const wxString& root, const wxString& name)
    : m_path(root + wxFILE_SEP_PATH + "log" + wxFILE_SEP_PATH + name) {}

void OutputLog::MakeFolder() const {
    const wxString directory = platform::ReachablePath(wxFileName(m_path).GetPath());
    wxLogNull noLog;
    if (!wxDirExists(directory))
        wxMkdir(directory);
}

void OutputLog::Empty() const {
    MakeFolder();
    wxLogNull noLog;
    const wxString path = platform::ReachablePath(m_path);
    if (wxFileExists(path))
        wxFile(path, wxFile::write);
}

void OutputLog::BeginRun() {
    MakeFolder();
    Bound();
    m_runStart = SizeOf(platform::ReachablePath(m_path));
}

// Copied aside and cut short rather than renamed: a writer that still has
// it open keeps appending to the file of this name.
void OutputLog::Bound() const {
    const wxString path = platform::ReachablePath(m_path);
    if (SizeOf(path) <= kOutputLogLimit)
        return;
    wxLogNull noLog;
    wxCopyFile(path, path + ".old", true);
    wxFile(path, wxFile::write);
}

wxString OutputLog::LastLine() const {
    const wxString path = platform::ReachablePath(m_path);
    const wxFileOffset size = SizeOf(path);
    // A file cut short since the run began: all of it is the run's.
    const wxFileOffset runStart = size < m_runStart ? 0 : m_runStart;
    const wxFileOffset from = std::max(runStart, size - kTailBytes);
    if (size <= from)
        return wxString();
    wxLogNull noLog;
    wxFile file(path, wxFile::read);
    if (!file.IsOpened() || file.Seek(from) == wxInvalidOffset)
        return wxString();
    std::vector<char> bytes(static_cast<size_t>(size - from));
    const ssize_t got = file.Read(bytes.data(), bytes.size());
    if (got <= 0)
        return wxString();
    bytes.resize(static_cast<size_t>(got));
    // Line by line from the end, skipping blank ones.
    size_t end = bytes.size();
    while (end > 0) {
        size_t begin = end;
        while (begin > 0 && bytes[begin - 1] != '\n')
            --begin;
        std::string line(bytes.begin() + begin, bytes.begin() + end);
        end = begin > 0 ? begin - 1 : 0;
        const size_t first = line.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
            if (begin == 0)
                break;
            continue;
        }
        line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
        wxString text = wxString::FromUTF8(line);
        if (text.empty())
            text = wxString(line.c_str(), wxConvISO8859_1); // not UTF-8: shown byte by byte
        if (text.length() > kLineLimit)
            text = "..." + text.Right(kLineLimit);
        return text;
    }
    return wxString();
}
