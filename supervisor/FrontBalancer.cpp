/*
 * Takes one member of a web server's balancer out of rotation before its server is stopped, and
 * puts it back later, through the balancer manager's page. Each drain or restore is a Flow: Ask
 * fetches the page, Answered reads it and chooses a change, another look after a pause, or the
 * end, which Done handles. The caller owns a drain through the handle it gets, while m_restores
 * owns the restores; callbacks hold weak pointers and do nothing once their flow is gone. New
 * drains wait while a restore is under way. A failure is reported and then ends the flow through
 * Done as well, so the stop behind a drain still goes on.
 */
#include "supervisor/FrontBalancer.h"

#include "app/AppSettings.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <algorithm>
#include <cctype>

namespace {

// The page puts this in front of a balancer's name, while the setting may be written with or
// without it.
constexpr char kBalancerScheme[] = "balancer://";

// The text between <httpd:tag> and its end tag inside [from, to); npos
// when either is missing.
std::string::size_type FindElement(const std::string& page, const std::string& tag,
                                   std::string::size_type from, std::string::size_type to,
                                   std::string* content) {
    const std::string open = "<httpd:" + tag + ">";
    const std::string close = "</httpd:" + tag + ">";
    const auto start = page.find(open, from);
    // The search runs to the end of the page, so a tag found beyond the given range has to be
    // refused here.
    if (start == std::string::npos || start >= to)
        return std::string::npos;
    const auto end = page.find(close, start + open.size());
    // The whole end tag must lie inside the range, not just its beginning.
    if (end == std::string::npos || end + close.size() > to)
        return std::string::npos;
    if (content)
        *content = page.substr(start + open.size(), end - start - open.size());
    // The position just after the end tag: passed back as the next start, it leads to the
    // following element.
    return end + close.size();
}

// Empty text fails as well, so a missing element and an unfit one are refused alike. The cast
// matters because the character tests of the C library are undefined for negative values.
bool AllOf(const std::string& text, size_t maxLength, bool (*allowed)(unsigned char)) {
    return !text.empty() && text.size() <= maxLength &&
           std::all_of(text.begin(), text.end(),
                       [allowed](char c) { return allowed(static_cast<unsigned char>(c)); });
}

bool IsDigit(unsigned char c) {
    return std::isdigit(c) != 0;
}

bool IsNonceChar(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-';
}

// Printable, no blank, no markup: a URL as the page names a member.
bool IsNameChar(unsigned char c) {
    return c > ' ' && c < 0x7f && c != '<' && c != '>' && c != '"' && c != '\'';
}

bool IsStatusChar(unsigned char c) {
    return std::isalpha(c) != 0 || c == ' ';
}

// Nine digits make at most 999999999, which fits a long of 32 bits, so the conversion cannot
// overflow. Empty text, a sign or a longer number gives -1.
long Number(const std::string& text) {
    return AllOf(text, 9, IsDigit) ? std::stol(text) : -1;
}

std::string FormEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

std::string BalancerName(const std::string& configured) {
    const std::string scheme = kBalancerScheme;
    return configured.compare(0, scheme.size(), scheme) == 0 ? configured.substr(scheme.size())
                                                             : configured;
}

} // namespace

bool BalancerPage::Member::Draining() const {
    // The blanks around both sides make this a match of a whole word, also at the start or end of
    // the status: "Init Drn Ok" counts, "XDrn" does not.
    return (" " + status + " ").find(" Drn ") != std::string::npos;
}

