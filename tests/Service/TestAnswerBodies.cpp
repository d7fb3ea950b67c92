#include "FakeService.h"
#include "FutureWait.h"
#include "ServiceTestSetup.h"
#include "Platform/NetworkError.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "TestMain.h"

#include <memory>

// The bodies of the service's answers against every road of the client that
// reads one (requestJSON, requestDictionary, the typed requests, download and
// the blob download): an answer larger than the cap is stopped where that
// shows, and a body cut short is a transfer failure, never a short answer.
namespace {

using Response = FakeService::Response;
using Ending = Response::Ending;

const QString kSettings = QStringLiteral("/api/sync/settings/");
const QString kBlob = QStringLiteral("/api/mailbox/envelopes/e1/blob/");
const QString kPending = QStringLiteral("/api/mailbox/pending/");
// The caps while a table runs: small enough to pass quickly.
constexpr qint64 kCap = 64 * 1024;

enum class Road { json, dictionary, typed, download, blob };
const std::pair<Road, const char*> kRoads[] = {{Road::json, "requestJSON"},
                                               {Road::dictionary, "requestDictionary"},
                                               {Road::typed, "typed GET"},
                                               {Road::download, "download"},
                                               {Road::blob, "blob download"}};

// A failure as a caller sees it: the text shown and the transfer's code
// (0 for none); the text is empty when the call succeeded.
struct Failure {
    QString text;
    int code = 0;
};

template <typename T>
Failure failureFrom(const QFuture<T>& future)
{
    if (!finish(future))
        return {QStringLiteral("unfinished")};
    try {
        QFuture<T>(future).waitForFinished();
    } catch (const APIError& error) {
        return {error.errorDescription(), int(error.networkCode().value_or(QNetworkReply::NoError))};
    } catch (const NetworkError& error) {
        // Passed unwrapped by some roads; shown the way networkError shows it.
        return {QStringLiteral("Network error: ") + error.localizedDescription(), int(error.code())};
    } catch (...) {
        return {QStringLiteral("other")};
    }
    return {};
}

// A JSON object of exactly `size` bytes.
QByteArray jsonOfSize(qint64 size)
{
    const QByteArray open = "{\"pad\":\"";
    return open + QByteArray(size - open.size() - 2, 'p') + "\"}";
}

QByteArray chunk(const QByteArray& bytes)
{
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

const QByteArray kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
const QByteArray kChunkedHead = kHead + "Transfer-Encoding: chunked\r\n\r\n";

Response raw(const QByteArray& bytes, Ending ending, qint64 streamBytes = 0)
{
    Response response;
    response.raw = bytes;
    response.ending = ending;
    response.streamBytes = streamBytes;
    return response;
}

} // namespace

Q_DECLARE_METATYPE(Road)
Q_DECLARE_METATYPE(FakeService::Response)

class TestAnswerBodies : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    APIClient& client = APIClient::shared();

    // The path each road reads from.
    static QString pathOf(Road road) { return road == Road::blob ? kBlob : kSettings; }

