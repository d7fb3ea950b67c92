/*
 * Sends requests to the configured service and hands back bodies, JSON or errors. makeURL,
 * makeRequest and authenticate prepare a request; sendOn runs the transfer and reports whatever
 * HTTP status came; fetchBodyOn and requestJSONOn judge that status. On a 401 to a request that
 * carried a token they go through refreshForRetry and send once more. Concurrent refreshes share
 * one request through a list of waiters under a lock. The methods ending in On take a callback and
 * run on the network thread; send, requestJSON and attemptTokenRefresh wrap them in futures.
 */
#include "APIClient.h"

#include "AuthManager.h"
#include "JSONError.h"
#include "RequestSigner.h"
#include "SyncConfiguration.h"
#include "Logging/Logger.h"
#include "Platform/NetworkError.h"
#include "Platform/ReplySizeCap.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>
#include <QUrlQuery>
#include <memory>

namespace {
const QByteArray kAuthorization = QByteArrayLiteral("Authorization");
const QByteArray kSignatureHeaders[] = {"X-Device-Id", "X-Device-Ts", "X-Device-Nonce", "X-Device-Sig", "X-Device-Pk"};

bool isSuccess(int status) { return status >= 200 && status <= 299; }

std::optional<QString> utf8Text(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Lets an address with its port spelled out match one without: https with port 443 equals https
// with none. For other schemes -1 is QUrl's own value for no port.
int defaultPort(const QString& scheme)
{
    if (scheme == u"https")
        return 443;
    if (scheme == u"http")
        return 80;
    return -1;
}

// Whether the transfer itself failed: the connection closed or reset before
// the body's declared length or its last chunk, a stall, a broken stream.
// The stack also reports an error for an HTTP error status and for a
// redirect it was told not to follow; those answers are whole.
bool transferBroke(QNetworkReply::NetworkError error)
{
    // The named cases are those the numeric test would get wrong: the first group lies below 200
    // though the transfer did not break, the second above it though it did. Otherwise
    // RemoteHostClosedError (2) counts as broken, while ContentNotFoundError (203), a plain 404,
    // does not.
    switch (error) {
    case QNetworkReply::NoError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return false;
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ProtocolFailure:
        return true;
    default:
        // Below 200: the connection's and the proxy's own failures.
        return error < QNetworkReply::ContentAccessDenied;
    }
}

QJsonDocument parseJSON(const QByteArray& body)
{
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw JSONError(error.errorString());
    return document;
}

struct RefreshedTokens {
    QString access;
    QString refresh;
};

// A body that is not JSON, or not an object, becomes an empty object here, so it fails the same
// test as a missing or non-text token.
RefreshedTokens decodeTokens(const QByteArray& body)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    const QJsonValue access = object.value(u"access");
    const QJsonValue refresh = object.value(u"refresh");
    if (!access.isString() || !refresh.isString())
        throw std::runtime_error("the reply holds no \"access\" and \"refresh\" texts");
    return {access.toString(), refresh.toString()};
}
} // namespace

APIClient& APIClient::shared()
{
    static auto* instance = [] {
        auto* client = new APIClient;
        // Left running past the application object, the network thread
        // crashed the process on its way out when an event (a closing
        // kept-alive connection) reached it after that object was gone.
        qAddPostRoutine([] { APIClient::shared().m_networkThread.end(); });
        return client;
    }();
    return *instance;
}

NetworkError APIClient::networkEnded()
{
    return NetworkError(QNetworkReply::OperationCanceledError,
                        QStringLiteral("The network connections closed with the application"));
}

APIError APIClient::badServerResponse()
{
    return APIError::networkError(NetworkError(QNetworkReply::ProtocolFailure,
                                               QStringLiteral("The server's answer is no HTTP response"))
                                      .localizedDescription());
}

APIClient::~APIClient() = default;

bool APIClient::runOnNetworkThread(std::function<void()> work)
{
    return m_networkThread.run(std::move(work));
}

// Only the address matters: one static byte gives a key that no other object shares.
const void* APIClient::resultChannel()
{
    static const char channel = 0;
    return &channel;
}

