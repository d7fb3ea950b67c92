#pragma once

#include "APIError.h"
#include "MailboxEnvelope.h"
#include "MailboxPendingReader.h"
#include "RegisterResponse.h"
#include "TokenPair.h"

#include <QByteArray>
#include <QFuture>
#include <QPromise>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QMap>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <type_traits>

#include "Platform/Dispatch.h"
#include "Platform/NetworkError.h"
#include "Platform/NetworkThread.h"
#include "Platform/ThreadHandOff.h"

class QNetworkAccessManager;
class QObject;

// A request ready to go: the network request (URL, headers, time-out), its
// method and body.
struct APIRequest {
    QNetworkRequest request;
    QByteArray method = "GET";
    QByteArray body;
    // The most body bytes taken in; a larger answer is cut off there and
    // fails with a NetworkError that says so. 0: no limit.
    qint64 maxBodyBytes = 0;
    // maxBodyBytes counts only the body bytes that arrived, not the length
    // the head declares: the body is read up to it before it is stopped.
    bool capByArrival = false;
    // When set, a 2xx body is handed here piece by piece as it arrives and
    // not held (maxBodyBytes then bounds only the body of another status);
    // false stops the transfer there, and the reply counts as whole.
    std::function<bool(QByteArrayView piece)> streamBody;
};

// What came back: the HTTP status (none when the answer was no HTTP
// response) and the body.
struct APIReply {
    std::optional<int> status;
    QByteArray body;
};

// What a step of an exchange hands on: a value or the exception it failed
// with. `std::monostate` stands for "no value" in calls that return nothing.
template <typename T>
struct APIResult {
    std::optional<T> value;
    std::exception_ptr error;

    static APIResult of(T result) { return APIResult{std::move(result), nullptr}; }
    static APIResult failure(std::exception_ptr exception) { return APIResult{std::nullopt, std::move(exception)}; }
    template <typename E>
    static APIResult failed(const E& exception)
    {
        return failure(std::make_exception_ptr(exception));
    }
};

