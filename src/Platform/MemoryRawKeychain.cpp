/*
 * Answers keychain calls from a hash in memory, with replies and failures that can be set
 * beforehand. A read tries the scripted answers, then the set failure, then the stored item; add
 * and update log the account before the set status may refuse them, so refused attempts appear in
 * the log too. Bytes that are replaced or removed are wiped first. Each operation takes the lock
 * once and calls no other locking one, because the mutex is not recursive.
 */
#include "MemoryRawKeychain.h"

#include <algorithm>

MemoryRawKeychain::~MemoryRawKeychain()
{
    for (QByteArray& bytes : m_items)
        KeychainRead::wipe(bytes);
}

KeychainRead MemoryRawKeychain::read(const VaultItem& item)
{
    std::lock_guard lock(m_lock);
    ++m_reads;
    auto scripted = m_scripted.find(item.account);
    // A list that is used up stays in the hash, so an empty one counts as no script. With two
    // answers queued, the third read falls through to the status and the store.
    if (scripted != m_scripted.end() && !scripted->isEmpty())
        return scripted->takeFirst();
    if (m_readStatus)
        return KeychainRead::unavailable(*m_readStatus);
    const auto stored = m_items.constFind(item);
    return stored == m_items.constEnd() ? KeychainRead::notFound() : KeychainRead::found(*stored);
}

QStringList MemoryRawKeychain::list(const QString& service)
{
    std::lock_guard lock(m_lock);
    QStringList accounts;
    for (auto it = m_items.constBegin(); it != m_items.constEnd(); ++it) {
        if (it.key().service == service)
            accounts << it.key().account;
    }
    // QHash iterates in no fixed order; sorting makes the result repeatable.
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

OSStatus MemoryRawKeychain::add(const QByteArray& bytes, const VaultItem& item)
{
    std::lock_guard lock(m_lock);
    m_writes << item.account;
    if (m_addStatus != KeychainStatus::success)
        return m_addStatus;
    if (m_items.contains(item))
        return KeychainStatus::duplicateItem;
    m_items.insert(item, bytes);
    return KeychainStatus::success;
}

OSStatus MemoryRawKeychain::update(const QByteArray& bytes, const VaultItem& item)
{
    std::lock_guard lock(m_lock);
    m_writes << item.account;
    if (m_addStatus != KeychainStatus::success)
        return m_addStatus;
    auto stored = m_items.find(item);
    if (stored == m_items.end())
        return KeychainStatus::itemNotFound;
    KeychainRead::wipe(*stored);
    *stored = bytes;
    return KeychainStatus::success;
}

OSStatus MemoryRawKeychain::remove(const VaultItem& item)
{
    std::lock_guard lock(m_lock);
    m_deletes << item.account;
    auto stored = m_items.find(item);
    // Removing an item that is not stored changes nothing but the log.
    if (stored != m_items.end()) {
        KeychainRead::wipe(*stored);
        m_items.erase(stored);
    }
    return KeychainStatus::success;
}

void MemoryRawKeychain::script(const QString& account, const QList<KeychainRead>& answers)
{
    std::lock_guard lock(m_lock);
    // Appends behind answers still queued, so a second call does not replace the first.
    m_scripted[account] += answers;
}

void MemoryRawKeychain::setAddStatus(OSStatus status)
{
    std::lock_guard lock(m_lock);
    m_addStatus = status;
}

void MemoryRawKeychain::setReadStatus(std::optional<OSStatus> status)
{
    std::lock_guard lock(m_lock);
    m_readStatus = status;
}

void MemoryRawKeychain::store(const QByteArray& bytes, const VaultItem& item)
{
    std::lock_guard lock(m_lock);
    // operator[] makes an empty entry for a new item, so insertion and replacement share one path.
    // Unlike add, this overwrites a duplicate and ignores the set status.
    QByteArray& slot = m_items[item];
    KeychainRead::wipe(slot);
    slot = bytes;
}

std::optional<QByteArray> MemoryRawKeychain::stored(const VaultItem& item) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_items.constFind(item);
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

QList<VaultItem> MemoryRawKeychain::storedItems() const
{
    std::lock_guard lock(m_lock);
    return m_items.keys();
}

int MemoryRawKeychain::reads() const
{
    std::lock_guard lock(m_lock);
    return m_reads;
}

QStringList MemoryRawKeychain::writes() const
{
    std::lock_guard lock(m_lock);
    return m_writes;
}

QStringList MemoryRawKeychain::deletes() const
{
    std::lock_guard lock(m_lock);
    return m_deletes;
}
