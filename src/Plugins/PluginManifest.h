#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// Event channels and bus topics a plug-in owns, reads and writes.
struct ChannelPermissions {
    std::optional<QStringList> own;
    std::optional<QStringList> read;
    std::optional<QStringList> write;

    bool operator==(const ChannelPermissions&) const = default;
};

// A local back end that the companion helper runs for a plug-in.
struct PluginBackend {
    QString runtime;
    QString script;
    std::optional<qint64> port;
    std::optional<QString> deps;

    bool operator==(const PluginBackend&) const = default;
};

// A plug-in's manifest.json in memory. Absent optional fields stay apart
// from empty ones, so a manifest written back keeps what it said.
struct PluginManifest {
    std::optional<qint64> manifestVersion;
    QString id;
    QString name;
    QString version;
    QString description;
    QString author;
    QString entry;
    std::optional<QString> icon;
    QStringList permissions;
    std::optional<ChannelPermissions> channels;
    std::optional<PluginBackend> backend;
    std::optional<QStringList> capturesKeys;
    std::optional<QStringList> exports;

    bool operator==(const PluginManifest&) const = default;

    // Fails (with the reason in `error`) on a missing or null required key
    // or a value of the wrong type; unknown keys are ignored and optional
    // keys that are null count as absent.
    static std::optional<PluginManifest> fromJson(const QJsonObject& object, QString* error = nullptr);
    // Keys in the manifest's order; absent optional fields are left out.
    QJsonObject toJson() const;

    // A channel or target name: not empty, not "*" nor starting with "*",
    // no space, and "*" only as a final ".*".
    static bool isWellFormedTarget(const QString& name);
    // Whether the channel belongs to the plug-in `pluginId`: the id itself,
    // the id + ".*", or anything under the id + ".".
    static bool isOwnedBy(const QString& channel, const QString& pluginId);
};