// The client of the service's REST interface. One network thread owns the
// connections and runs every exchange, retries and the token refresh
// included; calls may be made from any thread, send nothing on the caller's
// thread and return a QFuture.
//
// A call made on the GUI thread has its future finished on the GUI thread
// (never wait on it there: attach a continuation). A call made on another
// thread has its future finished on the network thread; read it there with
// awaitResult(), which also orders the result's memory for the thread
// sanitizer (Qt's own locks are invisible to it).
//
// Requests made as the signed-in user carry "Authorization: Token <JWT>"
// and the device signature (RequestSigner), but only to the configured
// server's scheme, host and port; they follow redirects only within that
// origin. A 401 on such a request leads to one shared token refresh and one
// retry signed afresh.
//
// The shared client's network thread and connections end as the
// application object goes; a call made after that fails at once with
// networkEnded().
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

    // The largest body a download (download, downloadEnvelopeBlob) takes in:
    // a whole blob is held in memory, so a larger one is refused as soon as
    // it shows. Tests lower it; it applies to requests made later.
    static constexpr qint64 defaultMaxDownloadBytes = 512ll * 1024 * 1024;
    std::atomic<qint64> maxDownloadBytes{defaultMaxDownloadBytes};

    // The largest body any other request takes in (every request from
    // makeRequest; the downloads raise it to maxDownloadBytes), and the
    // largest text of one envelope in the pending fetch's answer, which is
    // read envelope by envelope. A hundred bootstrap pages, each of 200
    // events of about 1.8 KiB (a 1 KiB text sealed, with its fields), come
    // to some 35 MiB. The channel's cap on one message (WebSocketClient),
    // which carries the same events, is the same. A larger answer fails as a
    // transfer failure, stopped at a declared length over the cap or as the
    // bytes received pass it. Tests lower it; it applies to requests made
    // later.
    static constexpr qint64 defaultMaxJSONBytes = 64ll * 1024 * 1024;
    std::atomic<qint64> maxJSONBytes{defaultMaxJSONBytes};
    // The pending fetch's answer holds every envelope after the cursor, so
    // it is read as it arrives and bounded per envelope by maxJSONBytes.
    // What waits for the pull goes to a spool file in the temporary folder
    // (which may be memory) of at most this many bytes, four envelopes at
    // the cap; a longer answer is taken in turns, each after the last
    // envelope kept. Tests lower it; it applies to requests made later.
    static constexpr qint64 defaultMaxPendingSpoolBytes = 4 * defaultMaxJSONBytes;
    std::atomic<qint64> maxPendingSpoolBytes{defaultMaxPendingSpoolBytes};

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
    // `blob`), the answer capped at maxJSONBytes, no cached data used, and
    // a JSON body when `json` is given ("Content-Type: application/json",
    // compact).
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
    // raw NetworkError, a body cut short (closed, reset or stalled before
    // its declared length or its last chunk) and one over maxBodyBytes
    // among them; any HTTP status with its whole body is a result.
    QFuture<APIReply> send(const APIRequest& request);

    // Any JSON document, for the calls that pass transport and parser
    // errors unwrapped: a transfer failure is the raw NetworkError; a 401 on
    // a request carrying "Authorization" refreshes and retries once, and
    // ends in unauthorized if that does not succeed; another status outside
    // 2xx is serverError(status, body as UTF-8, or "Unknown"); a 2xx body
    // that is no JSON throws JSONError.
    QFuture<QJsonDocument> requestJSON(const APIRequest& request);

    // A JSON object: transfer failures are networkError; a 401 on a request
    // carrying "Authorization" with `retryOnUnauthorized` refreshes once and
    // retries without further retry; statuses outside 2xx (a 401 not
    // retried or refused by the refresh included) are serverError(status,
    // body as UTF-8, or empty). A 2xx body that is no JSON object gives an
    // empty object.
    QFuture<QJsonObject> requestDictionary(const APIRequest& request, bool retryOnUnauthorized);

    // ---- Account, settings and call endpoints (APIClientAccount.cpp) ----
    // Every call is made as the signed-in user; preparing it (URL, token)
    // fails the future before anything is sent.

    // DELETE "/auth/account/" with {"password"}, under requestDictionary's
    // rules; the reply is ignored.
    QFuture<void> deleteAccount(const QString& password);
    // GET "/sync/settings/", then, once that succeeded, GET "/vault/stats/",
    // both under requestJSON's rules; a reply that is no object counts as
    // an empty one. The statistics' keys join the settings, which win where
    // both have a key. Either read failing fails the call.
    QFuture<QJsonObject> fetchSyncSettings();
    // PUT "/sync/settings/" with {"keep_backup": <JSON boolean>}, under
    // requestJSON's rules (an empty 2xx body fails with the parser's error).
    QFuture<void> updateSyncSettings(bool keepBackup);
    // DELETE of an API path ("/items/clear/"), no body. Named so because
    // `delete` is reserved in C++. Fails with serverError(status, "Delete
    // failed"); a 401 refreshes once and the retry's refusal is
    // serverError(status, "Delete failed after refresh"); transfer failures
    // are the raw NetworkError.
    QFuture<void> deletePath(const QString& path);
    // GET "/rpc/pending/?device_id=…" under requestJSON's rules: the reply's
    // objects, or none when it is not an array of objects only.
    QFuture<QList<QJsonObject>> fetchPendingRPCs(const QString& deviceID);
    // GET of an absolute http(s) URL (anything else: invalidURL, nothing
    // sent); the body. The token and signature go only to the service's own
    // origin, and only there does a 401 lead to a refresh. Fails with
    // serverError(status, "Download failed"), after a refresh with
    // serverError(status, or 0 for no HTTP answer, "Download failed after
    // refresh"); transfer failures are the raw NetworkError, a body over
    // maxDownloadBytes among them (stopped there).
    QFuture<QByteArray> download(const QString& from);
    // What an answer that is no HTTP response is reported as.
    static APIError badServerResponse();
    // What a call made after the network thread ended fails with.
    static NetworkError networkEnded();
    // ---- end of the account endpoints ----

    // Typed requests. A decoder turns a 2xx body into the reply record and
    // throws (any std::exception) when it does not fit; that becomes
    // decodingError with the exception's text. Decoders run on the network
    // thread.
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
    // refresh at a time: callers arriving while one runs share its outcome.
    // A refusal naming "token_not_valid" or "no_active_account" ends the
    // session (both tokens cleared); any other failure keeps it, logs
    // "Token refresh unavailable (…); keeping session" and gives false.
    // Without a refresh token: false, nothing sent. Never fails.
    virtual QFuture<bool> attemptTokenRefresh();

    // ---- Account calls ----------------------------------------------------
    // The account's key-derivation salt, standard base64 as the service
    // sends it.
    struct SaltResponse {
        QString salt;
        static std::optional<SaltResponse> fromJson(const QJsonObject& object);
    };
    // The body of a password change; written "old_password" first.
    struct Body {
        QString old_password;
        QString new_password;
        QByteArray toJson() const;
    };
    // A string-to-string JSON object, as the password change answers.
    using StringMap = QMap<QString, QString>;

    // Creates an account: the password goes under both "password" and
    // "password2". Unauthenticated. (Named so because `register` is a C++
    // keyword.)
    QFuture<RegisterResponse> registerAccount(const QString& username, const QString& password);
    // The account's token pair for the credentials. Unauthenticated, so
    // wrong credentials are serverError(401, …) and never a refresh.
    QFuture<TokenPair> login(const QString& username, const QString& password);
    // GET "/auth/e2ee-salt/" as the signed-in user.
    QFuture<SaltResponse> fetchSalt();
    // POST "/auth/change-password/" as the signed-in user; the reply must be
    // a JSON object of texts (an empty 2xx body is decodingError).
    QFuture<StringMap> changePassword(const QString& oldPassword, const QString& newPassword);
    // ---- end of the account calls -----------------------------------------

    // A 401 whose text names "token_not_valid" or "no_active_account".
    static bool isTokenError(int status, const QString& message);

    // ---- The relay mailbox (APIClientMailbox.cpp) ----
    // Envelopes, their blobs, the pending fetch and the read cursor. Every
    // call goes out as the signed-in user; all but the blob download run
    // under requestDictionary's rules with one refresh and retry on a 401.

    // The posted form of one envelope, built key by key: its id, kind,
    // channel, recipient and payload, this machine's device id as
    // "sender_device_id" (read now) and "client_created_at": `createdAt`,
    // or Clock::now() in whole seconds with "Z".
    static QJsonObject envelopeBody(const MailboxEnvelope& envelope);
    static QJsonObject bulkEnvelopeBody(const MailboxEnvelope& envelope, const QString& createdAt);

    // POST "/mailbox/envelopes/". A reply whose "status" is not the text
    // "queued" fails with serverError(422, "Failed to queue envelope: "
    // + the reply).
    QFuture<void> postEnvelope(const MailboxEnvelope& envelope);

    // What the relay said to a bulk post: how many it queued, the ids it
    // accepted (none when the reply names none) and the refused ones with
    // the relay's errors ("?" when it gave none).
    struct MailboxBulkResult {
        qint64 queued = 0;
        std::optional<QSet<QString>> accepted;
        QList<std::pair<QString, QString>> rejected;
    };
    // POST "/mailbox/envelopes/bulk/" with {"envelopes": [...]} in the
    // order given, every body with the same "client_created_at". A partly
    // or wholly refused post is a result, not a failure.
    QFuture<MailboxBulkResult> postEnvelopesBulk(const QList<MailboxEnvelope>& envelopes);
    // The posted ids the relay took: the accepted set when the reply had
    // one (even empty); else all of them when it queued at least as many
    // as were posted; else none.
    static QSet<QString> acceptedEnvelopeIDs(const QList<MailboxEnvelope>& envelopes, qint64 queued,
                                             const std::optional<QSet<QString>>& accepted);

    // POST the bytes as they are ("application/octet-stream", the blob
    // time-out) to "/mailbox/envelopes/<id>/blob/"; the reply is ignored.
    // The id travels as one percent-encoded path segment; an empty id, "."
    // or ".." cannot and fails with invalidURL before anything is sent.
    QFuture<void> uploadEnvelopeBlob(const QByteArray& bytes, const QString& envelopeID);
    // GET the blob of an envelope for `deviceID`: sent once, never
    // refreshed. A transfer failure is the raw NetworkError (a body over
    // maxDownloadBytes is one, stopped there); any status
    // outside 2xx is serverError(status, "blob download failed"), status -1
    // when the answer was no HTTP response. `maxBytes`, when given and
    // smaller, stops it instead once that many bytes have arrived, whatever
    // the head announces (the error carries the announced length).
    QFuture<QByteArray> downloadEnvelopeBlob(const QString& envelopeID, const QString& deviceID, qint64 maxBytes = 0);

    // What waits for a device after a cursor: the envelopes in the relay's
    // order, read one at a time (next()), the cursor to ask from next time
    // (the one passed in when the reply names none) and whether the relay no
    // longer knows the cursor. The answer is read as it arrives: only one
    // envelope's text is held (up to maxJSONBytes; one over it comes as a
    // record of its seq and size), the rest waits in a spool file of up to
    // maxPendingSpoolBytes. When the spool would pass that, the transfer
    // stops there and the answer is `cutShort`: it holds the envelopes that
    // came whole, and no next_after; cursor_stale only when it came before
    // the cut. With `staleFlagPastCut` a cut answer is read on (kept nowhere)
    // through at most maxPendingSpoolBytes more, or until the transfer
    // breaks, to learn a cursor_stale written after the results;
    // `cursorStaleKnown` is false when that did not show it. An answer that
    // cannot be read from some byte on (MailboxPendingReader) holds the
    // envelopes that came whole before it and says what broke in `damage`;
    // so does one whose transfer broke off after its first bytes (reset,
    // closed, timed out), `brokeOff` then set and `damage` the failure's
    // text. One that broke before any byte of its body fails as a transfer
    // failure.
    struct MailboxPendingResult {
        std::shared_ptr<MailboxPendingReader> reader;
        qsizetype count = 0;
        qint64 nextAfter = 0;
        bool cursorStale = false;
        bool cursorStaleKnown = true;
        bool cutShort = false;
        std::optional<QString> damage;
        bool brokeOff = false;
        bool trailingBytes = false;
        // An answer cut short while the transfer still reads on for the
        // stale flag comes at the cut, its records whole: this waits for
        // the transfer's end and sets cursorStale and cursorStaleKnown.
        void awaitStaleFlag();
        std::shared_future<void> staleFlag;
        std::optional<MailboxPendingRecord> next() const { return reader ? reader->next() : std::nullopt; }
    };
    // GET "/mailbox/pending/?device_id=…&after=…".
    QFuture<MailboxPendingResult> fetchPendingEnvelopes(const QString& deviceID, qint64 after,
                                                        bool staleFlagPastCut = false);
    // POST "/mailbox/cursor/" with {"device_id", "seq"}; the reply is ignored.
    QFuture<void> ackMailboxCursor(const QString& deviceID, qint64 seq);

