/*
 * Drives HelperNamespace::handle against a FakeHelper on loopback, with the shared HelperClient
 * pointed at the fake's port. Replies are gathered through answerOf, and what was actually sent is
 * read back from the frames the fake recorded. The send case walks one link through both states,
 * so its steps depend on their order.
 */
#include "Bridge/HelperNamespace.h"
#include "FakeHelper.h"
#include "StoredEvents.h"
#include "HelperLink/HelperClient.h"
#include "TestMain.h"

using namespace StoredEvents;

// The helper namespace over the real helper link to a helper of the test's
// own on the loopback interface.
class TestHelperNamespace : public QObject {
    Q_OBJECT

    static Answer call(const QString& method, const QJsonObject& args = {})
    {
        return answerOf([&](const PluginBridge::Completion& reply) { HelperNamespace::handle(method, args, reply); });
    }

    static QStringList messageTexts(const FakeHelper& helper)
    {
        QStringList texts;
        for (const QJsonObject& frame : helper.framesOfType("message"))
            texts << frame["text"].toString();
        return texts;
    }

private slots:
    void sendReachesTheHelperOnlyWhileConnected()
    {
        FakeHelper helper;
        helper.writeTokenFile("secret\n");
        HelperClient& link = HelperClient::shared();
        // Set before connect(), so that the link goes to this fake.
        link.port = helper.port();

        // Before the link runs: true, and nothing is sent.
        QCOMPARE(call("isConnected").result, std::optional<QJsonValue>(false));
        QCOMPARE(call("send", {{"text", "early"}}).result, std::optional<QJsonValue>(true));

        link.connect();
        QTRY_VERIFY_WITH_TIMEOUT(link.connected(), 10000);
        QCOMPARE(call("isConnected").result, std::optional<QJsonValue>(true));
        QCOMPARE(call("send", {{"text", "hello \"there\"\n"}}).result, std::optional<QJsonValue>(true));
        QCOMPARE(call("send", {{"text", 42}}).result, std::optional<QJsonValue>(true));
        // The missing "early" shows that a send without a connection is dropped, not queued for
        // later. The number 42 still makes a message, read here as an empty string.
        QTRY_COMPARE_WITH_TIMEOUT(messageTexts(helper), QStringList({"hello \"there\"\n", ""}), 10000);
    }

    void unknownMethodsAreNamed()
    {
        const Answer answer = call("ping");
        QCOMPARE(answer.replies, 1);
        QCOMPARE(answer.error, std::optional<QString>("Unknown method: helper.ping"));
        QVERIFY(!answer.result);
    }
};

ZX_TEST_MAIN(TestHelperNamespace)
#include "TestHelperNamespace.moc"