// Gives the nonce and the usable members of the first balancer with the wanted name. There is no
// result when that balancer is not on the page or its nonce is missing or malformed; a balancer
// without usable members still gives a result, with an empty list.
std::optional<BalancerPage> ReadBalancerPage(const std::string& page, const std::string& balancer) {
    const std::string wanted = kBalancerScheme + BalancerName(balancer);
    std::string::size_type at = 0;
    std::string block;
    while ((at = FindElement(page, "balancer", at, page.size(), &block)) != std::string::npos) {
        std::string name;
        if (FindElement(block, "name", 0, block.size(), &name) == std::string::npos ||
            name != wanted)
            continue;
        BalancerPage result;
        // The nonce is sent back with a change, so a balancer without a usable one is of no use to
        // the caller.
        if (FindElement(block, "nonce", 0, block.size(), &result.nonce) == std::string::npos ||
            !AllOf(result.nonce, 64, IsNonceChar))
            return std::nullopt;
        std::string::size_type workerAt = 0;
        std::string worker;
        while ((workerAt = FindElement(block, "worker", workerAt, block.size(), &worker)) !=
               std::string::npos) {
            BalancerPage::Member member;
            std::string port, busy;
            // The results are not tested one by one: an element that is missing leaves its string
            // empty, and the check below refuses that. The strings are declared inside the loop so
            // that no value carries over from the worker before.
            FindElement(worker, "name", 0, worker.size(), &member.name);
            FindElement(worker, "port", 0, worker.size(), &port);
            FindElement(worker, "busy", 0, worker.size(), &busy);
            FindElement(worker, "status", 0, worker.size(), &member.status);
            const long portNumber = Number(port);
            member.busy = Number(busy);
            // A member the page does not describe in full is not one to change.
            if (!AllOf(member.name, 512, IsNameChar) || portNumber <= 0 || portNumber > 65535 ||
                member.busy < 0 || !AllOf(member.status, 128, IsStatusChar))
                continue;
            member.port = static_cast<int>(portNumber);
            result.members.push_back(member);
        }
        return result;
    }
    return std::nullopt;
}

bool IsLoopbackUrl(const std::string& url) {
    std::string rest;
    for (const char* scheme : {"http://", "https://"})
        if (url.compare(0, std::char_traits<char>::length(scheme), scheme) == 0)
            rest = url.substr(std::char_traits<char>::length(scheme));
    if (rest.empty())
        return false;
    // The host and port end at the first slash, question mark or hash; without one, the rest is
    // taken whole.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials are not what this setting is for, and "a@b" hides the host.
    if (authority.find('@') != std::string::npos)
        return false;
    std::string host;
    // An IPv6 address stands in brackets because it contains colons itself, so it is split off
    // before the search for a port.
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && (after[0] != ':' || Number(after.substr(1)) <= 0))
            return false;
        return host == "[::1]";
    }
    const auto colon = authority.find(':');
    // Without a colon the position is npos, and the whole authority is the host.
    host = authority.substr(0, colon);
    if (colon != std::string::npos && Number(authority.substr(colon + 1)) <= 0)
        return false;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost")
        return true;
    // 127.0.0.0/8, written as four decimal numbers.
    int parts = 0;
    std::string::size_type at = 0;
    while (at <= host.size()) {
        const auto dot = std::min(host.find('.', at), host.size());
        const long value = Number(host.substr(at, dot - at));
        if (value < 0 || value > 255 || (parts == 0 && value != 127))
            return false;
        ++parts;
        at = dot + 1;
    }
    // Short forms such as "127.1" have too few parts and are refused.
    return parts == 4;
}

// ---- The requests -----------------------------------------------------------

struct FrontBalancer::Flow {
    enum class Purpose { Drain, Restore };
    // Look compares the member's state with the wanted one, Change checks the page that answers
    // the change, and Watch waits for a draining member's last requests.
    enum class Step { Look, Change, Watch };
    Purpose purpose = Purpose::Drain;
    Step step = Step::Look;
    int port = 0;
    // What the caller wants done after a drain, successful or not; a restore leaves it empty.
    std::function<void()> then;
    std::shared_ptr<void> request;
    std::unique_ptr<Alarm> alarm;
    // Steady time at which the wait for busy requests began; the drain limit counts from here.
    long long changedAtMs = 0;
};

FrontBalancer::FrontBalancer(Supervisor& supervisor) : m_supervisor(supervisor) {}

FrontBalancer::~FrontBalancer() = default;

// Both settings are needed; with either one empty, drains and restores do nothing to the front
// server.
bool FrontBalancer::Configured() const {
    return !appSettings.frontManagerUrl.empty() && !appSettings.frontBalancer.empty();
}

std::string FrontBalancer::PageUrl() const {
    return appSettings.frontManagerUrl.ToStdString(wxConvUTF8);
}

