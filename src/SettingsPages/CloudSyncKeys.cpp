#include "CloudSyncViewController.h"

// The move to a device key and the key rotation.

void CloudSyncViewController::handleMigrateToDeviceKey()
{
    reply(QStringLiteral("migrateResult"), {false, QStringLiteral("Not available"), QJsonValue::Null});
}

void CloudSyncViewController::handleRotateKey()
{
    reply(QStringLiteral("rotateKeyResult"), {false, QStringLiteral("Not available"), QJsonValue::Null});
}
