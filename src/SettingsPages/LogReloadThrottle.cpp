/*
 * Merges reload requests by tracking whether a read is due or running; the caller must pair each
 * started with a finished.
 */
#include "LogReloadThrottle.h"

#include <algorithm>

std::optional<qint64> LogReloadThrottle::requested(qint64 nowMs)
{
    if (m_running) {
        m_askedWhileRunning = true;
        return std::nullopt;
    }
    if (m_scheduled)
        return std::nullopt;
    m_scheduled = true;
    if (!m_lastStart)
        return 0;
    // After a start at 1000, a request at 1030 waits 70 ms and one at 1200 waits 0.
    return std::clamp<qint64>(*m_lastStart + interval - nowMs, 0, interval);
}

void LogReloadThrottle::started(qint64 nowMs)
{
    m_scheduled = false;
    m_running = true;
    m_lastStart = nowMs;
}

bool LogReloadThrottle::finished()
{
    m_running = false;
    const bool again = m_askedWhileRunning;
    m_askedWhileRunning = false;
    return again;
}
