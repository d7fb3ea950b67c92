#include "CloudSyncViewController.h"

#include "DeviceKeyMigration.h"
#include "KeyChangeQueue.h"
#include "Sync/SyncService.h"

// The move to a device key and the key rotation.

void CloudSyncViewController::handleMigrateToDeviceKey()
{
    const PageReply answer = pageReply();
    answer.whenFinished(DeviceKeyMigration::start(KeyChangeServices::shared(), KeyChangeQueue::shared()),
                        [answer](const QFuture<QJsonArray>& finished) {
                            answer.now(DeviceKeyMigration::replyFunction(), KeyChangeQueue::result(finished));
                        });
}

void CloudSyncViewController::handleRotateKey()
{
    // The engine always refuses; the page hears why. There is no success reply.
    SyncService::shared().rotateKey([answer = pageReply()](SyncService::RotationError error) {
        answer.now(QStringLiteral("rotateKeyResult"), {false, SyncService::rotationErrorText(error), QJsonValue::Null});
    });
}
