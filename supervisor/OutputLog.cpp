#include "supervisor/OutputLog.h"

#include "app/AppSettings.h"

#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Enough for any last line worth showing; a longer one is cut at the front.
constexpr size_t kTailBytes = 4096;
constexpr size_t kLineLimit = 500;
// Written out in pieces about this large.
constexpr size_t kWriteBytes = 64 * 1024;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool HasText(const char* bytes, size_t size) {
    return std::find_if_not(bytes, bytes + size, IsBlank) != bytes + size;
}

// The end of a line as the window shows it.
wxString Readable(const std::string& line) {
    size_t first = 0;
    // Cut at the front: no half character there.
    if (line.size() >= kTailBytes)
        while (first < line.size() && (static_cast<unsigned char>(line[first]) & 0xC0) == 0x80)
            ++first;
    while (first < line.size() && IsBlank(line[first]))
        ++first;
    size_t last = line.size();
    while (last > first && IsBlank(line[last - 1]))
        --last;
    if (first == last)
        return wxString();
    const std::string bytes = line.substr(first, last - first);
    wxString text = wxString::FromUTF8(bytes);
    if (text.empty())
        text = wxString(bytes.c_str(), wxConvISO8859_1); // not UTF-8: shown byte by byte
    if (text.length() > kLineLimit)
        text = "..." + text.Right(kLineLimit);
    return text;
}

} // namespace

// The file and what the current run said last. Written by the output
// thread, read by the GUI thread. The reason has a lock of its own: the GUI
// thread never waits for a write to the disk.
class OutputLog::File {
public:
    File(const wxString& path, long long limit) : m_path(path), m_limit(limit) {}

    std::mutex fileMutex; // over the file and the bytes not yet in it
    std::atomic<int> writers{0};

    std::mutex reasonMutex;
    unsigned long run = 0;
    std::string lastLine; // the run's last finished line with text, its end
    std::string openLine; // its unfinished line, when it has text

    long long Limit() const { return m_limit; }

    // One line, or a piece of a longer one: at most the limit.
    void Add(const char* bytes, size_t size) {
        if (m_size < 0)
            m_size = SizeOnDisk();
        if (m_size > 0 && m_size + static_cast<long long>(size) > m_limit)
            Rotate();
        m_pending.append(bytes, size);
        m_size += static_cast<long long>(size);
        if (m_pending.size() >= kWriteBytes)
            Flush();
    }

    void Flush() {
        if (m_pending.empty())
            return;
        wxLogNull noLog;
        if (!m_file.IsOpened())
            m_file.Open(m_path, wxFile::write_append);
        if (!m_file.IsOpened()) {
            // Held by another program for a moment (Windows shares files
            // less): kept for the next write, within the limit.
            if (static_cast<long long>(m_pending.size()) > m_limit)
                m_pending.clear();
            return;
        }
        m_file.Write(m_pending.data(), m_pending.size());
        m_pending.clear();
    }

    void Close() {
        Flush();
        m_file.Close();
        m_size = -1;
    }

    void Truncate() {
        Close();
        wxLogNull noLog;
        if (wxFileExists(m_path))
            wxFile(m_path, wxFile::write);
    }

private:
    long long SizeOnDisk() const {
        wxLogNull noLog;
        const wxULongLong size = wxFileName::GetSize(m_path);
        return size == wxInvalidSize ? 0 : static_cast<long long>(size.GetValue());
    }

    // Renamed, not copied: nothing is read again, and the file is closed
    // first, as Windows wants.
    void Rotate() {
        Close();
        wxLogNull noLog;
        const wxString old = m_path + ".old";
        if (wxFileExists(m_path) && !wxRenameFile(m_path, old, true)) {
            // An old copy held open elsewhere goes; the file itself held
            // open (Windows) is tried again at the next line, and cut
            // short only once it is twice the limit: bounded all the same.
            wxRemoveFile(old);
            if (!wxRenameFile(m_path, old, true)) {
                m_size = SizeOnDisk();
                if (m_size < 2 * m_limit)
                    return;
                wxFile(m_path, wxFile::write);
            }
        }
        m_size = 0;
    }

    const wxString m_path;
    const long long m_limit;
    wxFile m_file;
    long long m_size = -1; // what the file holds with m_pending; -1: not known
    std::string m_pending;
};