private:
    // Runs a prepared mailbox request under requestDictionary's rules with
    // retry and reads the reply object on the network thread; `read` may
    // throw an APIError, which the future fails with as it is.
    template <typename T>
    QFuture<T> mailboxRequest(const APIRequest& request, std::function<T(const QJsonObject& reply)> read);

public:
    // ---- end of the relay mailbox ----

    // Waits for a future of this client and returns its result (throwing
    // its failure). For threads other than the GUI thread, which must never
    // wait.
    template <typename T>
    static T awaitResult(const QFuture<T>& future);

    // Runs `call` (a request prepared on the caller's thread and handed to
    // the network thread); whatever the preparation throws fails the
    // returned future instead, nothing sent.
    template <typename T, typename Call>
    static QFuture<T> failEarly(Call&& call)
    {
        try {
            return call();
        } catch (...) {
            return QtFuture::makeExceptionalFuture<T>(std::current_exception());
        }
    }

    // Building blocks of the endpoints' own exchanges. `work` runs on the
    // network thread and answers through its callback exactly once; the
    // future is finished as the class comment says.
    template <typename T>
    using Answer = std::function<void(APIResult<std::conditional_t<std::is_void_v<T>, std::monostate, T>>)>;
    template <typename T>
    QFuture<T> onNetworkThread(std::function<void(Answer<T>)> work);

    // Runs `work` later on the network thread. False, and nothing run, once
    // that thread has ended with the application object; work still queued
    // then is dropped unrun.
    bool runOnNetworkThread(std::function<void()> work);

    // On the network thread only: one send, and the shared refresh.
    void sendOn(const APIRequest& request, Answer<APIReply> answer);
    void refreshOn(std::function<void(bool refreshed)> answer);
    // Re-reads the token and signs afresh for the retry after a refresh;
    // throws APIError unauthorized when no token is held any more.
    void reauthorize(APIRequest& request) const;
    // The shared refresh, then `request` re-authorized for its one retry:
    // `answer` gets the copy to send, or nothing when the refresh failed, or
    // the error of re-authorizing (no token any more). Network thread.
    void refreshForRetry(const APIRequest& request,
                         std::function<void(std::optional<APIRequest> retry, std::exception_ptr error)> answer);

