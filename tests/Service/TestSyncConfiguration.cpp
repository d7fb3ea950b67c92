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
    void init() { UserDefaults::shared().resetForTesting(); }

    void apiBaseURL_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("expected");
        const QString builtIn = ServiceConstants::builtInServerURL + "/api";
        QTest::newRow("absent: built-in") << QVariant() << builtIn;
        QTest::newRow("empty: built-in") << QVariant(QString()) << builtIn;
        QTest::newRow("plain") << QVariant("https://sync.example.org") << "https://sync.example.org/api";
        QTest::newRow("trailing slash") << QVariant("https://sync.example.org/") << "https://sync.example.org/api";
        QTest::newRow("two trailing slashes")
            << QVariant("https://sync.example.org//") << "https://sync.example.org/api";
        QTest::newRow("port and path kept")
            << QVariant("http://127.0.0.1:8443/base/") << "http://127.0.0.1:8443/base/api";
        QTest::newRow("leading slashes removed") << QVariant("//host.example") << "host.example/api";
        QTest::newRow("not a URL") << QVariant("https://exa mple.org") << QString();
    }
    void apiBaseURL()
    {
        QFETCH(QVariant, setting);
        QFETCH(QString, expected);
        if (setting.isValid())
            UserDefaults::shared().set("SyncServerURL", setting);
        const auto url = SyncConfiguration::apiBaseURL();
        QCOMPARE(url ? url->toString() : QString(), expected);
    }

    void rotateDeviceID_data()
    {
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
        QCOMPARE(mark.messages(), QStringList{"[Identity] new identity key, so a new device id: " + loggedOld + " -> " + id});
    }
};

ZX_TEST_MAIN(TestSyncConfiguration)
#include "TestSyncConfiguration.moc"
