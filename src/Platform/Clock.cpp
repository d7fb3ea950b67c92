/*
 * Answers the current time from a replaceable provider, or from the system clock while none is
 * set.
 */
#include "Clock.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::function<QDateTime()> g_provider;
}

QDateTime Clock::now()
{
    // The provider runs under this lock, so it must not call Clock itself.
    std::lock_guard lock(g_mutex);
    return g_provider ? g_provider() : QDateTime::currentDateTime();
}

void Clock::setNowProvider(std::function<QDateTime()> provider)
{
    std::lock_guard lock(g_mutex);
    g_provider = std::move(provider);
}

void Clock::reset()
{
    setNowProvider({});
}
