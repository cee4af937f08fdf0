// Requests to end on Windows: console events, the end of the session and
// close requests posted from outside.
#include "platform/Platform.h"

#include <wx/app.h>

#include <windows.h>

#include "platform/windows/common.h"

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
    // The Ctrl+C the manager raised itself to stop a child.
    if (event == CTRL_C_EVENT && TakeOwnControlEvent())
        return TRUE;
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

// taskkill without /f, and installers closing the programs they replace,
// post WM_CLOSE to every top-level window of the process, the toolkit's
// hidden ones included. The default handling destroys a hidden window, and
// with the one that carries the timers gone the close sequence would wait
// for good. Every posted close request is taken off the queue instead and
// ends the program once, as its close button does (the button's own close
// is sent, never posted, and does not come here). Run where the message is
// fetched: a modal box's own loop fetches it too.
HHOOK closeRequestHook = nullptr;

LRESULT CALLBACK TakeCloseRequest(int code, WPARAM removal, LPARAM message) {
    auto* posted = reinterpret_cast<MSG*>(message);
    if (code == HC_ACTION && removal == PM_REMOVE && posted->message == WM_CLOSE) {
        posted->message = WM_NULL;
        static bool requested = false;
        if (!requested && TerminationCallback()) {
            requested = true;
            TerminationCallback()();
        }
    }
    return CallNextHookEx(closeRequestHook, code, removal, message);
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
    closeRequestHook =
        SetWindowsHookExW(WH_GETMESSAGE, TakeCloseRequest, nullptr, GetCurrentThreadId());
}

} // namespace platform
