/*
 * Streams gzip data between files and the database clients through zlib, in pieces of up to 64
 * KiB. The sink compresses what Write hands it into its file until Finish or Close writes the gzip
 * trailer, or Abandon stops midway. The source refills its input from the file when that runs out
 * and returns uncompressed bytes from Read. Both keep a failure text under a mutex for other
 * threads to ask for; the sink's mutex also covers its stream and file, because writing and
 * finishing may come from different threads.
 */
#include "maintenance/Compression.h"

#include <wx/log.h>

#include <vector>
#include <zlib.h>

namespace {

constexpr size_t kChunk = 64 * 1024;
// 15: the largest window; +16: a gzip header and trailer, as gzip writes.
constexpr int kGzipWindow = 15 + 16;

// Must directly follow the failing call: it reads the system's last error, which another call may
// replace.
wxString SystemError() {
    return wxSysErrorMsgStr();
}

} // namespace

bool IsCompressedDumpName(const wxString& path) {
    return path.Lower().EndsWith(".gz");
}

GzipFileSink::GzipFileSink() : m_stream(new z_stream{}) {}

GzipFileSink::~GzipFileSink() {
    Abandon();
}

bool GzipFileSink::Open(const wxString& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    wxLogNull noLog;
    if (!m_file.Open(path, wxFile::write)) {
        m_failed = true;
        m_failure = "cannot write " + path + ": " + SystemError();
        return false;
    }
    if (deflateInit2(m_stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        // m_open stays false on this path, so Write, Finish and Abandon leave the uninitialised
        // stream alone.
        m_file.Close();
        m_failed = true;
        m_failure = "cannot start compressing";
        return false;
    }
    m_open = true;
    return true;
}

// Under m_mutex.
bool GzipFileSink::Deflate(const char* bytes, size_t size, int flush) {
    std::vector<unsigned char> out(kChunk);
    m_stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    m_stream->avail_in = static_cast<uInt>(size);
    int result;
    // Room left in the output buffer means deflate has no more to give for now. If the output ends
    // at exactly 65536 bytes, one more round runs and yields nothing; its Z_BUF_ERROR is no
    // failure. Under Z_FINISH the loop runs on to Z_STREAM_END, when the trailer is out.
    do {
        m_stream->next_out = out.data();
        m_stream->avail_out = static_cast<uInt>(out.size());
        result = deflate(m_stream.get(), flush);
        if (result == Z_STREAM_ERROR) {
            m_failure = "cannot compress the dump";
            return false;
        }
        const size_t have = out.size() - m_stream->avail_out;
        wxLogNull noLog;
        // A short write, as on a full disk, counts as a failure too.
        if (have > 0 && m_file.Write(out.data(), have) != have) {
            m_failure = "cannot write the dump: " + SystemError();
            return false;
        }
    } while (m_stream->avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    return true;
}

void GzipFileSink::Write(const char* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failed file takes nothing more; the client still runs to its end.
    if (!m_open || m_failed)
        return;
    if (!Deflate(bytes, size, Z_NO_FLUSH))
        m_failed = true;
}

// Completes the file when the client's output ends. A later Finish then finds m_open false and
// just returns the recorded result.
void GzipFileSink::Close() {
    Finish();
}

bool GzipFileSink::Finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open) {
        if (!m_failed && !Deflate(nullptr, 0, Z_FINISH))
            m_failed = true;
        wxLogNull noLog;
        if (!m_failed && !m_file.Flush()) {
            m_failed = true;
            m_failure = "cannot write the dump: " + SystemError();
        }
        CloseFile();
    }
    return !m_failed;
}

void GzipFileSink::Abandon() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open)
        CloseFile();
}

// Under m_mutex.
void GzipFileSink::CloseFile() {
    // Frees zlib's state even in mid-stream, as Abandon needs; the error code it then returns is
    // ignored.
    deflateEnd(m_stream.get());
    wxLogNull noLog;
    if (!m_file.Close() && !m_failed) {
        m_failed = true;
        m_failure = "cannot write the dump: " + SystemError();
    }
    m_open = false;
}

wxString GzipFileSink::Failure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

GzipFileSource::GzipFileSource() : m_stream(new z_stream{}), m_input(new char[kChunk]) {}

GzipFileSource::~GzipFileSource() {
    inflateEnd(m_stream.get());
}

bool GzipFileSource::Open(const wxString& path) {
    wxLogNull noLog;
    return m_file.Open(path, wxFile::read) && inflateInit2(m_stream.get(), kGzipWindow) == Z_OK;
}

long GzipFileSource::Fail(const wxString& why) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_failure.empty())
            return -1;
        m_failure = why;
    }
    // Called after the lock is released, so the callback may itself call Failure, which takes the
    // same mutex.
    if (m_onFailure)
        m_onFailure();
    return -1;
}

wxString GzipFileSource::Failure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

long GzipFileSource::Read(char* buffer, size_t size) {
    if (!Failure().empty())
        return -1;
    // Returning 0 means the end of input, so a round that yields no bytes, such as one that only
    // consumed header bytes, goes round again. Input left over when the caller's buffer fills
    // stays in m_input for the next Read.
    for (;;) {
        if (m_stream->avail_in == 0) {
            wxLogNull noLog;
            const ssize_t got = m_file.Read(m_input.get(), kChunk);
            if (got == wxInvalidOffset)
                return Fail("cannot read the compressed dump: " + SystemError());
            if (got == 0) {
                // The end of the file must be the end of a compressed
                // stream: anything else is a file cut short.
                if (m_streamEnded)
                    return 0;
                return Fail("the compressed dump is cut short");
            }
            m_compressedRead += got;
            m_stream->next_in = reinterpret_cast<Bytef*>(m_input.get());
            m_stream->avail_in = static_cast<uInt>(got);
        }
        // gzip allows several streams one after another.
        if (m_streamEnded) {
            // Reset only once more input has arrived: at the end of the file, m_streamEnded must
            // still be set to tell a complete file from a cut one.
            inflateReset(m_stream.get());
            m_streamEnded = false;
        }
        m_stream->next_out = reinterpret_cast<Bytef*>(buffer);
        m_stream->avail_out = static_cast<uInt>(size);
        const int result = inflate(m_stream.get(), Z_NO_FLUSH);
        if (result == Z_STREAM_END)
            m_streamEnded = true;
        else if (result != Z_OK && result != Z_BUF_ERROR)
            return Fail(wxString("the compressed dump is corrupt") +
                        (m_stream->msg ? wxString(" (") + m_stream->msg + ")" : wxString()));
        const size_t produced = size - m_stream->avail_out;
        if (produced > 0)
            return static_cast<long>(produced);
    }
}
