#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>
#include <optional>

// The scripts a bridge evaluates in its page. Every value enters them
// through the one script-text encoder, call ids included: a page chooses
// its ids, and a raw one could end the literal and run code of its own.
class BridgeScripts {
public:
    // Settles the page's call: quarvelline._receive(id, error, result).
    // Texts lose their NUL characters; a Boolean, a text, null or the JSON
    // of any other value is the result.
    static QString reply(const QString& id, const std::optional<QString>& error,
                         const std::optional<QJsonValue>& result);
    // A named page event with its data.
    static QString namedEvent(const QString& event, const QJsonValue& data);
    // Updates the style element the page got at load with the font sizes.
    static QString styleUpdate(qint64 listFontSize, qint64 previewFontSize);
    // "settings:changed" with the change's user info, {} when a value of it
    // has no JSON form.
    static QString settingsChanged(const QVariantMap& userInfo);
    // Hands a bus message to the page's bus object.
    static QString busDispatch(const QJsonObject& message);
    // An event of a subscribed channel: "event:" + pattern with
    // {channel, event}. The payload is encoded apart (subscriptionPayload),
    // once for every page that hears the event.
    static QString subscriptionPayload(const QString& channel, const QJsonObject& event);
    static QString subscriptionEvent(const QString& pattern, const QString& encodedPayload);
    // A trim's or export's progress, 0 to 1.
    static QString videoProgress(double progress);
    // One text frame of the companion helper to the page's listeners.
    static QString helperMessage(const QString& text);
    // The link to the helper opened: a "_connected" message to the
    // listeners, then the DOM event "helperconnected".
    static QString helperConnected();
    // The DOM event "helperdisconnected".
    static QString helperDisconnected();

    // The user info as a JSON object, nothing when a value has no JSON form
    // (an unknown type, a non-finite number).
    static std::optional<QJsonObject> jsonObject(const QVariantMap& userInfo);
};
