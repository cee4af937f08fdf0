// Requests to end on Windows: console events and the end of the session.
#include "platform/Platform.h"

#include <wx/app.h>

#include <windows.h>

namespace platform {

namespace {

std::function<void()>& TerminationCallback() {
    static std::function<void()> callback;
    return callback;
}

// Console events arrive on a thread of their own; after a close, logoff or
// shutdown event returns the system ends the process, so the handler waits
// until the window has been closed on the GUI thread.
BOOL WINAPI ConsoleEvent(DWORD event) {
    if (!wxTheApp || !TerminationCallback())
        return FALSE;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wxTheApp->CallAfter([done]() {
        if (TerminationCallback())
            TerminationCallback()();
        SetEvent(done);
    });
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(done, 4000);
    CloseHandle(done);
    return TRUE;
}

// Logging off or shutting down: the system first asks, then announces the
// end. The window is closed at the first of the two; after the announcement
// the toolkit's own handler runs the application's exit and ends the
// process before the system does.
void CloseForSessionEnd() {
    static bool closed = false;
    if (!closed && TerminationCallback()) {
        closed = true;
        TerminationCallback()();
    }
}

void OnQueryEndSession(wxCloseEvent&) {
    // Handled here, without a veto: the toolkit would otherwise close the
    // window a second time on its own.
    CloseForSessionEnd();
}

void OnEndSession(wxCloseEvent& event) {
    CloseForSessionEnd();
    event.Skip();
}

} // namespace

void OnTerminationRequest(std::function<void()> onRequest) {
    TerminationCallback() = std::move(onRequest);
    static bool installed = false;
    if (installed || !wxTheApp)
        return;
    installed = true;
    wxTheApp->Bind(wxEVT_QUERY_END_SESSION, OnQueryEndSession);
    wxTheApp->Bind(wxEVT_END_SESSION, OnEndSession);
    SetConsoleCtrlHandler(ConsoleEvent, TRUE);
}

} // namespace platform
