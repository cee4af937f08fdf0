/*
 * Carries out the manager's effects on the outside world, mostly by passing calls straight to the
 * platform layer. What it adds is threading and bookkeeping. Blocking network work goes to a
 * detached thread, its result is posted back to the GUI thread, and a cancel flag shared with the
 * caller's token decides whether the callback still runs. Journal writing and flushing share one
 * mutex and a count of dropped entries, and each modal dialog is counted while it is open.
 */
#include "supervisor/Host.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>

namespace {

// wxTimer reports through a virtual Notify, so a small nested timer turns that into the callback.
// The timer is held by value: destroying the alarm stops it, and no ring follows.
class TimerAlarm : public Alarm {
public:
    explicit TimerAlarm(std::function<void()> onRing) : m_timer(std::move(onRing)) {}
    void Start(int ms, bool repeating) override {
        // Starting a timer that is already running restarts it with the new interval, so a second
        // Start replaces the first wait and does not add a ring.
        m_timer.Start(ms, repeating ? wxTIMER_CONTINUOUS : wxTIMER_ONE_SHOT);
    }
    void Stop() override { m_timer.Stop(); }
    bool IsRunning() const override { return m_timer.IsRunning(); }

private:
    class Timer : public wxTimer {
    public:
        explicit Timer(std::function<void()> onRing) : m_onRing(std::move(onRing)) {}
        void Notify() override { m_onRing(); }

    private:
        std::function<void()> m_onRing;
    };
    Timer m_timer;
};

// Safe from any thread, and from threads that outlive the host.
void PostToGuiThread(std::function<void()> function) {
    // CallAfter queues even when called on the GUI thread, so the function runs only after the
    // current handler returns. With no application object there is no queue, and the function runs
    // at once on the calling thread.
    if (wxTheApp)
        wxTheApp->CallAfter(function);
    else
        function();
}

} // namespace

platform::ProcessId Host::Spawn(const wxArrayString& argv, const platform::SpawnOptions& options,
                                platform::ExitHandler onExit) {
    return platform::Spawn(argv, options, std::move(onExit));
}

bool Host::ProcessAlive(const platform::ProcessId& process) {
    return platform::ProcessAlive(process);
}

void Host::Terminate(const platform::ProcessId& process) {
    platform::Terminate(process);
}

bool Host::TreeAlive(const platform::ProcessId& process) {
    return platform::TreeAlive(process);
}

void Host::Kill(const platform::ProcessId& process) {
    platform::Kill(process);
}

void Host::KillAndWait(const std::vector<platform::ProcessId>& processes, int waitMs) {
    platform::KillAndWait(processes, waitMs);
}

platform::PortUser Host::PortHolder(int port) {
    return platform::PortHolder(port);
}

bool Host::IsStranger(long pid) {
    return platform::IsStranger(pid);
}

long long Host::InputPosition(const platform::ProcessId& process) {
    return platform::InputPosition(process);
}

