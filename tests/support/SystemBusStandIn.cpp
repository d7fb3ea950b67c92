/*
 * Plays logind and UPower for tests on a private dbus-daemon, so that code using the system bus
 * meets services the test controls. start() launches the daemon, points DBUS_SYSTEM_BUS_ADDRESS at
 * it, builds the service objects on a thread of their own and publishes them on one named
 * connection. The test changes their state through atomics and reads the inhibitor list under a
 * mutex. The session setters change state without a signal; the send functions and setOnBattery()
 * emit them.
 */
#include "SystemBusStandIn.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <atomic>
#include <future>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
} // namespace

class StandInLoginManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // One pipe per Inhibit call: the caller gets the write end, readEnd stays here until the
    // manager is destroyed. Released locks stay in the list, with held false.
    struct Lock {
        SystemBusStandIn::Inhibitor inhibitor;
        int readEnd = -1;
    };

    ~StandInLoginManager() override
    {
        // Under the lock: the test's last look at the locks was under it,
        // on the test's own thread.
        QMutexLocker locker(&m_mutex);
        for (const Lock& lock : m_locks)
            ::close(lock.readEnd);
    }

    std::atomic_bool knowsSession{true};

    QList<SystemBusStandIn::Inhibitor> inhibitors() const
    {
        QMutexLocker locker(&m_mutex);
        QList<SystemBusStandIn::Inhibitor> result;
        for (const Lock& lock : m_locks) {
            SystemBusStandIn::Inhibitor inhibitor = lock.inhibitor;
            // The taker's end is the only writing end: once it is closed the
            // pipe hangs up.
            pollfd poller{lock.readEnd, POLLIN, 0};
            // A zero timeout only looks. While the taker holds its end and writes nothing, poll()
            // returns 0 and held is true; after the close it returns 1 for the hang-up, and held
            // is false.
            inhibitor.held = ::poll(&poller, 1, 0) == 0;
            result << inhibitor;
        }
        return result;
    }

public slots:
    QDBusObjectPath GetSessionByPID(uint)
    {
        // Once an error reply is sent, QtDBus drops the slot's return value, so the path below
        // does not reach the caller.
        if (!knowsSession)
            sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"), QStringLiteral("no session"));
        return QDBusObjectPath(SystemBusStandIn::sessionPath);
    }

    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        int ends[2];
        // O_CLOEXEC keeps child processes of the test from inheriting an end; an inherited write
        // end would keep the lock held after its taker let go.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("no pipe"));
            return {};
        }
        // The descriptor object holds its own copy; the reply hands that on.
        QDBusUnixFileDescriptor writeEnd(ends[1]);
        ::close(ends[1]);
        QMutexLocker locker(&m_mutex);
        m_locks << Lock{{what, who, why, mode, true}, ends[0]};
        return writeEnd;
    }

private:
    mutable QMutex m_mutex;
    QList<Lock> m_locks;
};

class StandInLoginSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool Active READ active)
    Q_PROPERTY(bool LockedHint READ lockedHint)
public:
    bool active() const { return isActive; }
    bool lockedHint() const { return isLocked; }

    std::atomic_bool isActive{true};
    std::atomic_bool isLocked{false};
};

class StandInUPower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)
public:
    bool onBattery() const { return isOnBattery; }

    std::atomic_bool isOnBattery{false};
};

// The thread the services answer on. It makes them as it starts and deletes
// them as it ends, so that each is touched by that thread alone and by the
// test only through its atomics and its lock. The test is handed them
// through a promise, whose ordering the thread sanitizer sees; moving them
// there after they were made would order them only under locks inside Qt,
// which it does not see.
class StandInServiceThread : public QThread {
public:
    struct Services {
        StandInLoginManager manager;
        StandInLoginSession session;
        StandInUPower upower;
    };

    // Starts the thread; its services, which live until it ends.
    Services* startServices()
    {
        // get() blocks until run() has built all three services. A promise gives out its future
        // once, so call this once per thread object.
        std::future<Services*> made = m_made.get_future();
        start();
        return made.get();
    }

protected:
    void run() override
    {
        // Locals of run(), so quit() ending exec() destroys them on this thread, and wait() in the
        // owner's destructor returns only after that.
        Services services;
        m_made.set_value(&services);
        exec();
    }

private:
    std::promise<Services*> m_made;
};

SystemBusStandIn::SystemBusStandIn() = default;

