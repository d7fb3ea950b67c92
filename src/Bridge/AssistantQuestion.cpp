/*
 * Carries one question over a WebSocket from the first frame sent to a single reply. The socket's
 * signals queue what arrived; handleReceived takes the queue in order, and receiveBridgeMessages
 * passes each frame on by its type, to be streamed, answered as a platform call or taken as the
 * end. The endings meet in finish, whose atomic flag lets just the first one reply. Socket
 * connections and queued handling hold shared pointers, the time-out and pending call answers weak
 * ones. The object has to be owned by a shared_ptr before start is called, since start uses
 * shared_from_this.
 */
#include "AssistantQuestion.h"

#include "Bridge/AssistantSessionStore.h"
#include "Bridge/PluginBridge.h"
#include "Bridge/RPCHandler.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UUIDString.h"
#include "Service/BusClient.h"
#include "Service/ServerDate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>

namespace {

// sendStart and sendInput compare the UTF-8 length of this text with the bytes the socket took.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A missing key and a value of another type both give an empty text, so callers can compare the
// result without checking the type first.
QString textOf(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// A whole number as reported; anything else counts as absent (0).
double wholeNumberOf(const QJsonObject& object, const QString& key)
{
    // toInteger gives 0 for a number with a fraction: 2.5 is compared with 0 and counts as absent,
    // while 3 is compared with 3 and passes.
    const QJsonValue value = object.value(key);
    return value.isDouble() && value.toDouble() == double(value.toInteger()) ? double(value.toInteger()) : 0;
}

// Output kinds the asking device sees as they arrive.
bool isStreamed(const QString& contentType)
{
    // Built on the first call and kept. Of these kinds, "text_delta" and the two
    // "assistant_message" ones also add text to the answer in collectOutput.
    static const QStringList streamed{QStringLiteral("text_delta"),         QStringLiteral("thinking_delta"),
                                      QStringLiteral("text_start"),         QStringLiteral("thinking_start"),
                                      QStringLiteral("content_block_stop"), QStringLiteral("assistant_message"),
                                      QStringLiteral("assistant_message_end")};
    return streamed.contains(contentType);
}

} // namespace

// Opens nothing yet. The handler is held by reference and has to outlive the question; without a
// session id the result is answered but not stored.
AssistantQuestion::AssistantQuestion(RPCHandler& handler, QString requestId, std::optional<QString> sessionId,
                                     Reply reply)
    : m_handler(handler), m_requestId(std::move(requestId)), m_sessionId(std::move(sessionId)),
      m_reply(std::move(reply))
{
}

AssistantQuestion::~AssistantQuestion() = default;

void AssistantQuestion::start(const QUrl& url, const QJsonObject& startMessage, int timeoutMs)
{
    // Kept until the socket is connected, because it may go out only after the listener check in
    // sendStart.
    m_startMessage = startMessage;
    auto* socket = new QWebSocket;
    m_socket = socket;
    // Both limits are needed: a message can be split over many frames, and a limit on the frame
    // alone would not bound their sum.
    socket->setMaxAllowedIncomingFrameSize(maxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    // The connections hold the question; they go with the socket.
    const std::shared_ptr<AssistantQuestion> self = shared_from_this();
    QObject::connect(socket, &QWebSocket::connected, socket, [self] { self->sendStart(); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [self](const QString& text) { self->enqueue({text, std::nullopt}); });
    // Binary frames carry nothing of the protocol; they are not read.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [self] { self->connectionLost(); });
    // connectionLost runs first because it reads the error text and close reason from the socket.
    // Deleting the socket then drops the lambdas that hold the question.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [self, socket] {
        self->connectionLost();
        socket->deleteLater();
    });

    // Weak, so that the timer does not keep an answered question alive until the whole time has
    // passed.
    const std::weak_ptr<AssistantQuestion> weak = self;
    QTimer::singleShot(timeoutMs, QCoreApplication::instance(), [weak] {
        if (const auto question = weak.lock())
            question->finish(std::nullopt, QStringLiteral("Claude query timed out after 5 minutes"));
    });
    // Opened last, when the handlers are connected and the time-out is running, so that no signal
    // is missed.
    socket->open(url);
}

void AssistantQuestion::sendStart()
{
    // The time-out may have ended the question while the socket was still connecting.
    if (m_finished || !m_socket)
        return;
    // Nothing goes out, the prompt, the folder and the history least of
    // all, and no call is served with the assistant's grants, before the
    // listener proves to be this user's.
    if (!m_handler.listenerIsOurs(*m_socket)) {
        refuseListener();
        return;
    }
    m_socket->sendTextMessage(compact({{QStringLiteral("type"), QStringLiteral("client_hello")},
                                       {QStringLiteral("role"), QStringLiteral("rpc")},
                                       {QStringLiteral("capabilities"), QJsonArray{QStringLiteral("sdk_relay")}}}));
    const QString start = compact(m_startMessage);
    // sendTextMessage returns the bytes it took, so the length is compared in UTF-8 bytes and not
    // in characters: "é" is one character but two bytes.
    if (m_socket->sendTextMessage(start) < start.toUtf8().size())
        finish(std::nullopt, QStringLiteral("Failed to send to bridge.py: ") + m_socket->errorString());
}

void AssistantQuestion::refuseListener()
{
    // Dropped without a close frame: the stranger gets nothing at all.
    QWebSocket* socket = m_socket;
    // Cleared before finish, which would otherwise close the socket in the ordinary way, with a
    // close frame. The local pointer keeps it within reach for abort, and a loss signalled by
    // abort is ignored because the question is finished by then.
    m_socket = nullptr;
    finish(std::nullopt, QStringLiteral("Claude backend is not running"));
    socket->abort();
    socket->deleteLater();
}

void AssistantQuestion::connectionLost()
{
    // One loss can fire both the error and the disconnected signal before the first is handled.
    // Two entries are then queued, and handleReceived drops the second once the first has ended
    // the question.
    if (m_finished || !m_socket)
        return;
    QString description = m_socket->errorString();
    // UnknownSocketError is also what a socket reports when no particular error was set, so its
    // text would explain nothing. The peer's close reason is taken instead, or the fixed sentence
    // when that is empty too.
    if (m_socket->error() == QAbstractSocket::UnknownSocketError || description.isEmpty())
        description = !m_socket->closeReason().isEmpty() ? m_socket->closeReason()
                                                          : QStringLiteral("The remote host closed the connection");
    // Frames that arrived before the loss are handled first.
    enqueue({QString(), QStringLiteral("bridge.py connection failed: ") + description});
}

void AssistantQuestion::enqueue(Received received)
{
    m_received.push_back(std::move(received));
    scheduleHandling();
}

void AssistantQuestion::scheduleHandling()
{
    // At most one pass is queued at a time: ten frames in a burst lead to one timer, and that pass
    // takes them all or queues the next pass itself.
    if (m_handlingScheduled)
        return;
    m_handlingScheduled = true;
    // Held until handled: a lost connection lets the socket, and with it
    // the question's other holders, go before its loss is answered.
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [self = shared_from_this()] { self->handleReceived(); });
}

