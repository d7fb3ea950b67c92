#pragma once

#include "Platform/SecureBytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// Seals and opens the combined boxes of stored texts for the history's
// re-encryption. The boxes belong to the encryption subsystem, which sits
// above the history and installs its two operations here when its manager
// is made. Until then nothing seals and nothing opens.
class ContentSealer {
public:
    using Operation = std::optional<QByteArray> (*)(QByteArrayView, const SecureBytes&);

    static void install(Operation encrypt, Operation decrypt);

    static std::optional<QByteArray> encrypt(QByteArrayView plaintext, const SecureBytes& key);
    static std::optional<QByteArray> decrypt(QByteArrayView box, const SecureBytes& key);
};
