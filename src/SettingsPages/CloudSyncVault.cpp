/*
 * Passes the page's pairing, vault and identity requests on to helpers, each of which gets a
 * PageReply to answer through.
 */
#include "CloudSyncViewController.h"

#include "IdentityReport.h"
#include "Keys/DeviceIdentity.h"
#include "Keys/E2EEManager.h"
#include "PairingOffer.h"
#include "Service/APIClient.h"
#include "Sync/SyncService.h"
#include "VaultActions.h"

namespace {

// The returned object is a temporary in each handler below and is destroyed when that statement
// ends, so work that finishes later must hold its own copy of what it needs.
VaultActions vaultActions(CloudSyncViewController* page)
{
    return VaultActions(page->pageReply(), APIClient::shared(), SyncService::shared(), E2EEManager::shared());
}

} // namespace

void CloudSyncViewController::handlePairDevice()
{
    PairingOffer(pageReply(), APIClient::shared()).start();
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
    IdentityReport::send(pageReply(), DeviceIdentity::shared());
}

void CloudSyncViewController::handleSetVaultEnabled(const QJsonObject& body)
{
    vaultActions(this).setVaultEnabled(body);
}
