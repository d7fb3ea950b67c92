/*
 * Remembers the last load failure and rethrows it for 300 seconds, each method taking the one
 * lock; error and stamp are separate so that resetStamp can permit a retry while record still
 * recognises a repeat.
 */
#include "KeyLoadBackoff.h"

#include "Platform/Clock.h"

void KeyLoadBackoff::throwIfBackingOff() const
{
    std::lock_guard lock(m_failureLock);
    if (!m_lastFailure || !m_lastFailureAt)
        return;
    const double elapsed = m_lastFailureAt->msecsTo(Clock::now()) / 1000.0;
    // At 299.9 seconds this still throws; at exactly 300 the request passes.
    if (elapsed < backoffSeconds)
        throw *m_lastFailure;
}

bool KeyLoadBackoff::record(const KeyLoadError& error)
{
    std::lock_guard lock(m_failureLock);
    const bool same = m_lastFailure && *m_lastFailure == error;
    m_lastFailure = error;
    m_lastFailureAt = Clock::now();
    return !same;
}

void KeyLoadBackoff::clear()
{
    std::lock_guard lock(m_failureLock);
    m_lastFailure.reset();
    m_lastFailureAt.reset();
}

void KeyLoadBackoff::resetStamp()
{
    std::lock_guard lock(m_failureLock);
    m_lastFailureAt.reset();
}

std::optional<KeyLoadError> KeyLoadBackoff::lastFailure() const
{
    std::lock_guard lock(m_failureLock);
    return m_lastFailure;
}
