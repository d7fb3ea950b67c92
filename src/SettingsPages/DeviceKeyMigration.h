#pragma once

#include "KeyChangeServices.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class KeyChangeQueue;

// The move of a password-key account (key version 1) to a random device key
// (version 2): the current key becomes the legacy key, a new random key the
// content key, the stored history is re-sealed under it and the sync engine
// starts. The page gets the counts and the recovery code of the new key.
//
// The checks (already a device key, no key at all) run in the queue too, so
// a second request right behind a first one finds the device key the first
// made and changes nothing.
//
// The recovery code is made from the new key in hand: once the key is
// activated the user needs it, so a re-sealing that fails afterwards still
// hands it over (with zero counts).
class DeviceKeyMigration {
public:
    // migrateResult(ok, error text or null, {reencrypted, total, skipped,
    // recovery} or null).
    static QString replyFunction() { return QStringLiteral("migrateResult"); }

    static QString alreadyDeviceKeyText() { return QStringLiteral("Already using a device key."); }
    static QString noKeyText() { return QStringLiteral("No encryption key on this device \u2014 sign in first."); }
    static QString legacyNotStoredText()
    {
        return QStringLiteral("Could not store the current key; nothing was changed.");
    }
    static QString newKeyNotStoredText() { return QStringLiteral("Could not store the new key; nothing was changed."); }

    // Queued after every key change asked before; the future finishes off
    // the GUI thread with the reply's arguments.
    static QFuture<QJsonArray> start(KeyChangeServices services, KeyChangeQueue& queue);

    // The whole move on the caller's thread (never the GUI thread).
    static QJsonArray run(const KeyChangeServices& services);
};
