// Requests to end on POSIX: the signals a terminal or the system sends.
#include "platform/Platform.h"

#include <wx/app.h>

#include <csignal>

namespace platform {

namespace {

std::function<void()>& TerminationCallback() {
    static std::function<void()> callback;
    return callback;
}

void HandleTerminationSignal(int) {
    if (TerminationCallback())
        TerminationCallback()();
}

} // namespace

void OnTerminationRequest(std::function<void()> onRequest) {
    TerminationCallback() = std::move(onRequest);
    if (wxTheApp) {
        wxTheApp->SetSignalHandler(SIGTERM, HandleTerminationSignal);
        wxTheApp->SetSignalHandler(SIGINT, HandleTerminationSignal);
        // The terminal that started the manager went away.
        wxTheApp->SetSignalHandler(SIGHUP, HandleTerminationSignal);
    }
}

} // namespace platform
