// The front web server's balancer, through its manager page: an instance
// about to stop is taken out of rotation first, and put back once its
// successor answers, so no request the web server hands on meets a closing
// instance. Off unless the settings name the page and the balancer; whatever
// the page does, the instances are stopped and started as without it.
#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Supervisor;

// What the manager page says of one balancer.
struct BalancerPage {
    struct Member {
        std::string name; // the member's URL, as the page names it
        int port = 0;
        std::string status; // flags, e.g. "Init Drn Ok "
        long busy = 0;      // requests under way on it
        bool Draining() const;
    };
    std::string nonce;
    std::vector<Member> members;
};

// The page's machine-readable form, read for the balancer named (with or
// without "balancer://"); nothing when it is not there or the page is not
// one. Only the values read are taken from the page, and only in the shapes
// expected of them.
std::optional<BalancerPage> ReadBalancerPage(const std::string& page, const std::string& balancer);

// Whether the URL is plain HTTP(S) to this machine's loopback.
bool IsLoopbackUrl(const std::string& url);

class FrontBalancer {
public:
    explicit FrontBalancer(Supervisor& supervisor);
    ~FrontBalancer();

    // The settings name a page and a balancer.
    bool Configured() const;

    // Sets the member on port to drain, waits until the web server has no
    // request busy on it (or the drain limit passes), then runs then. A
    // member still being put back is back first: one member at a time is
    // out of rotation. Without the settings, then runs at once, from inside
    // Drain; with them, always later, whatever the page answers. Dropping
    // the token drops the wait: then never runs.
    std::shared_ptr<void> Drain(int port, std::function<void()> then);

    // Takes the member on port out of draining again; nothing without the
    // settings.
    void Restore(int port);

private:
    struct Flow;
    void Start(const std::shared_ptr<Flow>& flow);
    void StartWaitingDrains();
    void Ask(const std::shared_ptr<Flow>& flow, const std::string& form);
    void Answered(const std::shared_ptr<Flow>& flow, long status, const std::string& body,
                  const std::string& error);
    void Done(const std::shared_ptr<Flow>& flow);
    void Failed(const std::shared_ptr<Flow>& flow, const wxString& reason);
    std::string PageUrl() const;

    Supervisor& m_supervisor;
    // The reason the journal was told last: a run of failures for one reason
    // is said once; a success ends the run.
    wxString m_saidReason;
    // Restores under way; each removes itself when done.
    std::vector<std::shared_ptr<Flow>> m_restores;
    // Drains asked for while a restore was under way: they begin once the
    // last restore is done. Held by their tokens alone.
    std::vector<std::weak_ptr<Flow>> m_waitingDrains;
};
