#pragma once

#include <QDBusConnection>
#include <QString>

// Keeps the machine from sleeping, or holds its going to sleep back for a
// moment, through a logind inhibitor lock. The lock lasts while this object
// holds logind's descriptor: `release()` or destruction closes it. Without
// logind (no system bus, a container) nothing is held and `error()` says why.
// Not shared between threads.
class PowerAssertion {
public:
    enum class Kind {
        // Idle system sleep is blocked ("idle", "block"); the user can still
        // suspend by hand.
        preventIdleSleep,
        // Sleep waits until the lock is released, at most logind's delay
        // limit ("sleep", "delay"): time to say goodbye before suspending.
        delaySleep,
    };

    PowerAssertion() = default;
    ~PowerAssertion();
    PowerAssertion(PowerAssertion&& other) noexcept;
    PowerAssertion& operator=(PowerAssertion&& other) noexcept;
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;

    // Asks logind for the lock, in this application's name with `reason`
    // shown to the user. A blocking call with logind's short time-out.
    static PowerAssertion create(Kind kind, const QString& reason,
                                 const QDBusConnection& bus = QDBusConnection::systemBus());

    bool isHeld() const { return m_descriptor >= 0; }
    // Why `create` got no lock; empty when it got one.
    QString error() const { return m_error; }
    // Ends the lock; nothing when none is held.
    void release();

private:
    int m_descriptor = -1;
    QString m_error;
};
