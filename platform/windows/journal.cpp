// Windows has no system journal the manager writes to: its events stay in
// error.log.
#include "platform/Platform.h"

namespace platform {

void WriteJournal(const JournalFields&) {}

} // namespace platform