    // One call of `road` as the signed-in user; its failure.
    Failure call(Road road)
    {
        auto request = [this] {
            APIRequest prepared = client.makeRequest(APIClient::makeURL(kSettings.mid(4)), "GET");
            client.authenticate(prepared);
            return prepared;
        };
        switch (road) {
        case Road::json: return failureFrom(client.requestJSON(request()));
        case Road::dictionary: return failureFrom(client.requestDictionary(request(), true));
        case Road::typed:
            return failureFrom(client.get<qsizetype>(kSettings.mid(4), {}, [](const QByteArray& body) { return body.size(); }));
        case Road::download: return failureFrom(client.download(m_service->url(kSettings).toString()));
        case Road::blob: return failureFrom(client.downloadEnvelopeBlob(QStringLiteral("e1"), QStringLiteral("mac-A")));
        }
        return {QStringLiteral("no road")};
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init() { m_service = ServiceTestSetup::startSignedIn(7); }
    void cleanup()
    {
        ServiceTestSetup::stopService(m_service);
        client.maxJSONBytes = APIClient::defaultMaxJSONBytes;
        client.maxDownloadBytes = APIClient::defaultMaxDownloadBytes;
        client.requestTimeoutMs = APIClient::defaultRequestTimeoutMs;
        client.blobTimeoutMs = APIClient::defaultBlobTimeoutMs;
    }

    void cap_data()
    {
        QTest::addColumn<Road>("road");
        QTest::addColumn<Response>("response");
        QTest::addColumn<bool>("refused");
        // A chunked answer far larger than the cap that goes on for as long
        // as the client reads it.
        constexpr qint64 endless = 64ll * 1024 * 1024;
        for (const auto& [road, name] : kRoads) {
            QTest::addRow("%s: declares 3 GB, sends no more", name)
                << road << raw(kHead + "Content-Length: 3000000000\r\n\r\n", Ending::stayOpen) << true;
            QTest::addRow("%s: declares one byte over, sends it all", name)
                << road << Response{.body = jsonOfSize(kCap + 1)} << true;
            QTest::addRow("%s: chunked past the cap", name)
                << road << raw(kChunkedHead + chunk("{\"pad\":\""), Ending::stayOpen, endless) << true;
            QTest::addRow("%s: declares exactly the cap", name) << road << Response{.body = jsonOfSize(kCap)} << false;
            QTest::addRow("%s: chunked to exactly the cap", name)
                << road
                << raw(kChunkedHead + chunk(jsonOfSize(kCap).first(kCap / 2)) + chunk(jsonOfSize(kCap).sliced(kCap / 2))
                           + "0\r\n\r\n",
                       Ending::stayOpen)
                << false;
        }
    }
    // An answer over the cap is dropped where that shows: a declared length
    // over it at the answer's head, a chunked one as the bytes received pass
    // it, long before the server could send the rest. One of exactly the cap
    // is read whole.
    void cap()
    {
        QFETCH(Road, road);
        QFETCH(Response, response);
        QFETCH(bool, refused);
        client.maxJSONBytes = kCap;
        client.maxDownloadBytes = kCap;
        m_service->setResponse(pathOf(road), response);
        const Failure failure = call(road);
        if (!refused) {
            QCOMPARE(failure.text, QString());
            return;
        }
        QCOMPARE(failure.text,
                 QStringLiteral("Network error: The download is larger than %1 bytes and was stopped").arg(kCap));
        QCOMPARE(failure.code, int(QNetworkReply::UnknownContentError));
        // What a client that stops reading leaves the server able to push:
        // the cap, the socket buffers of both sides, a piece in flight.
        QVERIFY2(m_service->streamedBytes() < response.streamBytes / 4 || response.streamBytes == 0,
                 qPrintable(QString::number(m_service->streamedBytes())));
    }

    // The largest answer the service really gives, a page of a hundred
    // pending bootstrap pages of 200 sealed events each, passes the default
    // cap.
    void largestRealAnswerPasses()
    {
        const QByteArray sealed = "e2ee:v1:" + QByteArray(1024 + 28, 's').toBase64();
        const QByteArray event =
            "{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"channel\":\"clipboard.items\",\"type\":\"text\","
            "\"source_device\":\"0C8A53D2-2F8B-4E58-9A39-2D1B6A3C1F20\",\"source_plugin\":\"\",\"author\":\"\","
            "\"content_type\":\"text/plain\",\"content\":\""
            + sealed
            + "\",\"metadata\":{\"isFavorite\":false,\"name\":\"Meeting notes\"},\"is_deleted\":false,\"encrypted\":true,"
              "\"created_at\":\"2025-03-01T09:30:00Z\",\"updated_at\":\"2025-03-01T09:30:00Z\"}";
        QByteArray events;
        for (int i = 0; i < 200; ++i)
            events += (i ? "," : "") + event;
        QByteArray results;
        for (int i = 0; i < 100; ++i)
            results += (i ? "," : "")
                       + QByteArray("{\"seq\":") + QByteArray::number(i + 1)
                       + ",\"id\":\"B1A7C0DE-0000-4000-8000-000000000001\",\"kind\":\"bootstrap_page\",\"channel\":\"*\","
                         "\"recipient_device_id\":\"mac-A\",\"sender_device_id\":\"mac-B\","
                         "\"client_created_at\":\"2025-03-01T09:30:00Z\",\"payload\":{\"offset\":0,\"events\":["
                       + events + "]}}";
        const QByteArray page = "{\"results\":[" + results + "],\"next_after\":100,\"cursor_stale\":false}";
        QVERIFY2(page.size() > 32ll * 1024 * 1024 && page.size() < APIClient::defaultMaxJSONBytes,
                 qPrintable(QString::number(page.size())));
        m_service->setJSON(kPending, page);

        auto pending = client.fetchPendingEnvelopes(QStringLiteral("mac-A"), 0);
        QCOMPARE(failureFrom(pending).text, QString());
        QCOMPARE(pending.result().count, 100);
        QCOMPARE(pending.result().nextAfter, 100);
    }

    void shortBody_data()
    {
        QTest::addColumn<Road>("road");
        QTest::addColumn<Response>("response");
        QTest::addColumn<int>("code");
        const QByteArray declared = kHead + "Content-Length: 1000\r\n\r\n" + "{\"a\":";
        for (const auto& [road, name] : kRoads) {
            QTest::addRow("%s: 5 of 1000 bytes, closed", name)
                << road << raw(declared, Ending::close) << int(QNetworkReply::RemoteHostClosedError);
            QTest::addRow("%s: 5 of 1000 bytes, reset", name)
                << road << raw(declared, Ending::reset) << int(QNetworkReply::RemoteHostClosedError);
            QTest::addRow("%s: chunked, closed before the last chunk", name)
                << road << raw(kChunkedHead + chunk("{\"a\":"), Ending::close) << int(QNetworkReply::RemoteHostClosedError);
            QTest::addRow("%s: 5 of 1000 bytes, then silence", name)
                << road << raw(declared, Ending::stayOpen) << int(QNetworkReply::TimeoutError);
        }
    }
    // What arrived of a body before the connection ended or stalled is no
    // answer: the call fails as a transfer failure.
    void shortBody()
    {
        QFETCH(Road, road);
        QFETCH(Response, response);
        QFETCH(int, code);
        if (code == int(QNetworkReply::TimeoutError)) {
            client.requestTimeoutMs = 300;
            client.blobTimeoutMs = 300;
        }
        m_service->setResponse(pathOf(road), response);
        const Failure failure = call(road);
        QVERIFY2(failure.text.startsWith(QStringLiteral("Network error: ")), qPrintable(failure.text));
        QCOMPARE(failure.code, code);
    }
};

ZX_TEST_MAIN(TestAnswerBodies)
#include "TestAnswerBodies.moc"
