// Keeping the web server and database services registered and running.
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <wx/filefn.h>

// The checks block on the service manager, so they run off the GUI thread;
// the event-log line of a restart is written before the restart itself.
void Supervisor::CheckServices(Step then) {
    struct Service {
        const char* name;
        const char* directory;
        const char* logLine;
    };
    static const Service services[] = {
        {"ov_apache", "apache", "apache restart"},
        {"MySQL", "mysql", "mysql restart"},
    };
    Host& host = m_host;
    SupervisorView& view = m_view;
    std::weak_ptr<int> alive = m_lifetime;
    const wxString root = m_root;
    m_host.RunInBackground(
        [&host, &view, alive, root] {
            for (const Service& service : services) {
                const platform::ServiceState state = host.QueryService(service.name);
                if (state != platform::ServiceState::Missing &&
                    state != platform::ServiceState::NotRunning)
                    continue;
                const wxString directory =
                    root + wxFILE_SEP_PATH + service.directory + wxFILE_SEP_PATH + "bin";
                if (!wxDirExists(directory))
                    continue;
                const wxString line = service.logLine;
                host.Post([&view, alive, line] {
                    if (!alive.expired())
                        view.LogEvent(line);
                });
                host.RestartService(service.name, state == platform::ServiceState::Missing,
                                    directory);
            }
        },
        Guarded(then));
}