void AssistantQuestion::handleReceived()
{
    // Cleared before the loop, because scheduleHandling returns early while the flag is set and a
    // slice that ran out could not queue the rest.
    m_handlingScheduled = false;
    QElapsedTimer slice;
    slice.start();
    while (!m_received.empty()) {
        // Asked before each entry, since the one before it may have ended the question. What is
        // left is dropped, a loss included: a connection that closes right after the result does
        // not turn the answer into an error, even while the answer is still being stored.
        if (m_finished || m_resultTaken) {
            m_received.clear();
            return;
        }
        // The time is looked at between entries and not within one, so a single large frame can
        // take longer than the slice.
        if (slice.elapsed() >= handlingSliceMs) {
            // The rest waits for the next turn of the event loop.
            scheduleHandling();
            return;
        }
        // Taken off the queue before it is handled, so that the entry is not handled twice if more
        // work is queued meanwhile.
        Received received = std::move(m_received.front());
        m_received.pop_front();
        if (received.lost)
            finish(std::nullopt, *received.lost);
        else
            receiveBridgeMessages(received.text);
    }
}

void AssistantQuestion::receiveBridgeMessages(const QString& text)
{
    // Asked here as well as in the loop, because this method is public and can be called without
    // the queue.
    if (m_finished || m_resultTaken)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Text that does not parse, or parses to something other than an object, is passed over and
    // the question goes on.
    if (!document.isObject())
        return;
    const QJsonObject message = document.object();
    const QString type = textOf(message, QStringLiteral("type"));
    // Output and platform calls leave the question running; a result, an error status and a
    // missing setup end it. A type not named here is ignored.
    if (type == u"claude_output") {
        collectOutput(message);
    } else if (type == u"claude_result") {
        takeResult(message);
    } else if (type == u"claude_status") {
        // Any other status changes nothing.
        if (textOf(message, QStringLiteral("status")) == u"error") {
            const QString text = textOf(message, QStringLiteral("message"));
            finish(std::nullopt, text.isEmpty() ? QStringLiteral("Claude error") : text);
        }
    } else if (type == u"claude_setup_required") {
        finish(std::nullopt, QStringLiteral("Claude CLI not installed or missing dependencies on this computer"));
    } else if (type == u"sdk_request") {
        handlePlatformCall(message);
    }
}

