#include "SyncService.h"

#include "Platform/Dispatch.h"

#include <QPointer>
#include <algorithm>
#include <cmath>

void SyncService::armPollTimer(double seconds, bool repeating)
{
    cancelPollTimer();
    // Parented so tests can find it; the engine still owns it.
    m_pollTimer = std::make_unique<QTimer>(this);
    m_pollTimer->setObjectName(QStringLiteral("pollTimer"));
    m_pollTimer->setSingleShot(!repeating);
    if (repeating)
        connect(m_pollTimer.get(), &QTimer::timeout, this, [this] { performIncrementalSync(); });
    else
        connect(m_pollTimer.get(), &QTimer::timeout, this, &SyncService::pollTimerFired);
    m_pollTimer->start(static_cast<int>(std::lround(seconds * 1000.0 * pollTimeScale)));
}

void SyncService::schedulePollTimer()
{
    armPollTimer(m_pollDelay, false);
}

void SyncService::scheduleConnectedPollTimer()
{
    armPollTimer(connectedPollInterval, true);
}

void SyncService::pollTimerFired()
{
    QPointer<SyncService> self(this);
    // The completion runs on the main thread, where the state and the delay
    // live; the re-arming comes after it through the main queue.
    performIncrementalSync([self] {
        if (!self)
            return;
        if (self->m_state.kind == State::Kind::offline) {
            self->m_pollDelay = std::min(self->m_pollDelay * 2, maxPollDelay);
        } else {
            self->pushUnsyncedItems();
            self->m_pollDelay = initialPollDelay;
        }
        Dispatch::mainAsync([self] {
            if (self)
                self->schedulePollTimer();
        });
    });
}

void SyncService::cancelPollTimer()
{
    m_pollTimer.reset();
}

bool SyncService::isPollTimerArmed() const
{
    return m_pollTimer && m_pollTimer->isActive();
}

bool SyncService::isPollTimerRepeating() const
{
    return isPollTimerArmed() && !m_pollTimer->isSingleShot();
}
