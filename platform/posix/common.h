// Helpers shared by the POSIX files of the platform layer.
#pragma once

#include <wx/string.h>

#include <string>

namespace platform {

// Paths, arguments and environment values go to the system as the bytes
// the toolkit's file-name conversion gives, whatever the locale.
inline std::string Bytes(const wxString& text) {
    const wxCharBuffer buffer = text.fn_str();
    return buffer.data() ? std::string(buffer.data()) : std::string();
}

} // namespace platform
