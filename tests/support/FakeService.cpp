/*
 * Plays back scripted HTTP answers on a loopback port and records what clients sent. Upgrade
 * requests go to the channel; any other request is recorded and announced, offered to the REST
 * routes, and then matched by path against the scripts. The chosen answer is written at once,
 * after a delay, or not at all. Raw answers bypass the normal formatting and may be followed by
 * filler and a chosen ending. Delays and filler run on the event loop, so the thread that owns the
 * server must keep it turning.
 */
#include "FakeService.h"
#include "FakeServiceChannel.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
QByteArray methodName(QHttpServerRequest::Method method)
{
    // The enum key is in mixed case, so "Get" becomes "GET", the form used on the wire.
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method))).toUpper();
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Clients go by the number, so an unlisted code such as 413 can do with a filler phrase.
    default: return "Status";
    }
}

} // namespace

// The answer written by hand rather than through a responder, so that a
// delayed answer does not outlive the request object a responder refers to.
QByteArray FakeService::serialise(const Response& response)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        bytes += "Content-Type: " + response.contentType + "\r\n";
    // The connection stays open after a normal answer, so this length is what tells the client
    // where the body ends.
    bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    return bytes + response.body;
}

QByteArray FakeService::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

FakeService::FakeService(QObject* parent) : QAbstractHttpServer(parent)
{
    m_port = listen(QHostAddress::LocalHost, 0);
    Q_ASSERT(m_port != 0);
}

FakeService::~FakeService() = default;

QUrl FakeService::baseURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl FakeService::url(const QString& path) const
{
    QUrl url = baseURL();
    url.setPath(path);
    return url;
}

void FakeService::setResponse(const QString& path, const Response& response)
{
    // Keyed by path alone, without query or method; a second script for a path replaces the first.
    m_responses.insert(path, response);
}

void FakeService::setJSON(const QString& path, const QByteArray& json, int status)
{
    setResponse(path, {.status = status, .body = json});
}

void FakeService::clearResponses()
{
    // Drops the scripts set by path; replies still queued and the recorded requests stay.
    m_responses.clear();
}

QList<FakeService::Request> FakeService::requests(const QString& path) const
{
    QList<Request> matching;
    for (const Request& request : m_requests)
        if (request.path == path)
            matching.append(request);
    return matching;
}

QUrl FakeService::refusingURL(const QString& path)
{
    // A port held bound and never listened on, for the life of the process:
    // connections are refused, and no other server (of this test or one
    // running beside it) can be handed the port, as one just closed could.
    static const quint16 port = [] {
        // The descriptor is left open on purpose: closing it would give the port back to the
        // system.
        const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address asks for port 0, so bind picks one, and getsockname then overwrites
        // `address` with the port really held. The order of the calls matters.
        if (held < 0 || ::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qFatal("FakeService: no loopback port to hold");
        return ntohs(address.sin_port);
    }();
    QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(port));
    url.setPath(path);
    return url;
}

bool FakeService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (FakeServiceChannel::isUpgrade(request))
        return channel().handleUpgrade(request, socket);
    const QString path = request.url().path();
    // Recorded before any answer is chosen, so requests that are never answered count too, and a
    // slot on requestReceived already finds its request in the list.
    m_requests.append({methodName(request.method()), path, request.query(), request.headers(), request.body()});
    emit requestReceived(path);
    if (answerRest(request, socket))
        return true;

    const Response response = m_responses.value(path, Response{.status = 404, .contentType = "text/plain", .body = "not found"});
    // True still marks the request as handled; false would pass it on to missingHandler.
    if (response.neverAnswer)
        return true;
    if (response.delayMs <= 0) {
        write(socket, response);
        return true;
    }
    // The client may have given up and closed by then.
    QTimer::singleShot(response.delayMs, this, [this, socket = QPointer<QTcpSocket>(socket), response] {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            write(socket, response);
    });
    return true;
}

void FakeService::write(QTcpSocket* socket, const Response& response)
{
    if (!response.raw) {
        socket->write(serialise(response));
        return;
    }
    socket->write(*response.raw);
    // Registered before the filler starts, so closeOpenAnswers can also cut off a stream that is
    // still running.
    if (response.ending == Response::Ending::stayOpen)
        m_openAnswers << QPointer<QTcpSocket>(socket);
    if (response.streamBytes > 0) {
        streamFiller(socket, response.streamBytes, response.ending);
        return;
    }
    end(socket, response.ending);
}

void FakeService::closeOpenAnswers()
{
    // The list is emptied before the loop, so slots run by a disconnect can't disturb the
    // iteration, and a second call does not touch these sockets again.
    for (const QPointer<QTcpSocket>& socket : std::exchange(m_openAnswers, {}))
        if (socket)
            socket->disconnectFromHost();
}

void FakeService::end(QTcpSocket* socket, Response::Ending ending)
{
    if (ending == Response::Ending::close) {
        // Closes only after the bytes still waiting have been written.
        socket->disconnectFromHost();
    } else if (ending == Response::Ending::reset) {
        // What was written reaches the client first; then a linger time of
        // zero turns the close into a reset.
        socket->flush();
        // Must be set before abort, which closes the descriptor the option applies to.
        const linger abrupt{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        socket->abort();
    }
}

void FakeService::streamFiller(QTcpSocket* socket, qint64 total, Response::Ending ending)
{
    static constexpr qint64 piece = 16 * 1024;
    // One HTTP chunk: the size in hex ("4000" for 16,384 bytes), a line break, the filler, a line
    // break. The closing zero-size chunk is not sent, so the client sees the body as unfinished.
    static const QByteArray chunk = QByteArray::number(piece, 16) + "\r\n" + QByteArray(piece, 'a') + "\r\n";
    // One counter serves the whole server, so it describes a single stream at a time.
    m_streamedBytes = 0;
    // The slot must be able to disconnect itself, but its handle exists only once connect has
    // returned; the shared holder is captured first and filled afterwards.
    auto connection = std::make_shared<QMetaObject::Connection>();
    // At most one piece waits on our side: what went out is what the
    // client's side took.
    auto next = [this, socket = QPointer<QTcpSocket>(socket), total, ending, connection] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 0)
            return;
        // Whole pieces go out, so the total is rounded up: 40,000 asked for means three pieces and
        // a count of 49,152. The framing is not counted.
        if (m_streamedBytes >= total) {
            // On a connection left open, later writes would otherwise call this slot again.
            QObject::disconnect(*connection);
            end(socket, ending);
            return;
        }
        m_streamedBytes += piece;
        socket->write(chunk);
    };
    *connection = connect(socket, &QTcpSocket::bytesWritten, this, next);
    // If the raw head is still waiting, this returns at once and the head's bytesWritten starts
    // the stream. With nothing waiting no signal would come, so this call writes the first piece
    // itself.
    next();
}

void FakeService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Every request is handled above; nothing reaches here.
    Q_UNUSED(request);
    Q_UNUSED(socket);
}
