/*
 * Answers remote calls for the assistant and for the exports of other plug-ins, each through the
 * reply closure that came with it. Session methods run at once against a store made for the call,
 * and successful changes are announced through the sync service. A question is checked, given its
 * session's stored context and sent to the local back end; a map of weak pointers, guarded by
 * wsLock, lets later input find it by session id. Other methods go to the device proxy, whose
 * completion is adapted to the reply's argument order.
 */
#include "RPCHandler.h"

#include "Bridge/AssistantQuestion.h"
#include "Bridge/AssistantSessionStore.h"
#include "Database/DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/TcpSocketOwner.h"
#include "Plugins/PluginManager.h"

#include <QDir>
#include <QUrl>
#include <QWebSocket>
#include <utility>

RPCHandler& RPCHandler::shared()
{
    // Allocated and never deleted, so no destructor runs at exit while other code may still hold
    // the reference.
    static auto* instance = new RPCHandler;
    return *instance;
}

PluginBridge::Completion RPCHandler::replyingTo(Reply reply)
{
    // The completion owns its copy of the reply, so it can be called after the function that
    // received the reply has returned.
    return [reply = std::move(reply)](std::optional<QString> error, std::optional<QJsonValue> result) {
        reply(std::move(result), std::move(error));
    };
}

SyncService& RPCHandler::sync() const
{
    return syncService ? *syncService : SyncService::shared();
}

AssistantSessionStore RPCHandler::sessionStore() const
{
    // Made anew on each call, so a database or workspace folder set on the handler takes effect
    // from the next call on.
    return AssistantSessionStore(database ? *database : DatabaseManager::shared().dbPool(),
                                 workspacesRoot.isEmpty() ? AssistantSessionStore::defaultWorkspacesRoot()
                                                          : workspacesRoot);
}

void RPCHandler::handle(const QString& requestId, const QString& method, const QJsonObject& args,
                        const Reply& reply)
{
    // Holds the reply by reference, which is enough because it is used only before this function
    // returns. The paths that may answer later are given the reply itself.
    const auto answer = [&reply](const RPCResult& result) { reply(result.value, result.error); };
    if (method == u"listSessions") {
        answer(sessionStore().listSessions(args));
    } else if (method == u"getSession") {
        answer(sessionStore().getSession(args));
    } else if (method == u"createSession") {
        QString created;
        const RPCResult result = sessionStore().createSession(args, &created);
        // The broadcast depends on the id handed back by the store, not on the error: without an
        // id there is no session to name to the listeners.
        if (!created.isEmpty())
            sync().broadcastClaudeUpdate(QStringLiteral("session_created"), created);
        answer(result);
    } else if (method == u"addMessage") {
        const RPCResult result = sessionStore().addMessage(args);
        if (!result.error)
            sync().broadcastClaudeUpdate(QStringLiteral("message_created"), args.value(QStringLiteral("sessionId")).toString());
        answer(result);
    } else if (method == u"toggleFavorite") {
        const RPCResult result = sessionStore().toggleFavorite(args);
        // A write that committed is pushed, found or not.
        if (!result.error || result.error == u"Session not found")
            sync().schedulePush();
        answer(result);
    } else if (method == u"deleteSession") {
        const RPCResult result = sessionStore().deleteSession(args);
        if (!result.error) {
            sync().schedulePush();
            sync().broadcastClaudeUpdate(QStringLiteral("session_deleted"),
                                         args.value(QStringLiteral("sessionId")).toString());
        }
        answer(result);
    } else if (method == u"ask") {
        queryBridge(requestId, args, reply);
    } else if (method == u"sendInput") {
        sendInput(args, reply);
    } else {
        PluginBridge::deviceProxy()->handleRPC(QStringLiteral("claude"), method, args, replyingTo(reply));
    }
}

void RPCHandler::queryBridge(const QString& requestId, const QJsonObject& args, const Reply& reply)
{
    // A missing or non-string prompt counts as empty. The text is not trimmed, so a prompt of
    // blanks alone passes.
    const QJsonValue promptValue = args.value(QStringLiteral("prompt"));
    const QString prompt = promptValue.isString() ? promptValue.toString() : QString();
    if (prompt.isEmpty()) {
        reply(std::nullopt, QStringLiteral("Empty prompt"));
        return;
    }
    const QJsonValue sessionValue = args.value(QStringLiteral("sessionId"));
    const std::optional<QString> sessionId =
        sessionValue.isString() ? std::optional<QString>(sessionValue.toString()) : std::nullopt;

    // Only a port the helper reported is the back end's: whatever else
    // listens on this machine gets no prompt, folder or history, and no
    // calls served with the assistant's grants.
    const std::optional<int> backendPort = PluginManager::shared().backendPort(QStringLiteral("claude"));
    if (!backendPort) {
        LOG(QStringLiteral("[RPCHandler] No port reported for Claude bridge.py; not asking"));
        reply(std::nullopt, QStringLiteral("Claude backend is not running"));
        return;
    }
    const int port = *backendPort;

    // A question without a session runs in the home folder with no history and no back-end session
    // id. With a session, the store supplies all three and is handed the home folder as well.
    AssistantSessionStore::QuestionContext context{std::nullopt, QDir::homePath(), {}};
    if (sessionId)
        context = sessionStore().questionContext(*sessionId, QDir::homePath());

    const QUrl url(QStringLiteral("ws://127.0.0.1:") + QString::number(port));
    // QUrl rejects a port above 65535: 70000 makes the URL invalid, and the caller gets an error
    // before any connection is tried.
    if (!url.isValid() || url.port() != port) {
        reply(std::nullopt, QStringLiteral("Invalid bridge URL"));
        return;
    }
    LOG(QStringLiteral("[RPCHandler] Connecting to Claude bridge.py at ") + url.toString());

    QJsonObject start{{QStringLiteral("type"), QStringLiteral("claude_start")},
                      {QStringLiteral("prompt"), prompt},
                      {QStringLiteral("project_dir"), context.projectDir}};
    // The caller's session id and the back end's own id from the stored context travel under
    // separate keys. Absent values leave their key out instead of sending null.
    if (sessionId)
        start.insert(QStringLiteral("session_id"), *sessionId);
    if (context.claudeSessionId)
        start.insert(QStringLiteral("claude_session_id"), *context.claudeSessionId);
    if (!context.history.isEmpty())
        start.insert(QStringLiteral("history"), context.history);

    auto question = std::make_shared<AssistantQuestion>(*this, requestId, sessionId, reply);
    question->start(url, start, queryTimeoutMs);
    // The lock is taken only after start() has returned: wsLock is not recursive, so a question
    // that removed itself during start() would otherwise deadlock. The map holds a weak pointer
    // and does not keep the question alive. A second question for the same session replaces the
    // entry; a question without a session is not entered, so sendInput cannot reach it.
    if (sessionId) {
        std::lock_guard lock(wsLock);
        _activeWebSockets.insert(*sessionId, question);
    }
}

