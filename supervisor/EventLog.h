// Lines of the event log "error.log".
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

// "H:M:S: text\n", local time, no padding.
wxString FormatEventLine(const wxDateTime& when, const wxString& text);
