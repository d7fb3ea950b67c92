#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <optional>

// Who owns the other end of a TCP connection made on this machine, read
// from the kernel's socket tables (/proc/net/tcp and /proc/net/tcp6). A
// loopback port belongs to whichever process bound it first; this tells
// whether that process is this user's.
class TcpSocketOwner {
public:
    struct Endpoint {
        QHostAddress address;
        quint16 port = 0;
    };

    // The uid of the socket at the far end of our connection from `local`
    // to `peer`: the table entry whose local end is `peer` and whose remote
    // end is `local`. Nothing when no live entry matches (the peer is on
    // another machine, has gone already, or the tables cannot be read).
    static std::optional<uint> peerOwner(const Endpoint& local, const Endpoint& peer);
    // The same over the text of one such table.
    static std::optional<uint> peerOwnerIn(const QByteArray& table, const Endpoint& local, const Endpoint& peer);
    // The effective uid of this process.
    static uint currentUser();
};
