#pragma once

#include "Bridge/CallReply.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

// The settings calls of one plug-in: the application's public settings to
// read, and the plug-in's own values kept in the user defaults under
// "plugin.<id>.<key>". The assistant's own "access.<namespace>" values also
// set its access dial in the scope store.
//
// What a plug-in keeps is counted as the settings file stores it: each entry
// with its key, in the file's JSON form. The file holds every setting of the
// application and is rewritten whole at each change and read whole at launch,
// so a plug-in's share is kept small; a call over a cap stores nothing.
class SettingsNamespace {
public:
    // One value: a plug-in's preferences and state fit many times over;
    // larger data belongs in its events in the database.
    static constexpr qint64 maximumValueSize = qint64(1) * 1024 * 1024;
    // All of one plug-in's values: a rewrite of that much takes tens of
    // milliseconds, and fifteen plug-ins at their cap still fit beside the
    // application's own settings in the 128 MiB the settings file may hold.
    static constexpr qint64 maximumPluginSize = qint64(8) * 1024 * 1024;

    static const QStringList publicSettingKeys;
    static const QStringList dialLevels;

    // `catalogueCopyWhenMade`: the calling bridge's standing (AccessDecision).
    SettingsNamespace(const QString& pluginId, bool catalogueCopyWhenMade);

    // "get", "getAll", "getOwn", "setOwn", "getAllOwn"; any thread.
    CallReply handle(const QString& method, const QJsonObject& args) const;

    // Letters, digits, "-" and "_", not empty.
    static bool isValidDialTarget(const QString& target);

private:
    CallReply get(const QJsonObject& args) const;
    CallReply getAll(const QJsonObject& args) const;
    CallReply getOwn(const QJsonObject& args) const;
    CallReply setOwn(const QJsonObject& args) const;
    CallReply getAllOwn() const;
    // The stored value under the key, else the call's "default", else none.
    static CallReply storedOrDefault(const QString& key, const QJsonObject& args);
    // Whether the assistant's "access." values may move its access dial.
    bool mayMoveDial() const;
    QString ownPrefix() const;
    // Stores one value within the caps; the error text when it is refused.
    std::optional<QString> store(const QString& key, const QVariant& value) const;
    // The bytes this plug-in's values take, the entry under `except` left out.
    qint64 storedSize(const QString& except) const;

    QString m_pluginId;
    bool m_catalogueCopyWhenMade = false;
};
