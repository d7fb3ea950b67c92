/*
 * Answers one plug-in's settings calls: handle() picks the method by name, the method checks its
 * own arguments, and the outcome goes back as a CallReply. Public settings are read through a
 * fixed list of keys, while the plug-in's own values sit in the same user defaults under the
 * prefix that ownPrefix() builds. Writes go from setOwn() to store(), which measures what the
 * plug-in already keeps and writes under one lock shared by all instances. For the plug-in
 * "claude", a text set under an "access." key is also handed to the scope store as a level.
 */
#include "SettingsNamespace.h"

#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"

#include <QJsonArray>
#include <mutex>

namespace {

const QString claudeId = QStringLiteral("claude");
const QString dialPrefix = QStringLiteral("access.");

// A null nested in a value: the user defaults keep no null, and writing one
// would read back as an empty text after the next launch.
bool holdsNull(const QJsonValue& value)
{
    // Only a real null counts: an undefined value, as an absent argument gives, falls through to
    // false. The search goes down through arrays and objects, so {"a": [1, null]} is found by way
    // of the object, then the array, then its second item.
    if (value.isNull())
        return true;
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            if (holdsNull(item))
                return true;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            if (holdsNull(it.value()))
                return true;
    }
    return false;
}

// Plug-ins keep tokens among their own values: the log names the kind and
// size of a value, never its content.
QString logDescription(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return QStringLiteral("<bool>");
    case QJsonValue::Double:
        return QStringLiteral("<number>");
    case QJsonValue::String:
        return QStringLiteral("<text of %1 characters>").arg(value.toString().size());
    case QJsonValue::Array:
        return QStringLiteral("<array of %1 items>").arg(value.toArray().size());
    case QJsonValue::Object:
        return QStringLiteral("<object of %1 keys>").arg(value.toObject().size());
    // Null and undefined both end here, so a cleared value is logged as "nil".
    default:
        return QStringLiteral("nil");
    }
}

// A key is a plug-in's text of any length: a long one is told by its length.
QString logKey(const QString& key)
{
    constexpr qsizetype longest = 200;
    return key.size() <= longest ? key : QStringLiteral("<key of %1 characters>").arg(key.size());
}

// One plug-in's size check and write happen as one step, so two calls at
// once cannot both pass the check on the same room.
std::mutex ownValuesLock;

} // namespace

// The only keys get() and getAll() will read. Adding a name here opens that setting to plug-ins
// through both calls.
const QStringList SettingsNamespace::publicSettingKeys = {
    QStringLiteral("fontSize"),       QStringLiteral("fontFamily"),     QStringLiteral("theme"),
    QStringLiteral("appearance"),     QStringLiteral("showLineNumbers"), QStringLiteral("editorWordWrap"),
    QStringLiteral("tabSize"),        QStringLiteral("spellCheck"),
};

// Compared as exact text in setOwn(), so "Full" is not a level.
const QStringList SettingsNamespace::dialLevels = {QStringLiteral("off"), QStringLiteral("read"),
                                                   QStringLiteral("full")};

SettingsNamespace::SettingsNamespace(const QString& pluginId, bool catalogueCopyWhenMade)
    : m_pluginId(pluginId), m_catalogueCopyWhenMade(catalogueCopyWhenMade)
{
}

CallReply SettingsNamespace::handle(const QString& method, const QJsonObject& args) const
{
    if (method == u"get")
        return get(args);
    if (method == u"getAll")
        return getAll(args);
    if (method == u"getOwn")
        return getOwn(args);
    if (method == u"setOwn")
        return setOwn(args);
    if (method == u"getAllOwn")
        return getAllOwn();
    return CallReply::failure(QStringLiteral("Unknown settings method: ") + method);
}

bool SettingsNamespace::isValidDialTarget(const QString& target)
{
    // Checked apart, because the loop below would let an empty target through. Letters and digits
    // are Unicode ones, so "é" passes, while a dot, a space or a slash is refused.
    if (target.isEmpty())
        return false;
    for (const QChar c : target) {
        if (!c.isLetter() && !c.isDigit() && c != u'-' && c != u'_')
            return false;
    }
    return true;
}

QString SettingsNamespace::ownPrefix() const
{
    // The closing dot keeps ids with a common start apart: the prefix "plugin.note." does not
    // match a key of the plug-in "notes".
    return QStringLiteral("plugin.") + m_pluginId + u'.';
}