void AssistantQuestion::collectOutput(const QJsonObject& message)
{
    const QString contentType = textOf(message, QStringLiteral("content_type"));
    // Other kinds are neither added to the answer nor sent to the device.
    if (!isStreamed(contentType))
        return;
    const QJsonValue content = message.value(QStringLiteral("content"));
    if (contentType == u"text_delta") {
        if (content.isString())
            m_parts.append(content.toString());
    } else if (contentType == u"assistant_message" || contentType == u"assistant_message_end") {
        // Content without a "blocks" array gives an empty one, and the loop does not run. Blocks
        // of another type, or whose "text" is not a string, add nothing to the answer.
        const QJsonValue blocks = content.toObject().value(QStringLiteral("blocks"));
        for (const QJsonValue& block : blocks.toArray()) {
            const QJsonObject object = block.toObject();
            if (textOf(object, QStringLiteral("type")) == u"text" && object.value(QStringLiteral("text")).isString())
                m_parts.append(object.value(QStringLiteral("text")).toString());
        }
    }
    // The content goes out as it came, whether or not text was taken from it, under the id of the
    // request that asked.
    m_handler.sync().sendRPCStream(m_requestId, {{QStringLiteral("content_type"), contentType},
                                                 {QStringLiteral("content"), content}});
}

