#pragma once

// A WebSocket listener on 127.0.0.1 that belongs to another user ("nobody",
// uid 65534): what a local process of someone else looks like when it took
// a port this application dials. It runs through setpriv, which needs root.
// It answers the upgrade, sends one text frame at once, answers pings and
// prints what happens: "PORT <n>" once listening, "ACCEPT" for each
// connection, "FRAME <text>" for each text frame it receives.
//
//     if (const auto reason = OtherUserListener::unavailable())
//         QSKIP(qPrintable(*reason));
//     OtherUserListener listener;
//     QVERIFY(listener.start(hostileFrame));
//     ... dial listener.port() ...
//     QVERIFY(!listener.output().contains("FRAME"));

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>
#include <optional>
#include <unistd.h>

class OtherUserListener {
public:
    static constexpr uint uid = 65534;

    // Why no such listener can run here; nothing when it can.
    static std::optional<QString> unavailable()
    {
        if (::geteuid() != 0)
            return QStringLiteral("a listener of another user needs setpriv, which needs root");
        if (!QFile::exists(QStringLiteral("/usr/bin/setpriv")) || !QFile::exists(QStringLiteral("/usr/bin/python3")))
            return QStringLiteral("setpriv or /usr/bin/python3 is missing");
        return std::nullopt;
    }

    ~OtherUserListener()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    // Starts it; every connection is sent `firstFrame` once upgraded. True
    // once it reported its port.
    bool start(const QString& firstFrame)
    {
        m_process.setWorkingDirectory(QStringLiteral("/"));
        m_process.start(QStringLiteral("/usr/bin/setpriv"),
                        {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                         QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                         QString::fromLatin1(script), firstFrame});
        if (!QTest::qWaitFor([this] { return output().contains(QStringLiteral("PORT ")); }, 30000)) {
            qWarning("the listener did not start: %s", m_process.readAllStandardError().constData());
            return false;
        }
        m_port = quint16(m_output.section(QStringLiteral("PORT "), 1).section(u'\n', 0, 0).toUInt());
        return m_port != 0;
    }

    quint16 port() const { return m_port; }

    // Everything it printed so far.
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }

private:
    static constexpr char script[] = R"(import base64, hashlib, socket, struct, sys, threading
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

    QProcess m_process;
    QString m_output;
    quint16 m_port = 0;
};
