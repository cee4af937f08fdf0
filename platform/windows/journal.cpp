// Windows has no system journal the manager writes to: its events stay in
// error.log.
#include "platform/Platform.h"

namespace platform {

JournalSend WriteJournal(const JournalFields&) {
    return JournalSend::Refused;
}

size_t FlushJournal(int) {
    return 0;
}

} // namespace platform
