#include "Clipboard/ImageDecodeBudget.h"

#include <algorithm>
#include <utility>

ImageDecodeBudget& ImageDecodeBudget::shared()
{
    static ImageDecodeBudget budget;
    return budget;
}

ImageDecodeBudget::Permit::Permit(Permit&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_large(other.m_large), m_bytes(std::exchange(other.m_bytes, 0))
{
}

ImageDecodeBudget::Permit& ImageDecodeBudget::Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_large = other.m_large;
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void ImageDecodeBudget::Permit::release()
{
    if (ImageDecodeBudget* budget = std::exchange(m_budget, nullptr))
        budget->give(m_large, std::exchange(m_bytes, 0));
}

ImageDecodeBudget::Permit ImageDecodeBudget::acquire(qint64 bytes)
{
    Permit permit;
    permit.m_budget = this;
    permit.m_large = bytes > smallDecodeBytes.load();
    permit.m_bytes = std::max<qint64>(bytes, 0);
    const qint64 capacity = permit.m_large ? largeLaneBytes.load() : smallLaneBytes.load();
    std::unique_lock lock(m_lock);
    Lane& lane = permit.m_large ? m_large : m_small;
    const quint64 ticket = lane.nextTicket++;
    const auto fits = [&] {
        return lane.serving == ticket && (lane.held == 0 || lane.held + permit.m_bytes <= capacity);
    };
    if (!fits()) {
        ++m_waiting;
        m_changed.wait(lock, fits);
        --m_waiting;
    }
    lane.held += permit.m_bytes;
    ++lane.serving;
    // The next in line may fit beside this one.
    m_changed.notify_all();
    return permit;
}

void ImageDecodeBudget::give(bool large, qint64 bytes)
{
    {
        const std::lock_guard lock(m_lock);
        (large ? m_large : m_small).held -= bytes;
    }
    m_changed.notify_all();
}

qint64 ImageDecodeBudget::heldBytes() const
{
    const std::lock_guard lock(m_lock);
    return m_large.held + m_small.held;
}

int ImageDecodeBudget::waiting() const
{
    const std::lock_guard lock(m_lock);
    return m_waiting;
}
