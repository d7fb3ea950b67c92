#include "Platform/PowerSource.h"
#include "Platform/PowerSourceWatch.h"
#include "SystemBusStandIn.h"
#include "TestEnvironment.h"
#include "TestMain.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

// Where the power comes from, read from a folder laid out as the kernel's
// power supply class; and the changes UPower announces, from a UPower
// standing in on a private bus.
class TestPowerSource : public QObject {
    Q_OBJECT

    SystemBusStandIn m_systemBus;

    // One supply per entry: "name:type:online", where online "-" leaves the
    // file out and "dir" makes it a folder (present but unreadable).
    static void layOut(const QString& root, const QStringList& supplies)
    {
        // "AC:Mains:1" becomes the folder AC with the files type and online. A failed QVERIFY in
        // here leaves only this helper or its lambda: the failure is recorded, but the calling
        // test goes on.
        for (const QString& supply : supplies) {
            const QStringList parts = supply.split(u':');
            const QString folder = root + u'/' + parts[0];
            QVERIFY(QDir().mkpath(folder));
            const auto write = [&folder](const QString& name, const QString& value) {
                QFile file(folder + u'/' + name);
                QVERIFY(file.open(QIODevice::WriteOnly));
                // The kernel ends these values with a line break, so the reader has to cope with
                // "1\n" rather than "1".
                file.write(value.toUtf8() + '\n');
            };
            // A type of "-" likewise leaves the type file out.
            if (parts[1] != u'-')
                write(QStringLiteral("type"), parts[1]);
            // A folder in the file's place cannot be read by any user, while taking away read
            // permission would not stop root.
            if (parts[2] == QStringLiteral("dir"))
                QVERIFY(QDir().mkpath(folder + QStringLiteral("/online")));
            else if (parts[2] != u'-')
                write(QStringLiteral("online"), parts[2]);
        }
    }

private slots:
    void initTestCase() { QVERIFY(m_systemBus.start()); }

    // Puts UPower back even when a test failed between removing it and restoring it.
    void cleanup() { QVERIFY(m_systemBus.setUPowerPresent(true)); }

    void readsTheMainsAdapters_data()
    {
        QTest::addColumn<QStringList>("supplies");
        QTest::addColumn<bool>("external");
        QTest::newRow("adapter online") << QStringList{"AC:Mains:1", "BAT0:Battery:-"} << true;
        QTest::newRow("adapter offline") << QStringList{"AC:Mains:0", "BAT0:Battery:-"} << false;
        // The battery reads the same as in the row before; only the adapter's unknown state turns
        // the answer to external.
        QTest::newRow("online unreadable") << QStringList{"AC:Mains:dir", "BAT0:Battery:-"} << true;
        QTest::newRow("online missing") << QStringList{"AC:Mains:-"} << true;
        QTest::newRow("online not a number") << QStringList{"AC:Mains:?"} << true;
        QTest::newRow("one of two adapters online") << QStringList{"ADP0:Mains:0", "ADP1:Mains:1"} << true;
        QTest::newRow("both adapters offline") << QStringList{"ADP0:Mains:0", "ADP1:Mains:0"} << false;
        // One adapter known to be offline is not enough: the other might be online, so the doubt
        // counts as external power.
        QTest::newRow("one offline, one unreadable") << QStringList{"ADP0:Mains:0", "ADP1:Mains:dir"} << true;
        // Only a mains adapter tells: other supplies' "online" is not ours.
        QTest::newRow("a charger of another type online") << QStringList{"AC:Mains:0", "ucsi:USB:1"} << false;
        // Without a type the supply is no mains adapter, so its 0 is not counted and the answer is
        // the one for no adapter at all.
        QTest::newRow("a supply of no known type offline") << QStringList{"AC:-:0"} << true;
        QTest::newRow("battery alone") << QStringList{"BAT0:Battery:-"} << true;
        QTest::newRow("no supplies (a desktop)") << QStringList{} << true;
    }
    void readsTheMainsAdapters()
    {
        QFETCH(QStringList, supplies);
        QFETCH(bool, external);
        // Removed with its contents at the end of the row, so no supply carries over into the
        // next.
        QTemporaryDir root;
        layOut(root.path(), supplies);

        QCOMPARE(PowerSource::isOnExternalPower(root.path()), external);
    }

