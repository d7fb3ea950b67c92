/*
 * Checks the addresses SyncConfiguration derives and the device id it hands out, with the shared
 * UserDefaults store as the input. A data row carries a setting, the test writes it only when the
 * row holds one, and the static functions are then asked for their result. The rotation test also
 * reads the store and the log back, because the new id must be returned, persisted and reported
 * alike.
 */
#include "LogMark.h"
#include "Platform/UserDefaults.h"
#include "Service/ServiceConstants.h"
#include "Service/SyncConfiguration.h"
#include "TestMain.h"

#include <QRegularExpression>

// The REST base address derived from the server setting, and the device id
// rotation after an identity key was replaced.
class TestSyncConfiguration : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each data row, so a value stored by one row cannot reach the rows
    // that need an absent setting.
    void init() { UserDefaults::shared().resetForTesting(); }

    void addresses_data()
    {
        // An invalid QVariant means the key is never written, which is a different case from a
        // stored empty string.
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("socket");
        const QString builtIn = ServiceConstants::builtInServerURL;
        QString builtInSocket = builtIn;
        builtInSocket.replace("https://", "wss://");
        QTest::newRow("absent: built-in") << QVariant() << builtIn + "/api" << builtInSocket + "/ws/sync/";
        QTest::newRow("empty: built-in") << QVariant(QString()) << builtIn + "/api" << builtInSocket + "/ws/sync/";
        QTest::newRow("plain") << QVariant("https://sync.example.org") << "https://sync.example.org/api"
                               << "wss://sync.example.org/ws/sync/";
        QTest::newRow("trailing slash") << QVariant("https://sync.example.org/") << "https://sync.example.org/api"
                                        << "wss://sync.example.org/ws/sync/";
        QTest::newRow("two trailing slashes") << QVariant("https://sync.example.org//")
                                              << "https://sync.example.org/api" << "wss://sync.example.org/ws/sync/";
        // Only the trailing slash goes: the path "/base/" becomes "/base/api", port 8443 stays,
        // and http turns into ws just as https turns into wss.
        QTest::newRow("plain http, port and path kept") << QVariant("http://127.0.0.1:8443/base/")
                                                        << "http://127.0.0.1:8443/base/api"
                                                        << "ws://127.0.0.1:8443/base/ws/sync/";
        // With the slashes gone there is no scheme left to swap, so the socket address starts with
        // the bare host too.
        QTest::newRow("leading slashes removed") << QVariant("//host.example") << "host.example/api"
                                                 << "host.example/ws/sync/";
        // The space makes the host invalid. An empty expected text stands for "no URL returned".
        QTest::newRow("not a URL") << QVariant("https://exa mple.org") << QString() << QString();
    }
    void addresses()
    {
        QFETCH(QVariant, setting);
        QFETCH(QString, api);
        QFETCH(QString, socket);
        if (setting.isValid())
            UserDefaults::shared().set("SyncServerURL", setting);
        const auto apiURL = SyncConfiguration::apiBaseURL();
        QCOMPARE(apiURL ? apiURL->toString() : QString(), api);
        const auto socketURL = SyncConfiguration::webSocketURL();
        QCOMPARE(socketURL ? socketURL->toString() : QString(), socket);
    }

    void rotateDeviceID_data()
    {
        // The log tells a key that was never stored, shown as "-", from one stored empty, shown as
        // nothing.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("loggedOld");
        QTest::newRow("never stored") << QVariant() << "-";
        QTest::newRow("empty") << QVariant(QString()) << "";
        QTest::newRow("stored") << QVariant("mac-0123ABCD") << "mac-0123ABCD";
    }
    void rotateDeviceID()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, loggedOld);
        if (stored.isValid())
            UserDefaults::shared().set("SyncDeviceID", stored);
        LogMark mark;
        SyncConfiguration::rotateDeviceID();
        const QString id = SyncConfiguration::deviceID();
        QVERIFY2(QRegularExpression("^mac-[0-9A-F]{8}$").match(id).hasMatch(), qPrintable(id));
        QVERIFY(id != stored.toString());
        QCOMPARE(UserDefaults::shared().string("SyncDeviceID"), std::optional<QString>(id));
        // The whole list is compared, so reading the id back through deviceID() must not log a
        // line of its own.
        QCOMPARE(mark.messages(), QStringList{"[Identity] new identity key, so a new device id: " + loggedOld + " -> " + id});
    }
};

ZX_TEST_MAIN(TestSyncConfiguration)
#include "TestSyncConfiguration.moc"
