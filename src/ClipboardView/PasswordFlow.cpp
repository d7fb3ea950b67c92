/*
 * Sets, checks, relocks and removes an item's password and turns each result into an Outcome.
 * Entries that can be refused at once are answered before the call returns; the others wait for a
 * QFuture<bool>, which whenAnswered brings back to the main thread before `finished` runs. Callers
 * must therefore cope with `finished` running either inside the call or well after it.
 */
#include "ClipboardView/PasswordFlow.h"

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabasePool.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>

PasswordFlow::PasswordFlow(ClipboardManager& manager, DatabasePool& database)
    : m_manager(manager), m_database(database)
{
}

namespace {

// Hands the stored answer to `finished` on the main thread.
void whenAnswered(QFuture<bool> answer, std::function<void(bool)> finished)
{
    // The continuation runs in the application object's thread. It takes the QFuture rather than a
    // bool so that it also runs for a failed one, whose exception result() throws again here.
    answer.then(QCoreApplication::instance(), [finished = std::move(finished)](QFuture<bool> done) {
        bool value = false;
        try {
            value = done.result();
        } catch (const std::exception&) {
            // A store that cannot be read cannot confirm the password.
            value = false;
        }
        finished(value);
    });
}

} // namespace

void PasswordFlow::submit(Action action, const QUuid& itemId, const QString& password, const QString& confirmation,
                          Finished finished)
{
    if (action == Action::set) {
        // Checked before the comparison, since two empty fields would match.
        if (password.isEmpty())
            return finished({false, emptyPasswordMessage(), false});
        if (password != confirmation)
            return finished({false, mismatchMessage(), false});
        whenAnswered(m_manager.setPassword(itemId, password), [finished](bool stored) {
            finished(stored ? Outcome{true, QString(), false} : Outcome{false, setFailedMessage(), false});
        });
        return;
    }
    // Off the main thread, which would otherwise answer "wrong" while the
    // database moves to another file.
    QFuture<bool> check = m_database.readAsync([itemId, password](Database& db) {
        // A static call on the pool's connection: the manager itself is not touched off the main
        // thread.
        return ClipboardManager::checkPasswordInDatabase(db, itemId, password);
    });
    // The manager may be gone when the answer arrives, hence the guarded pointer. `this` is not
    // captured, so the answer does not need this PasswordFlow to be alive either.
    QPointer<ClipboardManager> manager(&m_manager);
    whenAnswered(check, [manager, itemId, finished](bool matches) {
        if (!matches || !manager)
            return finished({false, wrongPasswordMessage(), false});
        // Unlocked before `finished` runs, so a refresh made there already finds the item open.
        manager->unlockItem(itemId);
        finished({true, QString(), false});
    });
}

PasswordFlow::Outcome PasswordFlow::lock(const QUuid& itemId)
{
    m_manager.relockItem(itemId);
    return {true, QString(), false};
}

void PasswordFlow::removePassword(const QUuid& itemId, Finished finished)
{
    // The message stays empty because this is no error to display; needsUnlock alone carries the
    // answer.
    if (!m_manager.isItemUnlocked(itemId))
        return finished({false, QString(), true});
    whenAnswered(m_manager.removePassword(itemId), [finished](bool stored) {
        finished(stored ? Outcome{true, QString(), false} : Outcome{false, removeFailedMessage(), false});
    });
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