QUrl APIClient::makeURL(const QString& path, const Query& query)
{
    const std::optional<QUrl> base = SyncConfiguration::apiBaseURL();
    if (!base)
        throw APIError::notConfigured();
    QString text = base->toString(QUrl::FullyEncoded);
    // Trailing slashes go and a leading one is ensured, so the base path /api/ and the path notes
    // join as /api/notes.
    while (text.endsWith(u'/'))
        text.chop(1);
    const QString relative = path.startsWith(u'/') ? path : u'/' + path;
    // The path is encoded here except for its slashes, so pass it unencoded: a ? becomes %3F
    // instead of starting a query, and a ready-made %20 would turn into %2520.
    QUrl url(text + QString::fromLatin1(QUrl::toPercentEncoding(relative, "/")), QUrl::StrictMode);
    if (!url.isValid())
        throw APIError::invalidURL();
    if (!query.isEmpty()) {
        // Names and values are encoded before they go in, so that a&b travels as a%26b and does
        // not split into two items.
        QUrlQuery items;
        for (const auto& [name, value] : query)
            items.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name)),
                               QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(items);
        if (!url.isValid())
            throw APIError::invalidURL();
    }
    return url;
}

// Compares scheme, host and port; the path plays no part. With no base configured nothing matches,
// and authenticate then attaches no token.
bool APIClient::isServiceOrigin(const QUrl& url)
{
    const std::optional<QUrl> base = SyncConfiguration::apiBaseURL();
    if (!base || !url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == base->scheme().toLower() && url.host().compare(base->host(), Qt::CaseInsensitive) == 0
           && url.port(defaultPort(scheme)) == base->port(defaultPort(scheme));
}

// Prepares a request without credentials; authenticate adds them. The limits are read now, so
// changing them later leaves this request alone. The transfer timeout limits silence, not total
// length, which sendOn caps separately. blob changes only that timeout; the body limit is the JSON
// one either way.
APIRequest APIClient::makeRequest(const QUrl& url, const QByteArray& method, bool blob,
                                  const std::optional<QJsonObject>& json) const
{
    APIRequest prepared;
    prepared.request.setUrl(url);
    prepared.request.setTransferTimeout(blob ? blobTimeoutMs.load() : requestTimeoutMs.load());
    prepared.request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    prepared.request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    prepared.method = method;
    prepared.maxBodyBytes = maxJSONBytes.load();
    if (json) {
        prepared.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        prepared.body = QJsonDocument(*json).toJson(QJsonDocument::Compact);
    }
    return prepared;
}

// Can run again on a request that already has credentials: the old token and signature headers are
// cleared first, so a request to another origin ends up with neither. The empty Authorization
// header later tells fetchBodyOn and requestJSONOn not to refresh on a 401. A missing access token
// throws before the request is touched.
void APIClient::authenticate(APIRequest& request) const
{
    const std::optional<QString> token = AuthManager::shared().accessToken();
    if (!token)
        throw APIError::unauthorized();
    // Redirects are followed only within the origin, so the headers set below do not travel to
    // another host.
    request.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    for (const QByteArray& name : kSignatureHeaders)
        request.request.setRawHeader(name, {});
    request.request.setRawHeader(kAuthorization, {});
    if (!isServiceOrigin(request.request.url()))
        return;
    request.request.setRawHeader(kAuthorization, "Token " + token->toUtf8());
    signRequest(request);
}

void APIClient::signRequest(APIRequest& request) const
{
    RequestSigner::sign(request.request, request.method);
}

void APIClient::reauthorize(APIRequest& request) const
{
    authenticate(request);
}

QFuture<APIReply> APIClient::send(const APIRequest& request)
{
    return onNetworkThread<APIReply>([this, request](Answer<APIReply> answer) { sendOn(request, std::move(answer)); });
}

void APIClient::sendOn(const APIRequest& request, Answer<APIReply> answer)
{
    // Made on first use, on the network thread, because a QNetworkAccessManager must be used from
    // the thread it belongs to.
    if (!m_network)
        m_network = new QNetworkAccessManager(m_networkThread.context());
    QNetworkReply* reply = m_network->sendCustomRequest(request.request, request.method, request.body);
    // Tells the overall cap from a stall, as both end in OperationCanceledError. It is shared
    // because the timer sets it and the finished handler reads it.
    auto capped = std::make_shared<bool>(false);
    // Caps the whole request, which the transfer timeout cannot do, since arriving data restarts
    // that one. As a child of the reply, the timer goes with it.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, capped] {
        *capped = true;
        reply->abort();
    });
    const int capMs = resourceTimeoutMs.load();
    timer->start(capMs);
    // A streamed body of a success goes to its reader as it comes: it is not
    // held, so the cap is not its.
    const auto streamsBody = [reply] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() && isSuccess(status.toInt());
    };
    auto streamStopped = std::make_shared<bool>(false);
    // Passes on what has arrived; the reader returns false to stop. The flag goes up before
    // abort(), which can emit finished at once, so that handler already sees it.
    auto stream = [reply, sink = request.streamBody, streamStopped] {
        if (*streamStopped)
            return;
        const QByteArray piece = reply->readAll();
        if (!piece.isEmpty() && !sink(piece)) {
            *streamStopped = true;
            reply->abort();
        }
    };
    if (request.streamBody)
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [stream, streamsBody] {
            if (streamsBody())
                stream();
        });
    if (const qint64 limit = request.maxBodyBytes; limit > 0) {
        if (request.streamBody)
            ReplySizeCap::watch(reply, limit, streamsBody);
        else
            ReplySizeCap::watch(reply, limit, {}, request.capByArrival);
    }
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, answer = std::move(answer), capped, capMs, idleMs = request.request.transferTimeout(),
                      limit = request.maxBodyBytes, streamed = bool(request.streamBody), stream, streamsBody,
                      streamStopped] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        // Deliberate stops are tested before the error code: the reader's abort leaves
        // OperationCanceledError, which further down would count as a time-out.
        if (*streamStopped) {
            // The reader wanted no more: what it took is the answer.
            answer(APIResult<APIReply>::of(APIReply{status.toInt(), {}}));
        } else if (ReplySizeCap::wasStopped(reply)) {
            const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
            answer(APIResult<APIReply>::failed(NetworkError(
                APIError::answerTooLargeCode,
                QStringLiteral("The download is larger than %1 bytes and was stopped").arg(limit),
                declared.isValid() ? declared.toLongLong() : -1)));
        } else if (error != QNetworkReply::NoError && (!status.isValid() || transferBroke(error))) {
            // A head already read does not make the answer whole: what
            // arrived of the body is no answer, but a streamed one's reader
            // gets it all first and keeps what came whole. A transfer that
            // stalled or ran past the cap is a time-out, whatever the stack
            // called its abort; the stack calls both "Operation canceled",
            // so the text names the limit.
            if (status.isValid() && streamed && streamsBody())
                stream();
            // OperationCanceledError without the cap flag is the transfer timeout at work. With
            // capMs 90500 the text says 90.5-second; with idleMs 30000 it says 30 seconds.
            const bool timedOut = *capped || error == QNetworkReply::OperationCanceledError;
            const QString description =
                *capped ? QStringLiteral("The answer went on past the %1-second cap on one request")
                              .arg(QString::number(capMs / 1000.0))
                : timedOut ? QStringLiteral("Nothing arrived for %1 seconds").arg(QString::number(idleMs / 1000.0))
                           : reply->errorString();
            answer(APIResult<APIReply>::failed(
                NetworkError(timedOut ? QNetworkReply::TimeoutError : error, description)));
        } else if (status.isValid() && streamed && streamsBody()) {
            stream(); // what came after the last readyRead
            answer(APIResult<APIReply>::of(APIReply{status.toInt(), {}}));
        } else if (status.isValid()) {
            // An error status arrives here as well: a 404 sets ContentNotFoundError, but
            // transferBroke calls the answer whole, so the caller gets status and body and
            // decides.
            answer(APIResult<APIReply>::of(APIReply{status.toInt(), reply->readAll()}));
        } else {
            answer(APIResult<APIReply>::of(APIReply{std::nullopt, reply->readAll()}));
        }
    });
}

