#pragma once

#include "KeyItemStore.h"

#include <QHash>
#include <mutex>

// A key store kept in memory: reads answer found or notFound only, writes
// always succeed. Each operation runs under one lock.
class MemoryItemStore : public KeyItemStore {
public:
    MemoryItemStore() = default;
    ~MemoryItemStore() override;
    MemoryItemStore(const MemoryItemStore&) = delete;
    MemoryItemStore& operator=(const MemoryItemStore&) = delete;

    KeychainRead read(const QString& account) override;
    OSStatus write(const QByteArray& bytes, const QString& account) override;
    OSStatus add(const QByteArray& bytes, const QString& account) override;
    OSStatus remove(const QString& account) override;

    QStringList accounts() const;

private:
    mutable std::mutex m_lock;
    QHash<QString, QByteArray> m_items;
};
