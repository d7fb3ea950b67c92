#pragma once

#include "SyncEvent.h"

#include <QJsonObject>
#include <QString>

// What the channel socket tells its owner, the sync engine. Every method is
// called on the main thread. The socket holds its delegate by a plain
// pointer: the owner outlives the socket or clears the delegate first.
class WebSocketClientDelegate {
public:
    virtual ~WebSocketClientDelegate() = default;

    // The first frame arrived on a new socket.
    virtual void webSocketDidConnect() = 0;
    // The current socket failed or closed; `error` says how (never holds the
    // access token).
    virtual void webSocketDidDisconnect(const QString& error) = 0;
    // "identity:challenge" with its "nonce" text.
    virtual void webSocketDidReceiveIdentityChallenge(const QString& nonceB64) = 0;
    // "identity:verified": the verified device id.
    virtual void webSocketDidVerifyIdentity(const QString& deviceId) = 0;
    // "event:change", "event:relay" or a plain "event_change" whose event
    // reads as a SyncEvent (others are dropped).
    virtual void webSocketDidReceiveEventChange(const QString& action, const SyncEvent& event) = 0;
    // A remote-call message; its "type" is set ("rpc_request", ...).
    virtual void webSocketDidReceiveRPC(const QJsonObject& message) = 0;
    // An assistant update; its "type" is "claude_update".
    virtual void webSocketDidReceiveClaudeUpdate(const QJsonObject& message) = 0;
    // "mailbox:new": envelopes wait in the mailbox.
    virtual void webSocketDidReceiveMailboxNew() = 0;
};
