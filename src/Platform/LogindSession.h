#pragma once

#include <QString>
#include <QVariant>
#include <optional>

class QDBusConnection;

// The logind session this process runs in, reached over the system bus. All
// calls are plain blocking calls with a short time-out, so that a logind
// that does not answer holds its caller back briefly at most.
class LogindSession {
public:
    static inline const QString service = QStringLiteral("org.freedesktop.login1");
    static inline const QString managerPath = QStringLiteral("/org/freedesktop/login1");
    static inline const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
    static inline const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
    static inline const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
    static constexpr int callTimeoutMs = 2000;

    // The object path of the session this process belongs to, else of the
    // one the environment names (a process started outside the session's
    // scope); empty when logind tells neither.
    static QString ownPath(const QDBusConnection& bus);
    // A property of the session at the path; none when it is not answered.
    static std::optional<QVariant> property(const QDBusConnection& bus, const QString& path, const QString& name);

    // Takes an inhibitor lock ("what" such as "idle" or "sleep", "mode"
    // "block" or "delay"); logind holds it until every copy of the returned
    // descriptor is closed. The descriptor is the caller's (close-on-exec);
    // -1, with logind's error (or the missing bus) in `error`, when refused.
    static int inhibit(const QDBusConnection& bus, const QString& what, const QString& who, const QString& why,
                       const QString& mode, QString* error);
};
