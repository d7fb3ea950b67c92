#pragma once

#include <QString>
#include <QUuid>
#include <functional>

class ClipboardManager;
class DatabasePool;

// The lock and unlock rules behind the password overlay and the row's lock
// entries, over the manager's calls. Every call names the item it acts on
// (the clicked row's item), never "whatever the preview shows". Main thread.
class PasswordFlow {
public:
    enum class Action { set, unlock };

    // What a submit or row action led to.
    struct Outcome {
        // The overlay closes and the view refreshes (history, filter, preview).
        bool done = false;
        // Otherwise the message for the overlay's red line.
        QString message;
        // Remove Password on an item locked again meanwhile: open the unlock
        // overlay instead.
        bool needsUnlock = false;
    };

    // Hears the outcome on the main thread.
    using Finished = std::function<void(const Outcome&)>;

    PasswordFlow(ClipboardManager& manager, DatabasePool& database);

    // The overlay's submit for the item `itemId`. "set" checks the entry and
    // its confirmation, "unlock" checks the stored hash; a failed store write
    // keeps the overlay open with an error. The store is written and read
    // off the main thread, so `finished` hears of it later; an entry refused
    // before that is answered at once.
    void submit(Action action, const QUuid& itemId, const QString& password, const QString& confirmation,
                Finished finished);
    // Row action Lock.
    Outcome lock(const QUuid& itemId);
    // Row action Remove Password; answered at once when the item needs
    // unlocking first, else once the store was written.
    void removePassword(const QUuid& itemId, Finished finished);

    static QString title(Action action);        // "Set Password" / "Unlock"
    static QString buttonTitle(Action action);  // "Set" / "Unlock"
    static QString actionName(Action action);   // "set" / "unlock"

    static QString emptyPasswordMessage();
    static QString mismatchMessage();
    static QString wrongPasswordMessage();
    static QString setFailedMessage();
    static QString removeFailedMessage();

private:
    ClipboardManager& m_manager;
    DatabasePool& m_database;
};