// Sends, then sorts the result: a NetworkError becomes an APIError that keeps its code, other
// exceptions pass unchanged, and only a status from 200 to 299 yields a body.
void APIClient::fetchBodyOn(const APIRequest& request, bool retryOnUnauthorized, Answer<QByteArray> answer)
{
    sendOn(request, [this, request, retryOnUnauthorized, answer](const APIResult<APIReply>& sent) {
        if (sent.error) {
            try {
                std::rethrow_exception(sent.error);
            } catch (const NetworkError& error) {
                answer(APIResult<QByteArray>::failed(APIError::networkError(error.localizedDescription(), error.code())));
            } catch (...) {
                answer(APIResult<QByteArray>::failure(std::current_exception()));
            }
            return;
        }
        const APIReply& reply = *sent.value;
        if (!reply.status) {
            answer(APIResult<QByteArray>::failed(badServerResponse()));
            return;
        }
        const int status = *reply.status;
        const QString text = utf8Text(reply.body).value_or(QString());
        // The second try passes false for retryOnUnauthorized, so a second 401 ends as a
        // serverError and cannot loop.
        if (status == 401 && retryOnUnauthorized && !request.request.rawHeader(kAuthorization).isEmpty()) {
            // No retry and no error means the refresh did not succeed; the caller then gets the
            // first 401 with its text.
            refreshForRetry(request, [this, text, answer](std::optional<APIRequest> retry, std::exception_ptr error) {
                if (error)
                    answer(APIResult<QByteArray>::failure(error));
                else if (!retry)
                    answer(APIResult<QByteArray>::failed(APIError::serverError(401, text)));
                else
                    fetchBodyOn(*retry, false, answer);
            });
            return;
        }
        if (!isSuccess(status)) {
            answer(APIResult<QByteArray>::failed(APIError::serverError(status, text)));
            return;
        }
        answer(APIResult<QByteArray>::of(reply.body));
    });
}

