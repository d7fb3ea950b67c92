#pragma once

// The account of the sync benchmarks: key version 1, its content key held by
// this process's key manager, so every seal and open uses it.

#include "Keys/E2EEManager.h"
#include "Platform/UserDefaults.h"
#include "Keys/VaultRouter.h"

#include <QByteArray>
#include <QtGlobal>

inline E2EEManager& accountKeys(const QByteArray& contentKey)
{
    UserDefaults::shared().set(QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion"), 1);
    VaultRouter(E2EEManager::keychainService).write(contentKey, QStringLiteral("encryptionKey"));
    E2EEManager& keys = E2EEManager::shared();
    if (!keys.loadContentKeyNow() || !keys.isEnabled())
        qFatal("the content key did not load");
    return keys;
}
