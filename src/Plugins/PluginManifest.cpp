#include "PluginManifest.h"

#include <QJsonArray>
#include <QJsonValue>
#include <cmath>

namespace {

// Reads one key of a JSON object by its expected type. Absent and null give
// nothing; a value of another type is an error.
class Reader {
public:
    Reader(const QJsonObject& object, QString prefix) : m_object(object), m_prefix(std::move(prefix)) {}

    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }

    std::optional<QString> optionalString(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString())
            return fail(key, QStringLiteral("a string")), std::nullopt;
        return value.toString();
    }
    QString string(const QString& key)
    {
        auto value = optionalString(key);
        if (!value && !failed())
            fail(key, QStringLiteral("a string"));
        return value.value_or(QString());
    }
    std::optional<qint64> optionalInteger(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        const double number = value.toDouble();
        if (!value.isDouble() || std::trunc(number) != number)
            return fail(key, QStringLiteral("an integer")), std::nullopt;
        return qint64(number);
    }
    std::optional<QStringList> optionalStrings(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isArray())
            return fail(key, QStringLiteral("an array of strings")), std::nullopt;
        QStringList strings;
        for (const QJsonValue& element : value.toArray()) {
            if (!element.isString())
                return fail(key, QStringLiteral("an array of strings")), std::nullopt;
            strings.append(element.toString());
        }
        return strings;
    }
    QStringList strings(const QString& key)
    {
        auto value = optionalStrings(key);
        if (!value && !failed())
            fail(key, QStringLiteral("an array of strings"));
        return value.value_or(QStringList());
    }
    // An optional nested object; `present` tells whether one was there.
    QJsonObject optionalObject(const QString& key, bool* present)
    {
        const QJsonValue value = m_object.value(key);
        *present = false;
        if (value.isUndefined() || value.isNull())
            return {};
        if (!value.isObject())
            return fail(key, QStringLiteral("an object")), QJsonObject();
        *present = true;
        return value.toObject();
    }
    void adopt(const Reader& nested)
    {
        if (nested.failed() && !failed())
            m_error = nested.error();
    }

private:
    void fail(const QString& key, const QString& expected)
    {
        if (!failed())
            m_error = QStringLiteral("\"%1%2\" must be %3").arg(m_prefix, key, expected);
    }

    const QJsonObject& m_object;
    QString m_prefix;
    QString m_error;
};

QJsonArray toArray(const QStringList& strings)
{
    return QJsonArray::fromStringList(strings);
}

} // namespace

std::optional<PluginManifest> PluginManifest::fromJson(const QJsonObject& object, QString* error)
{
    Reader reader(object, {});
    PluginManifest manifest;
    manifest.manifestVersion = reader.optionalInteger(QStringLiteral("manifestVersion"));
    manifest.id = reader.string(QStringLiteral("id"));
    manifest.name = reader.string(QStringLiteral("name"));
    manifest.version = reader.string(QStringLiteral("version"));
    manifest.description = reader.string(QStringLiteral("description"));
    manifest.author = reader.string(QStringLiteral("author"));
    manifest.entry = reader.string(QStringLiteral("entry"));
    manifest.icon = reader.optionalString(QStringLiteral("icon"));
    manifest.permissions = reader.strings(QStringLiteral("permissions"));

    bool present = false;
    const QJsonObject channels = reader.optionalObject(QStringLiteral("channels"), &present);
    if (present) {
        Reader nested(channels, QStringLiteral("channels."));
        manifest.channels = ChannelPermissions{nested.optionalStrings(QStringLiteral("own")),
                                               nested.optionalStrings(QStringLiteral("read")),
                                               nested.optionalStrings(QStringLiteral("write"))};
        reader.adopt(nested);
    }
    const QJsonObject backend = reader.optionalObject(QStringLiteral("backend"), &present);
    if (present) {
        Reader nested(backend, QStringLiteral("backend."));
        PluginBackend decoded;
        decoded.runtime = nested.string(QStringLiteral("runtime"));
        decoded.script = nested.string(QStringLiteral("script"));
        decoded.port = nested.optionalInteger(QStringLiteral("port"));
        decoded.deps = nested.optionalString(QStringLiteral("deps"));
        manifest.backend = decoded;
        reader.adopt(nested);
    }
    manifest.capturesKeys = reader.optionalStrings(QStringLiteral("capturesKeys"));
    manifest.exports = reader.optionalStrings(QStringLiteral("exports"));

    if (reader.failed()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return manifest;
}

QJsonObject PluginManifest::toJson() const
{
    // QJsonObject keeps its keys sorted, so the written order is the JSON
    // writer's; readers do not depend on it.
    QJsonObject object;
    if (manifestVersion)
        object.insert(QStringLiteral("manifestVersion"), double(*manifestVersion));
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("name"), name);
    object.insert(QStringLiteral("version"), version);
    object.insert(QStringLiteral("description"), description);
    object.insert(QStringLiteral("author"), author);
    object.insert(QStringLiteral("entry"), entry);
    if (icon)
        object.insert(QStringLiteral("icon"), *icon);
    object.insert(QStringLiteral("permissions"), toArray(permissions));
    if (channels) {
        QJsonObject nested;
        if (channels->own)
            nested.insert(QStringLiteral("own"), toArray(*channels->own));
        if (channels->read)
            nested.insert(QStringLiteral("read"), toArray(*channels->read));
        if (channels->write)
            nested.insert(QStringLiteral("write"), toArray(*channels->write));
        object.insert(QStringLiteral("channels"), nested);
    }
    if (backend) {
        QJsonObject nested;
        nested.insert(QStringLiteral("runtime"), backend->runtime);
        nested.insert(QStringLiteral("script"), backend->script);
        if (backend->port)
            nested.insert(QStringLiteral("port"), double(*backend->port));
        if (backend->deps)
            nested.insert(QStringLiteral("deps"), *backend->deps);
        object.insert(QStringLiteral("backend"), nested);
    }
    if (capturesKeys)
        object.insert(QStringLiteral("capturesKeys"), toArray(*capturesKeys));
    if (exports)
        object.insert(QStringLiteral("exports"), toArray(*exports));
    return object;
}

bool PluginManifest::isWellFormedTarget(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('*')) || name.contains(QLatin1Char(' ')))
        return false;
    return !name.contains(QLatin1Char('*')) || name.endsWith(QStringLiteral(".*"));
}

bool PluginManifest::isOwnedBy(const QString& channel, const QString& pluginId)
{
    return channel == pluginId || channel == pluginId + QStringLiteral(".*") ||
           channel.startsWith(pluginId + QLatin1Char('.'));
}
