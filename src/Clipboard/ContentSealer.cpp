/*
 * Forwards sealing and opening to two process-wide function pointers set by install; while a
 * pointer is null, its call returns nullopt.
 */
#include "ContentSealer.h"

#include <atomic>

namespace {
std::atomic<ContentSealer::Operation> installedEncrypt{nullptr};
std::atomic<ContentSealer::Operation> installedDecrypt{nullptr};
} // namespace

void ContentSealer::install(Operation encrypt, Operation decrypt)
{
    installedEncrypt = encrypt;
    installedDecrypt = decrypt;
}

std::optional<QByteArray> ContentSealer::encrypt(QByteArrayView plaintext, const SecureBytes& key)
{
    // Loaded once, so the null check and the call see the same pointer even if install runs
    // meanwhile.
    const Operation operation = installedEncrypt;
    return operation ? operation(plaintext, key) : std::nullopt;
}

std::optional<QByteArray> ContentSealer::decrypt(QByteArrayView box, const SecureBytes& key)
{
    const Operation operation = installedDecrypt;
    return operation ? operation(box, key) : std::nullopt;
}