void AssistantQuestion::takeResult(const QJsonObject& message)
{
    // Set before the store, which runs on another thread: until finish is called, this flag keeps
    // later frames from being handled. The time-out can still come first, and the finish queued
    // below then does nothing.
    m_resultTaken = true;
    const QJsonValue costValue = message.value(QStringLiteral("cost"));
    AssistantSessionStore::Answer answer;
    answer.content = m_parts.join(u'\n');
    // A cost may have a fraction, so it does not go through wholeNumberOf; anything but a number
    // counts as 0.
    answer.cost = costValue.isDouble() ? costValue.toDouble() : 0;
    answer.turns = wholeNumberOf(message, QStringLiteral("turns"));
    answer.durationMs = wholeNumberOf(message, QStringLiteral("duration_ms"));
    // Left without a value when no text id is reported, so that storeAnswer keeps the id the
    // session already has.
    if (message.value(QStringLiteral("session_id")).isString())
        answer.claudeSessionId = message.value(QStringLiteral("session_id")).toString();
    const QJsonObject reply{{QStringLiteral("content"), answer.content},
                            {QStringLiteral("cost"), answer.cost},
                            {QStringLiteral("turns"), qint64(answer.turns)},
                            {QStringLiteral("duration_ms"), qint64(answer.durationMs)}};
    // With no session there is nothing to store, so the reply goes out at once.
    if (!m_sessionId) {
        finish(reply, std::nullopt);
        return;
    }
    // The write runs off the GUI thread; the reply follows it.
    const std::shared_ptr<AssistantQuestion> self = shared_from_this();
    // The order matters: the answer is stored before the update is broadcast, so that a device
    // reading the session on that news can find it. finish has to run on the main thread, hence
    // the way back.
    Dispatch::globalAsync([self, answer, reply] {
        self->m_handler.sessionStore().storeAnswer(*self->m_sessionId, answer);
        self->m_handler.sync().broadcastClaudeUpdate(QStringLiteral("message_created"), *self->m_sessionId);
        Dispatch::mainAsync([self, reply] { self->finish(reply, std::nullopt); });
    });
}

void AssistantQuestion::finish(std::optional<QJsonValue> result, std::optional<QString> error)
{
    // exchange sets the flag and returns its old value in one step, so a second ending, such as a
    // time-out after a result, stops here.
    if (m_finished.exchange(true))
        return;
    // Done before the reply runs. The question passes itself along with the session id, so that
    // the handler can tell which question has ended.
    if (m_sessionId)
        m_handler.removeActiveQuestion(*m_sessionId, this);
    // Null after refuseListener, which drops the socket itself. The five-second timer has the
    // socket as its context and does not fire if the socket is deleted sooner.
    if (m_socket) {
        m_socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        // A back end that never answers the close still lets the socket go.
        QTimer::singleShot(5000, m_socket.data(), &QObject::deleteLater);
    }
    // Moved out and cleared before the call, so that whatever the callback captured is released
    // when this method returns, even if queued work keeps the question alive longer.
    Reply reply = std::move(m_reply);
    m_reply = nullptr;
    reply(std::move(result), std::move(error));
}

std::optional<QString> AssistantQuestion::sendInput(const QString& sessionId, const QString& text)
{
    const QString input = compact({{QStringLiteral("type"), QStringLiteral("claude_input")},
                                   {QStringLiteral("session_id"), sessionId},
                                   {QStringLiteral("text"), text}});
    // A socket that is still connecting or already closing is refused too, because the input is
    // not kept for later.
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return QStringLiteral("Send failed: ")
            + (m_socket ? m_socket->errorString() : QStringLiteral("The socket is closed"));
    if (m_socket->sendTextMessage(input) < input.toUtf8().size())
        return QStringLiteral("Send failed: ") + m_socket->errorString();
    return std::nullopt;
}

