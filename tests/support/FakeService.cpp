#include "FakeService.h"
#include "FakeServiceChannel.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
QByteArray methodName(QHttpServerRequest::Method method)
{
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
    m_responses.insert(path, response);
}

void FakeService::setJSON(const QString& path, const QByteArray& json, int status)
{
    setResponse(path, {.status = status, .body = json});
}

void FakeService::clearResponses()
{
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
    // A port the system just handed out and took back: nobody listens there.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(port));
    url.setPath(path);
    return url;
}

bool FakeService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (FakeServiceChannel::isUpgrade(request))
        return channel().handleUpgrade(request, socket);
    const QString path = request.url().path();
    m_requests.append({methodName(request.method()), path, request.query(), request.headers(), request.body()});
    emit requestReceived(path);
    if (answerRest(request, socket))
        return true;

    const Response response = m_responses.value(path, Response{.status = 404, .contentType = "text/plain", .body = "not found"});
    if (response.neverAnswer)
        return true;
    const QByteArray bytes = serialise(response);
    if (response.delayMs <= 0) {
        socket->write(bytes);
        return true;
    }
    // The client may have given up and closed by then.
    QTimer::singleShot(response.delayMs, this, [socket = QPointer<QTcpSocket>(socket), bytes] {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->write(bytes);
    });
    return true;
}

void FakeService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Every request is handled above; nothing reaches here.
    Q_UNUSED(request);
    Q_UNUSED(socket);
}
