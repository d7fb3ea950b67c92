#pragma once

#include "APIError.h"

#include <QByteArray>
#include <QFuture>
#include <QPromise>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <memory>

class QNetworkAccessManager;
class QObject;
class QThread;

// A request ready to go: the network request (URL, headers, time-out), its
// method and body.
struct APIRequest {
    QNetworkRequest request;
    QByteArray method = "GET";
    QByteArray body;
};

// What came back: the HTTP status (none when the answer was no HTTP
// response) and the body.
struct APIReply {
    std::optional<int> status;
    QByteArray body;
};

// The client of the service's REST interface. One network thread owns the
// connections; every call may be made from any thread, sends nothing on the
// caller's thread and returns a QFuture. The futures finish on the network
// thread: attach continuations with a context object (`.then(obj, …)`) to
// come back to a thread of your own; never wait on them from the GUI thread.
//
// Requests made as the signed-in user carry "Authorization: Token <JWT>"
// and the device signature (RequestSigner), but only to the configured
// server's scheme, host and port; they follow redirects only within that
// origin. A 401 on such a request leads to one shared token refresh and one
// retry signed afresh.
class APIClient {
public:
    static APIClient& shared();

    virtual ~APIClient();

    // Transfer time-outs: a request fails when no byte moved for this long
    // (blob transfers get the longer one), and whatever moves, after the
    // overall cap. Tests shorten them; they apply to requests made later.
    static constexpr int defaultRequestTimeoutMs = 60'000;
    static constexpr int defaultBlobTimeoutMs = 180'000;
    static constexpr int defaultResourceTimeoutMs = 900'000;
    std::atomic<int> requestTimeoutMs{defaultRequestTimeoutMs};
    std::atomic<int> blobTimeoutMs{defaultBlobTimeoutMs};
    std::atomic<int> resourceTimeoutMs{defaultResourceTimeoutMs};

    using Query = QList<std::pair<QString, QString>>;

    // The REST base (SyncConfiguration::apiBaseURL) followed by `path`
    // ("/mailbox/pending/": literal text, "/" between segments, everything
    // else outside the unreserved characters percent-encoded; its trailing
    // "/" stays), with one query item per entry in the order given.
    // Throws APIError notConfigured without a valid base, invalidURL when
    // the result is no valid URL.
    static QUrl makeURL(const QString& path, const Query& query = {});

    // Whether `url` has the configured server's scheme, host and port: only
    // there do requests carry the token and the signature.
    static bool isServiceOrigin(const QUrl& url);

    // A request for `url` with the transfer time-out (the blob one when
    // `blob`), no cached data used, and a JSON body when `json` is given
    // ("Content-Type: application/json", compact).
    APIRequest makeRequest(const QUrl& url, const QByteArray& method, bool blob = false,
                           const std::optional<QJsonObject>& json = std::nullopt) const;

    // Makes `request` one of the signed-in user: throws APIError
    // unauthorized without an access token; limits redirects to the same
    // origin; for the service's origin sets "Authorization" and signs it
    // (replacing earlier signature headers). Other origins get neither.
    void authenticate(APIRequest& request) const;

    // Adds the device signature headers; never fails the call.
    void signRequest(APIRequest& request) const;

    // Sends once, no refresh. A transfer failure fails the future with the
    // raw NetworkError; any HTTP status is a result.
    QFuture<APIReply> send(const APIRequest& request);

    // Any JSON document, for the calls that pass transport and parser
    // errors unwrapped: a transfer failure is the raw NetworkError; a 401 on
    // a request carrying "Authorization" refreshes and retries once, and
    // ends in unauthorized if that does not succeed; another status outside 2xx is serverError(status, body as
    // UTF-8, or "Unknown"); a 2xx body that is no JSON throws JSONError.
    QFuture<QJsonDocument> requestJSON(const APIRequest& request);

