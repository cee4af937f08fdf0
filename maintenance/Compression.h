// Dump files compressed with gzip: written from the dump client's output as
// it comes, read into the load client's input as it takes it, a piece at a
// time, never the whole dump in memory.
#pragma once

#include "platform/Platform.h"

#include <wx/file.h>
#include <wx/string.h>

#include <atomic>
#include <memory>
#include <mutex>

struct z_stream_s;

// A file name that asks for a compressed dump ("x.sql.gz").
bool IsCompressedDumpName(const wxString& path);

// Compresses what the client writes into a file. The output thread calls
// Write and Close; the GUI thread calls Finish or Abandon.
class GzipFileSink : public platform::OutputSink {
public:
    GzipFileSink();
    ~GzipFileSink() override;
    // Empties the file and starts writing into it; false (and Failure says
    // why) when it cannot be written.
    bool Open(const wxString& path);
    void Write(const char* bytes, size_t size) override;
    void Close() override;
    // Ends the compressed stream and closes the file. False when anything
    // of it could not be written.
    bool Finish();
    // Closes the file as it is; whatever comes later is dropped.
    void Abandon();
    wxString Failure() const;

private:
    bool Deflate(const char* bytes, size_t size, int flush);
    void CloseFile();

    mutable std::mutex m_mutex;
    std::unique_ptr<z_stream_s> m_stream;
    wxFile m_file;
    bool m_open = false;
    bool m_failed = false;
    wxString m_failure;
};

// Reads a compressed file and gives it uncompressed, for a client's input.
// Read runs on the feeding thread; the rest on any thread.
class GzipFileSource : public platform::InputSource {
public:
    GzipFileSource();
    ~GzipFileSource() override;
    bool Open(const wxString& path);
    long Read(char* buffer, size_t size) override;
    // Compressed bytes read so far, for the progress shown.
    long long CompressedRead() const { return m_compressedRead; }
    // Why the file could not be read to its end; empty while it could.
    wxString Failure() const;
    // Called once, on the feeding thread, when the file turns out corrupt
    // or unreadable.
    void OnFailure(std::function<void()> onFailure) { m_onFailure = std::move(onFailure); }

private:
    long Fail(const wxString& why);

    std::unique_ptr<z_stream_s> m_stream;
    wxFile m_file;
    std::unique_ptr<char[]> m_input;
    bool m_streamEnded = false; // the last member ended; more may follow
    std::atomic<long long> m_compressedRead{0};
    mutable std::mutex m_mutex;
    wxString m_failure;
    std::function<void()> m_onFailure;
};
