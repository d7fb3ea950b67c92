#include "E2EEManager.h"

#include "Logging/Logger.h"
#include "Platform/Crypto.h"

std::optional<QByteArray> E2EEManager::encrypt(QByteArrayView plaintext, const SecureBytes& key)
{
    CryptoError error;
    std::optional<QByteArray> box = Crypto::aesGcmSeal(key.view(), plaintext, {}, &error);
    if (!box)
        LOG(QStringLiteral("E2EE: encrypt failed: ") + error.description);
    return box;
}

std::optional<QByteArray> E2EEManager::decrypt(QByteArrayView box, const SecureBytes& key)
{
    // A sealed empty text is exactly 28 bytes and must open like any other.
    if (box.size() < 28)
        return std::nullopt;
    CryptoError error;
    std::optional<QByteArray> plaintext = Crypto::aesGcmOpen(key.view(), box, {}, &error);
    if (!plaintext)
        LOG(QStringLiteral("E2EE: decrypt failed: ") + error.description);
    return plaintext;
}
