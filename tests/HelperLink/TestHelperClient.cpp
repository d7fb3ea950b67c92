#include "FakeHelper.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "HelperLink/HelperClient.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTimeZone>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Records what the link tells it, and on which thread.
class Receiver : public QObject, public HelperClientDelegate {
public:
    QStringList events;
    int connects = 0;
    int disconnects = 0;
    // The wait the link is about to use after each loss.
    QList<int> waitsAtDisconnect;
    bool calledOffMainThread = false;
    std::function<void()> onConnect;
    std::function<void()> onDisconnect;
    std::function<void(const QString&)> onMessage;

    void helperDidConnect() override
    {
        note(QStringLiteral("connect"));
        ++connects;
        if (onConnect)
            onConnect();
    }
    void helperDidDisconnect() override
    {
        note(QStringLiteral("disconnect"));
        ++disconnects;
        waitsAtDisconnect << HelperClient::shared().reconnectDelayMs();
        if (onDisconnect)
            onDisconnect();
    }
    void helperDidReceiveMessage(const QString& text) override
    {
        note(text);
        if (onMessage)
            onMessage(text);
    }
    QStringList messages() const
    {
        QStringList texts = events;
        texts.removeAll(QStringLiteral("connect"));
        texts.removeAll(QStringLiteral("disconnect"));
        return texts;
    }
    void forget()
    {
        events.clear();
        connects = disconnects = 0;
        waitsAtDisconnect.clear();
    }

private:
    void note(const QString& event)
    {
        calledOffMainThread |= !Dispatch::isMainThread();
        events << event;
    }
};

