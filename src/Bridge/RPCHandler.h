#pragma once

#include "Bridge/PluginBridge.h"
#include "Sync/SyncApplication.h"
#include "Sync/SyncService.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <mutex>

class AssistantQuestion;
class QWebSocket;
class AssistantSessionStore;
class DatabasePool;

// The handler of the remote calls that the user's other devices address to
// the assistant plug-in ("claude") or to another installed plug-in's
// exports. One per process, made when the engine accepts its first call.
// The session methods read and write the assistant's rows synchronously;
// "ask" runs a question against the assistant's local back end, which
// replies later.
class RPCHandler {
public:
    using RPCResult = SyncService::RPCResult;
    using Reply = SyncApplication::RPCReply;

    static RPCHandler& shared();

    // The assistant's namespace, on the main thread: the session methods,
    // "ask" and "sendInput"; any other method goes to the device proxy's
    // "claude" namespace, whose answer is passed on as it comes. The reply
    // is called once.
    void handle(const QString& requestId, const QString& method, const QJsonObject& args, const Reply& reply);

    // "ask": one question to the back end the helper started for "claude";
    // without a port reported for it, the caller hears that the back end is
    // not running. Partial output streams to the caller under `requestId`.
    // Main thread.
    void queryBridge(const QString& requestId, const QJsonObject& args, const Reply& reply);

    // A function that an installed plug-in lists among its exports, run
    // through the device proxy's "plugins" namespace. An id that names no
    // installed plug-in, or a method it does not export, is answered with an
    // error here.
    void callPluginExport(const QString& pluginId, const QString& method, const QJsonObject& args,
                          const Reply& reply);

    // A bridge completion, which hands over (error, result), that answers
    // through a reply closure, which takes (result, error).
    static PluginBridge::Completion replyingTo(Reply reply);

    // How long a question may run before it is answered with a time-out.
    static constexpr int queryTimeoutSeconds = 300;
    // Main thread; tests shorten it.
    int queryTimeoutMs = queryTimeoutSeconds * 1000;

    // Where the handler stores and reports; null: the shared ones. Tests set
    // their own before the first call.
    DatabasePool* database = nullptr;
    SyncService* syncService = nullptr;
    // The sessions' working folders; empty: the application's own.
    QString workspacesRoot;

    SyncService& sync() const;
    AssistantSessionStore sessionStore() const;

    // The running question of a session; under wsLock for the single lookup,
    // insert or removal.
    std::shared_ptr<AssistantQuestion> activeQuestion(const QString& sessionId);
    // Removes the entry only while it is still this question's: a later
    // question of the session keeps its own.
    void removeActiveQuestion(const QString& sessionId, const AssistantQuestion* question);

    // Whether the listener at the far end of a question's socket, just
    // connected, is a process of this user: any local process may hold the
    // back end's port once the back end is gone. A refusal is logged once,
    // until a listener is taken again. Main thread.
    bool listenerIsOurs(const QWebSocket& socket);

private:
    RPCHandler() = default;
    void sendInput(const QJsonObject& args, const Reply& reply);

    std::mutex wsLock;
    QHash<QString, std::weak_ptr<AssistantQuestion>> _activeWebSockets;
    bool m_refusalLogged = false;
};
