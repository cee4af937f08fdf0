/*
 * Turns a reported event into its two written forms: a plain line for the event log and a list of
 * named fields for the system journal. One constant table ties a kind of event to its journal
 * identifier, its priority and whether its text belongs in the event log. Both methods of Event
 * look their kind up in that table, so a kind added to the enum needs a row here too. Nothing is
 * written out here and no state is kept: the caller gets a string, a flag or a list.
 */
#include "supervisor/EventLog.h"

// Five past nine and three seconds gives "9:5:3: text"; the newline is part of the result.
wxString FormatEventLine(const wxDateTime& when, const wxString& text) {
    return wxString::Format("%d:%d:%d: %s\n", when.GetHour(), when.GetMinute(), when.GetSecond(),
                            text);
}

namespace {

// Syslog levels, as the journal takes them.
enum Priority { critical = 2, error = 3, warning = 4, notice = 5, info = 6 };

struct KindInfo {
    Event::Kind kind;
    const char* messageId; // fixed for good: journalctl MESSAGE_ID=... finds the kind
    Priority priority;
    // False keeps a kind out of the event log only as long as the control command did not ask for
    // the work.
    bool inEventLog;
};

// The search goes by kind, so the rows may stand in any order, except that the first one doubles
// as the fallback of InfoOf.
const KindInfo kinds[] = {
    {Event::Kind::ManagerStarted, "0fa86590175f49479061521d8d2a42b6", notice, false},
    {Event::Kind::ManagerEnded, "cc6498c31f0c4295b21aa4a28d5f4817", notice, false},
    {Event::Kind::StartupComplete, "33ecd4aba62f4b659ac87484f6594617", notice, false},
    {Event::Kind::StartupIncomplete, "ef13ab329ab645ff94b1ff51191a6def", warning, false},
    {Event::Kind::StartupFailed, "009e8c39cdce42c6b478cc124fc9cec2", error, false},
    {Event::Kind::InstanceFailed, "4ac24f7c89834cffa117e043e8cce9a9", warning, true},
    {Event::Kind::WatchdogGaveUp, "5e35b85c2f4248efbcf09c39d9875a91", critical, false},
    {Event::Kind::ServiceRestarted, "bdd1cf33201245d88b8e644a64847d07", warning, true},
    {Event::Kind::StatisticsStarted, "d87c1a711e5b40e282f413a9924ced2b", info, true},
    {Event::Kind::StartedByOperator, "0464caba666940ab87d9896b4408e733", notice, false},
    {Event::Kind::StoppedByOperator, "fa06c462a8434d568291cc694477d0cd", notice, false},
    {Event::Kind::DumpWritten, "dd67cb24d63f44799064c8ad8f62e59f", notice, false},
    {Event::Kind::DumpFailed, "f5645c5158e64b3a8240814b1c378b2a", error, false},
    {Event::Kind::DumpLoaded, "66429378b46744cb837c9feb17429344", notice, false},
    {Event::Kind::LoadFailed, "3d6eb5c1583b4b28aa2060a9b9c972a0", error, false},
    {Event::Kind::LoadStoppedByClosing, "8b1f3e6a2c7d4e59a0b4c6d2e1f7a395", warning, true},
    {Event::Kind::PortHeld, "2d9c5a7e41b34f0e8c6a1b3d5f7e9024", warning, true},
    {Event::Kind::InstanceEnded, "272218766e204faab40e83e135017248", warning, false},
    {Event::Kind::StatisticsFailed, "eb1e6a1481924387983ad3809fca2fef", error, true},
    {Event::Kind::JournalEntriesDropped, "7c3e91b5d04a4f62a8e1b96d2f5c0a47", warning, false},
    {Event::Kind::InstanceAnswering, "d20694f31bc748bc89e0977e146e55b6", info, false},
    {Event::Kind::InstanceBootLimit, "0a70e729c701435da23e589e37396e70", warning, true},
    {Event::Kind::RestartBegun, "7fde5627a7034278a29c05a273285fff", notice, false},
    {Event::Kind::RestartComplete, "6b2a63f4f76f4f988428917e3c79bdc2", notice, false},
    {Event::Kind::RestartStopped, "5b0f4c7e2a9d4e13b8c6f1a2d3e4b5c6", error, true},
    {Event::Kind::InstanceInBackground, "9c1e4b7a2f6d4a3e8b5c0d9f7a1e2b64", notice, false},
    {Event::Kind::InstanceLaunchFailed, "30661468c87d47b7bdefcafa9aadcd62", error, true},
    {Event::Kind::FrontBalancerFailed, "9c41d27e0b6a4f3d8e52a7c1f06b9d38", warning, false},
    {Event::Kind::ToolkitAssertion, "e996673331e7455d9ba12b544b82dbb1", error, true},
};

const KindInfo& InfoOf(Event::Kind kind) {
    for (const KindInfo& info : kinds)
        if (info.kind == kind)
            return info;
    // A kind without a row is recorded with the identifier and priority of ManagerStarted, and
    // stays out of the event log.
    return kinds[0];
}

} // namespace

bool Event::InEventLog() const {
    // DumpWritten, for example, has false in its row, yet its text becomes a line when the control
    // command asked for the dump.
    return InfoOf(kind).inEventLog || byControlCommand;
}

platform::JournalFields Event::JournalFields() const {
    const KindInfo& info = InfoOf(kind);
    // These four go with every entry; the fields after them are added only when the event carries
    // a value.
    platform::JournalFields fields = {
        {"MESSAGE", text},
        {"MESSAGE_ID", info.messageId},
        {"PRIORITY", wxString::Format("%d", info.priority)},
        {"SYSLOG_IDENTIFIER", "orvand-protocol-server"},
    };
    // Zero stands for no instance, so the field is left out rather than written as 0.
    if (port != 0)
        fields.emplace_back("INSTANCE_PORT", wxString::Format("%d", port));
    if (pid != 0)
        fields.emplace_back("INSTANCE_PID", wxString::Format("%ld", pid));
    if (!service.empty())
        fields.emplace_back("SERVICE", service);
    if (!file.empty())
        fields.emplace_back("DUMP_FILE", file);
    // The name tells whose output it is: with a port it came from an instance, without one from
    // some other command.
    if (!output.empty())
        fields.emplace_back(port != 0 ? "INSTANCE_OUTPUT" : "COMMAND_OUTPUT", output);
    if (byControlCommand)
        fields.emplace_back("ASKED_BY", "control command");
    return fields;
}
