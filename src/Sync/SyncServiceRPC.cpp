#include "SyncService.h"

void SyncService::webSocketDidReceiveRPC(const QJsonObject&) {}

void SyncService::handleRPCRequest(const QJsonObject&) {}

void SyncService::fetchPendingRPCs() {}

void SyncService::sendRPCStream(const QString&, const QJsonObject&) {}
