/*
 * Locks each read and write singly; the two together aren't atomic.
 */
#include "AtomicFlag.h"

bool AtomicFlag::get() const
{
    std::lock_guard guard(m_lock);
    return m_flag;
}

void AtomicFlag::set(bool value)
{
    std::lock_guard guard(m_lock);
    m_flag = value;
}
