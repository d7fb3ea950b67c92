#pragma once

#include "PageReply.h"

#include <QJsonObject>
#include <QString>

class APIClient;
class E2EEManager;
class SyncService;

// The account page's vault actions and image restore. The vault is the
// service's stored copy of the account's events, switched by its sync
// setting "keep_backup"; the page hears the settings with the vault's
// statistics merged in ("vaultState"), or why a switch did not happen
// ("vaultError"). Keeps no state: each call reads its sources afresh, and
// two calls run side by side. Main thread.
class VaultActions {
public:
    static inline const QString needsEncryption =
        QStringLiteral("Turn on encryption first - the vault only ever stores ciphertext.");
    static inline const QString notConfirmed = QStringLiteral("Not confirmed on this computer - the vault is unchanged.");

    VaultActions(PageReply reply, APIClient& api, SyncService& sync, E2EEManager& keys);

    // "vaultState" with the service's object as it came; a failed read is
    // logged and the page hears nothing.
    void getVaultState() const;

    // {enabled: true} turns the vault on when a content key is loaded (the
    // vault must only ever hold ciphertext); anything else turns it off
    // once the owner confirms. After a change, or a declined check, the page
    // hears the state afresh; turning it on also re-pushes every live event.
    void setVaultEnabled(const QJsonObject& body) const;

    // Asks the other devices and the vault for the image files missing here
    // and answers "restoreImagesResult" with how many were asked for.
    void restoreImages() const;

    // Only the boolean true turns the vault on; false, a missing entry or
    // another type (the text "true" included) mean off.
    static bool turnsOn(const QJsonObject& body);

private:
    void switchTo(bool enabled) const;

    PageReply m_reply;
    APIClient* m_api;
    SyncService* m_sync;
    E2EEManager* m_keys;
};
