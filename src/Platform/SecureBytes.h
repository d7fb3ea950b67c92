#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstddef>

// An owning buffer for key material: the bytes are overwritten (with
// OPENSSL_cleanse, which the compiler may not drop) before the storage is
// freed, whether the buffer is destroyed, reset or replaced by assignment.
// Moving hands the storage itself over, so no second copy is left behind.
//
// It never turns into a QByteArray by itself: QByteArray shares and copies
// its data freely and never wipes it. Access is explicit:
//   - view() / data() / size(): the bytes in place, valid while this object
//     holds them; the usual road into Crypto, Base64 and the keychain.
//   - toByteArray(): a plain copy, for an interface that takes nothing else;
//     the caller wipes it with wipe() as soon as it is handed on.
//   - clone(): a second SecureBytes, when a copy must really live on.
class SecureBytes {
public:
    SecureBytes() = default;
    // `size` zero bytes, to be filled through data().
    explicit SecureBytes(std::size_t size);
    // A copy of `bytes`; the source is left as it is (see takeAndWipe).
    static SecureBytes copyOf(QByteArrayView bytes);
    // A copy of `source`, which is then wiped and cleared: for bytes that
    // arrive in a QByteArray (a keychain read, a decoded text).
    static SecureBytes takeAndWipe(QByteArray& source);

    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    SecureBytes clone() const;
    // Wipes and frees the bytes; the buffer is empty afterwards.
    void reset();

    std::size_t size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    QByteArrayView view() const { return QByteArrayView(m_data, static_cast<qsizetype>(m_size)); }
    QByteArray toByteArray() const;

    // Equal bytes, compared in time independent of where they differ.
    bool operator==(const SecureBytes& other) const;
    bool equals(QByteArrayView bytes) const;

    // Overwrites a QByteArray's bytes and empties it (its storage, now
    // zeros, stays with it until it is released). A QByteArray that shares
    // its data with another is only emptied (the other holder keeps the
    // bytes), so wipe the last holder.
    static void wipe(QByteArray& bytes);
    // The same for a text that held a secret (a password, a recovery code,
    // a link carrying a key).
    static void wipe(QString& text);

    // For tests: called with the storage just after it was wiped and before
    // it is freed, so a test can see the wipe without reading freed memory.
    using ReleaseHook = void (*)(const unsigned char* data, std::size_t size);
    static void setReleaseHook(ReleaseHook hook);

private:
    void release();

    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};
