// Helpers shared by the Windows files of the platform layer. Included after
// the toolkit's headers, which must come before <windows.h>.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <windows.h>

#include <string>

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

// Runs one stack command to its end, out of sight; its outcome is not used.
// Blocks.
void RunToEnd(const wxArrayString& argv, const wxString& workingDirectory);

} // namespace platform
