// The files below the root's "log" folder that keep what the stack's
// programs print: each instance's own, the statistics job's and the
// database clients'. A child's output reaches its file through a pipe, read
// off the GUI thread; the file is moved aside to NAME.old (replacing the
// previous one) before a line would take it past its limit, so it never
// holds more than the limit, and its line is never split between the two
// (a line longer than the limit is cut into pieces of the limit). The last
// line of the current run is kept in memory: the reason shown for a failure.
#pragma once

#include "platform/Platform.h"

#include <wx/string.h>

#include <memory>

class OutputLog {
public:
    OutputLog() = default;
    // root/log/name; the folder is made when first needed. limitBytes 0:
    // the setting output_log_limit_mb.
    OutputLog(const wxString& root, const wxString& name, long long limitBytes = 0);

    const wxString& Path() const { return m_path; }
    // Emptied, for a fresh start of the manager.
    void Empty() const;
    // A new run begins: its output is what options now send here.
    void BeginRun(platform::SpawnOptions& options);
    // The last line with anything but blanks in it that the run wrote,
    // finished or not; empty when there is none. Any thread.
    wxString LastLine() const;

private:
    class File;
    class RunSink;

    wxString m_path;
    std::shared_ptr<File> m_file;
};
