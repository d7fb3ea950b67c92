#include "ClipboardView/PasswordFlow.h"

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabasePool.h"

PasswordFlow::PasswordFlow(ClipboardManager& manager, DatabasePool& database)
    : m_manager(manager), m_database(database)
{
}

PasswordFlow::Outcome PasswordFlow::submit(Action action, const QUuid& itemId, const QString& password,
                                           const QString& confirmation)
{
    if (action == Action::set) {
        if (password.isEmpty())
            return {false, emptyPasswordMessage(), false};
        if (password != confirmation)
            return {false, mismatchMessage(), false};
        if (!m_manager.setPassword(itemId, password))
            return {false, setFailedMessage(), false};
        return {true, QString(), false};
    }
    bool matches = false;
    try {
        matches = m_database.read(
            [&](Database& db) { return ClipboardManager::checkPasswordInDatabase(db, itemId, password); });
    } catch (const std::exception&) {
        // A store that cannot be read cannot confirm the password.
        matches = false;
    }
    if (!matches)
        return {false, wrongPasswordMessage(), false};
    m_manager.unlockItem(itemId);
    return {true, QString(), false};
}

PasswordFlow::Outcome PasswordFlow::lock(const QUuid& itemId)
{
    m_manager.relockItem(itemId);
    return {true, QString(), false};
}

PasswordFlow::Outcome PasswordFlow::removePassword(const QUuid& itemId)
{
    if (!m_manager.isItemUnlocked(itemId))
        return {false, QString(), true};
    if (!m_manager.removePassword(itemId))
        return {false, removeFailedMessage(), false};
    return {true, QString(), false};
}

QString PasswordFlow::title(Action action)
{
    return action == Action::set ? QStringLiteral("Set Password") : QStringLiteral("Unlock");
}

QString PasswordFlow::buttonTitle(Action action)
{
    return action == Action::set ? QStringLiteral("Set") : QStringLiteral("Unlock");
}

QString PasswordFlow::actionName(Action action)
{
    return action == Action::set ? QStringLiteral("set") : QStringLiteral("unlock");
}

QString PasswordFlow::emptyPasswordMessage() { return QStringLiteral("Enter a password"); }
QString PasswordFlow::mismatchMessage() { return QStringLiteral("Passwords don't match"); }
QString PasswordFlow::wrongPasswordMessage() { return QStringLiteral("Wrong password"); }
QString PasswordFlow::setFailedMessage() { return QStringLiteral("Could not set the password"); }
QString PasswordFlow::removeFailedMessage() { return QStringLiteral("Could not remove the password"); }
