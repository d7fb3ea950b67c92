#include "SyncService.h"

void SyncService::schedulePollTimer() {}

void SyncService::scheduleConnectedPollTimer() {}

void SyncService::cancelPollTimer()
{
    m_pollTimer.reset();
}

bool SyncService::isPollTimerArmed() const
{
    return false;
}

bool SyncService::isPollTimerRepeating() const
{
    return false;
}
