// Keeping the web server and database services registered and running.
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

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

// One round of checks, service by service.
struct ServiceCheck {
    Host& host;
    std::function<void(const Event&)> report;
    wxString root;
    std::weak_ptr<int> operation; // gone: the round was cancelled
    std::function<void()> then;
};

// The query and the restart block on the service manager, so they run off
// the GUI thread; the restart's event-log line is written on it in between,
// before the restart begins.
void CheckFrom(const std::shared_ptr<ServiceCheck>& check, size_t index) {
    if (check->operation.expired())
        return;
    if (index == sizeof services / sizeof services[0]) {
        check->then();
        return;
    }
    const Service& service = services[index];
    auto state = std::make_shared<platform::ServiceState>();
    check->host.RunInBackground(
        [check, state, &service] { *state = check->host.QueryService(service.name); },
        [check, state, index, &service] {
            if (check->operation.expired())
                return;
            const wxString directory =
                check->root + wxFILE_SEP_PATH + service.directory + wxFILE_SEP_PATH + "bin";
            if ((*state != platform::ServiceState::Missing &&
                 *state != platform::ServiceState::NotRunning) ||
                !wxDirExists(platform::ReachablePath(directory))) {
                CheckFrom(check, index + 1);
                return;
            }
            Event restart{Event::Kind::ServiceRestarted, service.logLine};
            restart.service = service.name;
            check->report(restart);
            const bool missing = *state == platform::ServiceState::Missing;
            check->host.RunInBackground(
                [check, &service, missing, directory] {
                    check->host.RestartService(service.name, missing, directory);
                },
                [check, index] { CheckFrom(check, index + 1); });
        });
}

} // namespace

void Supervisor::CheckServices(Step then) {
    CheckFrom(std::make_shared<ServiceCheck>(
                  ServiceCheck{m_host, [this](const Event& event) { Report(event); }, m_root,
                               m_operation, std::move(then)}),
              0);
}
