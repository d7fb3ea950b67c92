#include "CloudSyncViewController.h"

// The vault switch, this machine's identity, phone pairing and the image
// restore.

void CloudSyncViewController::handlePairDevice()
{
    reply(QStringLiteral("pairDeviceResult"),
          {false, QJsonValue::Null, QJsonValue::Null, 0, QStringLiteral("Not available")});
}

void CloudSyncViewController::handleRestoreImages()
{
    reply(QStringLiteral("restoreImagesResult"), {0});
}

void CloudSyncViewController::handleGetVaultState()
{
    reply(QStringLiteral("vaultState"), {QJsonValue::Null});
}

void CloudSyncViewController::handleGetIdentity()
{
    reply(QStringLiteral("identityState"), {QJsonValue::Null});
}

void CloudSyncViewController::handleSetVaultEnabled(const QJsonObject& body)
{
    Q_UNUSED(body);
    reply(QStringLiteral("vaultError"), {QStringLiteral("Not available")});
}
