#include "APIClient.h"

#include "AuthManager.h"
#include "JSONError.h"
#include "RequestSigner.h"
#include "SyncConfiguration.h"
#include "Logging/Logger.h"
#include "Platform/NetworkError.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QStringDecoder>
#include <QThread>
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

// What an answer that is no HTTP response is reported as.
APIError badServerResponse()
{
    return APIError::networkError(NetworkError(QNetworkReply::ProtocolFailure,
                                               QStringLiteral("The server's answer is no HTTP response"))
                                      .localizedDescription());
}

int defaultPort(const QString& scheme)
{
    if (scheme == u"https")
        return 443;
    if (scheme == u"http")
        return 80;
    return -1;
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
    static auto* instance = new APIClient;
    return *instance;
}

APIClient::~APIClient()
{
    if (!m_thread)
        return;
    // Deleted as the thread finishes, with the connections it owns.
    m_worker->deleteLater();
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void APIClient::ensureThread()
{
    std::call_once(m_threadOnce, [this] {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("APIClient network"));
        m_worker = new QObject;
        m_worker->moveToThread(m_thread);
        m_thread->start();
    });
}

QUrl APIClient::makeURL(const QString& path, const Query& query)
{
    const std::optional<QUrl> base = SyncConfiguration::apiBaseURL();
    if (!base)
        throw APIError::notConfigured();
    QString text = base->toString(QUrl::FullyEncoded);
    while (text.endsWith(u'/'))
        text.chop(1);
    const QString relative = path.startsWith(u'/') ? path : u'/' + path;
    QUrl url(text + QString::fromLatin1(QUrl::toPercentEncoding(relative, "/")), QUrl::StrictMode);
    if (!url.isValid())
        throw APIError::invalidURL();
    if (!query.isEmpty()) {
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

bool APIClient::isServiceOrigin(const QUrl& url)
{
    const std::optional<QUrl> base = SyncConfiguration::apiBaseURL();
    if (!base || !url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == base->scheme().toLower() && url.host().compare(base->host(), Qt::CaseInsensitive) == 0
           && url.port(defaultPort(scheme)) == base->port(defaultPort(scheme));
}

APIRequest APIClient::makeRequest(const QUrl& url, const QByteArray& method, bool blob,
                                  const std::optional<QJsonObject>& json) const
{
    APIRequest prepared;
    prepared.request.setUrl(url);
    prepared.request.setTransferTimeout(blob ? blobTimeoutMs.load() : requestTimeoutMs.load());
    prepared.request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    prepared.request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    prepared.method = method;
    if (json) {
        prepared.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        prepared.body = QJsonDocument(*json).toJson(QJsonDocument::Compact);
    }
    return prepared;
}

void APIClient::authenticate(APIRequest& request) const
{
    const std::optional<QString> token = AuthManager::shared().accessToken();
    if (!token)
        throw APIError::unauthorized();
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
    ensureThread();
    auto promise = std::make_shared<QPromise<APIReply>>();
    promise->start();
    QFuture<APIReply> future = promise->future();
    const int cap = resourceTimeoutMs.load();
    QMetaObject::invokeMethod(m_worker, [this, request, promise, cap] {
        if (!m_network)
            m_network = new QNetworkAccessManager(m_worker);
        QNetworkReply* reply = m_network->sendCustomRequest(request.request, request.method, request.body);
        auto capped = std::make_shared<bool>(false);
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, capped] {
            *capped = true;
            reply->abort();
        });
        timer->start(cap);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, promise, capped] {
            reply->deleteLater();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (status.isValid()) {
                promise->addResult(APIReply{status.toInt(), reply->readAll()});
            } else if (reply->error() != QNetworkReply::NoError) {
                // A transfer that stalled or ran past the cap is a time-out,
                // whatever the stack called its abort.
                const bool timedOut = *capped || reply->error() == QNetworkReply::OperationCanceledError;
                promise->setException(NetworkError(timedOut ? QNetworkReply::TimeoutError : reply->error(),
                                                   reply->errorString()));
            } else {
                promise->addResult(APIReply{std::nullopt, reply->readAll()});
            }
            promise->finish();
        });
    });
    return future;
}

