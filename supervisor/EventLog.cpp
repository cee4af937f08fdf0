#include "supervisor/EventLog.h"

#include "supervisor/Host.h"
#include "supervisor/MainFrame.h"

wxString FormatEventLine(const wxDateTime& when, const wxString& text) {
    return wxString::Format("%d:%d:%d: %s\n", when.GetHour(), when.GetMinute(), when.GetSecond(),
                            text);
}

void MainFrame::LogEvent(const wxString& text) {
    // wxFile does not buffer: each line reaches the system at once.
    if (m_eventLog.IsOpened())
        m_eventLog.Write(FormatEventLine(m_host.Now(), text), wxConvUTF8);
}
