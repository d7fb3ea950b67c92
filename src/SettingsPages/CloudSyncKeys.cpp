#include "CloudSyncViewController.h"

#include "DeviceKeyMigration.h"
#include "KeyChangeQueue.h"

// The move to a device key and the key rotation.

void CloudSyncViewController::handleMigrateToDeviceKey()
{
    whenFinished(DeviceKeyMigration::start(KeyChangeServices::shared(), KeyChangeQueue::shared()),
                 [this](const QFuture<QJsonArray>& finished) {
                     reply(DeviceKeyMigration::replyFunction(), KeyChangeQueue::result(finished));
                 });
}

void CloudSyncViewController::handleRotateKey()
{
    // Rotation is not built; the page is told so and nothing changes.
    reply(DeviceKeyMigration::rotationReplyFunction(), DeviceKeyMigration::rotationReply());
}
