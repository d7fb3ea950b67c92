/*
 * Holds an idle-sleep assertion while three conditions are met, and passes sleep and wake notices
 * to an installed sender. Power changes and the owner's calls lead to one re-evaluation, which
 * takes or drops the assertion; both directions do nothing when already in the wanted state, so it
 * may run at any time. A separate delay lock follows its own cycle: taken at start, let go once
 * the sleep notice has been sent, and taken again on waking.
 */
#include "StayReachable.h"

#include "Logging/Logger.h"
#include "Platform/PowerSourceWatch.h"
#include "Platform/SystemEvents.h"
#include "Platform/UserDefaults.h"

#include <QCoreApplication>

StayReachable& StayReachable::shared()
{
    static auto* instance = [] {
        // The first caller may be on another thread; the object is then moved to the application's
        // thread, where its queued slots run. It is not deleted, so no destructor of it runs at
        // exit.
        auto* made = new StayReachable;
        if (auto* app = QCoreApplication::instance(); app && made->thread() != app->thread())
            made->moveToThread(app->thread());
        return made;
    }();
    return *instance;
}

StayReachable::StayReachable(const QString& powerSupplyRoot, QObject* parent)
    : QObject(parent)
    , m_powerSupplyRoot(powerSupplyRoot)
{
}

StayReachable::~StayReachable() = default;

void StayReachable::start()
{
    if (m_started)
        return;
    m_started = true;

    auto* watch = new PowerSourceWatch(this);
    QString error;
    // Without a watch the assertion still works, but a change of power is noticed only when
    // someone else calls reevaluate().
    if (watch->start(&error)) {
        connect(watch, &PowerSourceWatch::changed, this, &StayReachable::reevaluate);
        m_powerSource = watch;
    } else {
        delete watch;
        LOG(QStringLiteral("[Reach] power changes are not watched: ") + error);
    }

    SystemEvents& events = SystemEvents::shared();
    connect(&events, &SystemEvents::willSleep, this, &StayReachable::systemWillSleep);
    connect(&events, &SystemEvents::screensDidWake, this, &StayReachable::systemDidWake);
    if (events.hearsSleep())
        holdSleepBack();
    else
        LOG("[Reach] sleep and wake are not heard: no logind session");
}

void StayReachable::reevaluate()
{
    // Power and preference are read afresh each time, so a changed preference takes effect at the
    // next call, not by itself.
    if (m_connected && isOnExternalPower() && isAllowedByPreference())
        acquire();
    else
        release();
}

void StayReachable::acquire()
{
    if (m_assertion.isHeld())
        return;
    // Made in a local first: a failure leaves the member not held, so the next reevaluate() tries
    // again.
    PowerAssertion assertion = PowerAssertion::create(PowerAssertion::Kind::preventIdleSleep, assertionReason);
    if (!assertion.isHeld()) {
        LOG(QStringLiteral("[Reach] could not create the sleep assertion: ") + assertion.error());
        return;
    }
    m_assertion = std::move(assertion);
    LOG("[Reach] holding this computer awake while connected on external power");
}

void StayReachable::release()
{
    if (!m_assertion.isHeld())
        return;
    m_assertion.release();
    LOG("[Reach] released the sleep assertion");
}

bool StayReachable::isOnExternalPower() const
{
    return PowerSource::isOnExternalPower(m_powerSupplyRoot);
}

bool StayReachable::isAllowedByPreference() const
{
    return UserDefaults::shared().optionalBool(preferenceKey).value_or(true);
}

void StayReachable::systemWillSleep()
{
    LOG("[Reach] system will sleep; telling the relay");
    send(sleepingStatus);
    // The notice is out of our hands: let the machine go.
    m_sleepDelay.release();
}

void StayReachable::systemDidWake()
{
    LOG("[Reach] system woke");
    // The lock was given up for the sleep just ended; without a new one the next sleep wouldn't
    // wait for its notice.
    holdSleepBack();
    send(awakeStatus);
}

void StayReachable::holdSleepBack()
{
    if (m_sleepDelay.isHeld() || !SystemEvents::shared().hearsSleep())
        return;
    m_sleepDelay = PowerAssertion::create(PowerAssertion::Kind::delaySleep, sleepDelayReason);
    if (!m_sleepDelay.isHeld())
        LOG(QStringLiteral("[Reach] could not hold sleep back for the relay notice: ") + m_sleepDelay.error());
}

void StayReachable::send(const QString& status)
{
    // Calling an empty std::function throws, hence the check.
    if (m_sendStatus)
        m_sendStatus(status);
}
