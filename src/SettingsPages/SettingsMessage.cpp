/*
 * Turns a posted JSON body into a typed message and converts values between the page, the user
 * defaults and the log. parse() looks the action up first, then demands the fields that action
 * needs, and last fills in the optional ones. The value helpers share one rule: only texts,
 * booleans and numbers pass between page and settings, while describe() can also print lists and
 * objects.
 */
#include "SettingsMessage.h"

#include "Platform/UserDefaults.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

std::optional<SettingsMessage> SettingsMessage::parse(const QJsonValue& value)
{
    static const QHash<QString, Action> actions{{QStringLiteral("get"), Action::get},
                                                {QStringLiteral("set"), Action::set},
                                                {QStringLiteral("recordHotkey"), Action::recordHotkey},
                                                {QStringLiteral("pluginAction"), Action::pluginAction},
                                                {QStringLiteral("openFile"), Action::openFile}};
    if (!value.isObject())
        return std::nullopt;
    SettingsMessage message;
    message.body = value.toObject();
    const QJsonValue action = message.body.value(QStringLiteral("action"));
    const auto found = actions.constFind(action.toString());
    // A non-text action turns into an empty string for the lookup, so its type is tested as well.
    if (!action.isString() || found == actions.constEnd())
        return std::nullopt;
    message.action = *found;

    // A field of the wrong type counts as absent, so a required one rejects the message and an
    // optional one falls back.
    auto text = [&](const char* name) -> std::optional<QString> {
        const QJsonValue field = message.body.value(QLatin1String(name));
        return field.isString() ? std::optional(field.toString()) : std::nullopt;
    };
    switch (message.action) {
    case Action::get:
    case Action::set:
    case Action::openFile: {
        const std::optional<QString> key = text("key");
        if (!key)
            return std::nullopt;
        message.key = *key;
        break;
    }
    case Action::recordHotkey: {
        const std::optional<QString> hotkeyKey = text("hotkeyKey");
        const std::optional<QString> modifiersKey = text("modifiersKey");
        if (!hotkeyKey || !modifiersKey)
            return std::nullopt;
        message.hotkeyKey = *hotkeyKey;
        message.modifiersKey = *modifiersKey;
        // Returning here, as pluginAction does below, leaves only get, set and openFile for the
        // optional fields after the switch.
        return message;
    }
    case Action::pluginAction: {
        const std::optional<QString> pluginId = text("pluginId");
        const std::optional<QString> actionKey = text("actionKey");
        if (!pluginId || !actionKey)
            return std::nullopt;
        message.pluginId = *pluginId;
        message.actionKey = *actionKey;
        return message;
    }
    }

    if (message.action == Action::get) {
        // Tests for presence, not content: "defaultValue": null gives a default that holds null,
        // while a body without the field gives none. "value" below works the same way.
        if (message.body.contains(QStringLiteral("defaultValue")))
            message.defaultValue = message.body.value(QStringLiteral("defaultValue"));
        message.type = text("type").value_or(QString());
        message.modifiersKey = text("modifiersKey");
    } else if (message.action == Action::set) {
        if (message.body.contains(QStringLiteral("value")))
            message.value = message.body.value(QStringLiteral("value"));
    } else {
        // No conversion takes place: 1 or "true" still gives false.
        message.folder = message.body.value(QStringLiteral("folder")).toBool(false);
        // Without a storage key of its own the path is stored under the page's key, so
        // fileChosen() has a place to write in either case.
        message.storageKey = text("storageKey").value_or(message.key);
    }
    return message;
}

// The JSON type picks the stored type, so a whole number such as 5 is stored as a double and the
// text "5" stays a text.
bool SettingsMessage::writeTyped(const QString& key, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return UserDefaults::shared().set(key, value.toBool());
    case QJsonValue::Double:
        return UserDefaults::shared().set(key, value.toDouble());
    case QJsonValue::String:
        return UserDefaults::shared().set(key, value.toString());
    default:
        return false;
    }
}

// Nothing stored and a stored type outside this list both give null. A caller that wants a default
// for the first case has to test the optional itself, as handleGet() does.
QJsonValue SettingsMessage::pageValue(const std::optional<QVariant>& stored)
{
    if (!stored)
        return QJsonValue::Null;
    switch (stored->metaType().id()) {
    case QMetaType::QString:
        return stored->toString();
    case QMetaType::Bool:
        return stored->toBool();
    // Whole numbers stored as 64-bit integers go out as JSON numbers, like doubles.
    case QMetaType::LongLong:
        return stored->toLongLong();
    case QMetaType::Double:
        return stored->toDouble();
    default:
        return QJsonValue::Null;
    }
}

// Null here also tells handleSet() that a value cannot be stored: a list or object then skips
// writeTyped() and does not count as a refused write.
QJsonValue SettingsMessage::pageValue(const QJsonValue& sent)
{
    return sent.isString() || sent.isBool() || sent.isDouble() ? sent : QJsonValue(QJsonValue::Null);
}

QString SettingsMessage::describe(const std::optional<QJsonValue>& value)
{
    if (!value)
        return QStringLiteral("nil");
    switch (value->type()) {
    case QJsonValue::String:
        return value->toString();
    case QJsonValue::Bool:
        return value->toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        // The shortest form that reads back as the same double: 0.1 is logged as 0.1 and 3.0 as 3.
        return QString::number(value->toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value->toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value->toObject()).toJson(QJsonDocument::Compact));
    // Reached by a value that was sent as null, which the log thus tells apart from "nil" for one
    // not sent.
    default:
        return QStringLiteral("null");
    }
}
