// What a dump and a load share: the database client's command, its
// environment and output, and how their end is told.
#pragma once

#include "platform/Platform.h"

#include <wx/longlong.h>
#include <wx/string.h>

class OutputLog;
class Supervisor;

extern const char databaseName[];

// The client's program with the database user.
wxArrayString ClientCommand(const char* program);
// The password travels in the client's own environment, never on its
// command line; what the client prints goes to its log.
platform::SpawnOptions ClientOptions(OutputLog& log);
// Why the client failed: its last line, else how it ended.
wxString ClientFailure(int status, const OutputLog& log);
wxString HumanSize(const wxULongLong& bytes);
// A dump or a load ended: the journal, and for a failure the desktop and,
// for the window's own request, the box. reason: the client's last line of
// output, for a failure.
// Returns the box's text for a failure, empty for a success.
wxString ReportDatabaseWork(Supervisor& supervisor, bool loading, bool succeeded,
                            const wxString& path, const wxString& reason,
                            bool byControlCommand = false);
