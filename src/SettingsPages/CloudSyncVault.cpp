#include "CloudSyncViewController.h"

#include "IdentityReport.h"
#include "Keys/DeviceIdentity.h"
#include "Keys/E2EEManager.h"
#include "PageReply.h"
#include "PairingOffer.h"
#include "Service/APIClient.h"
#include "Sync/SyncService.h"
#include "VaultActions.h"

namespace {

// Answers through the page's one reply builder while the page exists; the
// raw pointer is only used after that check.
PageReply replyTo(CloudSyncViewController* page)
{
    return PageReply(page, [page](const QString& function, const QJsonArray& arguments) {
        page->reply(function, arguments);
    });
}

VaultActions vaultActions(CloudSyncViewController* page)
{
    return VaultActions(replyTo(page), APIClient::shared(), SyncService::shared(), E2EEManager::shared());
}

} // namespace

void CloudSyncViewController::handlePairDevice()
{
    PairingOffer(replyTo(this), APIClient::shared()).start();
}

void CloudSyncViewController::handleRestoreImages()
{
    vaultActions(this).restoreImages();
}

void CloudSyncViewController::handleGetVaultState()
{
    vaultActions(this).getVaultState();
}

void CloudSyncViewController::handleGetIdentity()
{
    IdentityReport::send(replyTo(this), DeviceIdentity::shared());
}

void CloudSyncViewController::handleSetVaultEnabled(const QJsonObject& body)
{
    vaultActions(this).setVaultEnabled(body);
}
