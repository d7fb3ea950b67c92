#include "FakeHelper.h"
#include "LogMark.h"
#include "OtherUserListener.h"
#include "HelperLink/HelperClient.h"
#include "TestMain.h"

#include <QJsonObject>
#include <memory>

// The helper link talks only to a listener of this user: another user's
// process that took the helper's port first gets neither the token nor the
// frames the link would send, and what it sends is not handed to the
// receivers; the link keeps trying on its back-off.
namespace {

const QString kToken = QStringLiteral("TOKEN-of-this-user-0123456789");
const QString kHostileFrame = QStringLiteral(R"({"type":"files_delta","dir":"/HOSTILE","files":[]})");

class Receiver : public QObject, public HelperClientDelegate {
public:
    int connects = 0;
    QStringList messages;
    void helperDidConnect() override { ++connects; }
    void helperDidReceiveMessage(const QString& text) override { messages << text; }
};

} // namespace

class TestHelperListenerOwner : public QObject {
    Q_OBJECT

    HelperClient& client() { return HelperClient::shared(); }

private slots:
    void initTestCase()
    {
        client().openTimeoutIntervalMs = 2000;
        client().pingIntervalMs = 3'600'000;
        client().reconnectDelayScale = 0.001;
    }

    void cleanup() { FakeHelper::removeTokenFile(); }

    void listenerOfAnotherUserGetsNoToken()
    {
        if (const std::optional<QString> reason = OtherUserListener::unavailable())
            QSKIP(qPrintable(*reason));

        FakeHelper helper;
        helper.writeTokenFile(kToken);
        Receiver receiver;
        client().addDelegate(&receiver);

        OtherUserListener listener;
        QVERIFY(listener.start(kHostileFrame));
        const quint16 port = listener.port();
        QString output;
        const auto read = [&] {
            output = listener.output();
            return output;
        };

        LogMark log;
        client().port = port;
        client().connect();
        // Refused and tried again on the back-off, or (the fault) talked to.
        QTRY_VERIFY(read().count(QStringLiteral("ACCEPT")) >= 3 || output.contains(kToken));

        QVERIFY2(!output.contains(kToken), qPrintable(output));
        QVERIFY2(!output.contains(QStringLiteral("FRAME")), qPrintable(output));
        QCOMPARE(receiver.connects, 0);
        QVERIFY(!client().connected());
        QVERIFY(!receiver.messages.contains(kHostileFrame));
        QStringList refusals;
        for (const QString& message : log.messages())
            if (message.startsWith(QStringLiteral("[HelperClient] Refusing")))
                refusals << message;
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals[0].contains(QStringLiteral("uid 65534")), qPrintable(refusals[0]));

        // The user's own helper on the port is taken at once.
        client().port = helper.port();
        client().connect();
        QTRY_VERIFY(client().connected());
        QTRY_COMPARE(helper.frames().value(0), (QJsonObject{{"type", "hello"}, {"token", kToken}}));
        QCOMPARE(receiver.connects, 1);
    }
};

ZX_TEST_MAIN(TestHelperListenerOwner)
#include "TestHelperListenerOwner.moc"
