#include "FakeHelper.h"
#include "LogMark.h"
#include "HelperLink/HelperClient.h"
#include "TestMain.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <memory>
#include <unistd.h>

// The helper link talks only to a listener of this user: another user's
// process that took the helper's port first gets neither the token nor the
// frames the link would send, and what it sends is not handed to the
// receivers; the link keeps trying on its back-off. The listener runs as
// "nobody" through setpriv, which needs root.
namespace {

const QString kToken = QStringLiteral("TOKEN-of-this-user-0123456789");
const QString kHostileFrame = QStringLiteral(R"({"type":"files_delta","dir":"/HOSTILE","files":[]})");

// A WebSocket server small enough to read: answers the upgrade, sends one
// text frame at once, answers pings and prints every text frame it receives.
const char kListener[] = R"(import base64, hashlib, socket, struct, sys, threading
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
def say(line):
    sys.stdout.write(line + "\n"); sys.stdout.flush()
def exact(c, n):
    data = b""
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part: raise EOFError
        data += part
    return data
def frame(opcode, payload):
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n))
    return head + payload
def serve(c):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            part = c.recv(4096)
            if not part: return
            request += part
        key = [l.split(b":", 1)[1].strip() for l in request.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        c.sendall(frame(1, sys.argv[1].encode()))
        while True:
            b0, b1 = exact(c, 2)
            n = b1 & 0x7F
            if n == 126: n = struct.unpack(">H", exact(c, 2))[0]
            elif n == 127: n = struct.unpack(">Q", exact(c, 8))[0]
            mask = exact(c, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(x ^ mask[i % 4] for i, x in enumerate(exact(c, n)))
            opcode = b0 & 0x0F
            if opcode == 9: c.sendall(frame(10, payload))
            elif opcode == 1: say("FRAME " + payload.decode("utf-8", "replace"))
            elif opcode == 8: return
    except (EOFError, OSError, IndexError):
        pass
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(16)
say("PORT %d" % s.getsockname()[1])
while True:
    c, _ = s.accept()
    say("ACCEPT")
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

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
        if (::geteuid() != 0)
            QSKIP("a listener of another user needs setpriv, which needs root");
        if (!QFile::exists(QStringLiteral("/usr/bin/setpriv")) || !QFile::exists(QStringLiteral("/usr/bin/python3")))
            QSKIP("setpriv or /usr/bin/python3 is missing");

        FakeHelper helper;
        helper.writeTokenFile(kToken);
        Receiver receiver;
        client().addDelegate(&receiver);

        QProcess listener;
        const auto stop = qScopeGuard([&listener] {
            listener.kill();
            listener.waitForFinished();
        });
        listener.setWorkingDirectory(QStringLiteral("/"));
        listener.start(QStringLiteral("/usr/bin/setpriv"),
                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                        QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), QString::fromLatin1(kListener),
                        kHostileFrame});
        QString output;
        const auto read = [&] {
            output += QString::fromUtf8(listener.readAllStandardOutput());
            return output;
        };
        QTRY_VERIFY2(read().contains(QStringLiteral("PORT ")), qPrintable(QString::fromUtf8(listener.readAllStandardError())));
        const quint16 port = quint16(output.section(QStringLiteral("PORT "), 1).section(u'\n', 0, 0).toUInt());
        QVERIFY(port != 0);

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