protected:
    APIClient() = default;

private:
    // The 2xx body under requestDictionary's rules. Network thread.
    void fetchBodyOn(const APIRequest& request, bool retryOnUnauthorized, Answer<QByteArray> answer);
    void requestJSONOn(const APIRequest& request, Answer<QJsonDocument> answer);
    template <typename Reply>
    void performOn(const APIRequest& request, bool retryOnUnauthorized, Decoder<Reply> decode, Answer<Reply> answer);
    void refreshBodyOn(std::function<void(bool refreshed)> answer);
    // The new pair after a refresh goes into the account session.
    static void adoptRefreshedTokens(const QString& access, const QString& refresh);
    // A refused refresh token ends the account session.
    static void endRefusedSession();
    // What finishing a future off the GUI thread publishes and awaitResult
    // receives.
    static const void* resultChannel();

    // Ended as the application object goes, for the shared client; later
    // calls then fail at once.
    NetworkThread m_networkThread{QStringLiteral("APIClient network")};
    QNetworkAccessManager* m_network = nullptr; // touched on the network thread only

    // `refreshLock`: guards whether a refresh is in flight and who waits on it.
    std::mutex m_refreshLock;
    bool m_refreshRunning = false;
    std::vector<std::function<void(bool)>> m_refreshWaiters;
};

