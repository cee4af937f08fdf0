#include "app/AppSettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

AppSettings appSettings;

long LeadingInteger(const wxString& text) {
    const wxScopedCharBuffer bytes = text.utf8_str();
    errno = 0;
    const long value = std::strtol(bytes.data(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return value;
}
