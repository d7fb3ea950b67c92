/*
 * Manages one heap block that has a single owner at a time. Copies are made through copyOf, moves
 * pass the pointer on, and destruction, reset and move assignment all end in release(), which
 * wipes before freeing. An empty buffer is a null pointer with size 0.
 */
#include "SecureBytes.h"

#include <atomic>
#include <cstring>
#include <openssl/crypto.h>
#include <utility>

namespace {
// Atomic, so it can be set while buffers are released on other threads.
std::atomic<SecureBytes::ReleaseHook> releaseHook{nullptr};
}

SecureBytes::SecureBytes(std::size_t size)
{
    if (size == 0)
        return;
    m_data = new unsigned char[size]();
    m_size = size;
}

SecureBytes SecureBytes::copyOf(QByteArrayView bytes)
{
    SecureBytes copy(static_cast<std::size_t>(bytes.size()));
    // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (!bytes.isEmpty())
        std::memcpy(copy.m_data, bytes.data(), copy.m_size);
    return copy;
}

SecureBytes SecureBytes::takeAndWipe(QByteArray& source)
{
    SecureBytes copy = copyOf(source);
    wipe(source);
    return copy;
}

SecureBytes::~SecureBytes()
{
    release();
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    // Without this test, assigning a buffer to itself would wipe its own bytes.
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecureBytes SecureBytes::clone() const
{
    return copyOf(view());
}

void SecureBytes::reset()
{
    release();
}

QByteArray SecureBytes::toByteArray() const
{
    return QByteArray(reinterpret_cast<const char*>(m_data), static_cast<qsizetype>(m_size));
}

bool SecureBytes::operator==(const SecureBytes& other) const
{
    return equals(other.view());
}

bool SecureBytes::equals(QByteArrayView bytes) const
{
    if (static_cast<std::size_t>(bytes.size()) != m_size)
        return false;
    // The size test keeps null pointers away from CRYPTO_memcmp, so two empty buffers are equal.
    return m_size == 0 || CRYPTO_memcmp(m_data, bytes.data(), m_size) == 0;
}

void SecureBytes::wipe(QByteArray& bytes)
{
    if (!bytes.isDetached()) {
        // Shared (or static) data belongs to another holder too: writing
        // through data() would only detach a copy, so there is nothing of
        // ours to overwrite.
        bytes = QByteArray();
        return;
    }
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    // Shrinking keeps the (now wiped) storage until the array is released.
    bytes.truncate(0);
}

void SecureBytes::wipe(QString& text)
{
    if (!text.isDetached()) {
        // As for bytes: shared data is another holder's too.
        text = QString();
        return;
    }
    // The size counts 16-bit units: 8 of them are 16 bytes to overwrite.
    OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.truncate(0);
}

void SecureBytes::setReleaseHook(ReleaseHook hook)
{
    releaseHook.store(hook);
}

// Clearing both fields at the end makes a second call, such as the destructor's after reset(), do
// nothing.
void SecureBytes::release()
{
    if (!m_data)
        return;
    OPENSSL_cleanse(m_data, m_size);
    if (const ReleaseHook hook = releaseHook.load())
        hook(m_data, m_size);
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
}