// The link's lines on standard output while this lives.
class PrintedLines {
public:
    PrintedLines()
    {
        m_file.open();
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~PrintedLines() { restore(); }
    QStringList lines()
    {
        restore();
        m_file.seek(0);
        QStringList found;
        for (const QString& line : QString::fromUtf8(m_file.readAll()).split(u'\n')) {
            if (line.startsWith(QStringLiteral("[HelperClient] ")))
                found << line.mid(15);
        }
        return found;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

const QString helloOk = QStringLiteral(R"({"type":"hello_ok"})");
const QString helloFailed = QStringLiteral(R"({"type":"hello_failed"})");

} // namespace

Q_DECLARE_METATYPE(std::function<void(FakeHelper&)>)

class TestHelperClient : public QObject {
    Q_OBJECT

    HelperClient& client() { return HelperClient::shared(); }
    std::unique_ptr<FakeHelper> m_helper;
    std::unique_ptr<Receiver> m_receiver;

    FakeHelper& helper() { return *m_helper; }
    Receiver& receiver() { return *m_receiver; }

    // Sends a marker and waits for it, so that everything the link had in
    // flight before it has been handled.
    void settle()
    {
        static int round = 0;
        const QString marker = QStringLiteral("settle %1").arg(++round);
        helper().sendText(marker);
        QTRY_VERIFY(receiver().messages().contains(marker));
    }

private slots:
    void initTestCase()
    {
        client().openTimeoutIntervalMs = 2000;
        client().pingIntervalMs = 3'600'000;
        client().reconnectDelayScale = 0.001;
    }

    // Every test but the first starts on an open link to its own helper, the
    // receiver registered after the open.
    void init()
    {
        m_helper = std::make_unique<FakeHelper>();
        QVERIFY(helper().isListening());
        client().port = helper().port();
        if (QByteArray(QTest::currentTestFunction()) != "sendBeforeConnect") {
            client().connect();
            QTRY_VERIFY(client().connected());
            QTRY_VERIFY(helper().connectionCount() >= 1);
            TestEnvironment::drainMainQueue();
            helper().clearFrames();
        }
        m_receiver = std::make_unique<Receiver>();
        client().addDelegate(m_receiver.get());
    }

    void cleanup()
    {
        QVERIFY(!receiver().calledOffMainThread);
        m_receiver.reset();
        m_helper.reset();
        FakeHelper::removeTokenFile();
        Clock::reset();
        client().openTimeoutIntervalMs = 2000;
        client().pingIntervalMs = 3'600'000;
        client().reconnectDelayScale = 0.001;
        QTRY_VERIFY(!client().connected());
        TestEnvironment::drainMainQueue();
    }

    // Runs first, before anything has opened the link.
    void sendBeforeConnect()
    {
        QVERIFY(!client().connected());
        client().sendRaw(QStringLiteral(R"({"type":"files_scan"})"));
        client().send(QStringLiteral("hi"));
        TestEnvironment::drainMainQueue();
        QCOMPARE(helper().socketCount(), 0);
        QVERIFY(helper().texts().isEmpty());
    }

    void hello_data()
    {
        QTest::addColumn<bool>("tokenFile");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("helperExpects");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("reply");
        QTest::newRow("line break at the end") << true << QByteArray("abc123\n") << "abc123" << "abc123" << helloOk;
        QTest::newRow("white space around") << true << QByteArray(" \t tok en \r\n") << "tok en" << "tok en" << helloOk;
        QTest::newRow("another token") << true << QByteArray("old") << "new" << "old" << helloFailed;
        QTest::newRow("no token file") << false << QByteArray() << "" << "" << helloOk;
        QTest::newRow("no token file, helper wants one") << false << QByteArray() << "secret" << "" << helloFailed;
        QTest::newRow("token not UTF-8") << true << QByteArray("\xff") << "x" << "" << helloFailed;
    }

    // The hello leaves first, before a receiver's own frame from
    // helperDidConnect; the helper's answer reaches the receivers.
    void hello()
    {
        QFETCH(bool, tokenFile);
        QFETCH(QByteArray, contents);
        QFETCH(QString, helperExpects);
        QFETCH(QString, token);
        QFETCH(QString, reply);
        if (tokenFile) {
            helper().writeTokenFile(QString());
            // Raw bytes, so that a file that is not UTF-8 can be written too.
            QFile file(HelperClient::tokenFilePath());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(contents);
        }
        helper().expectedToken = helperExpects;
        const QString scan = QStringLiteral(R"({"type":"files_scan","requestId":"R"})");
        receiver().onConnect = [&] { client().sendRaw(scan); };

        client().connect();
        QTRY_COMPARE(helper().texts().size(), 2);
        QCOMPARE(helper().frames().at(0), (QJsonObject{{"type", "hello"}, {"token", token}}));
        QCOMPARE(helper().texts().at(1), scan);
        QTRY_COMPARE(receiver().messages(), QStringList{reply});
        QCOMPARE(receiver().events.first(), QStringLiteral("connect"));
        QCOMPARE(receiver().connects, 1);
        QVERIFY(client().connected());
    }

    // Every receiver hears every event once, in order; a destroyed receiver
    // is skipped, an object that is no receiver is ignored, and one that
    // registers late does not see earlier frames.
    void receivers()
    {
        Receiver twice;
        client().addDelegate(&twice);
        client().addDelegate(&twice);
        auto gone = std::make_unique<Receiver>();
        client().addDelegate(gone.get());
        QObject plain;
        client().addDelegate(&plain);
        gone.reset();

        client().connect();
        QTRY_COMPARE(receiver().messages(), QStringList{helloOk});
        helper().sendText(QStringLiteral("one"));
        helper().sendText(QStringLiteral("two"));
        QTRY_COMPARE(receiver().messages().size(), 3);

        Receiver late;
        client().addDelegate(&late);
        helper().sendText(QStringLiteral("three"));
        QTRY_COMPARE(late.messages(), QStringList{"three"});
        // The next attempt waits long enough not to come back (or fail and
        // count another loss) before this test has looked: at the usual
        // millisecond a busy machine could reconnect first.
        client().reconnectDelayScale = 1000;
        helper().dropConnection();
        QTRY_COMPARE(receiver().disconnects, 1);
        QVERIFY(!client().connected());

        const QStringList expected{"connect", helloOk, "one", "two", "three", "disconnect"};
        QCOMPARE(receiver().events, expected);
        QCOMPARE(twice.events, expected);
        QCOMPARE(late.events, (QStringList{"three", "disconnect"}));
        QVERIFY(!twice.calledOffMainThread && !late.calledOffMainThread);
    }

    void binaryFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("UTF-8") << QString::fromUtf8(R"({"type":"bin","t":"é€😀"})").toUtf8() << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("invalid byte") << QByteArray("{\"t\":\"\xff\"}") << false;
        QTest::newRow("truncated sequence") << QByteArray("{\"t\":\"\xc3") << false;
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false;
    }

    void binaryFrames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, delivered);
        helper().sendBinary(bytes);
        helper().sendText(QStringLiteral("after"));
        QTRY_VERIFY(receiver().messages().contains("after"));
        const QStringList expected = delivered ? QStringList{QString::fromUtf8(bytes), "after"} : QStringList{"after"};
        QCOMPARE(receiver().messages(), expected);
        QVERIFY(client().connected());
    }

    void helperFrames_data()
    {
        QTest::addColumn<std::function<void(FakeHelper&)>>("send");
        QTest::addColumn<QJsonObject>("frame");
        const QJsonArray files{QJsonObject{{"path", "/home/u/a.txt"}, {"name", "a.txt"}, {"size", 3}}};
        const QJsonObject results{{"documents", true}, {"full_disk_access", false}};
        QTest::newRow("scan result") << std::function<void(FakeHelper&)>([files](FakeHelper& h) { h.sendScanResult(files); })
                                     << QJsonObject{{"type", "files_scan_result"}, {"files", files}};
        QTest::newRow("folder update") << std::function<void(FakeHelper&)>([files](FakeHelper& h) { h.sendDelta("/home/u", files); })
                                       << QJsonObject{{"type", "files_delta"}, {"dir", "/home/u"}, {"files", files}};
        QTest::newRow("app launched") << std::function<void(FakeHelper&)>([](FakeHelper& h) { h.sendAppLaunched("/usr/bin/x"); })
                                      << QJsonObject{{"type", "app_launched"}, {"path", "/usr/bin/x"}};
        QTest::newRow("probe answer") << std::function<void(FakeHelper&)>([results](FakeHelper& h) { h.sendProbeResult(results, true, "/opt/H"); })
                                      << QJsonObject{{"type", "permissions_probe_result"}, {"interactive", true}, {"results", results}, {"bundle_path", "/opt/H"}};
        QTest::newRow("background probe answer")
            << std::function<void(FakeHelper&)>([results](FakeHelper& h) { h.sendProbeResult(results, false); })
            << QJsonObject{{"type", "permissions_probe_result"}, {"interactive", false}, {"results", results}};
        QTest::newRow("update stage") << std::function<void(FakeHelper&)>([](FakeHelper& h) { h.sendUpdateProgress("R1", FakeHelper::stageVerifying); })
                                      << QJsonObject{{"type", "update_progress"}, {"requestId", "R1"}, {"stage", "verifying"}};
        QTest::newRow("update failed") << std::function<void(FakeHelper&)>([](FakeHelper& h) { h.sendUpdateProgress("R1", FakeHelper::stageFailed, "disk full"); })
                                       << QJsonObject{{"type", "update_progress"}, {"requestId", "R1"}, {"stage", "failed"}, {"error", "disk full"}};
    }

    // The fake helper's frames reach the receivers as they were sent.
    void helperFrames()
    {
        QFETCH(std::function<void(FakeHelper&)>, send);
        QFETCH(QJsonObject, frame);
        send(helper());
        QTRY_COMPARE(receiver().messages().size(), 1);
        QCOMPARE(QJsonDocument::fromJson(receiver().messages().first().toUtf8()).object(), frame);
    }

    void sendMessage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("text") << "hello there";
        QTest::newRow("empty") << "";
        QTest::newRow("quotes and accents") << "say \"ünï\"\n";
    }

    // The frame's keys exactly, with the time in UTC to whole seconds.
    void sendMessage()
    {
        QFETCH(QString, text);
        Clock::setNowProvider([] { return QDateTime(QDate(2026, 3, 4), QTime(1, 6, 7, 890), QTimeZone(2 * 3600)); });
        client().send(text);
        QTRY_COMPARE(helper().frames().size(), 1);
        const QJsonObject frame = helper().frames().first();
        QCOMPARE(frame, (QJsonObject{{"type", "message"}, {"from", "korvinta"}, {"text", text}, {"timestamp", "2026-03-03T23:06:07Z"}}));

        Clock::reset();
        client().send(text);
        QTRY_COMPARE(helper().frames().size(), 2);
        const QString timestamp = helper().frames().at(1).value("timestamp").toString();
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(timestamp).hasMatch(), qPrintable(timestamp));
    }

    // The whole frame goes out, however long, as it was given.
    void sendRaw()
    {
        const QString longFrame = compact({{"type", "files_read"}, {"path", QString(300, u'a')}});
        client().sendRaw(longFrame);
        client().sendRaw(QStringLiteral("{}"));
        QTRY_COMPARE(helper().texts(), (QStringList{longFrame, "{}"}));
        // Receivers may send from any thread.
        Dispatch::globalAsync([] { HelperClient::shared().sendRaw(QStringLiteral(R"({"type":"off"})")); });
        QTRY_COMPARE(helper().texts().size(), 3);
        QCOMPARE(helper().texts().last(), QStringLiteral(R"({"type":"off"})"));
    }

    // A frame handed over while a new socket is still opening goes out on it,
    // ahead of the hello.
    void sendRawWhileOpening()
    {
        const int sockets = helper().socketCount();
        helper().stall(true);
        client().connect();
        QTRY_COMPARE(helper().socketCount(), sockets + 1);
        client().sendRaw(QStringLiteral(R"({"type":"early"})"));
        helper().stall(false);
        QTRY_COMPARE(helper().frames().size(), 2);
        QCOMPARE(helper().frames().at(0).value("type").toString(), QStringLiteral("early"));
        QCOMPARE(helper().frames().at(1).value("type").toString(), QStringLiteral("hello"));
    }

    // Waits of 1, 2, 4, 8, 16, 30, 30 s while the helper is away; an open
    // sets the next wait back to 1 s.
    void reconnectBackOff()
    {
        // After the seventh loss the waits become long enough to look at.
        receiver().onDisconnect = [&] {
            if (receiver().disconnects == 7)
                client().reconnectDelayScale = 0.5;
        };
        PrintedLines printed;
        helper().close();
        QTRY_COMPARE(receiver().waitsAtDisconnect.size(), 7);
        QCOMPARE(receiver().waitsAtDisconnect, (QList<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
        QCOMPARE(receiver().connects, 0);
        // Printed unscaled, each after the failure it follows.
        const QStringList lines = printed.lines();
        QCOMPARE(lines.size(), 14);
        QVERIFY2(lines.at(0).startsWith("Receive error: "), qPrintable(lines.at(0)));
        const QStringList waits{"1.0", "2.0", "4.0", "8.0", "16.0", "30.0", "30.0"};
        for (int i = 0; i < 7; ++i) {
            if (i > 0)
                QVERIFY2(lines.at(2 * i).startsWith("Connection failed: "), qPrintable(lines.at(2 * i)));
            QCOMPARE(lines.at(2 * i + 1), "Reconnecting in " + waits.at(i) + "s...");
        }
        // The pending wait is the scaled one.
        QCOMPARE(client().pendingReconnectMs(), 15000);
        QCOMPARE(client().reconnectDelayMs(), 30000);

        // A further connect opens at once, in place of the pending wait.
        QVERIFY(helper().listen());
        client().connect();
        QTRY_COMPARE(receiver().connects, 1);
        QCOMPARE(client().pendingReconnectMs(), -1);
        QCOMPARE(client().reconnectDelayMs(), 1000);

        receiver().forget();
        client().reconnectDelayScale = 0.001;
        helper().dropConnection();
        QTRY_COMPARE(receiver().disconnects, 1);
        QCOMPARE(receiver().waitsAtDisconnect, QList<int>{1000});
    }

    // Pings keep an answering link; a ping left unanswered is a loss, and so
    // is an open probe left unanswered; the link comes back once the helper
    // answers again.
    void keepAlive()
    {
        client().pingIntervalMs = 300;
        client().openTimeoutIntervalMs = 300;
        client().connect();
        QTRY_COMPARE(receiver().connects, 1);
        const int pongs = client().keepAlivePongs();
        QTRY_VERIFY(client().keepAlivePongs() >= pongs + 2);
        QCOMPARE(receiver().disconnects, 0);

        PrintedLines printed;
        helper().stall(true);
        // Each later attempt's unanswered probe counts another loss.
        QTRY_VERIFY(receiver().disconnects >= 1);
        QVERIFY(!client().connected());
        QCOMPARE(printed.lines().value(0), QStringLiteral("Ping failed: no answer to the last ping"));
        // The next attempts reach the helper but their probe is never answered.
        QTRY_VERIFY(receiver().disconnects >= 2);
        QCOMPARE(receiver().connects, 1);

        helper().stall(false);
        QTRY_COMPARE(receiver().connects, 2);
        QVERIFY(client().connected());
    }

    void replacedSocket_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("link open") << "open";
        QTest::newRow("helper not listening") << "down";
        QTest::newRow("probe unanswered") << "stalled";
        QTest::newRow("loss right behind a frame") << "frame";
    }

    // A socket replaced by a further connect while its failure is still to
    // come: that failure is ignored, so one reconnect loop runs and the
    // receivers hear one helperDidConnect.
    void replacedSocket()
    {
        QFETCH(QString, state);
        const int connections = helper().connectionCount();
        if (state == "open") {
            client().connect();
        } else if (state == "down") {
            // The loss is read before the next attempt (at the usual
            // millisecond each refused attempt counts another loss).
            client().reconnectDelayScale = 1000;
            helper().close();
            QTRY_COMPARE(receiver().disconnects, 1);
            receiver().forget();
            client().reconnectDelayScale = 0.001;
            client().connect();
            client().connect();
            QTRY_VERIFY(receiver().disconnects >= 1);
            QVERIFY(helper().listen());
        } else if (state == "frame") {
            // The receiver replaces the socket on the frame whose socket's
            // loss is already on its way.
            receiver().onMessage = [&](const QString& text) {
                if (text == "replace")
                    client().connect();
            };
            helper().sendText(QStringLiteral("replace"));
            helper().dropConnection();
        } else {
            const int sockets = helper().socketCount();
            helper().stall(true);
            client().connect();
            QTRY_COMPARE(helper().socketCount(), sockets + 1);
            client().connect();
            QTRY_COMPARE(helper().socketCount(), sockets + 2);
            helper().stall(false);
        }
        QTRY_COMPARE(receiver().connects, 1);
        settle();
        QCOMPARE(receiver().connects, 1);
        QCOMPARE(receiver().events.count("connect"), 1);
        QVERIFY(client().connected());
        QCOMPARE(client().pendingReconnectMs(), -1);
        QVERIFY(receiver().events.lastIndexOf("disconnect") < receiver().events.indexOf("connect"));
        if (state != "down" && state != "frame")
            QCOMPARE(receiver().disconnects, 0);
        if (state != "stalled")
            QCOMPARE(helper().connectionCount(), connections + 1);
        QTRY_COMPARE(helper().openConnections(), 1);
    }
};

ZX_TEST_MAIN(TestHelperClient)
#include "TestHelperClient.moc"