    // A JSON object: transfer failures are networkError; a 401 on a request
    // carrying "Authorization" with `retryOnUnauthorized` refreshes once and
    // retries without further retry; statuses outside 2xx (a 401 not
    // retried or refused by the refresh included) are serverError(status,
    // body as UTF-8, or empty). A 2xx body that is no JSON object gives an
    // empty object.
    QFuture<QJsonObject> requestDictionary(const APIRequest& request, bool retryOnUnauthorized);

    // Typed requests. A decoder turns a 2xx body into the reply record and
    // throws (any std::exception) when it does not fit; that becomes
    // decodingError with the exception's text.
    template <typename Reply>
    using Decoder = std::function<Reply(const QByteArray& body)>;

    // GET as the signed-in user.
    template <typename Reply>
    QFuture<Reply> get(const QString& path, const Query& query, Decoder<Reply> decode);
    // POST with a JSON body; `authenticated` adds the token and signature.
    // Register, login and refresh go unauthenticated.
    template <typename Reply>
    QFuture<Reply> post(const QString& path, const QJsonObject& body, bool authenticated, Decoder<Reply> decode);
    // Runs a prepared request with the rules of requestDictionary and
    // decodes the 2xx body.
    template <typename Reply>
    QFuture<Reply> perform(const APIRequest& request, bool retryOnUnauthorized, Decoder<Reply> decode);

    // Trades the refresh token for a new pair ("/auth/refresh/"), stored in
    // the account session; true when the session holds the new pair. One
    // refresh at a time: callers arriving while one runs share its future.
    // A refusal naming "token_not_valid" or "no_active_account" ends the
    // session (both tokens cleared); any other failure keeps it, logs
    // "Token refresh unavailable (…); keeping session" and gives false.
    // Without a refresh token: false, nothing sent. Never fails.
    virtual QFuture<bool> attemptTokenRefresh();

    // A 401 whose text names "token_not_valid" or "no_active_account".
    static bool isTokenError(int status, const QString& message);

protected:
    APIClient() = default;

private:
    // The 2xx body under requestDictionary's rules.
    QFuture<QByteArray> fetchBody(const APIRequest& request, bool retryOnUnauthorized);
    // Re-reads the token and signs afresh for the retry after a refresh.
    void reauthorize(APIRequest& request) const;
    QFuture<bool> refreshBody();
    // The new pair after a refresh goes into the account session.
    static void adoptRefreshedTokens(const QString& access, const QString& refresh);
    // A refused refresh token ends the account session.
    static void endRefusedSession();
    void ensureThread();

    std::once_flag m_threadOnce;
    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;
    QNetworkAccessManager* m_network = nullptr; // touched on the network thread only

    // `refreshLock`: guards whether a refresh is in flight and who waits on it.
    std::mutex m_refreshLock;
    bool m_refreshRunning = false;
    std::vector<std::shared_ptr<QPromise<bool>>> m_refreshWaiters;
};

template <typename Reply>
QFuture<Reply> APIClient::perform(const APIRequest& request, bool retryOnUnauthorized, Decoder<Reply> decode)
{
    return fetchBody(request, retryOnUnauthorized).then([decode](const QByteArray& body) {
        try {
            return decode(body);
        } catch (const std::exception& error) {
            throw APIError::decodingError(QString::fromUtf8(error.what()));
        }
    });
}

template <typename Reply>
QFuture<Reply> APIClient::get(const QString& path, const Query& query, Decoder<Reply> decode)
{
    try {
        APIRequest request = makeRequest(makeURL(path, query), "GET");
        authenticate(request);
        return perform<Reply>(request, true, std::move(decode));
    } catch (...) {
        return QtFuture::makeExceptionalFuture<Reply>(std::current_exception());
    }
}

template <typename Reply>
QFuture<Reply> APIClient::post(const QString& path, const QJsonObject& body, bool authenticated,
                               Decoder<Reply> decode)
{
    try {
        APIRequest request = makeRequest(makeURL(path), "POST", false, body);
        if (authenticated)
            authenticate(request);
        return perform<Reply>(request, true, std::move(decode));
    } catch (...) {
        return QtFuture::makeExceptionalFuture<Reply>(std::current_exception());
    }
}
