/*
 * Keeps items in a hash behind one mutex and wipes stored bytes when they are replaced, removed or
 * the store is destroyed. add refuses an account that exists, where write replaces it, and remove
 * succeeds even when there was nothing to remove.
 */
#include "MemoryItemStore.h"

MemoryItemStore::~MemoryItemStore()
{
    for (QByteArray& bytes : m_items)
        KeychainRead::wipe(bytes);
}

KeychainRead MemoryItemStore::read(const QString& account)
{
    std::lock_guard lock(m_lock);
    const auto it = m_items.constFind(account);
    return it == m_items.constEnd() ? KeychainRead::notFound() : KeychainRead::found(*it);
}

OSStatus MemoryItemStore::write(const QByteArray& bytes, const QString& account)
{
    std::lock_guard lock(m_lock);
    // operator[] inserts an empty entry for a new account, so the wipe below then has nothing to
    // clear.
    QByteArray& slot = m_items[account];
    KeychainRead::wipe(slot);
    slot = bytes;
    return KeychainStatus::success;
}

OSStatus MemoryItemStore::add(const QByteArray& bytes, const QString& account)
{
    std::lock_guard lock(m_lock);
    if (m_items.contains(account))
        return KeychainStatus::duplicateItem;
    m_items.insert(account, bytes);
    return KeychainStatus::success;
}

OSStatus MemoryItemStore::remove(const QString& account)
{
    std::lock_guard lock(m_lock);
    auto it = m_items.find(account);
    if (it != m_items.end()) {
        // Must come before the erase, which invalidates the iterator.
        KeychainRead::wipe(*it);
        m_items.erase(it);
    }
    return KeychainStatus::success;
}

QStringList MemoryItemStore::accounts() const
{
    std::lock_guard lock(m_lock);
    return m_items.keys();
}