// More lenient than requestJSON: a body that is not JSON, or is an array, becomes an empty object
// without an error.
QFuture<QJsonObject> APIClient::requestDictionary(const APIRequest& request, bool retryOnUnauthorized)
{
    return perform<QJsonObject>(request, retryOnUnauthorized,
                                [](const QByteArray& body) { return QJsonDocument::fromJson(body).object(); });
}

QFuture<QJsonDocument> APIClient::requestJSON(const APIRequest& request)
{
    return onNetworkThread<QJsonDocument>(
        [this, request](Answer<QJsonDocument> answer) { requestJSONOn(request, std::move(answer)); });
}

// Unlike fetchBodyOn, this passes a transfer error on as the NetworkError it is.
void APIClient::requestJSONOn(const APIRequest& request, Answer<QJsonDocument> answer)
{
    // A 2xx body read as JSON, its parser's error passed on unwrapped.
    auto parsed = [](const QByteArray& body) {
        try {
            return APIResult<QJsonDocument>::of(parseJSON(body));
        } catch (...) {
            return APIResult<QJsonDocument>::failure(std::current_exception());
        }
    };
    sendOn(request, [this, request, answer, parsed](const APIResult<APIReply>& sent) {
        if (sent.error) {
            answer(APIResult<QJsonDocument>::failure(sent.error));
            return;
        }
        const APIReply& reply = *sent.value;
        if (!reply.status) {
            answer(APIResult<QJsonDocument>::failed(badServerResponse()));
            return;
        }
        // Only a request that carried the token (the service's own origin)
        // has one to renew.
        if (*reply.status == 401 && !request.request.rawHeader(kAuthorization).isEmpty()) {
            refreshForRetry(request, [this, answer, parsed](std::optional<APIRequest> retry, std::exception_ptr error) {
                if (error || !retry) {
                    answer(error ? APIResult<QJsonDocument>::failure(error)
                                 : APIResult<QJsonDocument>::failed(APIError::unauthorized()));
                    return;
                }
                // The second answer is final. Anything outside 200 to 299, a 500 as much as a 401,
                // is reported as unauthorized, while a transfer error keeps its own kind.
                sendOn(*retry, [answer, parsed](const APIResult<APIReply>& second) {
                    if (second.error)
                        answer(APIResult<QJsonDocument>::failure(second.error));
                    else if (!second.value->status || !isSuccess(*second.value->status))
                        answer(APIResult<QJsonDocument>::failed(APIError::unauthorized()));
                    else
                        answer(parsed(second.value->body));
                });
            });
            return;
        }
        if (!isSuccess(*reply.status)) {
            answer(APIResult<QJsonDocument>::failed(
                APIError::serverError(*reply.status, utf8Text(reply.body).value_or(QStringLiteral("Unknown")))));
            return;
        }
        answer(parsed(reply.body));
    });
}

// Separates a refused token from other 401 answers: the status alone is not enough, one of the two
// codes must stand somewhere in the body text.
bool APIClient::isTokenError(int status, const QString& message)
{
    return status == 401
           && (message.contains(QStringLiteral("token_not_valid")) || message.contains(QStringLiteral("no_active_account")));
}

