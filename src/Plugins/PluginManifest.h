#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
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
    // The same from the file's bytes; text that is not one JSON object fails.
    static std::optional<PluginManifest> fromJson(const QByteArray& json, QString* error = nullptr);

    // Compact JSON with the keys in the manifest's own order (QJsonObject
    // would sort them); absent optional fields are left out, never null.
    QByteArray encoded() const;
    // A JSON array of manifests, each as encoded().
    static QByteArray encodeList(const QList<PluginManifest>& manifests);
    // The encoded manifest as an object, for callers that build JSON around
    // it; its keys come out sorted.
    QJsonObject toJson() const;

    // One message per problem, in a fixed order; empty when acceptable.
    QStringList validate() const;

    // Caps on the names a manifest asks for (its permissions and each of its
    // three channel lists): every name becomes a grant in the database and
    // an entry of the seeded-target record in the settings file, so a
    // manifest without caps could fill both. The built-in plug-ins list at
    // most 4 names in a list, none longer than 9 characters, and the
    // longest channel the application names itself (an assistant session's
    // messages) has 60; at the caps a manifest asks for at most 128 scopes,
    // some 30 KB in the settings file.
    static constexpr qsizetype maximumTargetLength = 128;
    static constexpr qsizetype maximumTargetsPerList = 32;

    // Lower-case letters, digits and inner hyphens only. Ids name folders,
    // tabs and scope subjects, so every place that takes an id from outside
    // refuses one failing this before using it.
    static bool isValidId(const QString& id);
    // Ids no plug-in may take: the application's own namespaces.
    static const QSet<QString>& reservedIds();

    // A channel or target name: not empty, not "*" nor starting with "*",
    // no space, control, format or line-separator character, none that
    // shows nothing, and "*" only as a final ".*".
    static bool isWellFormedTarget(const QString& name);
    // The first character of the text that shows nothing, when it holds
    // one: the default-ignorable code points, which renderers draw as
    // nothing (joiners, variation selectors, tags, fillers, unassigned
    // ones among them), and the blanks that are letters or symbols (the
    // Hangul fillers, the braille blank). In what the consent alert shows
    // of a manifest (its name, author and target names) they would let it
    // pass off spacing as words, or a name as empty.
    static std::optional<char32_t> firstCharacterShowingNothing(const QString& text);
    // Whether the channel belongs to the plug-in `pluginId`: the id itself,
    // the id + ".*", or anything under the id + ".".
    static bool isOwnedBy(const QString& channel, const QString& pluginId);
};
