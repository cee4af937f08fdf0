#include "supervisor/Watchdog.h"

#include "supervisor/FrontBalancer.h"
#include "supervisor/Host.h"
#include "supervisor/Instance.h"
#include "supervisor/Supervisor.h"

#include <wx/intl.h>

Watchdog::Watchdog(Supervisor& supervisor)
    : m_supervisor(supervisor), m_host(supervisor.GetHost()), m_tick(std::make_shared<int>(0)) {
    m_period = m_host.MakeAlarm([this] { OnAlarm(); });
    m_stepAlarm = m_host.MakeAlarm([this] {
        std::function<void()> step = std::move(m_afterStep);
        m_afterStep = nullptr;
        if (step)
            step();
    });
}

Watchdog::~Watchdog() = default;

void Watchdog::Arm() {
    m_period->Start(m_host.timings.watchdogPeriodMs, true);
}

void Watchdog::Disarm() {
    m_period->Stop();
    m_tick = std::make_shared<int>(0);
    m_stepAlarm->Stop();
    m_afterStep = nullptr;
    m_probes.reset();
    m_drain.reset();
    m_answers.reset();
    m_ticking = false;
}

bool Watchdog::Armed() const {
    return m_period->IsRunning();
}

void Watchdog::OnAlarm() {
    if (!m_ticking && m_supervisor.Supervising())
        RunTick();
}

std::function<void()> Watchdog::Guarded(std::function<void()> step) {
    std::weak_ptr<int> tick = m_tick;
    return [tick, step] {
        if (!tick.expired())
            step();
    };
}

// The instances are asked first, while the services are checked and the
// window follows, so a healthy tick costs its requests alone; the answers
// are judged after the services all the same. The tick that gives up asks
// nothing.
void Watchdog::RunTick() {
    m_tick = std::make_shared<int>(0);
    m_ticking = true;
    m_answers.reset();
    m_servicesChecked = false;
    m_givingUp = m_failedTicks >= m_host.timings.giveUpAfterFailedTicks;
    if (!m_givingUp)
        AskInstances();
    m_supervisor.View().StateChanged();
    std::weak_ptr<int> tick = m_tick;
    m_supervisor.CheckServices([this, tick](bool restarted) {
        if (!tick.expired())
            AfterServices(restarted);
    });
}

// Instances that are gone need no question. One that boots, or is being
// stopped, is not judged by a tick: it counts as answering. The others are
// asked all at once.
void Watchdog::AskInstances() {
    std::vector<std::string> urls;
    std::vector<int> asked;
    std::vector<bool> unjudged(Supervisor::instanceCount, false);
    m_looked.assign(Supervisor::instanceCount, platform::ProcessId());
    m_anyBooting = false;
    for (int i = 0; i < Supervisor::instanceCount; ++i) {
        Instance& instance = m_supervisor.GetInstance(i);
        m_looked[i] = instance.Process();
        if (!instance.Running())
            continue;
        unjudged[i] = instance.Booting() || instance.Stopping();
        // While one boots the stack may yet answer: no failed tick.
        m_anyBooting = m_anyBooting || instance.Booting();
        if (unjudged[i])
            continue;
        asked.push_back(i);
        urls.push_back(wxString::Format("http://localhost:%d/time?orvand=true", instance.Port())
                           .ToStdString());
    }
    std::weak_ptr<int> tick = m_tick;
    const std::vector<platform::ProcessId> looked = m_looked;
    // Replacing the token cancels an earlier batch of this tick.
    m_probes = m_host.Probe(urls, m_host.timings.probeTimeoutSeconds,
                            [this, tick, asked, unjudged, looked](std::vector<bool> answers) {
                                if (tick.expired())
                                    return;
                                std::vector<bool> answered = unjudged;
                                m_anyAnswered = false;
                                for (size_t k = 0; k < asked.size() && k < answers.size(); ++k) {
                                    answered[asked[k]] = answers[k];
                                    m_anyAnswered = m_anyAnswered || answers[k];
                                    m_supervisor.GetInstance(asked[k]).NoteAnswer(looked[asked[k]],
                                                                                  answers[k]);
                                }
                                m_answers = answered;
                                if (m_servicesChecked)
                                    Judge();
                            });
}

void Watchdog::AfterServices(bool restarted) {
    if (m_givingUp) {
        GiveUp();
        return;
    }
    m_servicesChecked = true;
    if (restarted) {
        // Answers given while the web server or the database was down say
        // nothing of the instances now.
        m_answers.reset();
        AskInstances();
        return;
    }
    if (m_answers)
        Judge();
}

void Watchdog::Judge() {
    m_probes.reset();
    const std::vector<bool> answers = *m_answers;
    m_answers.reset();
    m_servicesChecked = false;
    RepairStep(0, answers, 0);
}

// The instances that did not answer are replaced one after another, in
// index order, with the launch pause between them. One relaunched since it
// was looked at, or being stopped now, is left alone. The tick failed when
// none answered and none was booting.
void Watchdog::RepairStep(int index, std::vector<bool> answers, int failures) {
    while (index < Supervisor::instanceCount &&
           (answers[index] || m_supervisor.GetInstance(index).Process() != m_looked[index] ||
            m_supervisor.GetInstance(index).Stopping()))
        ++index;
    if (index == Supervisor::instanceCount) {
        if (!m_anyAnswered && !m_anyBooting)
            ++m_failedTicks;
        Finish();
        return;
    }
    Instance& instance = m_supervisor.GetInstance(index);
    instance.ReportFailed();
    instance.CheckPortHolder();
    const std::function<void()> next =
        Guarded([this, index, answers, failures] { RepairStep(index + 1, answers, failures + 1); });
    // Out of the web server's rotation first; replaced meanwhile by someone
    // else, it is left alone.
    const platform::ProcessId looked = m_looked[index];
    const std::function<void()> stop = [this, &instance, next, looked] {
        if (instance.Process() != looked || instance.Stopping())
            next();
        else
            StopAndRelaunch(instance, next);
    };
    m_drain = m_supervisor.Front().Drain(instance.Port(), Guarded(stop));
}

void Watchdog::StopAndRelaunch(Instance& instance, const std::function<void()>& next) {
    instance.Stop([this, &instance, next, tick = std::weak_ptr<int>(m_tick)](bool) {
        if (tick.expired())
            return;
        // Said while its replacement boots.
        m_supervisor.ShowServersStatus();
        // Launched already by whoever else stopped it (the operator's restart).
        if (instance.Running()) {
            next();
            return;
        }
        if (instance.Launch(true)) {
            m_afterStep = next;
            m_stepAlarm->Start(std::max(m_host.timings.launchSettleMs, 0), false);
        } else {
            next();
        }
    });
}

void Watchdog::GiveUp() {
    const int failed = m_failedTicks;
    m_supervisor.EndSupervision();
    m_supervisor.ShowNotRunning();
    m_supervisor.Report(
        {Event::Kind::WatchdogGaveUp,
         wxString::Format("watchdog gave up: no server instance answered in %d checks", failed)});
    m_host.Notify(wxGetTranslation("Orvand-Protocol server not running"),
                  wxGetTranslation("No server instance answered the watchdog's checks; the "
                                   "watchdog has stopped. Start the servers again with Start."));
    m_supervisor.TickEnded();
}

void Watchdog::Finish() {
    m_ticking = false;
    m_probes.reset();
    m_supervisor.ShowServersStatus();
    m_supervisor.TickEnded();
}