SystemBusStandIn::~SystemBusStandIn()
{
    // The connection goes first, then the thread that owns the objects registered on it, and last
    // the daemon that carried both.
    QDBusConnection::disconnectFromBus(connectionName);
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
    }
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        m_bus.waitForFinished();
    }
}

bool SystemBusStandIn::start()
{
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    // The daemon prints its address once it listens, so the first line is both the address and the
    // sign that clients can connect.
    if (!m_bus.waitForStarted() || !m_bus.waitForReadyRead(5000))
        return false;
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    if (m_address.isEmpty())
        return false;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
    qunsetenv("XDG_SESSION_ID");

    QDBusConnection bus = QDBusConnection::connectToBus(m_address, connectionName);
    if (!bus.isConnected())
        return false;
    m_thread = std::make_unique<StandInServiceThread>();
    StandInServiceThread::Services* services = m_thread->startServices();
    m_manager = &services->manager;
    m_session = &services->session;
    m_upower = &services->upower;
    if (!bus.registerObject(kManagerPath, m_manager, QDBusConnection::ExportAllSlots)
        || !bus.registerObject(sessionPath, m_session, QDBusConnection::ExportAllProperties)
        || !bus.registerObject(kUPowerPath, m_upower, QDBusConnection::ExportAllProperties))
        return false;
    // The names are claimed last, so a client that sees a service appear finds its objects already
    // registered.
    return setLogindPresent(true) && setUPowerPresent(true);
}

QDBusConnection SystemBusStandIn::connection() const
{
    return QDBusConnection(connectionName);
}

QDBusConnection SystemBusStandIn::missingBus()
{
    return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/zephraxis-no-bus"),
                                         QStringLiteral("missing-bus"));
}

// Only the bus name comes and goes; the objects and their state remain. The daemon announces the
// change of owner, so watching clients see the service appear or vanish.
bool SystemBusStandIn::setServicePresent(const QString& service, bool present)
{
    QDBusConnection bus = connection();
    return present ? bus.registerService(service) : bus.unregisterService(service);
}

bool SystemBusStandIn::setLogindPresent(bool present)
{
    return setServicePresent(kLogind, present);
}

bool SystemBusStandIn::setUPowerPresent(bool present)
{
    return setServicePresent(kUPower, present);
}

// start() sets m_manager, m_session and m_upower, so the setters need it to have run first.
void SystemBusStandIn::setKnowsSession(bool knows)
{
    m_manager->knowsSession = knows;
}

void SystemBusStandIn::setSessionActive(bool active)
{
    m_session->isActive = active;
}

void SystemBusStandIn::setSessionLocked(bool locked)
{
    m_session->isLocked = locked;
}

// logind sends true before sleep and false after waking. The result says only that the signal was
// queued, not that a client got it.
bool SystemBusStandIn::sendPrepareForSleep(bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal(kManagerPath, kManagerInterface, QStringLiteral("PrepareForSleep"));
    signal << start;
    return connection().send(signal);
}

bool SystemBusStandIn::sendSessionUnlock()
{
    return connection().send(QDBusMessage::createSignal(sessionPath, sessionInterface, QStringLiteral("Unlock")));
}

// Leaves the session object alone: for a client that reads the property again to agree with the
// signal, call setSessionActive() or setSessionLocked() first. Names in invalidated are announced
// without a value.
bool SystemBusStandIn::sendSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                    const QStringList& invalidated)
{
    QDBusMessage signal = QDBusMessage::createSignal(sessionPath, kProperties, QStringLiteral("PropertiesChanged"));
    signal << interface << changed << invalidated;
    return connection().send(signal);
}

QList<SystemBusStandIn::Inhibitor> SystemBusStandIn::inhibitors() const
{
    return m_manager->inhibitors();
}

// The string is compared whole: with locks on "sleep", "sleep" (released) and "sleep:idle", asking
// for "sleep" gives 1.
int SystemBusStandIn::heldInhibitors(const QString& what) const
{
    int count = 0;
    for (const Inhibitor& inhibitor : inhibitors())
        count += inhibitor.held && inhibitor.what == what;
    return count;
}

bool SystemBusStandIn::setOnBattery(bool onBattery)
{
    // Stored before the signal goes out, so a client that answers the signal by reading OnBattery
    // gets the new value.
    m_upower->isOnBattery = onBattery;
    QDBusMessage signal = QDBusMessage::createSignal(kUPowerPath, kProperties, QStringLiteral("PropertiesChanged"));
    signal << kUPower << QVariantMap{{QStringLiteral("OnBattery"), onBattery}} << QStringList{};
    return connection().send(signal);
}

#include "SystemBusStandIn.moc"