template <typename T>
QFuture<T> APIClient::onNetworkThread(std::function<void(Answer<T>)> work)
{
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    // An answer dropped unrun (its work went with the network thread as the
    // application object went) still ends the future, with networkEnded():
    // a cancelled future has no result to read.
    auto promise = std::shared_ptr<QPromise<T>>(new QPromise<T>, [](QPromise<T>* dropped) {
        if (!dropped->future().isFinished()) {
            ThreadHandOff::publish(resultChannel());
            dropped->setException(networkEnded());
            dropped->finish();
        }
        delete dropped;
    });
    promise->start();
    QFuture<T> future = promise->future();
    auto finish = [promise](const APIResult<Stored>& result) {
        if (result.error) {
            promise->setException(result.error);
        } else if constexpr (!std::is_void_v<T>) {
            promise->addResult(*result.value);
        }
        promise->finish();
    };
    Answer<T> answer;
    if (Dispatch::isMainThread()) {
        answer = [finish](APIResult<Stored> result) { Dispatch::mainAsync([finish, result] { finish(result); }); };
    } else {
        answer = [finish](APIResult<Stored> result) {
            ThreadHandOff::publish(resultChannel());
            finish(result);
        };
    }
    if (!runOnNetworkThread([work = std::move(work), answer] { work(answer); }))
        finish(APIResult<Stored>::failed(networkEnded()));
    return future;
}

template <typename T>
T APIClient::awaitResult(const QFuture<T>& future)
{
    QFuture<T> waited = future;
    try {
        waited.waitForFinished();
    } catch (...) {
        // Thrown again below, once the result's memory is ordered.
    }
    ThreadHandOff::receive(resultChannel());
    if constexpr (std::is_void_v<T>)
        waited.waitForFinished(); // rethrows a failure
    else
        return waited.result();
}

template <typename Reply>
void APIClient::performOn(const APIRequest& request, bool retryOnUnauthorized, Decoder<Reply> decode,
                          Answer<Reply> answer)
{
    fetchBodyOn(request, retryOnUnauthorized, [decode, answer](const APIResult<QByteArray>& body) {
        if (body.error) {
            answer(APIResult<Reply>::failure(body.error));
            return;
        }
        APIResult<Reply> decoded;
        try {
            decoded = APIResult<Reply>::of(decode(*body.value));
        } catch (const std::exception& error) {
            decoded = APIResult<Reply>::failed(APIError::decodingError(QString::fromUtf8(error.what())));
        }
        answer(std::move(decoded));
    });
}

template <typename Reply>
QFuture<Reply> APIClient::perform(const APIRequest& request, bool retryOnUnauthorized, Decoder<Reply> decode)
{
    return onNetworkThread<Reply>([this, request, retryOnUnauthorized, decode](Answer<Reply> answer) {
        performOn<Reply>(request, retryOnUnauthorized, decode, std::move(answer));
    });
}

template <typename Reply>
QFuture<Reply> APIClient::get(const QString& path, const Query& query, Decoder<Reply> decode)
{
    return failEarly<Reply>([&] {
        APIRequest request = makeRequest(makeURL(path, query), "GET");
        authenticate(request);
        return perform<Reply>(request, true, std::move(decode));
    });
}

template <typename Reply>
QFuture<Reply> APIClient::post(const QString& path, const QJsonObject& body, bool authenticated,
                               Decoder<Reply> decode)
{
    return failEarly<Reply>([&] {
        APIRequest request = makeRequest(makeURL(path), "POST", false, body);
        if (authenticated)
            authenticate(request);
        return perform<Reply>(request, true, std::move(decode));
    });
}
