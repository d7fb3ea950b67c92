#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>
#include <optional>

// One call a plug-in page posted to "quarvelline": {id, namespace, method,
// args}, and the id it travels under inside the bridge.
//
// A page picks its own ids, so one may equal the id of a headless call
// waiting on the same bridge ("_rpc_1"). Page calls are therefore routed
// under an id of their own kind, which no headless id can equal; the
// page's id comes back out of it only when the reply script is built.
class PageCall {
public:
    // A post whose JSON text is larger is dropped unread: no call needs it,
    // and a page could otherwise keep the GUI thread copying.
    static constexpr qint64 maximumPostBytes = qint64(64) * 1024 * 1024;

    QString id;
    QString nameSpace;
    QString method;
    QJsonObject args;

    // The call in a posted body; nothing when the body is not an object
    // with at least one key, or "id", "namespace" or "method" is not text.
    // Args that are not an object are taken as {}.
    static std::optional<PageCall> parse(const QJsonValue& body);

    // The id the call is routed and answered under.
    QString routedId() const { return routedId(id); }
    static QString routedId(const QString& pageId);
    // The page's own id in a routed id; nothing for an id of another kind.
    static std::optional<QString> pageId(const QString& routedId);

    // Whether the body's JSON text, as the page posted it, is over
    // maximumPostBytes. Counts without writing the text again.
    static bool isOversized(const QJsonValue& body);
};
