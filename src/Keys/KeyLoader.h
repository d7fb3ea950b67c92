#pragma once

#include "KeyItemStore.h"
#include "KeyLoadError.h"

#include <functional>
#include <optional>

// Loads a key from its store, or makes and stores one on first use. It
// never replaces a stored key it could not read: an unreadable keychain
// throws `KeyLoadError::unavailable` without writing, and bytes that do not
// parse are first kept under account + ".unreadable-" + Unix seconds before
// the account is overwritten; when that copy cannot be saved nothing is
// written. A new key counts as stored only when it reads back
// equal; an add that loses to another writer returns that writer's key.
class KeyLoader {
public:
    template <typename Key>
    struct Loaded {
        Key key;
        // True when this call made and stored the key.
        bool created = false;
    };

    // Throws KeyLoadError.
    template <typename Key>
    static Loaded<Key> loadOrCreate(KeyItemStore& store, const QString& account,
                                    const std::function<std::optional<Key>(const QByteArray&)>& parse,
                                    const std::function<Key()>& make,
                                    const std::function<QByteArray(const Key&)>& raw)
    {
        std::optional<Key> parsed;
        std::optional<Key> made;
        const bool created = loadOrCreateBytes(
            store, account,
            [&](const QByteArray& bytes) {
                parsed = parse(bytes);
                return parsed.has_value();
            },
            [&] {
                made.emplace(make());
                return raw(*made);
            });
        if (created)
            return Loaded<Key>{std::move(*made), true};
        return Loaded<Key>{std::move(*parsed), false};
    }

private:
    // The algorithm over bytes: `parse` keeps the key it accepts, `make`
    // keeps the key it makes and answers its bytes. True when made.
    static bool loadOrCreateBytes(KeyItemStore& store, const QString& account,
                                  const std::function<bool(const QByteArray&)>& parse,
                                  const std::function<QByteArray()>& make);
};
