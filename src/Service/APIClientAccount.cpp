#include "APIClient.h"
#include "Database/JSONFieldReader.h"

#include <QJsonArray>

namespace {
using Done = APIResult<std::monostate>;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// A step's outcome with its value dropped, for the calls that return nothing.
template <typename T>
std::function<void(const APIResult<T>&)> droppingValue(APIClient::Answer<void> answer)
{
    return [answer](const APIResult<T>& result) { answer(result.error ? Done::failure(result.error) : Done::of({})); };
}

// Prepares the request on the caller's thread and runs `work` with it on the
// network thread; a preparation that throws fails the call, nothing sent.
template <typename T>
QFuture<T> run(APIClient& client, const std::function<APIRequest()>& prepare,
               std::function<void(const APIRequest&, APIClient::Answer<T>)> work)
{
    return APIClient::failEarly<T>([&] {
        const APIRequest request = prepare();
        return client.onNetworkThread<T>(
            [request, work = std::move(work)](APIClient::Answer<T> answer) { work(request, std::move(answer)); });
    });
}

// A request to an API path as the signed-in user.
APIRequest signedInRequest(const APIClient& client, const QString& path, const QByteArray& method,
                           const APIClient::Query& query = {}, const std::optional<QJsonObject>& json = std::nullopt)
{
    APIRequest request = client.makeRequest(APIClient::makeURL(path, query), method, false, json);
    client.authenticate(request);
    return request;
}

// The texts of an operation with its own exchange, and how it reports an
// answer that is no HTTP response to its retry.
struct OwnExchange {
    QString failed;
    QString failedAfterRefresh;
    bool retryWithoutHTTPIsStatusZero;
};

// Sends once; a 2xx answer gives its body. A 401 to a request carrying the
// token leads to one shared refresh and one retry signed afresh; a refused
// refresh, or no token after it, is unauthorized. Other statuses are
// serverError with the operation's own texts; transfer failures pass as
// they are.
void ownExchangeOn(APIClient& client, const APIRequest& request, const OwnExchange& texts,
                   APIClient::Answer<QByteArray> answer)
{
    client.sendOn(request, [&client, request, texts, answer](const APIResult<APIReply>& sent) {
        if (sent.error) {
            answer(APIResult<QByteArray>::failure(sent.error));
            return;
        }
        const APIReply& reply = *sent.value;
        if (!reply.status) {
            answer(APIResult<QByteArray>::failed(APIClient::badServerResponse()));
            return;
        }
        if (isSuccess(*reply.status)) {
            answer(APIResult<QByteArray>::of(reply.body));
            return;
        }
        // Only a request to the service's own origin carries a token to renew.
        if (*reply.status != 401 || request.request.rawHeader("Authorization").isEmpty()) {
            answer(APIResult<QByteArray>::failed(APIError::serverError(*reply.status, texts.failed)));
            return;
        }
        client.refreshForRetry(request, [&client, texts, answer](std::optional<APIRequest> retry, std::exception_ptr error) {
            if (error || !retry) {
                answer(error ? APIResult<QByteArray>::failure(error)
                             : APIResult<QByteArray>::failed(APIError::unauthorized()));
                return;
            }
            client.sendOn(*retry, [texts, answer](const APIResult<APIReply>& second) {
                if (second.error) {
                    answer(APIResult<QByteArray>::failure(second.error));
                } else if (second.value->status && isSuccess(*second.value->status)) {
                    answer(APIResult<QByteArray>::of(second.value->body));
                } else if (!second.value->status && !texts.retryWithoutHTTPIsStatusZero) {
                    answer(APIResult<QByteArray>::failed(APIClient::badServerResponse()));
                } else {
                    answer(APIResult<QByteArray>::failed(
                        APIError::serverError(second.value->status.value_or(0), texts.failedAfterRefresh)));
                }
            });
        });
    });
}

// The settings with every key of the statistics they lack.
QJsonObject merged(QJsonObject settings, const QJsonObject& statistics)
{
    for (auto entry = statistics.begin(); entry != statistics.end(); ++entry)
        if (!settings.contains(entry.key()))
            settings.insert(entry.key(), entry.value());
    return settings;
}

} // namespace

