#pragma once

#include "Bridge/CallReply.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The settings calls of one plug-in: the application's public settings to
// read, and the plug-in's own values kept in the user defaults under
// "plugin.<id>.<key>". The assistant's own "access.<namespace>" values also
// set its access dial in the scope store.
class SettingsNamespace {
public:
    static const QStringList publicSettingKeys;
    static const QStringList dialLevels;

    explicit SettingsNamespace(const QString& pluginId);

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
    QString ownPrefix() const;

    QString m_pluginId;
};
