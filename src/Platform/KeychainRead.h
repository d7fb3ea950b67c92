#pragma once

#include "KeychainStatus.h"

#include <QByteArray>
#include <QString>

// The answer of every keychain read. `unavailable` means the keychain gave
// neither bytes nor a clear "no such item": the item may well exist, so a
// caller must never overwrite it on that answer. Equal when the same case
// with equal bytes or status.
class KeychainRead {
public:
    enum class Kind { found, unavailable, notFound };

    static KeychainRead found(const QByteArray& bytes);
    static KeychainRead unavailable(OSStatus status);
    static KeychainRead notFound();

    KeychainRead(const KeychainRead&) = default;
    KeychainRead(KeychainRead&&) = default;
    KeychainRead& operator=(const KeychainRead&) = default;
    KeychainRead& operator=(KeychainRead&&) = default;
    // Secret bytes do not outlive the last answer holding them.
    ~KeychainRead();

    Kind kind() const { return m_kind; }
    bool isFound() const { return m_kind == Kind::found; }
    bool isUnavailable() const { return m_kind == Kind::unavailable; }
    bool isNotFound() const { return m_kind == Kind::notFound; }
    // The item's bytes when found, else empty.
    const QByteArray& bytes() const { return m_bytes; }
    // The keychain's status when unavailable, else 0.
    OSStatus status() const { return m_status; }

    friend bool operator==(const KeychainRead& a, const KeychainRead& b)
    {
        return a.m_kind == b.m_kind && a.m_bytes == b.m_bytes && a.m_status == b.m_status;
    }

    // For test failures and log lines: the case and status, never the bytes.
    QString description() const;

    // Overwrites the bytes' memory when no other QByteArray shares it, then
    // empties the array. Stores of secrets call it on values they drop.
    static void wipe(QByteArray& bytes);

private:
    KeychainRead(Kind kind, const QByteArray& bytes, OSStatus status)
        : m_kind(kind), m_bytes(bytes), m_status(status)
    {
    }

    Kind m_kind;
    QByteArray m_bytes;
    OSStatus m_status;
};