CallReply SettingsNamespace::storedOrDefault(const QString& key, const QJsonObject& args)
{
    // Presence decides, not the value: a stored false, 0 or empty text is returned and the default
    // is left alone.
    if (const std::optional<QVariant> stored = UserDefaults::shared().object(key))
        return CallReply::success(QJsonValue::fromVariant(*stored));
    const QJsonValue fallback = args.value(QStringLiteral("default"));
    // A missing default and a null one both give a successful reply without a value, so a caller
    // can't mistake an unset key for a failed call.
    if (fallback.isUndefined() || fallback.isNull())
        return CallReply::success(std::nullopt);
    return CallReply::success(fallback);
}

CallReply SettingsNamespace::get(const QJsonObject& args) const
{
    const QJsonValue key = args.value(QStringLiteral("key"));
    if (!key.isString())
        return CallReply::failure(QStringLiteral("Missing key"));
    // The list is checked before anything is read, so a refused key gives the same answer whether
    // or not a value is stored under it.
    if (!publicSettingKeys.contains(key.toString()))
        return CallReply::failure(QStringLiteral("Access denied: '") + key.toString()
                                  + QStringLiteral("' is not a public setting"));
    return storedOrDefault(key.toString(), args);
}

CallReply SettingsNamespace::getAll(const QJsonObject& args) const
{
    const QJsonValue keys = args.value(QStringLiteral("keys"));
    if (!keys.isArray())
        return CallReply::failure(QStringLiteral("Missing keys array"));
    const QJsonArray list = keys.toArray();
    // The whole list is checked first: one item that is not a text refuses the call, rather than
    // giving a partial answer.
    for (const QJsonValue& key : list)
        if (!key.isString())
            return CallReply::failure(QStringLiteral("Missing keys array"));
    QJsonObject values;
    for (const QJsonValue& key : list) {
        // Unlike get(), a key outside the list is passed over without an error. A listed key with
        // nothing stored is left out too, and a key named twice appears once, since the object
        // holds one value per key.
        if (!publicSettingKeys.contains(key.toString()))
            continue;
        if (const std::optional<QVariant> stored = UserDefaults::shared().object(key.toString()))
            values.insert(key.toString(), QJsonValue::fromVariant(*stored));
    }
    return CallReply::success(values);
}

CallReply SettingsNamespace::getOwn(const QJsonObject& args) const
{
    const QJsonValue key = args.value(QStringLiteral("key"));
    if (!key.isString())
        return CallReply::failure(QStringLiteral("Missing key"));
    // The prefix is put before whatever text the caller sent, so the key always stays below this
    // plug-in's own part of the defaults.
    return storedOrDefault(ownPrefix() + key.toString(), args);
}

CallReply SettingsNamespace::setOwn(const QJsonObject& args) const
{
    const QJsonValue keyValue = args.value(QStringLiteral("key"));
    if (!keyValue.isString())
        return CallReply::failure(QStringLiteral("Missing key"));
    const QString key = keyValue.toString();
    // The prefix has a meaning for the assistant alone; another plug-in may keep "access." keys as
    // ordinary values. The permission is checked before the value is looked at, so it covers
    // clearing a dial key as well as setting one.
    const bool movesDial = m_pluginId == claudeId && key.startsWith(dialPrefix);
    if (movesDial && !mayMoveDial())
        return CallReply::failure(QStringLiteral("Permission denied: 'claude' may not change its own access levels. "
                                                 "Change them in Settings, Claude."));
    // A null value clears the key, as an absent one does.
    QJsonValue value = args.value(QStringLiteral("value"));
    // Folded into undefined before holdsNull() runs, which would otherwise refuse a plain null
    // instead of letting it clear the key.
    if (value.isNull())
        value = QJsonValue(QJsonValue::Undefined);
    if (holdsNull(value))
        return CallReply::failure(QStringLiteral("A stored value cannot hold null"));

    UserDefaults& defaults = UserDefaults::shared();
    // Clearing bypasses store() and its caps, so a plug-in that is already over its share can
    // still remove values.
    if (value.isUndefined()) {
        defaults.remove(ownPrefix() + key);
    } else if (const std::optional<QString> refusal = store(key, value.toVariant())) {
        LOG(QStringLiteral("[PluginBridge:") + m_pluginId + QStringLiteral("] setOwn ") + logKey(key)
            + QStringLiteral(" refused: ") + *refusal);
        return CallReply::failure(*refusal);
    }

    if (movesDial && value.isString()) {
        // "access.notes" gives the target "notes".
        const QString target = key.mid(dialPrefix.size());
        const QString level = value.toString();
        if (!isValidDialTarget(target) || !dialLevels.contains(level)) {
            LOG(QStringLiteral("[PluginBridge] Ignoring access dial for '") + target + QStringLiteral("' = '") + level
                + u'\'');
            return CallReply::failure(QStringLiteral("Invalid access setting"));
        }
        ScopeStore::shared().applyClaudeLevel(target, level);
    }
    LOG(QStringLiteral("[PluginBridge:") + m_pluginId + QStringLiteral("] setOwn ") + key + QStringLiteral(" = ")
        + logDescription(value));
    return CallReply::success(QJsonValue(true));
}

