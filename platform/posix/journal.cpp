// The system journal on POSIX: entries in its native protocol, sent by
// libsystemd.
#include "platform/Platform.h"

// The entry's own fields say where it comes from; the place in this file
// would only mislead.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <sys/uio.h>

namespace platform {

void WriteJournal(const JournalFields& fields) {
    std::vector<std::string> lines;
    lines.reserve(fields.size());
    for (const auto& field : fields)
        lines.push_back(field.first + "=" + field.second.utf8_string());
    std::vector<iovec> parts;
    for (std::string& line : lines)
        parts.push_back(iovec{line.data(), line.size()});
    // Without a journal socket the entry is dropped, silently.
    sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

} // namespace platform
