// Windows has no system journal the manager writes to: its events stay in
// error.log.
#include "platform/Platform.h"

namespace platform {

JournalSend WriteJournal(const JournalFields&) {
    return JournalSend::Refused;
}

} // namespace platform
