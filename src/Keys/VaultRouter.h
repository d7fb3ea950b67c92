#pragma once

#include "Platform/RawKeychain.h"
#include "VerificationMarkers.h"

#include <memory>

// Decides, item by item of one service, which store to read and where to
// write. An item counts as living in the vault once its bytes were written
// there and read back equal (its verification marker): until then reads go
// to the login store first and to the vault when the login store has no
// such item. Writes go to the vault only; the login store is never written.
// A read that cannot be answered is passed on as unavailable, never turned
// into notFound. Holds no lock; callable from any thread.
class VaultRouter {
public:
    // Over a new VaultKeychain, a new LegacyKeychain and the standard
    // user defaults.
    explicit VaultRouter(const QString& service);
    VaultRouter(const QString& service, std::shared_ptr<RawKeychain> vault, std::shared_ptr<RawKeychain> legacy,
                VerificationMarkers markers);

    const QString& service() const { return m_service; }

    KeychainRead read(const QString& account) const;
    // Creates or replaces the vault's item; marks it verified when it reads
    // back equal. The status of the update (or of the add it fell back to).
    OSStatus write(const QByteArray& bytes, const QString& account) const;
    // Creates the vault's item only; duplicateItem when it exists.
    OSStatus add(const QByteArray& bytes, const QString& account) const;
    // Unmarks, then deletes from the vault and from the login store:
    // success when the vault's deletion succeeded, else the login store's
    // status.
    OSStatus remove(const QString& account) const;

private:
    void markWhenReadBack(const VaultItem& item, const QByteArray& bytes) const;

    QString m_service;
    std::shared_ptr<RawKeychain> m_vault;
    std::shared_ptr<RawKeychain> m_legacy;
    VerificationMarkers m_markers;
};
