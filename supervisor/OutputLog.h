// The files below the root's "log" folder that keep what the stack's
// programs print: each instance's own, the statistics job's and the
// database clients'. Each is appended to; a start notes where its run
// begins, and the last line from there is the reason shown for a failure.
#pragma once

#include <wx/filefn.h>
#include <wx/string.h>

// A file grown past this is moved aside (NAME.old) at the next look.
constexpr wxFileOffset kOutputLogLimit = 4 * 1024 * 1024;

class OutputLog {
public:
    OutputLog() = default;
    // root/log/name; the folder is made when first needed.
    OutputLog(const wxString& root, const wxString& name);

    const wxString& Path() const { return m_path; }
    // Emptied, for a fresh start of the manager.
    void Empty() const;
    // Keeps it bounded and notes where the next run's output begins.
    void BeginRun();
    // Keeps it bounded while the writer goes on writing.
    void Bound() const;
    // The last line with anything but blanks in it that the run wrote;
    // empty when there is none.
    wxString LastLine() const;

private:
    void MakeFolder() const;

    wxString m_path;
    wxFileOffset m_runStart = 0;
};