// One run's pipe. Keeps its unfinished line back so that the file is moved
// aside only between lines, and notes the run's last line.
class OutputLog::RunSink : public platform::OutputSink {
public:
    RunSink(std::shared_ptr<File> file, unsigned long run) : m_file(std::move(file)), m_run(run) {
        ++m_file->writers;
    }

    void Write(const char* bytes, size_t size) override {
        std::unique_lock<std::mutex> lock(m_file->fileMutex);
        const size_t limit = static_cast<size_t>(m_file->Limit());
        size_t position = 0;
        while (position < size) {
            const void* newline = std::memchr(bytes + position, '\n', size - position);
            const size_t end = newline ? static_cast<const char*>(newline) - bytes + 1 : size;
            const char* segment = bytes + position;
            const size_t length = end - position;
            if (!newline) {
                m_unfinished.append(segment, length);
            } else if (m_unfinished.empty()) {
                AddLine(segment, length);
            } else {
                m_unfinished.append(segment, length);
                AddLine(m_unfinished.data(), m_unfinished.size());
                m_unfinished.clear();
            }
            NoteLine(segment, length, newline != nullptr);
            position = end;
        }
        // What waits for its newline is held no longer than a write: a
        // longer line goes out in pieces, as one longer than the limit does.
        if (m_unfinished.size() >= std::min(limit, kWriteBytes)) {
            AddLine(m_unfinished.data(), m_unfinished.size());
            m_unfinished.clear();
        }
        m_file->Flush();
        lock.unlock();
        std::lock_guard<std::mutex> reason(m_file->reasonMutex);
        if (m_run == m_file->run) {
            m_file->lastLine = m_lastLine;
            m_file->openLine = m_lineHasText ? m_line : std::string();
        }
    }

    void Close() override {
        std::lock_guard<std::mutex> lock(m_file->fileMutex);
        if (!m_unfinished.empty())
            AddLine(m_unfinished.data(), m_unfinished.size());
        m_unfinished.clear();
        if (--m_file->writers == 0)
            m_file->Close();
        else
            m_file->Flush();
    }

private:
    void AddLine(const char* bytes, size_t size) {
        const size_t limit = static_cast<size_t>(m_file->Limit());
        for (size_t done = 0; done < size; done += limit)
            m_file->Add(bytes + done, std::min(limit, size - done));
    }

    void NoteLine(const char* bytes, size_t size, bool finished) {
        if (size >= kTailBytes) {
            m_line.assign(bytes + size - kTailBytes, kTailBytes);
        } else {
            m_line.append(bytes, size);
            if (m_line.size() > kTailBytes)
                m_line.erase(0, m_line.size() - kTailBytes);
        }
        m_lineHasText = m_lineHasText || HasText(bytes, size);
        if (!finished)
            return;
        if (m_lineHasText)
            m_lastLine = m_line;
        m_line.clear();
        m_lineHasText = false;
    }

    std::shared_ptr<File> m_file;
    const unsigned long m_run;
    std::string m_unfinished; // not yet in the file
    std::string m_line;       // the end of the line being written
    std::string m_lastLine;   // the end of the last finished one with text
    bool m_lineHasText = false;
};

OutputLog::OutputLog(const wxString& root, const wxString& name, long long limitBytes)
    : m_path(root + wxFILE_SEP_PATH + "log" + wxFILE_SEP_PATH + name) {
    if (limitBytes <= 0)
        limitBytes = static_cast<long long>(appSettings.outputLogLimitMb) * 1024 * 1024;
    m_file = std::make_shared<File>(platform::ReachablePath(m_path), std::max(1LL, limitBytes));
}

void OutputLog::Empty() const {
    if (!m_file)
        return;
    std::lock_guard<std::mutex> lock(m_file->fileMutex);
    m_file->Truncate();
}

void OutputLog::BeginRun(platform::SpawnOptions& options) {
    const wxString directory = platform::ReachablePath(wxFileName(m_path).GetPath());
    {
        wxLogNull noLog;
        if (!wxDirExists(directory))
            wxMkdir(directory);
    }
    unsigned long run;
    {
        std::lock_guard<std::mutex> lock(m_file->reasonMutex);
        run = ++m_file->run;
        m_file->lastLine.clear();
        m_file->openLine.clear();
    }
    options.outputSink = std::make_shared<RunSink>(m_file, run);
}

wxString OutputLog::LastLine() const {
    if (!m_file)
        return wxString();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m_file->reasonMutex);
        line = m_file->openLine.empty() ? m_file->lastLine : m_file->openLine;
    }
    return Readable(line);
}
