#include "LogMark.h"
#include "Platform/SystemEvents.h"
#include "Platform/UserDefaults.h"
#include "Service/StayReachable.h"
#include "SystemBusStandIn.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

// Staying reachable over a private bus standing in for the system bus: a
// login manager handing out real inhibitor locks and announcing sleep and
// wake, UPower announcing power changes; the power supplies are a folder
// laid out as the kernel's, and the relay is a recording sender.
namespace {

const QString kIdle = QStringLiteral("idle");
const QString kSleep = QStringLiteral("sleep");
const QString kHolding = QStringLiteral("[Reach] holding this computer awake while connected on external power");
const QString kReleased = QStringLiteral("[Reach] released the sleep assertion");
const QString kWillSleep = QStringLiteral("[Reach] system will sleep; telling the relay");
const QString kWoke = QStringLiteral("[Reach] system woke");
const QString kNoAssertion = QStringLiteral("[Reach] could not create the sleep assertion: ");
const QString kNoSleepDelay = QStringLiteral("[Reach] could not hold sleep back for the relay notice: ");
const QString kUnwatched = QStringLiteral("[Reach] power changes are not watched: ");

// A mains adapter "online", "offline" or "unreadable", or "none" at all.
class PowerSupplies {
public:
    explicit PowerSupplies(const QString& mains) { set(mains); }
    QString root() const { return m_root.path(); }

    void set(const QString& mains)
    {
        QDir(m_root.path() + QStringLiteral("/AC")).removeRecursively();
        if (mains == QStringLiteral("none"))
            return;
        const QString folder = m_root.path() + QStringLiteral("/AC");
        QDir().mkpath(folder);
        write(folder + QStringLiteral("/type"), "Mains\n");
        if (mains == QStringLiteral("unreadable"))
            QDir().mkpath(folder + QStringLiteral("/online"));
        else
            write(folder + QStringLiteral("/online"), mains == QStringLiteral("online") ? "1\n" : "0\n");
    }

private:
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }

    QTemporaryDir m_root;
};

// What the relay was told, and how many sleep delay locks were held as each
// notice was handed over.
struct Relay {
    QStringList statuses;
    QList<int> sleepLocksAtSend;
};

bool hasLineStartingWith(const QStringList& lines, const QString& start)
{
    return std::any_of(lines.begin(), lines.end(), [&start](const QString& line) { return line.startsWith(start); });
}

} // namespace

class TestStayReachable : public QObject {
    Q_OBJECT

    SystemBusStandIn m_systemBus;

