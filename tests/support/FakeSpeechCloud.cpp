/*
 * Answers HTTP requests on a local port with scripted replies and keeps a record of what was
 * asked. Each request is copied, its body is split by parseForm with the boundary from its own
 * Content-Type, and the result is recorded before a reply is picked. The key is checked first,
 * then the path is looked up among the scripted replies. Replies are written to the socket as raw
 * bytes, so a script can also send something that is not HTTP, or nothing.
 */
#include "FakeSpeechCloud.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTcpSocket>

namespace {
// The enum's keys are in mixed case, so Get becomes "GET", the form used on the wire.
QByteArray methodName(QHttpServerRequest::Method method)
{
    return QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method))).toUpper();
}

QByteArray serialise(const FakeSpeechCloud::Reply& reply)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    if (!reply.contentType.isEmpty())
        bytes += "Content-Type: " + reply.contentType + "\r\n";
    if (!reply.location.isEmpty())
        bytes += "Location: " + reply.location + "\r\n";
    // The length is sent even for an empty body, since the connection stays open and the client
    // could not otherwise tell where the answer ends.
    return bytes + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
}

// The value of `attribute="…"` in a Content-Disposition line.
std::optional<QByteArray> quoted(const QByteArray& line, const QByteArray& attribute)
{
    const QByteArray opening = attribute + "=\"";
    // The leading "; " keeps a search for name=" from matching the tail of filename=".
    const qsizetype at = line.indexOf("; " + opening);
    if (at < 0)
        return std::nullopt;
    const qsizetype from = at + 2 + opening.size();
    const qsizetype to = line.indexOf('"', from);
    if (to < 0)
        return std::nullopt;
    return line.mid(from, to - from);
}
} // namespace

QByteArray FakeSpeechCloud::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QByteArray FakeSpeechCloud::Request::boundary() const
{
    const QByteArray type = header("Content-Type");
    const QByteArray prefix = "multipart/form-data; boundary=";
    return type.startsWith(prefix) ? type.mid(prefix.size()) : QByteArray();
}

QList<QByteArray> FakeSpeechCloud::Request::fields(const QByteArray& name) const
{
    QList<QByteArray> values;
    // A body that did not parse counts as a form without parts, so the result is empty.
    for (const Part& part : parts.value_or(QList<Part>{}))
        if (part.name == name && !part.fileName)
            values.append(part.data);
    return values;
}

std::optional<FakeSpeechCloud::Part> FakeSpeechCloud::Request::file() const
{
    for (const Part& part : parts.value_or(QList<Part>{}))
        if (part.fileName)
            return part;
    return std::nullopt;
}

std::optional<QList<FakeSpeechCloud::Part>> FakeSpeechCloud::parseForm(const QByteArray& body,
                                                                       const QByteArray& boundary)
{
    const QByteArray delimiter = "--" + boundary;
    if (boundary.isEmpty() || !body.startsWith(delimiter + "\r\n"))
        return std::nullopt;
    QList<Part> parts;
    qsizetype at = delimiter.size() + 2;
    for (;;) {
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", at);
        if (headersEnd < 0)
            return std::nullopt;
        Part part;
        bool named = false;
        // The last header line ends at headersEnd itself, so its pass moves `at` to headersEnd + 2
        // and ends the loop.
        while (at <= headersEnd) {
            const qsizetype lineEnd = body.indexOf("\r\n", at);
            const QByteArray line = body.mid(at, lineEnd - at);
            at = lineEnd + 2;
            if (line.startsWith("Content-Disposition: form-data")) {
                const auto name = quoted(line, "name");
                if (!name)
                    return std::nullopt;
                part.name = *name;
                // An empty filename="" still gives a value, so the part counts as a file and
                // fields() skips it.
                part.fileName = quoted(line, "filename");
                named = true;
            } else if (line.startsWith("Content-Type: ")) {
                part.contentType = line.mid(14);
            } else {
                return std::nullopt;
            }
        }
        if (!named)
            return std::nullopt;
        const qsizetype contentStart = headersEnd + 4;
        // The content runs to the next delimiter, which starts a line.
        const qsizetype next = body.indexOf("\r\n" + delimiter, contentStart);
        if (next < 0)
            return std::nullopt;
        part.data = body.mid(contentStart, next - contentStart);
        parts.append(part);
        at = next + 2 + delimiter.size();
        // The closing delimiter must end the body exactly; anything after its line break makes the
        // form malformed.
        if (body.mid(at) == "--\r\n")
            return parts;
        if (body.mid(at, 2) != "\r\n")
            return std::nullopt;
        at += 2;
    }
}

FakeSpeechCloud::FakeSpeechCloud(QObject* parent) : QAbstractHttpServer(parent)
{
    // Port 0 lets the system choose a free port, so several servers can run side by side.
    m_port = listen(QHostAddress::LocalHost, 0);
    Q_ASSERT(m_port != 0);
}

QString FakeSpeechCloud::host() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

bool FakeSpeechCloud::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Request seen{methodName(request.method()), request.url().path(), request.headers(), request.body(), std::nullopt};
    seen.parts = parseForm(seen.body, seen.boundary());
    // Recorded ahead of the key check, so requests() also lists those refused with 401 or 404.
    m_requests.append(seen);
    // A directly connected slot runs before the reply is chosen, so it can still script the answer
    // to this very request.
    emit requestReceived();

    Reply reply;
    // A missing header reads as empty and fails the comparison too. A wrong key on an unscripted
    // path gives 401, not 404.
    if (seen.header("Authorization") != "Bearer " + m_key) {
        reply.status = 401;
        reply.body = R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})";
    } else if (m_replies.contains(seen.path)) {
        reply = m_replies.value(seen.path);
    } else {
        reply.status = 404;
        reply.body = R"({"error":{"message":"Unknown request URL"}})";
    }
    // Raw bytes win over neverAnswer when both are set. disconnectFromHost lets the pending bytes
    // go out before it closes.
    if (!reply.raw.isEmpty()) {
        socket->write(reply.raw);
        socket->disconnectFromHost();
    } else if (!reply.neverAnswer) {
        socket->write(serialise(reply));
    }
    // True even when nothing was written: false would pass the request on to missingHandler.
    return true;
}

void FakeSpeechCloud::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Q_UNUSED(request);
    Q_UNUSED(socket);
}
