#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// A bus message a plug-in page posted to "korvintaBus", as it goes out on
// the bus: the page's object with "plugin" set to the page's own plug-in
// id, whatever the page put there, and the channel the page must be allowed
// to write for it to go out.
class BusEnvelope {
public:
    QJsonObject envelope;
    // The plug-in id, ".", and the envelope's "topic" when that is
    // non-empty text, else "message".
    QString channel;

    // Nothing when the body is not an object. Every other key stays as the
    // page set it: the bus neither seals nor checks the payload.
    static std::optional<BusEnvelope> from(const QJsonValue& body, const QString& pluginId);
};
