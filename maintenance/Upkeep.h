// The small jobs around the stack that are no operation of their own:
// keeping its services up, opening the browser, removing the application's
// logs before a start.
#pragma once

#include "supervisor/EventLog.h"

#include <wx/string.h>

#include <functional>
#include <memory>

class Host;
class Supervisor;

// The web server and the database service, checked and restarted where
// needed off the GUI thread; then learns whether one was restarted. Once
// alive has expired, nothing more is done and then is not called.
void CheckStackServices(Host& host, const wxString& root, std::weak_ptr<int> alive,
                        std::function<void(const Event&)> report,
                        std::function<void(bool restarted)> then);

// The stack's browser, else the one the settings name, else the desktop's.
void OpenStackBrowser(Supervisor& supervisor);

// The application's logs below the installation root.
void RemoveApplicationLogs(const wxString& root);
