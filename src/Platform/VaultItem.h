#pragma once

#include <QHash>
#include <QString>

// How an item may travel: `shared` items may be restored onto another
// machine, `deviceBound` ones are this machine's own keys.
enum class KeyClass { shared = 0, deviceBound = 1 };

// The name of one keychain item. Equal and hashed over all three fields.
struct VaultItem {
    QString service;
    QString account;
    KeyClass cls = KeyClass::shared;

    friend bool operator==(const VaultItem&, const VaultItem&) = default;
};

inline size_t qHash(const VaultItem& item, size_t seed = 0)
{
    return qHashMulti(seed, item.service, item.account, int(item.cls));
}
