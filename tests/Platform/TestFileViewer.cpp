#include "Platform/FileViewer.h"
#include "RecordingWorkspace.h"
#include "TestMain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>

// A file manager on a private session bus, answering FileManager1.ShowItems.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
    QStringList startupIds;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        shown << uris;
        startupIds << startupId;
    }
};

// Revealing a file: through the desktop's file manager on the session bus,
// and the folder opened instead when no file manager answers there.
class TestFileViewer : public QObject {
    Q_OBJECT

    QProcess m_bus;
    RecordingWorkspace m_workspace;
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        // Before anything asks for the session bus: a private one that
        // starts no services, so no real file manager comes up.
        const QString config = m_dir.path() + "/bus.conf";
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<busconfig><type>session</type><listen>unix:dir=" + m_dir.path().toUtf8() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                   "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>");
        file.close();
        m_bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
        QVERIFY(m_bus.waitForStarted(30000));
        QTRY_VERIFY(m_bus.canReadLine());
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void cleanupTestCase()
    {
        m_bus.kill();
        m_bus.waitForFinished(5000);
    }

    void init() { m_workspace.openedURLs.clear(); }

    void noFileManagerOpensTheFolder()
    {
        const QString bundle = m_dir.path() + "/Helper.app";
        FileViewer::reveal(bundle);
        QTRY_COMPARE(m_workspace.openedURLs, QList<QUrl>{QUrl::fromLocalFile(m_dir.path())});
    }

    void fileManagerShowsTheItem()
    {
        FakeFileManager manager;
        QDBusConnection connection = QDBusConnection::connectToBus(qgetenv("DBUS_SESSION_BUS_ADDRESS"), "manager");
        QVERIFY(connection.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(connection.registerService("org.freedesktop.FileManager1"));

        const QString bundle = m_dir.path() + "/Helper App.app";
        FileViewer::reveal(bundle);
        QTRY_COMPARE(manager.shown.size(), 1);
        QCOMPARE(manager.shown.first(), QStringList{QUrl::fromLocalFile(bundle).toString()});
        QCOMPARE(manager.startupIds, QStringList{QString()});
        // Let the answer come back: the bus hands a later call's answer over
        // after it, and what the answer starts runs on the main loop. No
        // folder is opened besides.
        const QDBusMessage ping = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.DBus.Peer", "Ping"));
        QCOMPARE(ping.type(), QDBusMessage::ReplyMessage);
        QTest::qWait(50);
        QVERIFY(m_workspace.openedURLs.isEmpty());

        connection.unregisterService("org.freedesktop.FileManager1");
        QDBusConnection::disconnectFromBus("manager");
    }
};

ZX_TEST_MAIN(TestFileViewer)
#include "TestFileViewer.moc"
