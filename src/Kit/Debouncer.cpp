#include "Kit/Debouncer.h"

Debouncer::Debouncer(int intervalMs, QObject* parent)
    : QObject(parent)
    , intervalMs(intervalMs)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Debouncer::fire);
}

void Debouncer::call(std::function<void()> work)
{
    m_work = std::move(work);
    m_timer.stop();
    m_timer.start(intervalMs);
}

void Debouncer::cancel()
{
    m_timer.stop();
    m_work = nullptr;
}

bool Debouncer::isPending() const
{
    return m_timer.isActive();
}

void Debouncer::fire()
{
    // Taken out first, so the work may call() again for a later round.
    std::function<void()> work = std::move(m_work);
    m_work = nullptr;
    if (work)
        work();
}