long long Host::SteadyMs() {
    // The epoch of this clock is arbitrary: only differences between two readings mean anything,
    // as when Instance subtracts its launch time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

wxDateTime Host::Now() {
    return wxDateTime::Now();
}

std::unique_ptr<Alarm> Host::MakeAlarm(std::function<void()> onRing) {
    return std::make_unique<TimerAlarm>(std::move(onRing));
}

std::shared_ptr<void> Host::Probe(const std::vector<std::string>& urls, long timeoutSeconds,
                                  std::function<void(std::vector<bool>)> done) {
    // Shared by the worker, the posted callback and the token, so it outlives whichever goes
    // first; atomic because the worker reads it while the token's holder may set it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The whole batch is one piece of background work.
    platform::RunDetached([cancelled, done, urls, timeoutSeconds] {
        auto answers = std::make_shared<std::vector<bool>>(
            platform::HttpAnswersAll(urls, timeoutSeconds, *cancelled));
        // The flag is looked at again on the GUI thread, since the token may be dropped after the
        // answers were posted but before their turn comes.
        PostToGuiThread([cancelled, done, answers] {
            if (!*cancelled)
                done(*answers);
        });
    });
    // Dropping the token cancels: late answers are thrown away and the
    // requests stop soon after.
    return std::shared_ptr<void>(nullptr, [cancelled](void*) { *cancelled = true; });
}

std::shared_ptr<void> Host::ProbeBooting(const std::string& url, long timeoutSeconds,
                                         std::function<void(bool)> done) {
    // Goes through the virtual Probe, so a host that overrides Probe serves this too. An empty
    // result counts as no answer.
    return Probe({url}, timeoutSeconds,
                 [done](std::vector<bool> answers) { done(!answers.empty() && answers.front()); });
}

std::shared_ptr<void> Host::Fetch(const std::string& url, const std::string& form,
                                  const std::string& referer, long timeoutSeconds,
                                  std::function<void(platform::HttpReply)> done) {
    // Pages longer than this are not the balancer manager's.
    constexpr size_t kMaxBody = 1 << 20;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    platform::RunDetached([cancelled, done, url, form, referer, timeoutSeconds] {
        auto reply = std::make_shared<platform::HttpReply>(
            platform::HttpRequest(url, form, referer, timeoutSeconds, kMaxBody, *cancelled));
        PostToGuiThread([cancelled, done, reply] {
            if (!*cancelled)
                done(std::move(*reply));
        });
    });
    // The pointer is null but still owns its deleter, which runs when the last copy goes. Such a
    // token tests false while the request is under way, so its truth value tells nothing.
    return std::shared_ptr<void>(nullptr, [cancelled](void*) { *cancelled = true; });
}

platform::ServiceState Host::QueryService(const wxString& name) {
    return platform::QueryService(name);
}

void Host::RestartService(const wxString& name, bool missing, const wxString& stackDirectory) {
    platform::RestartService(name, missing, stackDirectory);
}

void Host::RunInBackground(std::function<void()> work, std::function<void()> then) {
    // There is no token here: then runs even if the caller has gone meanwhile, so the caller must
    // guard itself, as Instance::CheckPortHolder does with a weak pointer.
    platform::RunDetached([work = std::move(work), then = std::move(then)] {
        work();
        PostToGuiThread(then);
    });
}

void Host::Post(std::function<void()> function) {
    PostToGuiThread(std::move(function));
}

void Host::Journal(const Event& event) {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    if (m_journalDropped > 0) {
        // The count goes first, so the journal keeps the order of events.
        Event dropped;
        dropped.kind = Event::Kind::JournalEntriesDropped;
        dropped.text = wxString::Format(
            "%ld journal entries were dropped while the journal did not read", m_journalDropped);
        switch (platform::WriteJournal(dropped.JournalFields())) {
        case platform::JournalSend::Sent:
            m_journalDropped = 0;
            break;
        case platform::JournalSend::Busy:
            // The current event is lost along with the note: with 3 dropped before, the count
            // becomes 4 and the next call tries to write that.
            ++m_journalDropped;
            return;
        // The count is kept for a later call, and the event itself is still tried below.
        case platform::JournalSend::Refused:
            break;
        }
    }
    if (platform::WriteJournal(event.JournalFields()) == platform::JournalSend::Busy)
        ++m_journalDropped;
}

long Host::FlushJournal(int waitMs) {
    std::lock_guard<std::mutex> lock(m_journalMutex);
    // The lock is held for the whole wait, so a Journal call from another thread blocks until the
    // flush ends. With 2 entries still waiting and 3 dropped, the result is 5.
    return static_cast<long>(platform::FlushJournal(waitMs)) + m_journalDropped;
}

void Host::Notify(const wxString& title, const wxString& text) {
    platform::ShowNotification(title, text);
}

void Host::ShowMessage(const wxString& message, const wxString& caption, long style,
                       wxWindow* parent) {
    // Timers and posted functions keep running inside the dialog's own event loop; the count lets
    // them see that a dialog is open.
    DialogOpen open(*this);
    wxMessageBox(message, caption, style, parent);
}

int Host::AskYesNo(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    DialogOpen open(*this);
    return wxMessageBox(message, caption, style, parent);
}

wxString Host::ChooseFile(const wxString& message, const wxString& defaultDirectory,
                          const wxString& defaultName, const wxString& extension,
                          const wxString& wildcard, int flags, wxWindow* parent) {
    DialogOpen open(*this);
    return wxFileSelector(message, defaultDirectory, defaultName, extension, wildcard, flags,
                          parent);
}

namespace {
Host* installedHost = nullptr;
}

Host& TheHost() {
    // Built on the first call, even when another host is installed. A reference taken before
    // UseHost keeps naming the earlier host, so install one before creating objects that hold on
    // to it.
    static Host realHost;
    return installedHost ? *installedHost : realHost;
}

void UseHost(Host* host) {
    installedHost = host;
}
