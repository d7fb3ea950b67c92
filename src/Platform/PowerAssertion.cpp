/*
 * Owns one logind descriptor, whose open state is the lock: `create` obtains it, moves pass it on
 * and leave -1 behind, and `release` closes it.
 */
#include "PowerAssertion.h"

#include "LogindSession.h"

#include <QCoreApplication>
#include <unistd.h>
#include <utility>

PowerAssertion::~PowerAssertion()
{
    release();
}

PowerAssertion::PowerAssertion(PowerAssertion&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
    , m_error(std::move(other.m_error))
{
}

PowerAssertion& PowerAssertion::operator=(PowerAssertion&& other) noexcept
{
    // The lock held so far ends before the other is taken over; the check keeps a self-assignment
    // from ending its own lock.
    if (this != &other) {
        release();
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_error = std::move(other.m_error);
    }
    return *this;
}

PowerAssertion PowerAssertion::create(Kind kind, const QString& reason, const QDBusConnection& bus)
{
    const bool idle = kind == Kind::preventIdleSleep;
    PowerAssertion assertion;
    assertion.m_descriptor = LogindSession::inhibit(bus, idle ? QStringLiteral("idle") : QStringLiteral("sleep"),
                                                    QCoreApplication::applicationName(), reason,
                                                    idle ? QStringLiteral("block") : QStringLiteral("delay"),
                                                    &assertion.m_error);
    return assertion;
}

void PowerAssertion::release()
{
    // The member becomes -1 before the close, so a second call finds nothing to close.
    if (m_descriptor >= 0)
        ::close(std::exchange(m_descriptor, -1));
}