void AssistantQuestion::handlePlatformCall(const QJsonObject& request)
{
    // Sent back in the response as it came, so that the back end can match the two; a missing id
    // goes back as an empty text.
    const QString requestId = textOf(request, QStringLiteral("request_id"));
    const QString api = textOf(request, QStringLiteral("api"));
    const QString method = textOf(request, QStringLiteral("method"));
    const QJsonObject args = request.value(QStringLiteral("args")).toObject();

    // Published here without the bridge, so it works even when no "claude" bridge is registered.
    if (api == u"bus" && method == u"send") {
        // Values that are missing or of the wrong type get a default: empty args publish an empty
        // object on topic "message" to "broadcast".
        const QJsonValue topic = args.value(QStringLiteral("topic"));
        const QJsonValue payload = args.value(QStringLiteral("payload"));
        const QJsonValue to = args.value(QStringLiteral("to"));
        BusClient::shared().publish({
            {QStringLiteral("id"), UUIDString::newString()},
            {QStringLiteral("to"), to.isString() ? to.toString() : QStringLiteral("broadcast")},
            {QStringLiteral("plugin"), QStringLiteral("claude")},
            {QStringLiteral("kind"), QStringLiteral("data")},
            {QStringLiteral("topic"), topic.isString() ? topic.toString() : QStringLiteral("message")},
            {QStringLiteral("payload"), payload.isObject() ? payload.toObject() : QJsonObject()},
            {QStringLiteral("ts"), ServerDate::format(Clock::now())},
            {QStringLiteral("persist"), false},
            {QStringLiteral("encrypted"), false},
        });
        sendSDKResponse(true, QJsonObject{{QStringLiteral("sent"), true}}, std::nullopt, requestId);
        return;
    }

    // Looked up before the namespace is checked, so without a bridge an unknown call gets this
    // error as well.
    const std::shared_ptr<PluginBridge> bridge = PluginBridge::registeredBridge(QStringLiteral("claude"));
    if (!bridge) {
        sendSDKResponse(false, std::nullopt, QStringLiteral("No claude bridge available"), requestId);
        return;
    }
    QJsonObject callArgs = args;
    // The request's "args" holds a "method" and "args" of its own, and the inner one is passed on
    // as "callArgs". With just "pluginId" and "method" given, "callArgs" is an empty object. A key
    // that is present but null goes through as null.
    if (api == u"plugins" && method == u"call") {
        const QJsonValue pluginId = args.value(QStringLiteral("pluginId"));
        const QJsonValue exportName = args.value(QStringLiteral("method"));
        const QJsonValue exportArgs = args.value(QStringLiteral("args"));
        callArgs = {{QStringLiteral("pluginId"), pluginId.isUndefined() ? QJsonValue(QString()) : pluginId},
                    {QStringLiteral("method"), exportName.isUndefined() ? QJsonValue(QString()) : exportName},
                    {QStringLiteral("callArgs"), exportArgs.isUndefined() ? QJsonValue(QJsonObject()) : exportArgs}};
    } else if (api != u"agents" && api != u"plugins" && api != u"events") {
        // Only "agents", "plugins" and "events" are passed to the bridge. Api "fs" with method
        // "read" ends here as "Unknown platform call: fs.read", and so does a "bus" method other
        // than "send".
        sendSDKResponse(false, std::nullopt, QStringLiteral("Unknown platform call: ") + api + u'.' + method,
                        requestId);
        return;
    }
    // Weak, so that a call still waiting for its answer does not keep the question alive; an
    // answer that comes after the question is gone is dropped.
    const std::weak_ptr<AssistantQuestion> weak = shared_from_this();
    bridge->handleRPC(api, method, callArgs,
                      [weak, requestId](std::optional<QString> error, std::optional<QJsonValue> result) {
                          if (const auto question = weak.lock())
                              question->sendSDKResponse(!error.has_value(), result, error, requestId);
                      });
}

void AssistantQuestion::sendSDKResponse(bool ok, const std::optional<QJsonValue>& result,
                                        const std::optional<QString>& error, const QString& requestId)
{
    // The keys are the same in every response: a result or error that is absent is sent as null.
    const QString frame = compact({{QStringLiteral("type"), QStringLiteral("sdk_response")},
                                   {QStringLiteral("request_id"), requestId},
                                   {QStringLiteral("ok"), ok},
                                   {QStringLiteral("result"), result.value_or(QJsonValue::Null)},
                                   {QStringLiteral("error"), error ? QJsonValue(*error) : QJsonValue::Null}});
    // The socket belongs to the main thread; a bridge may answer elsewhere.
    const std::weak_ptr<AssistantQuestion> weak = shared_from_this();
    // m_socket is read inside the lambda, on the main thread, because the socket may be gone by
    // the time a queued send runs.
    const auto send = [weak, frame] {
        if (const auto question = weak.lock(); question && question->m_socket)
            question->m_socket->sendTextMessage(frame);
    };
    if (Dispatch::isMainThread())
        send();
    else
        Dispatch::mainAsync(send);
}
