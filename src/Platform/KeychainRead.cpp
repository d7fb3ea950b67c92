/*
 * Builds the three possible answers of a keychain read and overwrites their bytes when the last
 * holder lets go.
 */
#include "KeychainRead.h"

#include <cstring>

KeychainRead KeychainRead::found(const QByteArray& bytes)
{
    return KeychainRead(Kind::found, bytes, KeychainStatus::success);
}

KeychainRead KeychainRead::unavailable(OSStatus status)
{
    return KeychainRead(Kind::unavailable, QByteArray(), status);
}

KeychainRead KeychainRead::notFound()
{
    // The status stays 0 here, as for found, so only the kind tells the two apart.
    return KeychainRead(Kind::notFound, QByteArray(), KeychainStatus::success);
}

KeychainRead::~KeychainRead()
{
    wipe(m_bytes);
}

QString KeychainRead::description() const
{
    switch (m_kind) {
    case Kind::found:
        return QStringLiteral("found(%1 bytes)").arg(m_bytes.size());
    case Kind::unavailable:
        return QStringLiteral("unavailable(%1)").arg(m_status);
    case Kind::notFound:
        break;
    }
    return QStringLiteral("notFound");
}

void KeychainRead::wipe(QByteArray& bytes)
{
    // A shared buffer still serves another holder, and writing through
    // data() would only detach a copy to wipe.
    if (!bytes.isEmpty() && bytes.isDetached())
        explicit_bzero(bytes.data(), size_t(bytes.size()));
    // Dropping a shared buffer leaves its bytes to the other holders; whichever wipes last finds
    // it detached and overwrites it.
    bytes = QByteArray();
}
