/*
 * Appends each delegate callback to one list as text, so a test can check order and content
 * together with a single list comparison. Connects and disconnects are counted as well, and the
 * list can be read without them through dispatched(). Nothing here clears the record, so it grows
 * until the test empties it.
 */
#pragma once

// Stands where the sync engine will be: records every callback of the
// channel socket as one line, e.g. "rpc {"id":"1","type":"rpc_request"}".

#include "Service/WebSocketClientDelegate.h"

#include <QJsonDocument>
#include <QStringList>

class RecordingChannelDelegate : public WebSocketClientDelegate {
public:
    QStringList calls;
    int connects = 0;
    int disconnects = 0;
    QStringList disconnectErrors;

    // QJsonObject keeps its keys sorted, so equal objects give equal text whatever order their
    // keys were inserted in.
    static QString json(const QJsonObject& object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    void webSocketDidConnect() override
    {
        ++connects;
        calls << QStringLiteral("connect");
    }
    void webSocketDidDisconnect(const QString& error) override
    {
        ++disconnects;
        // The error is kept apart from `calls`, where the line stays a bare "disconnect" that
        // dispatched() can match whole. An empty error is appended too, so entries line up with
        // the count.
        disconnectErrors << error;
        calls << QStringLiteral("disconnect");
    }
    void webSocketDidReceiveIdentityChallenge(const QString& nonceB64) override
    {
        calls << QStringLiteral("challenge ") + nonceB64;
    }
    void webSocketDidVerifyIdentity(const QString& deviceId) override
    {
        calls << QStringLiteral("verified ") + deviceId;
    }
    // The event as it read: "event <action> <id>".
    void webSocketDidReceiveEventChange(const QString& action, const SyncEvent& event) override
    {
        calls << QStringLiteral("event %1 %2").arg(action, event.id);
    }
    void webSocketDidReceiveRPC(const QJsonObject& message) override { calls << QStringLiteral("rpc ") + json(message); }
    void webSocketDidReceiveClaudeUpdate(const QJsonObject& message) override
    {
        calls << QStringLiteral("claude ") + json(message);
    }
    void webSocketDidReceiveMailboxNew() override { calls << QStringLiteral("mailbox"); }

    // The calls other than the life-cycle ones.
    QStringList dispatched() const
    {
        QStringList result;
        for (const QString& call : calls)
            if (call != QStringLiteral("connect") && call != QStringLiteral("disconnect"))
                result << call;
        return result;
    }
};
