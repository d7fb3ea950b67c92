/*
 * Carries out the account page's vault requests against the sync service and answers with named
 * messages. Turning on needs a loaded key, turning off needs the owner's confirmation; both then
 * meet in switchTo(), which changes the setting and has the state read again. Callbacks capture
 * copies, so they do not depend on this object still existing.
 */
#include "VaultActions.h"

#include "CloudSyncAction.h"
#include "CloudSyncErrorText.h"
#include "Keys/E2EEManager.h"
#include "Keys/PresenceGate.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Service/APIClient.h"
#include "Sync/SyncService.h"

VaultActions::VaultActions(PageReply reply, APIClient& api, SyncService& sync, E2EEManager& keys)
    : m_reply(std::move(reply)), m_api(&api), m_sync(&sync), m_keys(&keys)
{
}

bool VaultActions::turnsOn(const QJsonObject& body)
{
    return CloudSyncAction::flag(body, QStringLiteral("enabled")).value_or(false);
}

void VaultActions::getVaultState() const
{
    m_reply.whenFinished(m_api->fetchSyncSettings(), [reply = m_reply](QFuture<QJsonObject> finished) {
        if (const std::optional<QString> failure = CloudSyncErrorText::of(finished)) {
            LOG(QStringLiteral("[CloudSync] vault state failed: ") + *failure);
            return;
        }
        // The service's keys, passed through unread.
        reply.now(QStringLiteral("vaultState"), {finished.result()});
    });
}

void VaultActions::setVaultEnabled(const QJsonObject& body) const
{
    if (turnsOn(body)) {
        if (!m_keys->isEnabled()) {
            m_reply.now(QStringLiteral("vaultError"), {needsEncryption});
            return;
        }
        switchTo(true);
        return;
    }
    // Turning the vault off deletes the server's copy: the owner confirms.
    // The closures hold the page only weakly, through the reply.
    const VaultActions actions = *this;
    // The first closure runs on refusal, the second on confirmation.
    PresenceGate::gate(
        PresenceGate::Action::vaultOff,
        [actions] {
            if (!actions.m_reply.pageExists())
                return;
            actions.m_reply.now(QStringLiteral("vaultError"), {notConfirmed});
            // The state is read in a later turn, so the error is handed over first.
            Dispatch::mainAsync([actions] {
                if (actions.m_reply.pageExists())
                    actions.getVaultState();
            });
        },
        [actions] {
            // If the page went away during the check, the vault stays as it was, even though the
            // owner confirmed.
            if (actions.m_reply.pageExists())
                actions.switchTo(false);
        });
}

void VaultActions::switchTo(bool enabled) const
{
    const VaultActions actions = *this;
    // A failed update ends here with the error: no upload starts and the state is not read again.
    PageReply::onMainThread(m_api->updateSyncSettings(enabled), [actions, enabled](QFuture<void> finished) {
        if (const std::optional<QString> failure = CloudSyncErrorText::of(finished)) {
            actions.m_reply.now(QStringLiteral("vaultError"), {*failure});
            return;
        }
        // The service keeps a copy from now on: everything goes up again,
        // whether or not the page is still there to hear about it.
        if (enabled)
            actions.m_sync->performInitialSync();
        Dispatch::mainAsync([actions] {
            if (actions.m_reply.pageExists())
                actions.getVaultState();
        });
    });
}

// The callback receives the number of files asked for, not the number restored.
void VaultActions::restoreImages() const
{
    m_sync->requestMissingMedia(
        [reply = m_reply](int requested) { reply.later(QStringLiteral("restoreImagesResult"), {requested}); });
}
