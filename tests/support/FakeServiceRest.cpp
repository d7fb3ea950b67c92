/*
 * Decides in answerRest how a request is answered, and keeps the tokens and signature checks
 * behind that decision. Each request first has its device signature judged and recorded, then
 * tries a queued redirect, a queued response, the token refresh, the token guard, and at last the
 * mailbox and account handlers. The first that applies ends the search, and false leaves the
 * request to the caller. checkSignature and the mailbox read the newest entry of m_requests, so
 * the request must be recorded there before it comes in.
 */
#include "FakeService.h"

#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Service/ServiceConstants.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
const QString kRefreshPath = QStringLiteral("/api/auth/refresh/");

QByteArray base64URL(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray headerOf(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// The service's own encoding of a signed field: 4-byte big-endian length, then the bytes.
QByteArray field(const QByteArray& bytes)
{
    // Written out by shifts, highest byte first: a field of 300 bytes starts with 00 00 01 2C.
    const quint32 size = quint32(bytes.size());
    QByteArray out;
    out.append(char(size >> 24)).append(char(size >> 16)).append(char(size >> 8)).append(char(size));
    return out + bytes;
}

// Takes the user_id claim from the middle of three dot-separated pieces. The last piece is not
// examined, as makeJWT puts a fixed text there.
std::optional<qint64> userOfToken(const QByteArray& token)
{
    const QList<QByteArray> pieces = token.split('.');
    if (pieces.size() != 3)
        return std::nullopt;
    const QJsonValue id = QJsonDocument::fromJson(QByteArray::fromBase64(pieces[1], QByteArray::Base64UrlEncoding))
                              .object()
                              .value(u"user_id");
    if (!id.isDouble())
        return std::nullopt;
    return qint64(id.toDouble());
}

FakeService::Response json(int status, const QJsonObject& object)
{
    return {.status = status, .body = QJsonDocument(object).toJson(QJsonDocument::Compact)};
}
} // namespace

QString FakeService::makeJWT(qint64 userID, qint64 exp)
{
    // The running number makes two tokens for the same user and second differ, so a refresh gives
    // a new text even right after login.
    static int serial = 0;
    const QByteArray header = base64URL(R"({"alg":"HS256","typ":"JWT"})");
    const QJsonObject claims{{"token_type", "access"}, {"user_id", userID}, {"exp", exp}, {"jti", ++serial}};
    return QString::fromLatin1(header + '.' + base64URL(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + '.'
                               + base64URL("not-checked-by-clients"));
}

// Replaces both tokens at once, so the previous pair stops matching. Lifetimes are 300 and 86400
// seconds, but answerRest compares the token text and does not look at the expiry.
void FakeService::issueTokens(qint64 userID)
{
    m_userID = userID;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    m_accessToken = makeJWT(userID, now + 300);
    m_refreshToken = makeJWT(userID, now + 86400);
}

void FakeService::requireToken(const QString& path)
{
    m_guardedPaths.insert(path);
}

void FakeService::releaseRefresh()
{
    // Lowered first, so refreshes from now on are answered directly. Sockets that closed while
    // waiting are passed over.
    m_holdRefresh = false;
    for (const auto& [socket, bytes] : std::as_const(m_heldRefreshes))
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->write(bytes);
    m_heldRefreshes.clear();
}

void FakeService::queueResponse(const QString& path, const Response& response)
{
    // Each queued response serves one request to its path, in the order queued.
    m_queued[path].append(response);
}

void FakeService::queueRedirect(const QString& path, const QUrl& location)
{
    m_redirects[path].append(location);
}

FakeService::Signature FakeService::checkSignature(const QHttpServerRequest& request)
{
    const QByteArray deviceID = headerOf(request, "X-Device-Id");
    const QByteArray timestamp = headerOf(request, "X-Device-Ts");
    const QByteArray nonce = headerOf(request, "X-Device-Nonce");
    const QByteArray signature = headerOf(request, "X-Device-Sig");
    const QByteArray publicKey = headerOf(request, "X-Device-Pk");
    // Only a request with none of the five headers counts as unsigned. If some are present and
    // others missing, it is judged further and ends as invalid.
    if (deviceID.isEmpty() && timestamp.isEmpty() && nonce.isEmpty() && signature.isEmpty() && publicKey.isEmpty())
        return Signature::absent;

    const QByteArray authorization = headerOf(request, "Authorization");
    if (!authorization.startsWith("Token "))
        return Signature::invalid;
    const std::optional<qint64> userID = userOfToken(authorization.mid(6));
    const std::optional<QByteArray> rawNonce = Base64::decode(QByteArrayView(nonce));
    const std::optional<QByteArray> rawSignature = Base64::decode(QByteArrayView(signature));
    const std::optional<QByteArray> rawKey = Base64::decode(QByteArrayView(publicKey));
    // The nonce must decode to 16 bytes and be new. It is compared as header text, not as decoded
    // bytes.
    if (!userID || !rawNonce || rawNonce->size() != 16 || !rawSignature || !rawKey || m_seenNonces.contains(nonce))
        return Signature::invalid;
    // Remembered before the signature is verified, so a nonce is spent even when that check then
    // fails.
    m_seenNonces.insert(nonce);

    // Kept in encoded form so the signed text matches the path as sent. The query string is not
    // part of it.
    const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
    const QByteArray canonical = m_requests.constLast().method + '\n' + path + '\n' + timestamp + '\n' + nonce;
    const QByteArray message = ServiceConstants::signatureContextLabel + ServiceConstants::requestSignaturePurpose
                               + field(QByteArray::number(*userID)) + field(deviceID) + field(canonical);
    return Crypto::ed25519Verify(*rawKey, message, *rawSignature) ? Signature::valid : Signature::invalid;
}

bool FakeService::answerRest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Done before any early return, so m_signatures gets one entry for every request that arrives
    // here.
    m_signatures.append(checkSignature(request));
    const QString path = request.url().path();

    if (auto redirect = m_redirects.find(path); redirect != m_redirects.end() && !redirect->isEmpty()) {
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + redirect->takeFirst().toEncoded()
                      + "\r\nContent-Length: 0\r\n\r\n");
        return true;
    }
    if (auto queued = m_queued.find(path); queued != m_queued.end() && !queued->isEmpty()) {
        const Response response = queued->takeFirst();
        // A response marked this way is used up without writing anything, so the client is left
        // waiting though the request counts as handled.
        if (!response.neverAnswer)
            write(socket, response);
        return true;
    }

    // Skipped when no refresh token was issued or when m_responses has an entry for this path,
    // which then takes precedence.
    if (path == kRefreshPath && !m_refreshToken.isEmpty() && !m_responses.contains(path)) {
        const QString presented = QJsonDocument::fromJson(request.body()).object().value(u"refresh").toString();
        Response response;
        if (!presented.isEmpty() && presented == m_refreshToken) {
            // A refresh token works once, as this call replaces it. That happens even when the
            // answer is held below, so the old pair is void before the client learns the new one.
            issueTokens(m_userID);
            response = json(200, {{"access", m_accessToken}, {"refresh", m_refreshToken}});
        } else {
            response = json(401, {{"detail", "Token is invalid or expired"}, {"code", "token_not_valid"}});
        }
        if (m_holdRefresh)
            m_heldRefreshes.append({QPointer<QTcpSocket>(socket), serialise(response)});
        else
            socket->write(serialise(response));
        return true;
    }

    // Placed before the m_responses test, so a guarded path needs the token even when its answer
    // is scripted.
    if (m_guardedPaths.contains(path) && headerOf(request, "Authorization") != "Token " + m_accessToken.toUtf8()) {
        socket->write(serialise(json(401, {{"detail", "Given token not valid for any token type"}})));
        return true;
    }
    // The account handler is asked only if the mailbox declined, so at most one of them writes. A
    // path with a scripted response skips both and is left to the caller.
    return !m_responses.contains(path) && (answerMailbox(request, socket) || answerAccount(request, socket));
}