std::shared_ptr<AssistantQuestion> RPCHandler::activeQuestion(const QString& sessionId)
{
    std::lock_guard lock(wsLock);
    // An unknown session yields an empty weak pointer, so null means either no entry or a question
    // already destroyed.
    return _activeWebSockets.value(sessionId).lock();
}

void RPCHandler::removeActiveQuestion(const QString& sessionId, const AssistantQuestion* question)
{
    std::lock_guard lock(wsLock);
    const auto entry = _activeWebSockets.find(sessionId);
    if (entry == _activeWebSockets.end())
        return;
    const std::shared_ptr<AssistantQuestion> current = entry->lock();
    // An expired entry goes whoever asks, since lock() gives null once the last owner has let go.
    // If question A was replaced by B, a late removal by A finds B and leaves it in place.
    if (!current || current.get() == question)
        _activeWebSockets.erase(entry);
}

bool RPCHandler::listenerIsOurs(const QWebSocket& socket)
{
    // The addresses are given as this socket sees them, its own end first and the far end second.
    // An owner that cannot be determined is refused like a foreign one.
    const std::optional<uint> owner = TcpSocketOwner::peerOwner({socket.localAddress(), socket.localPort()},
                                                                {socket.peerAddress(), socket.peerPort()});
    if (owner && *owner == TcpSocketOwner::currentUser()) {
        m_refusalLogged = false;
        return true;
    }
    // exchange() returns the old flag: the first refusal sees false and logs, the next sees true
    // and stays silent, until an accepted listener clears the flag.
    if (!std::exchange(m_refusalLogged, true))
        LOG(QStringLiteral("[RPCHandler] Refusing the listener on port %1: it belongs to %2, not to this user")
                .arg(socket.peerPort())
                .arg(owner ? QStringLiteral("uid %1").arg(*owner) : QStringLiteral("an unknown user")));
    return false;
}

void RPCHandler::sendInput(const QJsonObject& args, const Reply& reply)
{
    const QJsonValue sessionValue = args.value(QStringLiteral("sessionId"));
    const QJsonValue textValue = args.value(QStringLiteral("text"));
    if (!sessionValue.isString() || !textValue.isString()) {
        reply(std::nullopt, QStringLiteral("Missing sessionId or text"));
        return;
    }
    const QString sessionId = sessionValue.toString();
    // Storing and announcing come before the lookup, so the input is handed to the store even when
    // the caller is then told that no session is active.
    sessionStore().storeInput(sessionId, textValue.toString());
    sync().broadcastClaudeUpdate(QStringLiteral("message_created"), sessionId);
    const std::shared_ptr<AssistantQuestion> question = activeQuestion(sessionId);
    // A finished question can still be found while something else holds it, so a non-null pointer
    // alone does not show that it takes input.
    if (!question || question->isFinished()) {
        reply(std::nullopt, QStringLiteral("No active session"));
        return;
    }
    if (const std::optional<QString> error = question->sendInput(sessionId, textValue.toString()))
        reply(std::nullopt, *error);
    else
        reply(QJsonObject{{QStringLiteral("ok"), true}}, std::nullopt);
}

void RPCHandler::callPluginExport(const QString& pluginId, const QString& method, const QJsonObject& args,
                                  const Reply& reply)
{
    const std::optional<PluginManifest> manifest = PluginManager::shared().manifest(pluginId);
    if (!manifest) {
        reply(std::nullopt, QStringLiteral("Plugin '") + pluginId + QStringLiteral("' not found"));
        return;
    }
    // A manifest that declares no exports is treated as exporting nothing, so each method is
    // refused.
    if (!manifest->exports.value_or(QStringList()).contains(method)) {
        reply(std::nullopt, QStringLiteral("Method '") + method + QStringLiteral("' not exported by plugin '")
                                + pluginId + u'\'');
        return;
    }
    const QJsonObject callArgs{{QStringLiteral("pluginId"), pluginId},
                               {QStringLiteral("method"), method},
                               {QStringLiteral("callArgs"), args}};
    PluginBridge::deviceProxy()->handleRPC(QStringLiteral("plugins"), QStringLiteral("call"), callArgs,
                                           replyingTo(reply));
}