    void anUnreadableFolderCountsAsExternal()
    {
        QCOMPARE(PowerSource::isOnExternalPower(TestEnvironment::root() + QStringLiteral("/no-power-supply")), true);
    }

    void announcesUPowerOnBatteryChanges()
    {
        PowerSourceWatch watch;
        QString error;
        QVERIFY2(watch.start(&error), qPrintable(error));
        // Attached after start(), so it counts only what the watch reports from here on.
        QSignalSpy changed(&watch, &PowerSourceWatch::changed);

        QVERIFY(m_systemBus.setOnBattery(true));
        // Retrying also runs the event loop, without which the signal would not be delivered.
        QTRY_COMPARE(changed.count(), 1);
        // Other properties of UPower, and OnBattery of other interfaces, are
        // no change of power; the bus delivers in order, so once the last
        // change is in, the ones before it were seen.
        const QString upower = PowerSourceWatch::service;
        QDBusMessage lid = QDBusMessage::createSignal(PowerSourceWatch::path, "org.freedesktop.DBus.Properties",
                                                      "PropertiesChanged");
        // PropertiesChanged carries the interface name, the changed values and the names of
        // properties that changed without a value sent along.
        lid << upower << QVariantMap{{"LidIsClosed", true}} << QStringList{};
        QVERIFY(m_systemBus.connection().send(lid));
        QDBusMessage device = QDBusMessage::createSignal(PowerSourceWatch::path, "org.freedesktop.DBus.Properties",
                                                         "PropertiesChanged");
        // Same path and same property name as the real announcement; only the interface in the
        // first argument differs.
        device << upower + ".Device" << QVariantMap{{"OnBattery", true}} << QStringList{};
        QVERIFY(m_systemBus.connection().send(device));
        // Announced without its value, it still changed.
        QDBusMessage invalidated = QDBusMessage::createSignal(PowerSourceWatch::path,
                                                              "org.freedesktop.DBus.Properties", "PropertiesChanged");
        // The map of values is empty and OnBattery is named in the third argument alone, so a
        // watch that looks only at the map would miss it.
        invalidated << upower << QVariantMap{} << QStringList{"OnBattery"};
        QVERIFY(m_systemBus.connection().send(invalidated));
        // Of the three signals just sent, only the last may count: one from before plus one makes
        // 2.
        QTRY_COMPARE(changed.count(), 2);

        QVERIFY(m_systemBus.setOnBattery(false));
        QTRY_COMPARE(changed.count(), 3);
    }

    void withoutUPowerNothingIsWatched_data()
    {
        QTest::addColumn<bool>("bus");
        QTest::addColumn<QString>("error");
        QTest::newRow("no UPower on the bus") << true << "org.freedesktop.DBus.Error.ServiceUnknown: ";
        QTest::newRow("no system bus") << false << "no system bus";
    }
    void withoutUPowerNothingIsWatched()
    {
        QFETCH(bool, bus);
        QFETCH(QString, error);
        QVERIFY(m_systemBus.setUPowerPresent(false));
        const QDBusConnection connection = bus ? QDBusConnection::systemBus() : SystemBusStandIn::missingBus();
        PowerSourceWatch watch;
        QString reason;
        // A failed start() returns false and leaves the cause in the string it was given.
        QVERIFY(!watch.start(&reason, connection));
        QVERIFY2(reason.startsWith(error), qPrintable(reason));

        // Nor does a UPower that comes later reach it.
        QSignalSpy changed(&watch, &PowerSourceWatch::changed);
        QVERIFY(m_systemBus.setUPowerPresent(true));
        QVERIFY(m_systemBus.setOnBattery(true));
        // A second watch serves as the witness: once it has heard the change, the announcement has
        // gone out, and a count of 0 on the first watch means something. Without it the test could
        // pass simply by looking too early.
        PowerSourceWatch listening;
        QVERIFY(listening.start(&reason));
        QSignalSpy heard(&listening, &PowerSourceWatch::changed);
        QVERIFY(m_systemBus.setOnBattery(false));
        QTRY_COMPARE(heard.count(), 1);
        QCOMPARE(changed.count(), 0);
    }
};

ZX_TEST_MAIN(TestPowerSource)
#include "TestPowerSource.moc"