// The standing as a catalogue copy is fixed when this object is made, but the grant is asked for
// at each call, so a grant given later counts from the next call on.
bool SettingsNamespace::mayMoveDial() const
{
    // The dial's levels are grants to notes, files and the rest: only the
    // bundled assistant moves them from its page; a copy from the catalogue
    // only when the user allowed it to change its settings, in an alert
    // that said what they hold.
    return (!m_catalogueCopyWhenMade && PluginManager::isBundledBuiltIn(claudeId)) ||
           ScopeStore::shared().hasGrant(ScopeSubject::plugin(claudeId), QStringLiteral("settings"), ScopeMode::write);
}

qint64 SettingsNamespace::storedSize(const QString& except) const
{
    const QString prefix = ownPrefix();
    const QVariantMap all = UserDefaults::shared().dictionaryRepresentation();
    qint64 total = 0;
    // The map is sorted by key, so the plug-in's entries lie side by side: start at the first key
    // not below the prefix and stop at the first one without it.
    for (auto it = all.lowerBound(prefix); it != all.end() && it.key().startsWith(prefix); ++it) {
        if (it.key() != except)
            total += UserDefaults::storedSize(it.key(), it.value());
    }
    return total;
}

std::optional<QString> SettingsNamespace::store(const QString& key, const QVariant& value) const
{
    const QString storedKey = ownPrefix() + key;
    const qint64 size = UserDefaults::storedSize(storedKey, value);
    // A value of exactly the maximum passes. This check needs no lock, as it depends on nothing
    // already stored.
    if (size > maximumValueSize)
        return QStringLiteral("Value too large: it takes %1 bytes as stored, more than the %2 one value may take")
            .arg(size)
            .arg(maximumValueSize);
    std::lock_guard lock(ownValuesLock);
    // The entry being replaced is left out, since its old bytes are freed by the write; counting
    // both would refuse a harmless replacement near the cap.
    const qint64 others = storedSize(storedKey);
    const std::optional<QVariant> previous = UserDefaults::shared().object(storedKey);
    const qint64 before = others + (previous ? UserDefaults::storedSize(storedKey, *previous) : 0);
    // Values kept before the cap existed stay, and may be replaced by no
    // more than they take.
    if (others + size > maximumPluginSize && others + size > before)
        return QStringLiteral("Storage full: this plug-in's values would take %1 bytes as stored, more than the %2 "
                              "one plug-in may keep")
            .arg(others + size)
            .arg(maximumPluginSize);
    // The caps above are per value and per plug-in; the file as a whole can still be full, which
    // shows only in the result of the write.
    if (!UserDefaults::shared().set(storedKey, value))
        return QStringLiteral("Settings full: the settings file has no room for this value");
    return std::nullopt;
}

CallReply SettingsNamespace::getAllOwn() const
{
    const QString prefix = ownPrefix();
    const QVariantMap all = UserDefaults::shared().dictionaryRepresentation();
    QJsonObject own;
    // The prefix is cut off again, so the names returned are the ones getOwn() and setOwn() take.
    for (auto it = all.lowerBound(prefix); it != all.end() && it.key().startsWith(prefix); ++it)
        own.insert(it.key().mid(prefix.size()), QJsonValue::fromVariant(it.value()));
    return CallReply::success(own);
}
