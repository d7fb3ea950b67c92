/*
 * Routes one service's items between two stores, with a marker per item choosing which is read
 * first. write() and add() put the bytes in the vault and read them back; a match sets the marker
 * that read() consults. remove() clears the marker along with both copies.
 */
#include "VaultRouter.h"

#include "KeyVault.h"
#include "LegacyKeychain.h"
#include "VaultKeychain.h"

VaultRouter::VaultRouter(const QString& service)
    : VaultRouter(service, std::make_shared<VaultKeychain>(), std::make_shared<LegacyKeychain>(),
                  VerificationMarkers())
{
}

VaultRouter::VaultRouter(const QString& service, std::shared_ptr<RawKeychain> vault,
                         std::shared_ptr<RawKeychain> legacy, VerificationMarkers markers)
    : m_service(service), m_vault(std::move(vault)), m_legacy(std::move(legacy)), m_markers(markers)
{
}

KeychainRead VaultRouter::read(const QString& account) const
{
    const VaultItem item = KeyVault::item(m_service, account);
    if (m_markers.isVerified(m_service, account)) {
        KeychainRead answer = m_vault->read(item);
        // Only notFound falls through. A failed vault read is returned as it is, since the login
        // store, never written here, may hold older bytes.
        if (!answer.isNotFound())
            return answer;
        // Deleted from the vault behind our back: back to the login store,
        // and to the vault once more when that has nothing either.
        m_markers.remove(m_service, account);
        answer = m_legacy->read(item);
        if (answer.isNotFound())
            answer = m_vault->read(item);
        return answer;
    }
    KeychainRead answer = m_legacy->read(item);
    if (answer.isNotFound())
        answer = m_vault->read(item);
    return answer;
}

void VaultRouter::markWhenReadBack(const VaultItem& item, const QByteArray& bytes) const
{
    const KeychainRead back = m_vault->read(item);
    // A failed or differing read leaves the marker as it was, and the caller still gets the
    // write's own status.
    if (back.isFound() && back.bytes() == bytes)
        m_markers.setVerified(m_service, item.account);
}

OSStatus VaultRouter::write(const QByteArray& bytes, const QString& account) const
{
    const VaultItem item = KeyVault::item(m_service, account);
    OSStatus status = m_vault->update(bytes, item);
    // For a new item the update answers itemNotFound, so the add runs and its status is the one
    // returned.
    if (status == KeychainStatus::itemNotFound)
        status = m_vault->add(bytes, item);
    if (status == KeychainStatus::success)
        markWhenReadBack(item, bytes);
    return status;
}

OSStatus VaultRouter::add(const QByteArray& bytes, const QString& account) const
{
    const VaultItem item = KeyVault::item(m_service, account);
    const OSStatus status = m_vault->add(bytes, item);
    if (status == KeychainStatus::success)
        markWhenReadBack(item, bytes);
    return status;
}

OSStatus VaultRouter::remove(const QString& account) const
{
    const VaultItem item = KeyVault::item(m_service, account);
    // Cleared first, so an interrupted removal leaves no marker for an item already gone.
    m_markers.remove(m_service, account);
    const OSStatus vaultStatus = m_vault->remove(item);
    const OSStatus legacyStatus = m_legacy->remove(item);
    // For an item only in the login store, the vault answers itemNotFound and the login store's
    // success is returned.
    return vaultStatus == KeychainStatus::success ? KeychainStatus::success : legacyStatus;
}
