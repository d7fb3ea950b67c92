#pragma once

#include "RawKeychain.h"

#include <QHash>
#include <QList>
#include <mutex>
#include <optional>

// A keychain store kept in memory, so that everything above the keychain
// runs without one: tests script its read answers and failure statuses and
// look at the calls it counted. Each operation runs whole under one lock.
class MemoryRawKeychain : public RawKeychain {
public:
    MemoryRawKeychain() = default;
    ~MemoryRawKeychain() override;
    MemoryRawKeychain(const MemoryRawKeychain&) = delete;
    MemoryRawKeychain& operator=(const MemoryRawKeychain&) = delete;

    // Counts the read; a scripted answer for the account comes first (first
    // in, first out), then `readStatus` as unavailable, then the stored item.
    KeychainRead read(const VaultItem& item) override;
    // The accounts of the stored items of the service, sorted.
    QStringList list(const QString& service) override;
    // Records the account; refused with `addStatus` when set, duplicateItem
    // when the item is stored.
    OSStatus add(const QByteArray& bytes, const VaultItem& item) override;
    // Records the account; refused with `addStatus` when set, itemNotFound
    // when the item is not stored.
    OSStatus update(const QByteArray& bytes, const VaultItem& item) override;
    // Records the account and removes the item; always success.
    OSStatus remove(const VaultItem& item) override;

    // Canned answers for reads of the account (any service), used in order.
    void script(const QString& account, const QList<KeychainRead>& answers);
    // Not success: what add and update answer, storing nothing.
    void setAddStatus(OSStatus status);
    // Set: what unscripted reads answer, as unavailable.
    void setReadStatus(std::optional<OSStatus> status);

    // Puts the item in place without counting a write.
    void store(const QByteArray& bytes, const VaultItem& item);
    // The stored bytes of the item, without counting a read.
    std::optional<QByteArray> stored(const VaultItem& item) const;
    QList<VaultItem> storedItems() const;

    int reads() const;
    // The account of every add and update, in call order.
    QStringList writes() const;
    // The account of every remove, in call order.
    QStringList deletes() const;

private:
    mutable std::mutex m_lock;
    QHash<VaultItem, QByteArray> m_items;
    QHash<QString, QList<KeychainRead>> m_scripted;
    OSStatus m_addStatus = KeychainStatus::success;
    std::optional<OSStatus> m_readStatus;
    int m_reads = 0;
    QStringList m_writes;
    QStringList m_deletes;
};
