/*
 * Exchanges mailbox envelopes and their blobs with the relay, and moves the cursor that marks how
 * far a device has read. Each request is built and authenticated inside failEarly, so an exception
 * there fails the returned future, and the exchange itself then runs on the network thread. Most
 * replies go through mailboxRequest, which reads them as a JSON object. The blob download and the
 * pending fetch run their own exchanges, since they cap or stream the body. A pending fetch may
 * answer before its transfer has ended, and awaitStaleFlag later collects what was still open.
 */
#include "APIClient.h"
#include "Database/JSONFieldReader.h"

#include "ServerDate.h"
#include "SyncConfiguration.h"
#include "Platform/Clock.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

namespace {
// The closing slash matters: "bulk/" and the encoded envelope id are appended straight to this
// path.
const QString kEnvelopesPath = QStringLiteral("/mailbox/envelopes/");

QString textOf(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A transfer failure's own words: a network error's without its prefix.
QString failureText(const std::exception_ptr& failure)
{
    // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by type.
    // APIError has to be caught before std::exception, its base, or the prefix could not be left
    // out. A network error about "timed out" gives "timed out", while a server error keeps its
    // full "Server error 500: …" text.
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& error) {
        return error.kind() == APIError::Kind::networkError ? error.message() : error.errorDescription();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// "/mailbox/envelopes/<id>/blob/" with the id as exactly one segment.
// makeURL keeps "/" literal and would encode a "%" of ours again, so the
// id is encoded here and set into the built path. QUrl turns "%2E" back
// into "." and the network stack resolves dot segments before sending, so
// an id of "." or ".." would reach another endpoint; an empty one would
// leave "//". Those ids cannot be addressed and are refused.
QUrl envelopeBlobURL(const QString& envelopeID, const APIClient::Query& query)
{
    if (envelopeID.isEmpty() || envelopeID == u"." || envelopeID == u"..")
        throw APIError::invalidURL();
    QUrl url = APIClient::makeURL(kEnvelopesPath, query);
    // Both halves are already percent-encoded when they are joined, and StrictMode makes QUrl take
    // them as such instead of encoding each "%" again. An id of "a/b" thus ends the path in
    // "a%2Fb/blob/" and stays one segment. The query set by makeURL is not touched.
    url.setPath(url.path(QUrl::FullyEncoded) + QString::fromLatin1(QUrl::toPercentEncoding(envelopeID))
                    + QStringLiteral("/blob/"),
                QUrl::StrictMode);
    if (!url.isValid())
        throw APIError::invalidURL();
    return url;
}
} // namespace

template <typename T>
QFuture<T> APIClient::mailboxRequest(const APIRequest& request, std::function<T(const QJsonObject& reply)> read)
{
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    // A reply counts as a success once fetchBodyOn yields a body and `read` accepts it. `read` may
    // throw to refuse a reply that arrived without a transfer error.
    return onNetworkThread<T>([this, request, read](Answer<T> answer) {
        fetchBodyOn(request, true, [answer, read](const APIResult<QByteArray>& body) {
            if (body.error) {
                answer(APIResult<Stored>::failure(body.error));
                return;
            }
            // requestDictionary's reading: anything but an object is empty.
            const QJsonObject reply = QJsonDocument::fromJson(*body.value).object();
            // The exception has to be caught here and passed on as the answer. If it left the
            // callback, the caller's future would get no result from this call.
            try {
                // A void result has no value to store, so the outcome carries a std::monostate in
                // its place.
                if constexpr (std::is_void_v<T>) {
                    read(reply);
                    answer(APIResult<Stored>::of(std::monostate{}));
                } else {
                    answer(APIResult<Stored>::of(read(reply)));
                }
            } catch (...) {
                answer(APIResult<Stored>::failure(std::current_exception()));
            }
        });
    });
}

QJsonObject APIClient::envelopeBody(const MailboxEnvelope& envelope)
{
    // A single envelope is stamped with the time of this call. A bulk post passes one time in for
    // all its envelopes.
    return bulkEnvelopeBody(envelope, ServerDate::format(Clock::now()));
}

QJsonObject APIClient::bulkEnvelopeBody(const MailboxEnvelope& envelope, const QString& createdAt)
{
    QJsonObject body;
    body.insert(QStringLiteral("id"), envelope.id);
    body.insert(QStringLiteral("kind"), envelope.kind);
    body.insert(QStringLiteral("channel"), envelope.channel);
    body.insert(QStringLiteral("recipient_device_id"), envelope.recipientDeviceId);
    // The sender is this device's own id, whatever the envelope holds; the envelope names only the
    // recipient.
    body.insert(QStringLiteral("sender_device_id"), SyncConfiguration::deviceID());
    body.insert(QStringLiteral("client_created_at"), createdAt);
    body.insert(QStringLiteral("payload"), envelope.payload);
    return body;
}

QFuture<void> APIClient::postEnvelope(const MailboxEnvelope& envelope)
{
    return failEarly<void>([&] {
        APIRequest request = makeRequest(makeURL(kEnvelopesPath), "POST", false, envelopeBody(envelope));
        authenticate(request);
        return mailboxRequest<void>(request, [](const QJsonObject& reply) {
            // A missing status compares unequal too, so an empty body or one that is no JSON
            // object also counts as not queued. The 422 is set here by the client and is not the
            // status the server sent; the reply's text goes into the message.
            if (reply.value(u"status") != QJsonValue(QStringLiteral("queued")))
                throw APIError::serverError(422, QStringLiteral("Failed to queue envelope: ") + textOf(reply));
        });
    });
}

QFuture<APIClient::MailboxBulkResult> APIClient::postEnvelopesBulk(const QList<MailboxEnvelope>& envelopes)
{
    return failEarly<MailboxBulkResult>([&] {
        // One time for the whole post.
        const QString createdAt = ServerDate::format(Clock::now());
        QJsonArray bodies;
        for (const MailboxEnvelope& envelope : envelopes)
            bodies.append(bulkEnvelopeBody(envelope, createdAt));
        APIRequest request = makeRequest(makeURL(kEnvelopesPath + QStringLiteral("bulk/")), "POST", false,
                                         QJsonObject{{QStringLiteral("envelopes"), bodies}});
        authenticate(request);
        return mailboxRequest<MailboxBulkResult>(request, [](const QJsonObject& reply) {
            MailboxBulkResult result;
            // A missing or unreadable count becomes 0, which acceptedEnvelopeIDs takes as nothing
            // queued unless an accepted list came along.
            result.queued = JSONFieldReader::wholeNumber(reply.value(u"queued")).value_or(0);
            const QJsonValue accepted = reply.value(u"accepted");
            if (accepted.isArray()) {
                QSet<QString> ids;
                // The list is kept only if each entry is text. With ["a", 5] it stays unset and
                // acceptedEnvelopeIDs falls back on the count, whereas an empty array gives a set
                // that is present but empty, meaning that no envelope was accepted.
                bool allTexts = true;
                for (const QJsonValue& id : accepted.toArray()) {
                    allTexts = allTexts && id.isString();
                    ids.insert(id.toString());
                }
                if (allTexts)
                    result.accepted = ids;
            }
            for (const QJsonObject& entry : JSONFieldReader::objects(reply.value(u"rejected")).value_or(QList<QJsonObject>{})) {
                const QJsonValue id = entry.value(u"id");
                // Without a text id the rejection cannot be matched to an envelope, so the entry
                // is skipped.
                if (!id.isString())
                    continue;
                const QJsonValue errors = entry.value(u"errors");
                // A rejection without an errors object is still reported, with "?" as its reason.
                result.rejected.append({id.toString(), errors.isObject() ? textOf(errors.toObject()) : QStringLiteral("?")});
            }
            return result;
        });
    });
}

QSet<QString> APIClient::acceptedEnvelopeIDs(const QList<MailboxEnvelope>& envelopes, qint64 queued,
                                             const std::optional<QSet<QString>>& accepted)
{
    // The relay's own list wins over the count, even when it is empty.
    if (accepted)
        return *accepted;
    QSet<QString> ids;
    // A count alone does not say which envelopes were taken, so it is all or nothing. For three
    // envelopes, queued 3 gives all three ids, and queued 2 gives none, because the one left out
    // is unknown.
    if (queued >= envelopes.size())
        for (const MailboxEnvelope& envelope : envelopes)
            ids.insert(envelope.id);
    return ids;
}

QFuture<void> APIClient::uploadEnvelopeBlob(const QByteArray& bytes, const QString& envelopeID)
{
    return failEarly<void>([&] {
        APIRequest request = makeRequest(envelopeBlobURL(envelopeID, {}), "POST", true);
        request.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        request.body = bytes;
        authenticate(request);
        // The content of the reply is ignored; a body without an error is enough.
        return mailboxRequest<void>(request, [](const QJsonObject&) {});
    });
}

QFuture<QByteArray> APIClient::downloadEnvelopeBlob(const QString& envelopeID, const QString& deviceID, qint64 maxBytes)
{
    return failEarly<QByteArray>([&] {
        APIRequest request = makeRequest(envelopeBlobURL(envelopeID, {{QStringLiteral("device_id"), deviceID}}), "GET", true);
        authenticate(request);
        const qint64 most = maxDownloadBytes.load();
        // A maxBytes of 0 or less sets no limit of the caller's own. With a client cap of 5000, a
        // maxBytes of 1000 gives 1000, while 0 or 9000 gives 5000.
        request.maxBodyBytes = maxBytes > 0 ? std::min(maxBytes, most) : most;
        // Set only when the caller's limit is the tighter one: in the example above for 1000, but
        // not for 0, 5000 or 9000.
        request.capByArrival = maxBytes > 0 && maxBytes < most;
        // Its own exchange: one send, no refresh, one text for every refusal.
        return onNetworkThread<QByteArray>([this, request](Answer<QByteArray> answer) {
            sendOn(request, [answer](const APIResult<APIReply>& sent) {
                if (sent.error) {
                    answer(APIResult<QByteArray>::failure(sent.error));
                    return;
                }
                // An answer without an HTTP status fails like a refusal, with -1 in place of the
                // status.
                const std::optional<int> status = sent.value->status;
                if (status && *status >= 200 && *status <= 299)
                    answer(APIResult<QByteArray>::of(sent.value->body));
                else
                    answer(APIResult<QByteArray>::failed(
                        APIError::serverError(status.value_or(-1), QStringLiteral("blob download failed"))));
            });
        });
    });
}

QFuture<APIClient::MailboxPendingResult> APIClient::fetchPendingEnvelopes(const QString& deviceID, qint64 after,
                                                                          bool staleFlagPastCut)
{
    return failEarly<MailboxPendingResult>([&] {
        const Query query{{QStringLiteral("device_id"), deviceID}, {QStringLiteral("after"), QString::number(after)}};
        APIRequest request = makeRequest(makeURL(QStringLiteral("/mailbox/pending/"), query), "GET");
        authenticate(request);
        const qint64 spool = maxPendingSpoolBytes.load();
        // The reader is shared because both callbacks and the result hold it, and the result may
        // outlive the transfer. The last argument is the spool limit if the stale flag is to be
        // looked for past the cut, otherwise 0.
        auto reader = std::make_shared<MailboxPendingReader>(after, maxJSONBytes.load(), spool,
                                                             staleFlagPastCut ? spool : 0);
        return onNetworkThread<MailboxPendingResult>([this, request, reader, after](Answer<MailboxPendingResult> answer) {
            // Set once the transfer ended and the stale flag reads.
            auto scanned = std::make_shared<std::promise<void>>();
            // Only the closing callback owns the promise. If that callback is destroyed without
            // having run, the promise breaks and a waiter in awaitStaleFlag wakes with a
            // future_error instead of waiting forever.
            const std::shared_future<void> scanEnded = scanned->get_future().share();
            auto answeredAtCut = std::make_shared<bool>(false);
            APIRequest streamed = request;
            // A reader cut short that reads on for the stale flag hands its
            // records over at once: they are stored while the rest comes.
            streamed.streamBody = [reader, answer, answeredAtCut, scanEnded, after](QByteArrayView piece) {
                const bool more = reader->feed(piece);
                // Later pieces still find the reader cut short, so answeredAtCut keeps the call
                // from being answered twice.
                if (more && reader->cutShort() && !*answeredAtCut) {
                    *answeredAtCut = true;
                    // The records are settled before the count is taken and the reader is handed
                    // over, as further pieces are still fed to it after the answer.
                    reader->settleRecords();
                    MailboxPendingResult result;
                    result.reader = reader;
                    result.count = reader->recordCount();
                    // The cursor goes back as it was passed in. The reader's own nextAfter is
                    // taken only for an answer given at the end of the transfer.
                    result.nextAfter = after;
                    result.cursorStaleKnown = false;
                    result.cutShort = true;
                    // Tells the receiver that the stale flag is still open; awaitStaleFlag waits
                    // on it.
                    result.staleFlag = scanEnded;
                    answer(APIResult<MailboxPendingResult>::of(std::move(result)));
                }
                return more;
            };
            fetchBodyOn(streamed, true, [answer, reader, answeredAtCut, scanned](const APIResult<QByteArray>& body) {
                // Runs on each way out of this callback, and so after reader->finish() wherever
                // that is reached. A waiter in awaitStaleFlag therefore finds the reader's final
                // flags; setting the promise earlier would let it read them while they can still
                // change.
                const auto ended = qScopeGuard([&] { scanned->set_value(); });
                // Only a success streams. A transfer that broke after the
                // cut, while the stale flag was looked for, leaves the cut
                // answer whole and the flag unknown. One that broke before
                // (reset, closed, past a time limit) after the relay began
                // its answer is damaged there: the envelopes that came whole
                // are the answer, however the stack ended it.
                std::optional<QString> brokeOff;
                if (body.error && !reader->cutShort()) {
                    // No byte reached the reader, so there is nothing to keep and the transfer's
                    // own error is the answer.
                    if (reader->bytesFed() == 0) {
                        answer(APIResult<MailboxPendingResult>::failure(body.error));
                        return;
                    }
                    brokeOff = failureText(body.error);
                }
                reader->finish(brokeOff);
                // The caller already has its answer from the cut. What remains is to release the
                // waiter, which the scope guard does on return.
                if (*answeredAtCut)
                    return;
                // A failed spool fails the whole call even if the transfer itself went well, and
                // it is reported as a network error.
                if (const std::optional<QString> failure = reader->spoolFailure()) {
                    answer(APIResult<MailboxPendingResult>::failed(APIError::networkError(*failure)));
                    return;
                }
                // staleFlag stays unset in this result, since the reader has finished and its
                // flags are copied below. A call to awaitStaleFlag then returns at once.
                MailboxPendingResult result;
                result.reader = reader;
                result.count = reader->recordCount();
                result.nextAfter = reader->nextAfter();
                result.cursorStale = reader->cursorStale();
                result.cursorStaleKnown = reader->cursorStaleKnown();
                result.cutShort = reader->cutShort();
                result.damage = reader->damage();
                result.brokeOff = reader->brokeOff();
                result.trailingBytes = reader->trailingBytes();
                answer(APIResult<MailboxPendingResult>::of(std::move(result)));
            });
        });
    });
}

void APIClient::MailboxPendingResult::awaitStaleFlag()
{
    // Without a pending flag there is nothing to wait for: the result came at the end of the
    // transfer, or an earlier call has already collected the flag.
    if (!staleFlag.valid())
        return;
    try {
        // Blocks the calling thread until the transfer has ended. The thread that delivers that
        // end must not call this, or it would wait for itself.
        staleFlag.get();
    } catch (const std::future_error&) {
        // The transfer was dropped unended: the flag stays unknown.
        staleFlag = {};
        return;
    }
    staleFlag = {};
    // Copied only after the wait, because until then the transfer may still be feeding the reader.
    cursorStale = reader->cursorStale();
    cursorStaleKnown = reader->cursorStaleKnown();
}

QFuture<void> APIClient::ackMailboxCursor(const QString& deviceID, qint64 seq)
{
    return failEarly<void>([&] {
        APIRequest request = makeRequest(makeURL(QStringLiteral("/mailbox/cursor/")), "POST", false,
                                         QJsonObject{{QStringLiteral("device_id"), deviceID}, {QStringLiteral("seq"), seq}});
        authenticate(request);
        // The reply's content is not looked at; an error from the exchange or from building the
        // request is what fails the call.
        return mailboxRequest<void>(request, [](const QJsonObject&) {});
    });
}
