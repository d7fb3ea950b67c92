/*
 * Builds the JavaScript a bridge runs in its page, as text with every outside value encoded as a
 * literal first. Most scripts test for the page object they call, so they do nothing in a page
 * without it. An event for subscribers takes two steps: subscriptionPayload encodes the data, then
 * subscriptionEvent wraps that text for one pattern.
 */
#include "BridgeScripts.h"

#include "Platform/ScriptText.h"

#include <QJsonArray>
#include <QVariantList>
#include <algorithm>
#include <cmath>

namespace {

// Takes its text by value, so the NULs are removed from a private copy. The call id in reply does
// not pass through here.
QString textLiteral(QString text)
{
    text.remove(QChar(u'\0'));
    return ScriptText::string(text);
}

QString resultLiteral(const std::optional<QJsonValue>& result)
{
    if (!result)
        return QStringLiteral("null");
    // Only a top-level string loses its NULs here; strings inside an object or array go to
    // ScriptText::value as they are.
    if (result->isString())
        return textLiteral(result->toString());
    return ScriptText::value(*result);
}

// Tells whether a value can become JSON without being altered. Types such as QDateTime, which Qt
// would turn into text, are refused. Containers are walked recursively, so one bad leaf refuses
// the whole: {a: [1, NaN]} fails at the NaN. Empty containers pass.
bool hasJsonForm(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
    case QMetaType::Bool:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::QString:
    case QMetaType::QJsonValue:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
    case QMetaType::QJsonDocument:
    case QMetaType::QStringList:
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        // Qt would otherwise turn NaN or infinity into null without notice.
        return std::isfinite(value.toDouble());
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        // Iterators of a QVariantMap dereference to the value, not to a key and value pair, so
        // hasJsonForm fits directly.
        return std::all_of(map.begin(), map.end(), hasJsonForm);
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        return std::all_of(hash.begin(), hash.end(), hasJsonForm);
    }
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        return std::all_of(list.begin(), list.end(), hasJsonForm);
    }
    default:
        return false;
    }
}

} // namespace

QString BridgeScripts::reply(const QString& id, const std::optional<QString>& error,
                             const std::optional<QJsonValue>& result)
{
    const QString errorLiteral = error ? textLiteral(*error) : QStringLiteral("null");
    return QStringLiteral("if(window.quarvelline) quarvelline._receive(") + ScriptText::string(id) +
           QStringLiteral(", ") + errorLiteral + QStringLiteral(", ") + resultLiteral(result) + QStringLiteral(")");
}

QString BridgeScripts::namedEvent(const QString& event, const QJsonValue& data)
{
    const QJsonObject payload{{QStringLiteral("event"), event}, {QStringLiteral("data"), data}};
    // The event name is read back from the encoded object, so a single encoding covers both name
    // and data.
    return QStringLiteral("if(window.quarvelline) { var _p = ") + ScriptText::value(payload) +
           QStringLiteral("; quarvelline._emit(_p.event, _p.data); }");
}

QString BridgeScripts::styleUpdate(qint64 listFontSize, qint64 previewFontSize)
{
    // Integers need no encoding, and the first number cannot bring in a `%2` for the second arg
    // call to replace.
    return QStringLiteral("(function() {\n    var el = document.getElementById('qvl-css-vars');\n"
                          "    if (el) el.textContent = ':root { --qvl-font-size-list: %1px; --qvl-font-size-preview: %2px; }';\n"
                          "})();")
        .arg(listFontSize)
        .arg(previewFontSize);
}

QString BridgeScripts::settingsChanged(const QVariantMap& userInfo)
{
    const std::optional<QJsonObject> info = jsonObject(userInfo);
    // All or nothing: one value without a JSON form empties the whole object, but the page still
    // hears of the change.
    return QStringLiteral("if(window.quarvelline) quarvelline._emit('settings:changed', ") +
           (info ? ScriptText::value(*info) : QStringLiteral("{}")) + QStringLiteral(")");
}

QString BridgeScripts::busDispatch(const QJsonObject& message)
{
    return QStringLiteral("window.KorvintaBus && window.KorvintaBus._dispatch(") + ScriptText::value(message) +
           QStringLiteral(")");
}

QString BridgeScripts::subscriptionPayload(const QString& channel, const QJsonObject& event)
{
    return ScriptText::value(QJsonObject{{QStringLiteral("channel"), channel}, {QStringLiteral("event"), event}});
}

QString BridgeScripts::subscriptionEvent(const QString& pattern, const QString& encodedPayload)
{
    // `encodedPayload` goes in as code, so it must come from subscriptionPayload. A pattern
    // `notes.*` is emitted as `event:notes.*`, and the channel that really fired is in the
    // payload.
    return QStringLiteral("if(window.quarvelline) { var _p = ") + encodedPayload +
           QStringLiteral("; quarvelline._emit(") + ScriptText::string(QStringLiteral("event:") + pattern) +
           QStringLiteral(", _p); }");
}

QString BridgeScripts::videoProgress(double progress)
{
    // NaN and infinity become 0; finite values pass through unclamped.
    return QStringLiteral("if(window.quarvelline) quarvelline._emit('video:trimProgress', {progress: ") +
           ScriptText::value(std::isfinite(progress) ? QJsonValue(progress) : QJsonValue(0)) + QStringLiteral("})");
}

QString BridgeScripts::helperMessage(const QString& text)
{
    return QStringLiteral("if(window.quarvelline) quarvelline._onHelperMessage(") + ScriptText::string(text) +
           QStringLiteral(")");
}

QString BridgeScripts::helperConnected()
{
    // The first statement has no semicolon, so the newline after it is what separates it from the
    // next `if`. The message is stringified because listeners get text from helperMessage too.
    return QStringLiteral("if(window.quarvelline && window.quarvelline._onHelperMessage) "
                          "quarvelline._onHelperMessage(JSON.stringify({type:'_connected'}))\n") +
           QStringLiteral("    if(window.quarvelline) {\n        var e = new CustomEvent('helperconnected');\n"
                          "        window.dispatchEvent(e);\n    }");
}

QString BridgeScripts::helperDisconnected()
{
    return QStringLiteral("    if(window.quarvelline) {\n        var e = new CustomEvent('helperdisconnected');\n"
                          "        window.dispatchEvent(e);\n    }");
}

std::optional<QJsonObject> BridgeScripts::jsonObject(const QVariantMap& userInfo)
{
    if (!std::all_of(userInfo.begin(), userInfo.end(), hasJsonForm))
        return std::nullopt;
    return QJsonObject::fromVariantMap(userInfo);
}
