/*
 * Hands out byte permits in ticket order under one mutex. acquire() draws a ticket and sleeps
 * until it is served and its bytes fit; a permit that ends gives them back and wakes the waiters.
 */
#include "Platform/ByteBudget.h"

#include <algorithm>
#include <utility>

ByteBudget::Permit::Permit(Permit&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_bytes(std::exchange(other.m_bytes, 0))
{
}

ByteBudget::Permit& ByteBudget::Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        // What this permit held must go back before the other's claim overwrites it.
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void ByteBudget::Permit::release()
{
    // Clearing the pointer first makes a second release() do nothing.
    if (ByteBudget* budget = std::exchange(m_budget, nullptr))
        budget->give(std::exchange(m_bytes, 0));
}

ByteBudget::Permit ByteBudget::acquire(qint64 bytes, qint64 capacity)
{
    Permit permit;
    permit.m_budget = this;
    permit.m_bytes = std::max<qint64>(bytes, 0);
    std::unique_lock lock(m_lock);
    const quint64 ticket = m_nextTicket++;
    // With a capacity of 100 and 60 held, a request for 50 waits, since 50 > 40, and later tickets
    // wait behind it even if they would fit.
    const auto fits = [&] { return m_serving == ticket && (m_held == 0 || permit.m_bytes <= capacity - m_held); };
    if (!fits()) {
        ++m_waiting;
        m_changed.wait(lock, fits);
        --m_waiting;
    }
    m_held += permit.m_bytes;
    ++m_serving;
    // The next in line may fit beside this one.
    m_changed.notify_all();
    return permit;
}

void ByteBudget::give(qint64 bytes)
{
    {
        const std::lock_guard lock(m_lock);
        m_held -= bytes;
    }
    m_changed.notify_all();
}

qint64 ByteBudget::heldBytes() const
{
    const std::lock_guard lock(m_lock);
    return m_held;
}

int ByteBudget::waiting() const
{
    const std::lock_guard lock(m_lock);
    return m_waiting;
}
