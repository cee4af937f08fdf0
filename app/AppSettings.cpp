#include "app/AppSettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

AppSettings appSettings;

long LeadingInteger(const wxString& text, bool* found) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(bytes.data(), &end, 10);
    if (found)
        *found = end != bytes.data();
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return value;
}
