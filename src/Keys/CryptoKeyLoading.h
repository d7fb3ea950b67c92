#pragma once

#include "KeyLoader.h"
#include "Platform/Crypto.h"

#include <QByteArray>
#include <optional>

// The three closures KeyLoader takes, for the key classes of Crypto
// (P256Key, Ed25519Key, X25519Key): stored bytes are the key's raw private
// form. An OpenSSL failure while making a key or taking its raw form throws
// CryptoError before anything is written.
class CryptoKeyLoading {
public:
    template <typename Key>
    static std::optional<Key> parse(const QByteArray& bytes)
    {
        return Key::fromRaw(bytes);
    }

    template <typename Key>
    static Key make()
    {
        CryptoError error;
        auto key = Key::generate(&error);
        if (!key)
            throw error;
        return std::move(*key);
    }

    // A plain copy for the store; KeyLoader wipes it once written.
    template <typename Key>
    static QByteArray raw(const Key& key)
    {
        const auto bytes = key.rawRepresentation();
        if (!bytes)
            throw CryptoError{CryptoError::Code::libraryFailed, 0, QStringLiteral("raw key representation failed")};
        return bytes->toByteArray();
    }

    template <typename Key>
    static KeyLoader::Loaded<Key> loadOrCreate(KeyItemStore& store, const QString& account)
    {
        return KeyLoader::loadOrCreate<Key>(store, account, parse<Key>, make<Key>, raw<Key>);
    }
};