std::shared_ptr<void> FrontBalancer::Drain(int port, std::function<void()> then) {
    if (!Configured()) {
        // With nothing to drain, the callback runs before this call returns, and the caller gets a
        // null handle.
        then();
        return nullptr;
    }
    auto flow = std::make_shared<Flow>();
    flow->purpose = Flow::Purpose::Drain;
    flow->port = port;
    flow->then = std::move(then);
    // The member before it is still on its way back: overtaking that would
    // leave two out of rotation.
    if (!m_restores.empty())
        m_waitingDrains.push_back(flow);
    else
        Start(flow);
    // The waiting list and the callbacks hold the flow only weakly, so the caller must keep this
    // handle until the callback has run. Dropping it earlier abandons the drain, and the callback
    // is not called.
    return flow;
}

void FrontBalancer::Restore(int port) {
    if (!Configured())
        return;
    auto flow = std::make_shared<Flow>();
    flow->purpose = Flow::Purpose::Restore;
    flow->port = port;
    // Listed before the start: the list keeps the flow alive after this method returns, and makes
    // drains asked for from now on wait.
    m_restores.push_back(flow);
    Start(flow);
}

void FrontBalancer::StartWaitingDrains() {
    std::vector<std::weak_ptr<Flow>> waiting;
    // The list is emptied before any flow starts, so a drain added meanwhile goes into a fresh
    // list and does not disturb the loop. Entries whose caller has dropped the handle no longer
    // lock and are skipped.
    waiting.swap(m_waitingDrains);
    for (const std::weak_ptr<Flow>& weak : waiting)
        if (const std::shared_ptr<Flow> flow = weak.lock())
            Start(flow);
}

void FrontBalancer::Start(const std::shared_ptr<Flow>& flow) {
    Host& host = m_supervisor.GetHost();
    std::weak_ptr<Flow> weak = flow;
    // The flow owns this alarm, so a strong pointer in its callback would keep both alive for
    // good. When it fires, the page is read again without a change.
    flow->alarm = host.MakeAlarm([this, weak] {
        if (auto alive = weak.lock())
            Ask(alive, std::string());
    });
    if (!IsLoopbackUrl(PageUrl())) {
        // Said, and then the stop goes on as always; never from inside Drain.
        host.Post([this, weak] {
            if (auto alive = weak.lock())
                Failed(alive, wxString::Format("the balancer manager's URL %s is not on the "
                                               "loopback, and is not used",
                                               appSettings.frontManagerUrl));
        });
        return;
    }
    Ask(flow, std::string());
}

void FrontBalancer::Ask(const std::shared_ptr<Flow>& flow, const std::string& form) {
    const std::string page = PageUrl();
    // An empty form means a plain look, with the XML form of the page asked for in the query:
    // ".../manager" becomes ".../manager?xml=1". A change goes to the bare page URL, as its form
    // carries that field itself.
    const std::string url =
        form.empty() ? page + (page.find('?') == std::string::npos ? "?" : "&") + "xml=1" : page;
    std::weak_ptr<Flow> weak = flow;
    // The manager changes nothing for a request that does not come from its
    // own page.
    flow->request = m_supervisor.GetHost().Fetch(
        url, form, page, m_supervisor.GetHost().timings.frontRequestTimeoutSeconds,
        [this, weak](platform::HttpReply reply) {
            if (auto alive = weak.lock())
                Answered(alive, reply.status, reply.body, reply.error);
        });
}

