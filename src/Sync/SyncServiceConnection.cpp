#include "SyncService.h"

void SyncService::webSocketDidConnect() {}

void SyncService::webSocketDidDisconnect(const QString&) {}

void SyncService::webSocketDidReceiveIdentityChallenge(const QString&) {}

void SyncService::webSocketDidVerifyIdentity(const QString&) {}

void SyncService::webSocketDidReceiveMailboxNew() {}

void SyncService::finishSocketJoin() {}

void SyncService::sendDeviceHello() {}

QByteArray SyncService::identityProofMessage(qint64, const QString&, const QByteArray&, const QByteArray&,
                                             const QByteArray&)
{
    return {};
}

QString SyncService::deviceName()
{
    return QStringLiteral("Mac");
}
