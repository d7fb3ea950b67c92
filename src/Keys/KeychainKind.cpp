/*
 * Forwards calls to the current store and returns the status of each write through answered, where
 * a subclass can react to it or replace it. read hands over only an unavailable status and returns
 * the store's own answer unchanged.
 */
#include "KeychainKind.h"

KeychainRead KeychainKind::read(const VaultItem& item)
{
    KeychainRead answer = store().read(item);
    if (answer.isUnavailable())
        answered(answer.status());
    return answer;
}

QStringList KeychainKind::list(const QString& service)
{
    return store().list(service);
}

OSStatus KeychainKind::add(const QByteArray& bytes, const VaultItem& item)
{
    return answered(store().add(bytes, item));
}

OSStatus KeychainKind::update(const QByteArray& bytes, const VaultItem& item)
{
    return answered(store().update(bytes, item));
}

OSStatus KeychainKind::remove(const VaultItem& item)
{
    return answered(store().remove(item));
}