QFuture<bool> APIClient::attemptTokenRefresh()
{
    return onNetworkThread<bool>([this](Answer<bool> answer) {
        refreshOn([answer](bool refreshed) { answer(APIResult<bool>::of(refreshed)); });
    });
}

// Answers in one of three ways: a request with new credentials; neither request nor error when the
// refresh failed; an error when reauthorize threw, for instance because no access token was left.
void APIClient::refreshForRetry(const APIRequest& request,
                                std::function<void(std::optional<APIRequest>, std::exception_ptr)> answer)
{
    refreshOn([this, request, answer = std::move(answer)](bool refreshed) {
        if (!refreshed) {
            answer(std::nullopt, nullptr);
            return;
        }
        APIRequest retry = request;
        try {
            reauthorize(retry);
        } catch (...) {
            answer(std::nullopt, std::current_exception());
            return;
        }
        answer(retry, nullptr);
    });
}

// Runs at most one refresh at a time. If three requests meet a 401 together, the first starts the
// POST, the others only join the list, and all three get its result. Joining and the check of
// m_refreshRunning happen under one lock, so no waiter can slip in after the list was taken and be
// forgotten.
void APIClient::refreshOn(std::function<void(bool)> answer)
{
    {
        std::lock_guard guard(m_refreshLock);
        m_refreshWaiters.push_back(std::move(answer));
        if (m_refreshRunning)
            return;
        m_refreshRunning = true;
    }
    refreshBodyOn([this](bool refreshed) {
        std::vector<std::function<void(bool)>> waiters;
        {
            std::lock_guard guard(m_refreshLock);
            m_refreshRunning = false;
            waiters.swap(m_refreshWaiters);
        }
        // Called with the lock released, since a waiter may ask for another refresh and take the
        // same lock.
        for (const auto& waiter : waiters)
            waiter(refreshed);
    });
}

// The account session's side of a refresh, in one place each.
void APIClient::adoptRefreshedTokens(const QString& access, const QString& refresh)
{
    AuthManager::shared().storeTokens(access, refresh);
}

void APIClient::endRefusedSession()
{
    AuthManager::shared().expireSession();
}

// Must answer on every path: refreshOn resets m_refreshRunning only then, and without it later
// waiters would wait for good. The answer false covers a missing token, a refused one and a
// passing failure alike.
void APIClient::refreshBodyOn(std::function<void(bool)> answer)
{
    const std::optional<QString> refreshToken = AuthManager::shared().refreshToken();
    if (!refreshToken) {
        answer(false);
        return;
    }
    auto unavailable = [answer](const QString& reason) {
        LOG(QStringLiteral("Token refresh unavailable (%1); keeping session").arg(reason));
        answer(false);
    };
    APIRequest request;
    try {
        // Goes out without authenticate() and so without an Authorization header. fetchBodyOn
        // refreshes only for requests that have one; a refresh asked for from here would wait for
        // itself.
        request = makeRequest(makeURL(QStringLiteral("/auth/refresh/")), "POST", false,
                              QJsonObject{{QStringLiteral("refresh"), *refreshToken}});
    } catch (const APIError& error) {
        unavailable(error.errorDescription());
        return;
    }
    performOn<RefreshedTokens>(request, true, decodeTokens, [answer, unavailable](const APIResult<RefreshedTokens>& result) {
        if (result.value) {
            // Stored before the answer, because the waiters' reauthorize reads the token from
            // AuthManager.
            adoptRefreshedTokens(result.value->access, result.value->refresh);
            answer(true);
            return;
        }
        // Rethrown to sort by type. Only a serverError that isTokenError accepts ends the session;
        // a lost connection, a 500 or a reply without tokens keeps it.
        try {
            std::rethrow_exception(result.error);
        } catch (const APIError& error) {
            if (error.kind() == APIError::Kind::serverError && isTokenError(error.status(), error.message())) {
                // The service refused the refresh token itself: the session is over.
                endRefusedSession();
                answer(false);
                return;
            }
            unavailable(error.errorDescription());
        } catch (const std::exception& error) {
            unavailable(QString::fromUtf8(error.what()));
        } catch (...) {
            unavailable(QStringLiteral("unknown error"));
        }
    });
}