QFuture<QByteArray> APIClient::fetchBody(const APIRequest& request, bool retryOnUnauthorized)
{
    return send(request)
        .then([this, request, retryOnUnauthorized](QFuture<APIReply> sent) -> QFuture<QByteArray> {
            APIReply reply;
            try {
                reply = sent.result();
            } catch (const NetworkError& error) {
                throw APIError::networkError(error.localizedDescription());
            }
            if (!reply.status)
                throw badServerResponse();
            const int status = *reply.status;
            const QString text = utf8Text(reply.body).value_or(QString());
            if (status == 401 && retryOnUnauthorized && !request.request.rawHeader(kAuthorization).isEmpty()) {
                return attemptTokenRefresh()
                    .then([this, request, text](bool refreshed) {
                        if (!refreshed)
                            throw APIError::serverError(401, text);
                        APIRequest retry = request;
                        reauthorize(retry);
                        return fetchBody(retry, false);
                    })
                    .unwrap();
            }
            if (!isSuccess(status))
                throw APIError::serverError(status, text);
            return QtFuture::makeReadyFuture(reply.body);
        })
        .unwrap();
}

QFuture<QJsonObject> APIClient::requestDictionary(const APIRequest& request, bool retryOnUnauthorized)
{
    return fetchBody(request, retryOnUnauthorized).then([](const QByteArray& body) {
        return QJsonDocument::fromJson(body).object();
    });
}

QFuture<QJsonDocument> APIClient::requestJSON(const APIRequest& request)
{
    return send(request)
        .then([this, request](const APIReply& reply) -> QFuture<QJsonDocument> {
            if (!reply.status)
                throw badServerResponse();
            // Only a request that carried the token (the service's own
            // origin) has one to renew.
            if (*reply.status == 401 && !request.request.rawHeader(kAuthorization).isEmpty()) {
                return attemptTokenRefresh()
                    .then([this, request](bool refreshed) {
                        if (!refreshed)
                            throw APIError::unauthorized();
                        APIRequest retry = request;
                        reauthorize(retry);
                        return send(retry).then([](const APIReply& second) {
                            if (!second.status || !isSuccess(*second.status))
                                throw APIError::unauthorized();
                            return parseJSON(second.body);
                        });
                    })
                    .unwrap();
            }
            if (!isSuccess(*reply.status))
                throw APIError::serverError(*reply.status, utf8Text(reply.body).value_or(QStringLiteral("Unknown")));
            return QtFuture::makeReadyFuture(parseJSON(reply.body));
        })
        .unwrap();
}

bool APIClient::isTokenError(int status, const QString& message)
{
    return status == 401
           && (message.contains(QStringLiteral("token_not_valid")) || message.contains(QStringLiteral("no_active_account")));
}

QFuture<bool> APIClient::attemptTokenRefresh()
{
    // A QFuture carries one continuation only, so every caller gets a future
    // of its own, all answered from the one refresh in flight.
    auto waiter = std::make_shared<QPromise<bool>>();
    waiter->start();
    QFuture<bool> future = waiter->future();
    {
        std::lock_guard guard(m_refreshLock);
        m_refreshWaiters.push_back(waiter);
        if (m_refreshRunning)
            return future;
        m_refreshRunning = true;
    }

    refreshBody().then([this](QFuture<bool> done) {
        bool refreshed = false;
        try {
            refreshed = done.result();
        } catch (...) {
            // refreshBody turns every failure into false.
        }
        std::vector<std::shared_ptr<QPromise<bool>>> waiters;
        {
            std::lock_guard guard(m_refreshLock);
            m_refreshRunning = false;
            waiters.swap(m_refreshWaiters);
        }
        for (const auto& promise : waiters) {
            promise->addResult(refreshed);
            promise->finish();
        }
    });
    return future;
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

QFuture<bool> APIClient::refreshBody()
{
    const std::optional<QString> refreshToken = AuthManager::shared().refreshToken();
    if (!refreshToken)
        return QtFuture::makeReadyFuture(false);
    return post<RefreshedTokens>(QStringLiteral("/auth/refresh/"), QJsonObject{{QStringLiteral("refresh"), *refreshToken}},
                                 false, decodeTokens)
        .then([](const RefreshedTokens& tokens) {
            adoptRefreshedTokens(tokens.access, tokens.refresh);
            return true;
        })
        .onFailed([](const APIError& error) {
            if (error.kind() == APIError::Kind::serverError && isTokenError(error.status(), error.message())) {
                // The service refused the refresh token itself: the session is over.
                endRefusedSession();
                return false;
            }
            LOG(QStringLiteral("Token refresh unavailable (%1); keeping session").arg(error.errorDescription()));
            return false;
        })
        .onFailed([](const std::exception& error) {
            LOG(QStringLiteral("Token refresh unavailable (%1); keeping session").arg(QString::fromUtf8(error.what())));
            return false;
        });
}
