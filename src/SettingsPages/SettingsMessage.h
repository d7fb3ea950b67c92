#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <optional>

// One message of the settings page, read by its action table. Anything
// else the page may post (a body that is no object, an "action" that is no
// text or no action of the table in exactly this case, a required field
// missing or of another type) is no message: it is ignored whole, without
// reply or log.
class SettingsMessage {
public:
    enum class Action { get, set, recordHotkey, pluginAction, openFile };

    static std::optional<SettingsMessage> parse(const QJsonValue& body);

    Action action = Action::get;
    QJsonObject body;
    // get, set, openFile
    QString key;
    // set: the value as sent; none when the body has no "value".
    std::optional<QJsonValue> value;
    // get: "defaultValue" when present; "type", "modifiersKey" when texts.
    std::optional<QJsonValue> defaultValue;
    QString type;
    std::optional<QString> modifiersKey;
    // recordHotkey (modifiersKey above)
    QString hotkeyKey;
    // pluginAction
    QString pluginId;
    QString actionKey;
    // openFile: false unless a boolean true; the key unless a text.
    bool folder = false;
    QString storageKey;

    // Writes a value as its type asks: a boolean as a boolean, any other
    // number as a double, a text as a text; anything else writes nothing.
    // False when nothing was written, also when the settings file refused
    // the value (it would pass its size cap).
    static bool writeTyped(const QString& key, const QJsonValue& value);
    // A stored value as the page receives it: a text, a boolean or a number;
    // null for anything else or nothing.
    static QJsonValue pageValue(const std::optional<QVariant>& stored);
    static QJsonValue pageValue(const QJsonValue& sent);
    // A value as the log shows it: a text without quotes, true or false, a
    // number's shortest decimal text, "nil" for no value.
    static QString describe(const std::optional<QJsonValue>& value);
};
