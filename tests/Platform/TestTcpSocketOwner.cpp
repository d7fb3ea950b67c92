#include "Platform/TcpSocketOwner.h"
#include "TestMain.h"

#include <QTcpServer>
#include <QTcpSocket>

// The owner of the far end of a loopback connection: read from table text
// as the kernel prints it on this (little-endian) machine, and from the
// live tables for a connection of our own.
namespace {

using Endpoint = TcpSocketOwner::Endpoint;

const QByteArray kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

QByteArray line(const QByteArray& local, const QByteArray& remote, const QByteArray& state, const QByteArray& uid)
{
    return "   0: " + local + ' ' + remote + ' ' + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

// Our side: 127.0.0.1:40000 (9C40) to the helper's 127.0.0.1:8003 (1F43).
const Endpoint kUs{QHostAddress(QStringLiteral("127.0.0.1")), 40000};
const Endpoint kHelper{QHostAddress(QStringLiteral("127.0.0.1")), 8003};
const QByteArray kHelperEnd = "0100007F:1F43";
const QByteArray kOurEnd = "0100007F:9C40";
const QByteArray kMappedHelperEnd = "0000000000000000FFFF00000100007F:1F43";
const QByteArray kMappedOurEnd = "0000000000000000FFFF00000100007F:9C40";

} // namespace

Q_DECLARE_METATYPE(std::optional<uint>)

class TestTcpSocketOwner : public QObject {
    Q_OBJECT

private slots:
    void tables_data()
    {
        QTest::addColumn<QByteArray>("rows");
        QTest::addColumn<std::optional<uint>>("owner");
        const std::optional<uint> none;
        const QByteArray ours = line(kOurEnd, kHelperEnd, "01", "0");
        QTest::newRow("the helper's end") << ours + line(kHelperEnd, kOurEnd, "01", "1000") << std::optional<uint>(1000);
        QTest::newRow("our own end only") << ours << none;
        QTest::newRow("the listener alone") << line(kHelperEnd, "00000000:0000", "0A", "1000") << none;
        QTest::newRow("lingering after close") << line(kHelperEnd, kOurEnd, "06", "0") << none;
        QTest::newRow("another connection to the port")
            << line(kHelperEnd, "0100007F:9C41", "01", "1000") << none;
        QTest::newRow("another address, same ports")
            << line("0200007F:1F43", kOurEnd, "01", "1000") << none;
        QTest::newRow("dual-stack listener") << line(kMappedHelperEnd, kMappedOurEnd, "01", "65534")
                                             << std::optional<uint>(65534);
        QTest::newRow("damaged lines") << QByteArray("   0: 0100007F 0100007F:9C40 01\n   1: x:y z:w 01 a b c d e\n")
                                       << none;
    }
    void tables()
    {
        if (Q_BYTE_ORDER != Q_LITTLE_ENDIAN)
            QSKIP("the rows are written as a little-endian kernel prints them");
        QFETCH(QByteArray, rows);
        QFETCH(std::optional<uint>, owner);
        QCOMPARE(TcpSocketOwner::peerOwnerIn(kHeader + rows, kUs, kHelper), owner);
    }

    // A listener of this process is ours; the table of our own side is not
    // taken for the listener's.
    void liveConnection()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
        QTRY_VERIFY(server.hasPendingConnections());
        const Endpoint local{socket.localAddress(), socket.localPort()};
        const Endpoint peer{socket.peerAddress(), socket.peerPort()};
        QCOMPARE(TcpSocketOwner::peerOwner(local, peer), std::optional<uint>(TcpSocketOwner::currentUser()));
        // Seen from the wrong side, the same tables name no listener.
        const Endpoint elsewhere{socket.localAddress(), quint16(socket.localPort() ^ 1)};
        QCOMPARE(TcpSocketOwner::peerOwner(elsewhere, peer), std::nullopt);
    }
};

ZX_TEST_MAIN(TestTcpSocketOwner)
#include "TestTcpSocketOwner.moc"
