/*
 * Plays a store-and-forward mailbox in memory, where devices queue envelopes, poll for those after
 * a sequence number, report a cursor and exchange one blob per envelope. answerMailbox checks size
 * and token, then hands the request to the handler for its path and method. Envelopes sit in
 * m_mailboxEnvelopes in rising sequence order, m_mailboxEnvelopeAt maps an id to its position
 * there, and blobs are kept by envelope id. queueEnvelope and dropMailboxThrough must keep the
 * list and the map in step, since the duplicate check and the blob handler rely on it.
 */
#include "FakeService.h"

#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace {
const QString kMailbox = QStringLiteral("/api/mailbox/");
const QString kEnvelopes = QStringLiteral("/api/mailbox/envelopes/");
const QString kBlobSuffix = QStringLiteral("/blob/");

FakeService::Response reply(int status, const QJsonObject& object)
{
    return {.status = status, .body = QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

// Accepts a JSON number without a fraction, so 5 and 5.0 pass while 5.5 and the string "5" give
// nothing.
std::optional<qint64> integerOf(const QJsonValue& value)
{
    if (!value.isDouble() || value.toDouble() != std::trunc(value.toDouble()))
        return std::nullopt;
    return value.toInteger();
}

// Whether a device receives an envelope: addressed to it, or to every
// device of the account but the one that sent it.
bool addressedTo(const QJsonObject& envelope, const QString& deviceID)
{
    // An envelope from A to "*" reaches B but not A, while one that A addresses to A by name does
    // reach A.
    const QString recipient = envelope.value(u"recipient_device_id").toString();
    return recipient == deviceID
           || (recipient == u"*" && envelope.value(u"sender_device_id").toString() != deviceID);
}
} // namespace

// Nothing is returned when no blob was stored, which differs from a stored blob of zero bytes.
std::optional<QByteArray> FakeService::mailboxBlob(const QString& envelopeID) const
{
    const auto blob = m_mailboxBlobs.constFind(envelopeID);
    if (blob == m_mailboxBlobs.constEnd())
        return std::nullopt;
    return *blob;
}

std::optional<qint64> FakeService::mailboxCursor(const QString& deviceID) const
{
    const auto cursor = m_mailboxCursors.constFind(deviceID);
    if (cursor == m_mailboxCursors.constEnd())
        return std::nullopt;
    return *cursor;
}

// False means nothing was written and the caller may go on. An unknown path under the mailbox
// prefix gives false only with a valid token; without one it is answered with 401 here.
bool FakeService::answerMailbox(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Routed on the path as it came, so an encoded "/" inside an id stays
    // part of that id.
    const QString path = request.url().path(QUrl::FullyEncoded);
    if (!path.startsWith(kMailbox))
        return false;
    const bool envelopePost = request.method() == QHttpServerRequest::Method::Post
                              && (path == kEnvelopes || path == kEnvelopes + QStringLiteral("bulk/"));
    // Runs before the token check, so an oversized post gets 413 even when not signed in. A
    // negative limit switches the test off, and a body of exactly the limit still passes. The
    // reply is HTML, unlike the JSON errors elsewhere, so a client cannot count on parsing it.
    if (envelopePost && m_mailboxRequestLimit >= 0 && request.body().size() > m_mailboxRequestLimit) {
        socket->write(serialise({.status = 413,
                                 .contentType = "text/html",
                                 .body = "<html><head><title>413 Request Entity Too Large</title></head>"
                                         "<body><h1>413 Request Entity Too Large</h1></body></html>"}));
        return true;
    }
    // Reads the header from the newest entry in m_requests, not from the request argument, so the
    // caller must have recorded this request beforehand.
    const QByteArray authorization = m_requests.constLast().header("Authorization");
    if (m_accessToken.isEmpty() || authorization != "Token " + m_accessToken.toUtf8()) {
        socket->write(serialise(reply(401, {{"detail", "Given token not valid for any token type"}})));
        return true;
    }
    const bool post = request.method() == QHttpServerRequest::Method::Post;
    const bool get = request.method() == QHttpServerRequest::Method::Get;
    const QJsonObject body = QJsonDocument::fromJson(request.body()).object();

    if (path == kEnvelopes && post) {
        answerMailboxPost(body, socket);
    } else if (path == kEnvelopes + QStringLiteral("bulk/") && post) {
        answerMailboxBulk(body, socket);
    } else if (path == kMailbox + QStringLiteral("pending/") && get) {
        answerMailboxPending(request.query(), socket);
    } else if (path == kMailbox + QStringLiteral("cursor/") && post) {
        answerMailboxCursor(body, socket);
    } else if (path.startsWith(kEnvelopes) && path.endsWith(kBlobSuffix) && (post || get)) {
        // For "/api/mailbox/envelopes/a%2Fb/blob/" the segment is "a%2Fb". In
        // "/api/mailbox/envelopes/blob/" prefix and suffix share a slash, the length comes out as
        // -1 and mid returns the whole rest, "blob/", which the slash test below turns away.
        const QString segment = path.mid(kEnvelopes.size(), path.size() - kEnvelopes.size() - kBlobSuffix.size());
        if (segment.isEmpty() || segment.contains(u'/'))
            return false;
        // Decoded only after the slash test, so the id "a/b" sent as "a%2Fb" is accepted.
        answerMailboxBlob(request, QUrl::fromPercentEncoding(segment.toUtf8()), socket);
    } else {
        return false;
    }
    return true;
}

// Returns one entry per faulty field, and an empty object when the envelope may be queued. It
// changes nothing itself; the callers queue.
QJsonObject FakeService::mailboxErrors(const QJsonValue& body) const
{
    if (!body.isObject())
        return {{"non_field_errors", QJsonArray{"Expected an object."}}};
    const QJsonObject envelope = body.toObject();
    QJsonObject errors;
    // A value of another type counts as missing, so a numeric id is reported as required.
    for (const char* key : {"id", "kind", "channel", "recipient_device_id", "sender_device_id", "client_created_at"})
        if (!envelope.value(QLatin1String(key)).isString() || envelope.value(QLatin1String(key)).toString().isEmpty())
            errors.insert(QLatin1String(key), QJsonArray{"This field is required."});
    if (!envelope.value(u"payload").isObject())
        errors.insert(QStringLiteral("payload"), QJsonArray{"Expected an object."});
    // Only ids still in the queue count as taken. Once dropMailboxThrough has removed an envelope,
    // its id can be queued again.
    if (m_mailboxEnvelopeAt.contains(envelope.value(u"id").toString()))
        errors.insert(QStringLiteral("id"), QJsonArray{"An envelope with this id is already queued."});
    return errors;
}

// Expects a body that passed mailboxErrors, as nothing is checked again here.
qint64 FakeService::queueEnvelope(const QJsonObject& body)
{
    // The position is the list size before the append, so this line has to come first.
    m_mailboxEnvelopeAt.insert(body.value(u"id").toString(), m_mailboxEnvelopes.size());
    // The counter rises before it is stored and is not lowered when envelopes are dropped, so no
    // number is given out twice.
    m_mailboxEnvelopes.append({++m_mailboxSeq, body});
    return m_mailboxSeq;
}

void FakeService::answerMailboxPost(const QJsonObject& body, QTcpSocket* socket)
{
    const QJsonObject errors = mailboxErrors(body);
    if (!errors.isEmpty()) {
        socket->write(serialise(reply(400, errors)));
        return;
    }
    queueEnvelope(body);
    socket->write(serialise(reply(201, {{"status", "queued"}})));
}

void FakeService::answerMailboxBulk(const QJsonObject& body, QTcpSocket* socket)
{
    if (!body.value(u"envelopes").isArray()) {
        socket->write(serialise(reply(400, {{"envelopes", QJsonArray{"Expected a list."}}})));
        return;
    }
    QJsonArray accepted;
    QJsonArray rejected;
    // Each envelope stands on its own and is queued before the next is checked. Two entries with
    // the same new id therefore end with the first accepted and the second rejected, and the
    // status is 200 even if all are rejected.
    for (const QJsonValue& envelope : body.value(u"envelopes").toArray()) {
        const QJsonObject errors = mailboxErrors(envelope);
        if (!errors.isEmpty()) {
            QJsonObject refusal{{"errors", errors}};
            // The id is returned only if it was a string; otherwise the client has just the errors
            // to go by.
            if (envelope.toObject().value(u"id").isString())
                refusal.insert(QStringLiteral("id"), envelope.toObject().value(u"id"));
            rejected.append(refusal);
            continue;
        }
        queueEnvelope(envelope.toObject());
        accepted.append(envelope.toObject().value(u"id"));
    }
    socket->write(serialise(reply(200, {{"queued", accepted.size()}, {"accepted", accepted}, {"rejected", rejected}})));
}

void FakeService::answerMailboxPending(const QUrlQuery& query, QTcpSocket* socket)
{
    const QString deviceID = query.queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
    bool numeric = false;
    // A missing or non-numeric value leaves the flag false and leads to the 400 below.
    const qint64 after = query.queryItemValue(QStringLiteral("after")).toLongLong(&numeric);
    if (deviceID.isEmpty() || !numeric) {
        socket->write(serialise(reply(400, {{"detail", "device_id and a numeric after are required"}})));
        return;
    }
    QJsonArray results;
    // Starts at the given position, so an empty result leaves the client where it was.
    qint64 nextAfter = after;
    for (const MailboxEnvelopeRecord& stored : std::as_const(m_mailboxEnvelopes)) {
        // The comparison excludes the given number itself. With envelopes 1 to 4, where 3 is for
        // another device, after=1 yields 2 and 4 and a next_after of 4.
        if (stored.seq <= after || !addressedTo(stored.body, deviceID))
            continue;
        // Works on a copy, so the two added fields stay out of the stored envelope.
        QJsonObject record = stored.body;
        record.insert(QStringLiteral("seq"), stored.seq);
        record.insert(QStringLiteral("has_blob"), m_mailboxBlobs.contains(stored.body.value(u"id").toString()));
        results.append(record);
        nextAfter = stored.seq;
    }
    // A cursor is stale when envelopes after it were dropped by retention,
    // or when it lies beyond every number given out. The keys go in the
    // order a relay lists them, the stale flag after every envelope.
    const bool stale = after < m_mailboxDroppedThrough || after > m_mailboxSeq;
    // Put together as text because QJsonObject sorts its keys and would place cursor_stale first.
    // As for the flag, after a drop through 5 a cursor of 4 is stale and 5 is not, since nothing
    // beyond 5 was lost.
    const QByteArray body = "{\"results\":" + QJsonDocument(results).toJson(QJsonDocument::Compact)
                            + ",\"next_after\":" + QByteArray::number(nextAfter)
                            + ",\"cursor_stale\":" + (stale ? "true" : "false") + "}";
    socket->write(serialise({.status = 200, .body = body}));
}

// Removes the envelopes up to and including seq along with their blobs. The survivors keep their
// numbers but move forward in the list, so the id map is rebuilt: dropping 1 from 1, 2, 3 puts 2
// at position 0 and 3 at position 1.
void FakeService::dropMailboxThrough(qint64 seq)
{
    QList<MailboxEnvelopeRecord> kept;
    m_mailboxEnvelopeAt.clear();
    for (const MailboxEnvelopeRecord& stored : std::as_const(m_mailboxEnvelopes)) {
        const QString id = stored.body.value(u"id").toString();
        if (stored.seq <= seq) {
            m_mailboxBlobs.remove(id);
            continue;
        }
        m_mailboxEnvelopeAt.insert(id, kept.size());
        kept.append(stored);
    }
    m_mailboxEnvelopes = kept;
    // The mark never moves back, so a later call with a smaller number does not make old cursors
    // look current.
    m_mailboxDroppedThrough = std::max(m_mailboxDroppedThrough, seq);
}

void FakeService::answerMailboxCursor(const QJsonObject& body, QTcpSocket* socket)
{
    const QString deviceID = body.value(u"device_id").toString();
    const std::optional<qint64> seq = integerOf(body.value(u"seq"));
    if (deviceID.isEmpty() || !seq) {
        socket->write(serialise(reply(400, {{"detail", "device_id and an integer seq are required"}})));
        return;
    }
    // Stored as reported, even if lower than before. Polling does not use it; answerMailboxPending
    // goes by the after value in the query.
    m_mailboxCursors.insert(deviceID, *seq);
    socket->write(serialise(reply(200, {{"device_id", deviceID}, {"seq", *seq}})));
}

void FakeService::answerMailboxBlob(const QHttpServerRequest& request, const QString& envelopeID, QTcpSocket* socket)
{
    const auto at = m_mailboxEnvelopeAt.constFind(envelopeID);
    const MailboxEnvelopeRecord* envelope = at == m_mailboxEnvelopeAt.constEnd() ? nullptr : &m_mailboxEnvelopes.at(*at);
    // Applies to uploads and downloads alike, so the envelope has to be queued before its blob is
    // sent.
    if (!envelope) {
        socket->write(serialise(reply(404, {{"detail", "No such envelope."}})));
        return;
    }
    if (request.method() == QHttpServerRequest::Method::Post) {
        // The envelope's present blob is left out because the upload replaces it. With a limit of
        // 100 and blobs a of 60 and b of 30, a new a of 70 just fits, as 30 + 70 = 100, and 71 is
        // refused.
        qint64 used = 0;
        for (auto blob = m_mailboxBlobs.cbegin(); blob != m_mailboxBlobs.cend(); ++blob)
            if (blob.key() != envelopeID)
                used += blob->size();
        if (m_mailboxStorageLimit >= 0 && used + request.body().size() > m_mailboxStorageLimit) {
            socket->write(serialise(reply(413, {{"detail", "Storage quota exceeded."}})));
            return;
        }
        m_mailboxBlobs.insert(envelopeID, request.body());
        socket->write(serialise(reply(201, {{"status", "stored"}, {"size", request.body().size()}})));
        return;
    }
    const QString deviceID = request.query().queryItemValue(QStringLiteral("device_id"), QUrl::FullyDecoded);
    const auto blob = m_mailboxBlobs.constFind(envelopeID);
    // A missing blob and a device the envelope is not meant for get the same 404.
    if (blob == m_mailboxBlobs.constEnd() || !addressedTo(envelope->body, deviceID)) {
        socket->write(serialise(reply(404, {{"detail", "No blob for this device."}})));
        return;
    }
    // Built before any holding, so a held download delivers the blob as it was at the time of the
    // request, even if it is dropped meanwhile.
    const QByteArray answer = serialise({.status = 200, .contentType = "application/octet-stream", .body = *blob});
    if (m_holdBlobDownloads)
        m_heldBlobDownloads.append({QPointer<QTcpSocket>(socket), answer});
    else
        socket->write(answer);
}

void FakeService::releaseMailboxBlobDownloads()
{
    // Empties the list before writing, so each held answer goes out at most once. The hold flag is
    // left alone, and downloads made while it is set are held again.
    const auto held = std::exchange(m_heldBlobDownloads, {});
    for (const auto& [socket, answer] : held)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->write(answer);
}