    // A started instance reporting to `relay`.
    std::unique_ptr<StayReachable> started(const PowerSupplies& supplies, const std::shared_ptr<Relay>& relay)
    {
        auto reachable = std::make_unique<StayReachable>(supplies.root());
        reachable->setSendStatus([relay, this](const QString& status) {
            relay->statuses << status;
            relay->sleepLocksAtSend << m_systemBus.heldInhibitors(kSleep);
        });
        reachable->start();
        return reachable;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_systemBus.start());
        // The sleep notices come through the session events, which find
        // logind once, at their first use.
        QVERIFY(SystemEvents::shared().isListening());
    }

    void cleanup()
    {
        QVERIFY(m_systemBus.setLogindPresent(true));
        QVERIFY(m_systemBus.setUPowerPresent(true));
        UserDefaults::shared().remove(StayReachable::preferenceKey);
        QCOMPARE(m_systemBus.heldInhibitors(kIdle), 0);
        QTRY_COMPARE(m_systemBus.heldInhibitors(kSleep), 0);
    }

    void holdsTheMachineAwakeOnlyWhenConnectedOnExternalPowerAndAllowed_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("mains");
        QTest::addColumn<QVariant>("preference");
        QTest::addColumn<bool>("held");
        const QVariant absent;
        QTest::newRow("connected on mains") << true << "online" << absent << true;
        QTest::newRow("connected on battery") << true << "offline" << absent << false;
        QTest::newRow("connected, power unreadable") << true << "unreadable" << absent << true;
        QTest::newRow("connected, no power supplies") << true << "none" << absent << true;
        QTest::newRow("disconnected on mains") << false << "online" << absent << false;
        QTest::newRow("disconnected on battery") << false << "offline" << absent << false;
        QTest::newRow("disconnected, power unreadable") << false << "unreadable" << absent << false;
        QTest::newRow("allowed on mains") << true << "online" << QVariant(true) << true;
        QTest::newRow("refused on mains") << true << "online" << QVariant(false) << false;
        QTest::newRow("refused, power unreadable") << true << "unreadable" << QVariant(false) << false;
        QTest::newRow("allowed on battery") << true << "offline" << QVariant(true) << false;
        // Another type than a Bool counts as not set.
        QTest::newRow("preference a text") << true << "online" << QVariant(QStringLiteral("NO")) << true;
        QTest::newRow("preference a number 0") << true << "online" << QVariant(0) << true;
    }
    void holdsTheMachineAwakeOnlyWhenConnectedOnExternalPowerAndAllowed()
    {
        QFETCH(bool, connected);
        QFETCH(QString, mains);
        QFETCH(QVariant, preference);
        QFETCH(bool, held);
        if (preference.isValid())
            UserDefaults::shared().set(StayReachable::preferenceKey, preference);
        PowerSupplies supplies(mains);
        StayReachable reachable(supplies.root());
        const qsizetype taken = m_systemBus.inhibitors().size();
        LogMark log;

        reachable.setConnected(connected);
        reachable.reevaluate();
        QCOMPARE(reachable.isHoldingAssertion(), held);
        QCOMPARE(m_systemBus.heldInhibitors(kIdle), held ? 1 : 0);
        QCOMPARE(log.messages(), held ? QStringList{kHolding} : QStringList{});
        if (held) {
            const auto lock = m_systemBus.inhibitors().last();
            QCOMPARE(lock.mode, QStringLiteral("block"));
            QCOMPARE(lock.who, QStringLiteral("Zephraxis"));
            QCOMPARE(lock.why, QStringLiteral("Zephraxis stays reachable for the iPhone"));
        }

        // Evaluating again changes nothing: one lock, one line.
        reachable.reevaluate();
        QCOMPARE(m_systemBus.heldInhibitors(kIdle), held ? 1 : 0);
        QCOMPARE(m_systemBus.inhibitors().size(), taken + (held ? 1 : 0));
        QCOMPARE(log.messages().size(), held ? 1 : 0);

        // The channel lost lets the machine sleep again.
        reachable.setConnected(false);
        reachable.reevaluate();
        QVERIFY(!reachable.isHoldingAssertion());
        QTRY_COMPARE(m_systemBus.heldInhibitors(kIdle), 0);
        QCOMPARE(log.messages(), held ? QStringList({kHolding, kReleased}) : QStringList{});
    }

    // Plugging in and out is told by UPower and read from the supplies.
    void followsThePowerSource()
    {
        PowerSupplies supplies(QStringLiteral("offline"));
        const auto relay = std::make_shared<Relay>();
        const auto reachable = started(supplies, relay);
        QVERIFY(reachable->isWatchingPower());
        reachable->setConnected(true);
        reachable->reevaluate();
        QVERIFY(!reachable->isHoldingAssertion());

        supplies.set(QStringLiteral("online"));
        QVERIFY(m_systemBus.setOnBattery(false));
        QTRY_VERIFY(reachable->isHoldingAssertion());
        QCOMPARE(m_systemBus.heldInhibitors(kIdle), 1);

        supplies.set(QStringLiteral("offline"));
        QVERIFY(m_systemBus.setOnBattery(true));
        QTRY_VERIFY(!reachable->isHoldingAssertion());
        QTRY_COMPARE(m_systemBus.heldInhibitors(kIdle), 0);
        // Power changes are no sleep or wake.
        QCOMPARE(relay->statuses, QStringList{});
    }

    // A change of the preference waits for the next evaluation.
    void thePreferenceCountsAtTheNextEvaluation()
    {
        PowerSupplies supplies(QStringLiteral("online"));
        StayReachable reachable(supplies.root());
        reachable.setConnected(true);
        reachable.reevaluate();
        QVERIFY(reachable.isHoldingAssertion());

        UserDefaults::shared().set(StayReachable::preferenceKey, false);
        QVERIFY(reachable.isHoldingAssertion());
        reachable.reevaluate();
        QVERIFY(!reachable.isHoldingAssertion());
        QTRY_COMPARE(m_systemBus.heldInhibitors(kIdle), 0);
    }

    // Sleep is held back until "sleeping" is handed to the relay, then let go;
    // after waking it is held back again for the next time.
    void tellsTheRelayOfSleepAndWake_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("mains");
        QTest::newRow("holding the machine awake") << true << "online";
        QTest::newRow("on battery") << true << "offline";
        QTest::newRow("disconnected") << false << "online";
    }
    void tellsTheRelayOfSleepAndWake()
    {
        QFETCH(bool, connected);
        QFETCH(QString, mains);
        PowerSupplies supplies(mains);
        const auto relay = std::make_shared<Relay>();
        const auto reachable = started(supplies, relay);
        QCOMPARE(m_systemBus.heldInhibitors(kSleep), 1);
        const auto lock = m_systemBus.inhibitors().constLast();
        QCOMPARE(lock.what, kSleep);
        QCOMPARE(lock.mode, QStringLiteral("delay"));
        reachable->setConnected(connected);
        reachable->reevaluate();
        const bool held = reachable->isHoldingAssertion();
        LogMark log;

        QVERIFY(m_systemBus.sendPrepareForSleep(true));
        QTRY_COMPARE(relay->statuses, QStringList{"sleeping"});
        QCOMPARE(relay->sleepLocksAtSend, QList<int>{1});
        QTRY_COMPARE(m_systemBus.heldInhibitors(kSleep), 0);
        QCOMPARE(log.messages(), QStringList{kWillSleep});

        QVERIFY(m_systemBus.sendPrepareForSleep(false));
        QTRY_COMPARE(relay->statuses, QStringList({"sleeping", "awake"}));
        QCOMPARE(m_systemBus.heldInhibitors(kSleep), 1);
        QCOMPARE(log.messages(), QStringList({kWillSleep, kWoke}));

        QVERIFY(m_systemBus.sendPrepareForSleep(true));
        QTRY_COMPARE(relay->statuses, QStringList({"sleeping", "awake", "sleeping"}));
        QCOMPARE(relay->sleepLocksAtSend, QList<int>({1, 1, 1}));
        QTRY_COMPARE(m_systemBus.heldInhibitors(kSleep), 0);
        // The notices leave the idle assertion as it was.
        QCOMPARE(reachable->isHoldingAssertion(), held);
        QCOMPARE(m_systemBus.heldInhibitors(kIdle), held ? 1 : 0);
        QVERIFY(m_systemBus.sendPrepareForSleep(false));
        QTRY_COMPARE(relay->statuses.size(), 4);
    }

    // With no sender installed the notices are dropped, and sleep is still
    // let go.
    void withoutASenderSleepIsLetGo()
    {
        PowerSupplies supplies(QStringLiteral("online"));
        StayReachable reachable(supplies.root());
        reachable.start();
        QCOMPARE(m_systemBus.heldInhibitors(kSleep), 1);
        LogMark log;
        QVERIFY(m_systemBus.sendPrepareForSleep(true));
        QTRY_COMPARE(m_systemBus.heldInhibitors(kSleep), 0);
        QCOMPARE(log.messages(), QStringList{kWillSleep});
        QVERIFY(m_systemBus.sendPrepareForSleep(false));
        QTRY_COMPARE(m_systemBus.heldInhibitors(kSleep), 1);
    }

    // A second start registers nothing more; an instance that is gone hears
    // nothing.
    void startsOnce()
    {
        PowerSupplies supplies(QStringLiteral("online"));
        const auto relay = std::make_shared<Relay>();
        const auto gone = std::make_shared<Relay>();
        {
            const auto earlier = started(supplies, gone);
            QVERIFY(earlier->isStarted());
        }
        const qsizetype taken = m_systemBus.inhibitors().size();
        const auto reachable = started(supplies, relay);
        reachable->start();
        QVERIFY(reachable->isStarted());
        QCOMPARE(m_systemBus.inhibitors().size(), taken + 1);
        QCOMPARE(m_systemBus.heldInhibitors(kSleep), 1);

        QVERIFY(m_systemBus.sendPrepareForSleep(true));
        QVERIFY(m_systemBus.sendPrepareForSleep(false));
        QTRY_COMPARE(relay->statuses, QStringList({"sleeping", "awake"}));
        QCOMPARE(gone->statuses, QStringList{});

        // Power changes still reach it: one lock more (beside the two sleep
        // delays, before and after the sleep).
        reachable->setConnected(true);
        QVERIFY(m_systemBus.setOnBattery(false));
        QTRY_VERIFY(reachable->isHoldingAssertion());
        QCOMPARE(m_systemBus.inhibitors().size(), taken + 3);
    }

    // Without logind nothing is held and the failures are logged; the
    // assertion is asked for again at each evaluation. Without UPower power
    // changes go unwatched.
    void withoutLogindOrUPowerTheFailuresAreLogged_data()
    {
        QTest::addColumn<bool>("logind");
        QTest::addColumn<bool>("upower");
        QTest::newRow("no logind") << false << true;
        QTest::newRow("no UPower") << true << false;
        QTest::newRow("neither") << false << false;
    }
    void withoutLogindOrUPowerTheFailuresAreLogged()
    {
        QFETCH(bool, logind);
        QFETCH(bool, upower);
        QVERIFY(m_systemBus.setLogindPresent(logind));
        QVERIFY(m_systemBus.setUPowerPresent(upower));
        PowerSupplies supplies(QStringLiteral("online"));
        const auto relay = std::make_shared<Relay>();
        LogMark log;

        const auto reachable = started(supplies, relay);
        QCOMPARE(reachable->isWatchingPower(), upower);
        reachable->setConnected(true);
        reachable->reevaluate();
        QCOMPARE(reachable->isHoldingAssertion(), logind);
        QCOMPARE(m_systemBus.heldInhibitors(kIdle), logind ? 1 : 0);
        QCOMPARE(m_systemBus.heldInhibitors(kSleep), logind ? 1 : 0);

        QStringList lines = log.messages();
        const QString missing = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown: ");
        QCOMPARE(hasLineStartingWith(lines, kUnwatched + missing), !upower);
        QCOMPARE(hasLineStartingWith(lines, kNoSleepDelay + missing), !logind);
        QCOMPARE(hasLineStartingWith(lines, kNoAssertion + missing), !logind);
        QCOMPARE(lines.contains(kHolding), logind);
        QCOMPARE(lines.size(), int(!upower) + (logind ? 1 : 2));
        if (logind)
            return;

        // Failed, it is asked for at each evaluation, and held once logind is
        // back.
        reachable->reevaluate();
        QCOMPARE(log.messages().filter(kNoAssertion).size(), 2);
        QVERIFY(m_systemBus.setLogindPresent(true));
        reachable->reevaluate();
        QVERIFY(reachable->isHoldingAssertion());
        QCOMPARE(m_systemBus.heldInhibitors(kIdle), 1);
        QCOMPARE(log.messages().constLast(), kHolding);
    }
};

ZX_TEST_MAIN(TestStayReachable)
#include "TestStayReachable.moc"