QFuture<void> APIClient::deleteAccount(const QString& password)
{
    return run<void>(
        *this,
        [this, password] {
            return signedInRequest(*this, QStringLiteral("/auth/account/"), "DELETE", {},
                                   QJsonObject{{QStringLiteral("password"), password}});
        },
        [this](const APIRequest& request, Answer<void> answer) {
            fetchBodyOn(request, true, droppingValue<QByteArray>(std::move(answer)));
        });
}

QFuture<QJsonObject> APIClient::fetchSyncSettings()
{
    return run<QJsonObject>(
        *this, [this] { return signedInRequest(*this, QStringLiteral("/sync/settings/"), "GET"); },
        [this](const APIRequest& request, Answer<QJsonObject> answer) {
            requestJSONOn(request, [this, answer](const APIResult<QJsonDocument>& settings) {
                if (settings.error) {
                    answer(APIResult<QJsonObject>::failure(settings.error));
                    return;
                }
                // Prepared only now: the statistics are read only after the
                // settings, with the token the first read may have renewed.
                APIRequest statistics;
                try {
                    statistics = signedInRequest(*this, QStringLiteral("/vault/stats/"), "GET");
                } catch (...) {
                    answer(APIResult<QJsonObject>::failure(std::current_exception()));
                    return;
                }
                requestJSONOn(statistics, [answer, settings = settings.value->object()](const APIResult<QJsonDocument>& read) {
                    if (read.error)
                        answer(APIResult<QJsonObject>::failure(read.error));
                    else
                        answer(APIResult<QJsonObject>::of(merged(settings, read.value->object())));
                });
            });
        });
}

QFuture<void> APIClient::updateSyncSettings(bool keepBackup)
{
    return run<void>(
        *this,
        [this, keepBackup] {
            return signedInRequest(*this, QStringLiteral("/sync/settings/"), "PUT", {},
                                   QJsonObject{{QStringLiteral("keep_backup"), keepBackup}});
        },
        [this](const APIRequest& request, Answer<void> answer) {
            requestJSONOn(request, droppingValue<QJsonDocument>(std::move(answer)));
        });
}

QFuture<void> APIClient::deletePath(const QString& path)
{
    return run<void>(
        *this, [this, path] { return signedInRequest(*this, path, "DELETE"); },
        [this](const APIRequest& request, Answer<void> answer) {
            ownExchangeOn(*this, request,
                          {QStringLiteral("Delete failed"), QStringLiteral("Delete failed after refresh"), false},
                          droppingValue<QByteArray>(std::move(answer)));
        });
}

QFuture<QList<QJsonObject>> APIClient::fetchPendingRPCs(const QString& deviceID)
{
    return run<QList<QJsonObject>>(
        *this,
        [this, deviceID] {
            return signedInRequest(*this, QStringLiteral("/rpc/pending/"), "GET", {{QStringLiteral("device_id"), deviceID}});
        },
        [this](const APIRequest& request, Answer<QList<QJsonObject>> answer) {
            requestJSONOn(request, [answer](const APIResult<QJsonDocument>& reply) {
                if (reply.error)
                    answer(APIResult<QList<QJsonObject>>::failure(reply.error));
                else
                    answer(APIResult<QList<QJsonObject>>::of(JSONFieldReader::objects(reply.value->array()).value_or(QList<QJsonObject>{})));
            });
        });
}

QFuture<QByteArray> APIClient::download(const QString& from)
{
    return run<QByteArray>(
        *this,
        [this, from] {
            // Remote events name these addresses: only the web's own schemes
            // are fetched, never a local file or another protocol.
            const QUrl url(from, QUrl::StrictMode);
            const QString scheme = url.scheme().toLower();
            if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
                throw APIError::invalidURL();
            APIRequest request = makeRequest(url, "GET");
            authenticate(request);
            request.maxBodyBytes = maxDownloadBytes.load();
            return request;
        },
        [this](const APIRequest& request, Answer<QByteArray> answer) {
            ownExchangeOn(*this, request,
                          {QStringLiteral("Download failed"), QStringLiteral("Download failed after refresh"), true},
                          std::move(answer));
        });
}
