#pragma once

#include "PageReply.h"

#include <QJsonObject>
#include <QString>

class DeviceIdentity;

// This Mac's identity as the account page shows it: device id, the signing
// key's fingerprint and both public keys. Loading the keys may make them
// (a new Mac's first report makes its identity) and waits on the keychain,
// so the report is built on the global pool and answered on the main
// thread.
class IdentityReport {
public:
    static inline const QString unavailable = QStringLiteral("identity unavailable");

    // {device_id, fingerprint, ed25519_pk, x25519_pk}: a key that cannot be
    // loaded gives an empty text, a missing fingerprint "identity
    // unavailable". The device id is read last: a key made in place of a
    // lost one gives this computer a new id. Blocks on the keychain: never on
    // the main thread.
    static QJsonObject build(DeviceIdentity& identity);

    // Builds the report off the main thread and answers "identityState"
    // while the page exists. `identity` outlives the work (the shared one
    // does).
    static void send(const PageReply& reply, DeviceIdentity& identity);
};
