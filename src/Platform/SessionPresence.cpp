/*
 * Reads logind's Active property first: an inactive session is absent whatever its lock state, and
 * the application's own flag decides when Active cannot be read.
 */
#include "SessionPresence.h"

#include "LogindSession.h"

#include <QDBusConnection>

bool SessionPresence::isPresent() const
{
    const QDBusConnection bus = QDBusConnection::systemBus();
    const QString path = LogindSession::ownPath(bus);
    const std::optional<QVariant> active = LogindSession::property(bus, path, QStringLiteral("Active"));
    if (!active)
        return appActive().get();
    if (!active->toBool())
        return false;
    // A logind too old to tell a locked screen counts as unlocked.
    const std::optional<QVariant> locked = LogindSession::property(bus, path, QStringLiteral("LockedHint"));
    return !locked || !locked->toBool();
}

AtomicFlag& SessionPresence::appActive()
{
    // Not deleted, so it stays usable while other statics are destroyed.
    static auto* flag = new AtomicFlag;
    return *flag;
}