// Handles each reply, whichever step asked for it. The page is read anew every time, so the
// decision rests on the member's current state and a change carries the nonce of the page just
// read.
void FrontBalancer::Answered(const std::shared_ptr<Flow>& flow, long status,
                             const std::string& body, const std::string& error) {
    flow->request.reset();
    // Zero means that no HTTP answer came at all, and only the error text tells why.
    if (status == 0) {
        Failed(flow, "the balancer manager did not answer (" + wxString::FromUTF8(error) + ")");
        return;
    }
    if (status != 200) {
        Failed(flow, wxString::Format("the balancer manager answered with status %ld", status));
        return;
    }
    const std::string balancer = appSettings.frontBalancer.ToStdString(wxConvUTF8);
    const std::optional<BalancerPage> page = ReadBalancerPage(body, balancer);
    if (!page) {
        Failed(flow, "the balancer manager's page shows no balancer " + appSettings.frontBalancer);
        return;
    }
    std::vector<const BalancerPage::Member*> found;
    for (const BalancerPage::Member& member : page->members)
        if (member.port == flow->port)
            found.push_back(&member);
    // The port is all that links an instance to its member. Two members on the same port, on
    // different hosts say, cannot be told apart, so neither is touched.
    if (found.size() != 1) {
        Failed(flow, wxString::Format(found.empty() ? "the balancer %s has no member on port %d"
                                                    : "the balancer %s has several members on "
                                                      "port %d",
                                      appSettings.frontBalancer, flow->port));
        return;
    }
    const BalancerPage::Member& member = *found.front();
    const bool wantDraining = flow->purpose == Flow::Purpose::Drain;
    Host& host = m_supervisor.GetHost();
    switch (flow->step) {
    case Flow::Step::Look:
        // A member already in the wanted state needs no change; a drain then goes straight on to
        // the busy count.
        if (member.Draining() != wantDraining) {
            flow->step = Flow::Step::Change;
            Ask(flow, "b=" + FormEncode(BalancerName(balancer)) + "&w=" + FormEncode(member.name) +
                          "&nonce=" + FormEncode(page->nonce) +
                          "&w_status_N=" + (wantDraining ? "1" : "0") + "&xml=1");
            return;
        }
        break;
    case Flow::Step::Change:
        // The reply to a change is the page again, and it must show the new state. There is no
        // second try.
        if (member.Draining() != wantDraining) {
            Failed(flow, "the balancer manager did not take the change");
            return;
        }
        break;
    case Flow::Step::Watch:
        break;
    }
    // A restore is complete once the member is no longer draining. A drain also has to wait until
    // its last requests are done.
    if (!wantDraining || member.busy == 0) {
        // After a success the next failure is news again, even with the same reason as before.
        m_saidReason.clear();
        Done(flow);
        return;
    }
    // Entered once per drain, so that later polls do not move the start of the limit.
    if (flow->step != Flow::Step::Watch) {
        flow->step = Flow::Step::Watch;
        flow->changedAtMs = host.SteadyMs();
    }
    // Checked only when an answer arrives, so the wait can run past the limit by up to a poll
    // interval and the time of a request.
    if (host.SteadyMs() - flow->changedAtMs >= host.timings.frontDrainLimitMs) {
        Failed(flow, wxString::Format("requests were still busy on it after %d ms",
                                      host.timings.frontDrainLimitMs));
        return;
    }
    // The next look is scheduled only after this answer has been read, so the polls of a flow do
    // not overlap. A poll setting of zero or less becomes 1 ms.
    flow->alarm->Start(std::max(host.timings.frontDrainPollMs, 1), false);
}

// Ends a flow, failed ones included. For a restore this means leaving the list, and the last one
// to leave lets the waiting drains start.
void FrontBalancer::Done(const std::shared_ptr<Flow>& flow) {
    if (flow->purpose == Flow::Purpose::Restore) {
        m_restores.erase(std::remove(m_restores.begin(), m_restores.end(), flow), m_restores.end());
        if (m_restores.empty())
            StartWaitingDrains();
        return;
    }
    // The callback is moved out before it runs, so it can drop the drain's handle without
    // destroying itself, and it cannot run twice.
    std::function<void()> then = std::move(flow->then);
    flow->then = nullptr;
    if (then)
        then();
}

void FrontBalancer::Failed(const std::shared_ptr<Flow>& flow, const wxString& reason) {
    // A reason is reported once until a different one or a success comes between: a manager that
    // stays down with the same error gives one event, not one per server.
    if (reason != m_saidReason) {
        m_saidReason = reason;
        Event event;
        event.kind = Event::Kind::FrontBalancerFailed;
        event.port = flow->port;
        event.text = wxString::Format(flow->purpose == Flow::Purpose::Drain
                                          ? "front web server: the server on port %d is stopped "
                                            "without draining: %s"
                                          : "front web server: the server on port %d was not "
                                            "put back in rotation: %s",
                                      flow->port, reason);
        m_supervisor.Report(event);
    }
    // A failed drain still runs its callback, and a failed restore still makes way for the waiting
    // drains.
    Done(flow);
}
