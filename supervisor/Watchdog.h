// The watchdog's tick, every period while the servers are supervised: the
// instances are asked over HTTP while the services are checked; those that
// did not answer are replaced one after another; after enough ticks in which
// none answered, the watchdog gives up.
#pragma once

#include "platform/Platform.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Alarm;
class Host;
class Instance;
class Supervisor;

class Watchdog {
public:
    explicit Watchdog(Supervisor& supervisor);
    ~Watchdog();

    void Arm();
    // No more ticks; one under way is dropped.
    void Disarm();
    bool Armed() const;
    bool TickUnderWay() const { return m_ticking; }
    int FailedTicks() const { return m_failedTicks; }
    void ResetFailedTicks() { m_failedTicks = 0; }
    // The period is over: a tick runs, unless one still does.
    void OnAlarm();

private:
    void RunTick();
    void AskInstances();
    void AfterServices(bool restarted);
    void Judge();
    void RepairStep(int index, std::vector<bool> answers, int failures);
    void StopAndRelaunch(Instance& instance, const std::function<void()>& next);
    void GiveUp();
    void Finish();
    // Callbacks of a tick that was dropped do nothing.
    std::function<void()> Guarded(std::function<void()> step);

    Supervisor& m_supervisor;
    Host& m_host;
    std::unique_ptr<Alarm> m_period;
    std::unique_ptr<Alarm> m_stepAlarm;
    std::function<void()> m_afterStep;
    bool m_ticking = false;
    int m_failedTicks = 0;
    // The processes asked (or found gone) by this tick, by instance: one
    // launched since is not judged by it.
    std::vector<platform::ProcessId> m_looked;
    std::shared_ptr<void> m_probes;
    std::shared_ptr<void> m_drain; // the repair's, at the front web server
    // The answers, by instance, once they are in; judged once the services
    // have been checked too.
    std::optional<std::vector<bool>> m_answers;
    bool m_anyAnswered = false;
    bool m_anyBooting = false;
    bool m_servicesChecked = false;
    bool m_givingUp = false;
    std::shared_ptr<int> m_tick; // replaced for every tick and every drop
};
