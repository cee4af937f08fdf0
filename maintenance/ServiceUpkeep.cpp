// Keeping the web server and database services registered and running.
#include "maintenance/Upkeep.h"
#include "supervisor/Host.h"

#include <wx/filefn.h>

namespace {

struct Service {
    const char* name;
    const char* directory;
    const char* logLine;
};

const Service services[] = {
    {"ov_apache", "apache", "apache restart"},
    {"MySQL", "mysql", "mysql restart"},
};

constexpr size_t serviceCount = sizeof services / sizeof services[0];

// One round of checks: every service asked in one piece of background work,
// then those that need it restarted one after another.
struct ServiceCheck {
    Host& host;
    std::function<void(const Event&)> report;
    wxString root;
    std::weak_ptr<int> operation; // gone: the round was cancelled
    std::function<void(bool restarted)> then;
    platform::ServiceState states[serviceCount] = {};
    bool restarted = false;
};

// The queries and the restart block on the service manager, so they run off
// the GUI thread; the restart's event-log line is written on it before the
// restart begins.
void RestartFrom(const std::shared_ptr<ServiceCheck>& check, size_t index) {
    if (check->operation.expired())
        return;
    for (; index < serviceCount; ++index) {
        const Service& service = services[index];
        const platform::ServiceState state = check->states[index];
        const wxString directory =
            check->root + wxFILE_SEP_PATH + service.directory + wxFILE_SEP_PATH + "bin";
        if ((state != platform::ServiceState::Missing &&
             state != platform::ServiceState::NotRunning) ||
            !wxDirExists(platform::ReachablePath(directory)))
            continue;
        Event restart{Event::Kind::ServiceRestarted, service.logLine};
        restart.service = service.name;
        check->report(restart);
        check->restarted = true;
        const bool missing = state == platform::ServiceState::Missing;
        check->host.RunInBackground(
            [check, &service, missing, directory] {
                check->host.RestartService(service.name, missing, directory);
            },
            [check, index] { RestartFrom(check, index + 1); });
        return;
    }
    check->then(check->restarted);
}

} // namespace

void CheckStackServices(Host& host, const wxString& root, std::weak_ptr<int> alive,
                        std::function<void(const Event&)> report,
                        std::function<void(bool restarted)> then) {
    auto check = std::make_shared<ServiceCheck>(
        ServiceCheck{host, std::move(report), root, std::move(alive), std::move(then)});
    host.RunInBackground(
        [check] {
            for (size_t i = 0; i < serviceCount; ++i)
                check->states[i] = check->host.QueryService(services[i].name);
        },
        [check] { RestartFrom(check, 0); });
}
