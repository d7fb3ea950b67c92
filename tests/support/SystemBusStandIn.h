#pragma once

#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QString>
#include <QVariantMap>
#include <memory>

class StandInLoginManager;
class StandInLoginSession;
class StandInUPower;
class StandInServiceThread;

// A private message bus standing in for the system bus, with a login manager
// (logind) and UPower on it, answering from their own thread so that the
// blocking calls of the code under test are answered. The login manager
// tells one session's path, hands out inhibitor locks as real pipes (a lock
// is held while the taker keeps its end open), and announces sleep and wake;
// UPower tells "OnBattery". Either service can leave the bus and come back.
class SystemBusStandIn {
public:
    static inline const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
    static inline const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
    static inline const QString connectionName = QStringLiteral("system-bus-stand-in");

    struct Inhibitor {
        QString what;
        QString who;
        QString why;
        QString mode;
        bool held = false;
    };

    SystemBusStandIn();
    ~SystemBusStandIn();

    // Starts the bus and points DBUS_SYSTEM_BUS_ADDRESS at it, which counts
    // only before the process first uses the system bus; also unsets
    // XDG_SESSION_ID, so that our session is found by process. Both services
    // are on the bus afterwards. False when the bus could not be started.
    bool start();
    QString address() const { return m_address; }
    // The stand-in's own connection, for sending further signals.
    QDBusConnection connection() const;
    // A connection to a bus that is not there (never connected).
    static QDBusConnection missingBus();

    bool setLogindPresent(bool present);
    bool setUPowerPresent(bool present);

    // Off: this process belongs to no session logind knows.
    void setKnowsSession(bool knows);
    void setSessionActive(bool active);
    void setSessionLocked(bool locked);
    bool sendPrepareForSleep(bool start);
    bool sendSessionUnlock();
    bool sendSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                      const QStringList& invalidated);

    // Every lock taken so far, oldest first, with whether it is still held.
    QList<Inhibitor> inhibitors() const;
    // How many locks of "what" ("idle", "sleep") are held now.
    int heldInhibitors(const QString& what) const;

    // Sets "OnBattery" and announces the change.
    bool setOnBattery(bool onBattery);

private:
    bool setServicePresent(const QString& service, bool present);

    QProcess m_bus;
    QString m_address;
    // Owns the services below: they are made, used and deleted on it.
    std::unique_ptr<StandInServiceThread> m_thread;
    StandInLoginManager* m_manager = nullptr;
    StandInLoginSession* m_session = nullptr;
    StandInUPower* m_upower = nullptr;
};
