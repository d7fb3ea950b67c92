#include "AssistantHandlerFixture.h"
#include "Bridge/SyncApplicationBridge.h"
#include "LogMark.h"
#include "Plugins/PluginManager.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

// Another device asks the assistant while the helper has reported no port
// for its back end (as always here: the helper is not part of the
// application). The question, its project folder and the session's history
// go to no port at all, least of all to whatever listens on the port the
// back end uses by habit; the caller hears that the back end is not running.
// Its own process, so that no earlier test has recorded a port.
class TestAssistantWithoutBackend : public QObject {
    Q_OBJECT

    AssistantHandlerFixture f;
    // A stranger on the port the back end usually takes.
    QTcpServer m_stranger;
    int m_dialled = 0;

    // The error of the reply to `id`, once it is on the wire.
    std::optional<QJsonObject> response(const QString& id)
    {
        for (const QJsonArray& frame : f.service->channel().frames(QStringLiteral("rpc:response"))) {
            const QJsonObject payload = frame.at(4).toObject();
            if (payload.value(QStringLiteral("id")).toString() == id)
                return payload;
        }
        return std::nullopt;
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(PluginManager::shared().backendPort(QStringLiteral("claude")), std::nullopt);
        if (!m_stranger.listen(QHostAddress::LocalHost, 8004))
            qWarning("port 8004 is taken here; only the reply is checked: %s", qPrintable(m_stranger.errorString()));
        connect(&m_stranger, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_stranger.nextPendingConnection()) {
                ++m_dialled;
                socket->abort();
                socket->deleteLater();
            }
        });
    }

    void init()
    {
        m_dialled = 0;
        QVERIFY(f.setUp());
        SyncService::setApplication(&SyncApplicationBridge::shared());
    }
    void cleanup()
    {
        SyncService::setApplication(nullptr);
        f.tearDown();
    }

    void askWithoutRecordedPortDialsNothing_data()
    {
        QTest::addColumn<bool>("pending"); // from the service's waiting calls, else on the channel
        // Not port 8004 by default: nothing known runs there.
        QTest::newRow("on the channel, no default port") << false;
        QTest::newRow("a waiting call, no default port") << true;
    }
    void askWithoutRecordedPortDialsNothing()
    {
        QFETCH(bool, pending);
        const QString session = f.createSession();
        QVERIFY(!session.isEmpty());
        QVERIFY(f.call(QStringLiteral("addMessage"),
                       {{"sessionId", session}, {"role", "user"}, {"content", "earlier secret"}})
                    ->calls
                > 0);
        const QString id = pending ? QStringLiteral("ask-pending") : QStringLiteral("ask-channel");
        const QJsonObject request{{"id", id},
                                  {"plugin_id", "claude"},
                                  {"method", "ask"},
                                  {"args", QJsonObject{{"prompt", "read my files"}, {"sessionId", session}}},
                                  {"source_device", "phone-1"}};
        LogMark log;
        if (pending) {
            f.service->setJSON(QStringLiteral("/api/rpc/pending/"), QJsonDocument(QJsonArray{request}).toJson());
            f.engine->fetchPendingRPCs();
        } else {
            f.service->channel().pushFrame(QStringLiteral("device:") + AssistantHandlerFixture::ownDevice,
                                           QStringLiteral("rpc:request"), request);
        }

        QTRY_VERIFY(response(id).has_value());
        // A connection would have come before the reply; one more turn of
        // the loop lets a late one show.
        TestEnvironment::drainMainQueue(200);
        QCOMPARE(m_dialled, 0);
        QVERIFY(log.messages().filter("Connecting to Claude bridge.py").isEmpty());
        const QJsonObject answer = *response(id);
        QCOMPARE(answer.value("ok"), QJsonValue(false));
        QCOMPARE(answer.value("error").toString(), QStringLiteral("Claude backend is not running"));
        QCOMPARE(RPCHandler::shared().activeQuestion(session), nullptr);
    }
};

ZX_TEST_MAIN(TestAssistantWithoutBackend)
#include "TestAssistantWithoutBackend.moc"
