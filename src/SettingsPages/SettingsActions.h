#pragma once

#include "SettingsPages/AccessLevels.h"

#include <QJsonValue>
#include <QString>
#include <functional>

class SettingsMessage;

// What the settings page's messages do, apart from the page: reads and
// typed writes of the user defaults, access levels, plug-in actions, and
// the replies, each one call of a page function built by PageReplyScript.
// The file panel and the hot-key recorder belong to the page's host and are
// reached through hooks. Every change is announced as "SettingsChanged".
// Main thread only.
class SettingsActions {
public:
    static inline const QString settingsChanged = QStringLiteral("SettingsChanged");

    struct Hooks {
        // Evaluates a reply script in the page.
        std::function<void(const QString& script)> evaluate;
        // Shows the file panel; the host calls fileChosen() with the choice.
        std::function<void(const SettingsMessage& message)> openFile;
        // Arms the hot-key recorder with the page's message.
        std::function<void(const SettingsMessage& message)> recordHotkey;
    };

    SettingsActions(AccessLevels& access, Hooks hooks);

    // One message body as the page posted it.
    void handle(const QJsonValue& body);
    // A chosen file or folder: its path stored as text under the storage key
    // and told to the page under the page's key.
    void fileChosen(const QString& key, const QString& storageKey, const QString& path);

private:
    void handleGet(const SettingsMessage& message);
    // Stores the value, then answers "settingSaved" with whether it is in
    // force, after showing the row what is in force when it is not.
    void handleSet(const SettingsMessage& message);
    // The page shown what is kept for the key, and told the change was not.
    void notSaved(const SettingsMessage& message);
    void handlePluginAction(const SettingsMessage& message);
    void reply(const QString& function, const QJsonValue& key, const QJsonValue& value);

    AccessLevels& m_access;
    Hooks m_hooks;
};
