#include "TcpSocketOwner.h"

#include <QFile>
#include <QList>
#include <cstring>
#include <unistd.h>

namespace {

// A connection that has closed and lingers (TIME_WAIT) belongs to no one;
// the table shows uid 0 for it.
const QByteArray kTimeWait = QByteArrayLiteral("06");

// "0100007F:1F43": the kernel prints each 32-bit word of the address as
// the number it holds in memory, so the word's native bytes are the
// address's bytes in network order, whatever the machine's byte order.
std::optional<TcpSocketOwner::Endpoint> endpointOf(const QByteArray& field)
{
    const qsizetype colon = field.indexOf(':');
    if (colon != 8 && colon != 32)
        return std::nullopt;
    bool ok = false;
    const uint port = field.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || port > 0xFFFF)
        return std::nullopt;
    quint8 bytes[16] = {};
    for (qsizetype word = 0; word * 8 < colon; ++word) {
        const quint32 value = field.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    TcpSocketOwner::Endpoint endpoint;
    endpoint.port = quint16(port);
    if (colon == 8)
        endpoint.address = QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    else
        endpoint.address = QHostAddress(bytes);
    return endpoint;
}

bool same(const TcpSocketOwner::Endpoint& a, const TcpSocketOwner::Endpoint& b)
{
    // An IPv4 connection to a dual-stack listener shows in the IPv6 table
    // with mapped addresses.
    return a.port == b.port && a.address.isEqual(b.address, QHostAddress::TolerantConversion);
}

} // namespace

std::optional<uint> TcpSocketOwner::peerOwnerIn(const QByteArray& table, const Endpoint& local, const Endpoint& peer)
{
    const QList<QByteArray> lines = table.split('\n');
    // The first line names the columns.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // sl, local, remote, state, queues, timer, retransmits, uid, ...
        if (fields.size() < 8 || fields[3] == kTimeWait)
            continue;
        const std::optional<Endpoint> entryLocal = endpointOf(fields[1]);
        const std::optional<Endpoint> entryRemote = endpointOf(fields[2]);
        if (!entryLocal || !entryRemote || !same(*entryLocal, peer) || !same(*entryRemote, local))
            continue;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok)
            return uid;
    }
    return std::nullopt;
}

std::optional<uint> TcpSocketOwner::peerOwner(const Endpoint& local, const Endpoint& peer)
{
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        // The tables are generated on read and report no size: read to the end.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (const std::optional<uint> owner = peerOwnerIn(file.readAll(), local, peer))
            return owner;
    }
    return std::nullopt;
}

uint TcpSocketOwner::currentUser()
{
    return uint(::geteuid());
}
