// Helpers shared by the Windows files of the platform layer. Included after
// the toolkit's headers, which must come before <windows.h>.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }
    void Reset(HANDLE handle = nullptr) {
        if (Valid())
            CloseHandle(m_handle);
        m_handle = handle;
    }

private:
    HANDLE m_handle;
};

inline std::wstring Wide(const wxString& text) {
    return text.ToStdWstring();
}

inline bool IsFile(const wxString& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// "nginx.exe" for C:\...\nginx.exe; empty when the process cannot be asked.
wxString ImageName(DWORD pid);

// Whether a process listens on the TCP port (IPv4 or IPv6), and which one:
// owner 0 where the system does not say (wine never does).
bool ListensOn(int port, DWORD* owner);

// Runs one stack command to its end, out of sight; its outcome is not used.
// Blocks.
void RunToEnd(const wxArrayString& argv, const wxString& workingDirectory);

// The file handed to a child as its standard input, kept (owned) while the
// child runs: the child's reads move its position.
void KeepInput(DWORD pid, HANDLE file);
void DropInput(DWORD pid);

// GUI thread. Asks the processes to end, by a Ctrl+C on each of their
// consoles and a close request to each of their top-level windows; belongs
// says which processes may be reached, since an event reaches everyone on
// a console. Returns at once.
void AskToEnd(const std::vector<DWORD>& pids, std::function<bool(DWORD)> belongs);

// True once for each Ctrl+C the manager raised on a console it borrowed and
// that came back to itself: a console event handler ignores those.
bool TakeOwnControlEvent();

} // namespace platform
