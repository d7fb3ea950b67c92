#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QJsonObject>
#include <QString>
#include <optional>

// What the clipboard manager asks of the services above it: the sync engine,
// the encryption keys, the plug-in bus and the system search index. The shell
// implements it with the real services and installs it at launch; tests
// install one that records the requests.
class ClipboardManagerEffects {
public:
    virtual ~ClipboardManagerEffects() = default;

    // This device's id, the source of every event and operation made here.
    virtual QString deviceID() = 0;
    // Asks the sync engine to push soon; called from any thread.
    virtual void schedulePush() = 0;
    // The text sealed for the plug-in bus; nothing when it cannot be sealed.
    virtual std::optional<QString> encryptString(const QString& text) = 0;
    // Broadcasts a message on the plug-in bus.
    virtual void publish(const QJsonObject& message) = 0;
    // Adds or replaces the system search entry of a stored clipboard event.
    virtual void indexClipboardItem(const QString& eventId, const std::optional<QString>& text,
                                    ClipboardItemType type, bool isFavorite) = 0;
    // Removes the system search entry of a stored clipboard event.
    virtual void removeClipboardItem(const QString& eventId) = 0;

    // The effects the shared manager is made with: the ones installed by the
    // shell, or, before that, ones that do nothing.
    static ClipboardManagerEffects& shared();
    // Installed once at launch, before the shared manager is first used; not
    // owned, lives until the process ends.
    static void install(ClipboardManagerEffects& effects);
};
