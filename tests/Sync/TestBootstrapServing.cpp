#include "../Keys/KeyRingFixture.h"
#include "Database/DatabaseDate.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "FakeService.h"
#include "Keys/E2EEFieldSealer.h"
#include "LogMark.h"
#include "ServiceTestSetup.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QUuid>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// Serving this device's history to another device: the history pages as
// the relay records them, the repeat check on a monotonic clock, the
// queries behind the pages and the media, and requests of odd shapes. Real
// SQLite file, the fake service's relay on loopback, the real content key
// manager over the in-memory keychains.
using namespace KeyRingFixture;
using Watermarks = SyncService::Watermarks;

namespace {

const QString kRequester = QStringLiteral("mac-R");
const QString kSelf = QStringLiteral("mac-Z");
const QString kEnvelopes = QStringLiteral("/api/mailbox/envelopes/");
const QDateTime kBase(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

struct Stored {
    QString id;
    QString device = QStringLiteral("mac-A");
    int minutes = 0; // after kBase
    bool deleted = false;
    QString type = QStringLiteral("text");
    QString contentType = QStringLiteral("text");
    qint64 seq = 0; // 0: numbered by the store
    QString content;  // empty: "text of " and the id
};

EventRecord record(const Stored& row)
{
    EventRecord event;
    event.id = row.id;
    event.channel = EventRecord::clipboardChannel;
    event.type = row.type;
    event.contentType = row.contentType;
    event.sourceDevice = row.device;
    event.sourcePlugin = QStringLiteral("clipboard");
    event.content = row.content.isEmpty() ? QStringLiteral("text of ") + row.id : row.content;
    event.createdAt = kBase.addSecs(row.minutes * 60);
    event.updatedAt = event.createdAt;
    event.createdMs = event.createdAt.toMSecsSinceEpoch();
    event.isDeleted = row.deleted;
    event.originSeq = row.seq;
    return event;
}

QStringList idsOf(const std::vector<EventRecord>& rows)
{
    QStringList ids;
    for (const EventRecord& row : rows)
        ids << row.id;
    return ids;
}

QStringList idsOf(const QJsonArray& events)
{
    QStringList ids;
    for (const QJsonValue& event : events)
        ids << event[u"id"].toString();
    return ids;
}

QString numbered(int n)
{
    return QStringLiteral("e%1").arg(n, 4, 10, QLatin1Char('0'));
}

struct BlobCall {
    QString to;
    Watermarks watermarks;
    std::optional<QString> since;
};

} // namespace

Q_DECLARE_METATYPE(Watermarks)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestBootstrapServing : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<E2EEManager> m_keys;
    std::unique_ptr<E2EEFieldSealer> m_sealer;
    std::unique_ptr<SyncService> m_sync;
    QList<BlobCall> m_blobCalls;
    SyncService::SteadyTime m_now{std::chrono::hours(1000)};

    void insert(const QList<Stored>& rows)
    {
        m_pool->write([&](Database& db) {
            for (const Stored& row : rows)
                Records::insert(db, record(row));
        });
    }
    void insertNumbered(int count, int minutesEach = 1)
    {
        QList<Stored> rows;
        for (int n = 0; n < count; ++n)
            rows << Stored{numbered(n), QStringLiteral("mac-A"), n * minutesEach};
        insert(rows);
    }

    // Account version 0 without a key sends plain; version 2 without its
    // key sends nothing.
    void keyVersion(qint64 version)
    {
        m_sealer.reset();
        m_keys.reset();
        TestKeychains::reset();
        m_keys = makeManager({version, std::nullopt, std::nullopt, std::nullopt});
        m_sealer = std::make_unique<E2EEFieldSealer>(*m_keys);
    }

    // Runs each piece of work on a thread of its own, as the pull does,
    // while the main thread keeps the event loop turning (the fake service
    // answers there). The threads are joined, so what the work wrote is
    // ours to read afterwards.
    static void runOffMainThread(const QList<std::function<void()>>& works)
    {
        std::atomic<int> running{int(works.size())};
        std::vector<std::thread> threads;
        for (const auto& work : works)
            threads.emplace_back([&running, work] {
                work();
                --running;
            });
        const bool ended = QTest::qWaitFor([&] { return running.load() == 0; }, 30000);
        for (std::thread& thread : threads)
            thread.join();
        QVERIFY(ended);
    }

    void serve(const QString& to, const Watermarks& watermarks = {}, const std::optional<QString>& since = {})
    {
        runOffMainThread({[&] { m_sync->serveBootstrap(to, watermarks, since, *m_pool, *m_sealer); }});
    }

    // The page payloads the relay recorded, in order.
    QList<QJsonObject> postedPages()
    {
        QList<QJsonObject> payloads;
        for (const auto& envelope : m_service->mailboxEnvelopes()) {
            const QJsonObject body = envelope.body;
            if (body[u"kind"].toString() != QStringLiteral("bootstrap_page"))
                continue;
            [&] {
                QCOMPARE(body[u"recipient_device_id"].toString(), kRequester);
                QCOMPARE(body[u"channel"].toString(), QStringLiteral("*"));
                const QString id = body[u"id"].toString();
                QCOMPARE(id, id.toUpper());
                QVERIFY(!QUuid::fromString(id).isNull());
            }();
            payloads << body[u"payload"].toObject();
        }
        return payloads;
    }
    QList<qint64> offsets()
    {
        QList<qint64> result;
        for (const QJsonObject& page : postedPages())
            result << page[u"offset"].toInteger();
        return result;
    }
    QStringList servedIDs()
    {
        QStringList ids;
        for (const QJsonObject& page : postedPages())
            ids << idsOf(page[u"events"].toArray());
        return ids;
    }
    static QString servedLine(qint64 count)
    {
        return QStringLiteral("[Sync] Bootstrap served: %1 events to %2").arg(count).arg(kRequester);
    }
    static QString requestedLine(int watermarks)
    {
        return QStringLiteral("[Sync] Bootstrap requested by %1 \u2014 %2 watermarks").arg(kRequester).arg(watermarks);
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init()
    {
        m_service = ServiceTestSetup::startSignedIn(7);
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), kSelf);
        m_pool = TestDatabase::migratedPool(QStringLiteral("bootstrap"));
        keyVersion(0);
        m_sync = std::make_unique<SyncService>();
        m_blobCalls.clear();
        m_sync->bootstrapNow = [this] { return m_now; };
        m_sync->serveBootstrapBlobs = [this](const QString& to, const Watermarks& watermarks,
                                             const std::optional<QString>& since) {
            m_blobCalls << BlobCall{to, watermarks, since};
        };
    }

    void cleanup()
    {
        m_sync.reset();
        m_sealer.reset();
        m_keys.reset();
        m_pool.reset();
        ServiceTestSetup::stopService(m_service);
        UserDefaults::shared().remove(QStringLiteral("SyncDeviceID"));
        UserDefaults::shared().remove(kVersionDefault);
    }

    // Full pages go on until a read comes back short or empty; the served
    // line counts every row; the media half runs after the last page, with
    // the request's own watermarks and since.
    void pages_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<qint64>>("offsets");
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("empty table") << 0 << QList<qint64>{} << QList<int>{};
        QTest::newRow("one") << 1 << QList<qint64>{0} << QList<int>{1};
        QTest::newRow("exactly a page") << 200 << QList<qint64>{0} << QList<int>{200};
        QTest::newRow("a page and one") << 201 << QList<qint64>{0, 200} << QList<int>{200, 1};
    }
    void pages()
    {
        QFETCH(int, rows);
        QFETCH(QList<qint64>, offsets);
        QFETCH(QList<int>, sizes);
        insertNumbered(rows);
        const Watermarks watermarks{{QStringLiteral("mac-Q"), 4}};
        LogMark log;
        serve(kRequester, watermarks, QStringLiteral("2000-01-01T00:00:00Z"));

        const QList<QJsonObject> posted = postedPages();
        QCOMPARE(this->offsets(), offsets);
        QList<int> postedSizes;
        for (const QJsonObject& page : posted)
            postedSizes << int(page[u"events"].toArray().size());
        QCOMPARE(postedSizes, sizes);
        QStringList expected;
        for (int n = 0; n < rows; ++n)
            expected << numbered(n);
        QCOMPARE(servedIDs(), expected);
        QCOMPARE(log.messages(), (QStringList{requestedLine(1), servedLine(rows)}));
        QCOMPARE(m_blobCalls.size(), 1);
        QCOMPARE(m_blobCalls[0].to, kRequester);
        QCOMPARE(m_blobCalls[0].watermarks, watermarks);
        QCOMPARE(m_blobCalls[0].since, std::optional<QString>(QStringLiteral("2000-01-01T00:00:00Z")));
    }

    // Each event object is the row's payload with "updated_at" mirroring
    // "created_at".
    void eventObject()
    {
        insert({Stored{QStringLiteral("one"), QStringLiteral("mac-A"), 3}});
        serve(kRequester);
        const QJsonArray events = postedPages().value(0)[u"events"].toArray();
        QCOMPARE(events.size(), 1);
        const QJsonObject event = events[0].toObject();
        QCOMPARE(event[u"created_at"].toString(), QStringLiteral("2024-05-01T12:03:00Z"));
        QCOMPARE(event[u"updated_at"].toString(), QStringLiteral("2024-05-01T12:03:00Z"));
        QCOMPARE(event[u"content"].toString(), QStringLiteral("text of one"));
        QCOMPARE(event[u"source_device"].toString(), QStringLiteral("mac-A"));
    }

    // Events of large items go as several envelopes of at most half the cap
    // on an answer (lowered here), so that the requester can take each in;
    // one larger than that goes alone. Each offset is the envelope's first
    // row.
    void largeEventsSplitThePage()
    {
        constexpr qint64 cap = 8 * 1024;
        APIClient::shared().maxJSONBytes = cap;
        const auto restore = qScopeGuard([] { APIClient::shared().maxJSONBytes = APIClient::defaultMaxJSONBytes; });
        QList<Stored> rows;
        for (int n = 0; n < 5; ++n) {
            Stored row{numbered(n), QStringLiteral("mac-A"), n};
            row.content = QString(n == 2 ? 6000 : 1500, u'x');
            rows << row;
        }
        insert(rows);
        serve(kRequester);
        QCOMPARE(offsets(), (QList<qint64>{0, 2, 3}));
        QList<qsizetype> sizes;
        for (const QJsonObject& page : postedPages()) {
            const QJsonArray events = page[u"events"].toArray();
            sizes << events.size();
            if (events.size() > 1)
                QVERIFY(QJsonDocument(events).toJson(QJsonDocument::Compact).size() <= cap / 2);
        }
        QCOMPARE(sizes, (QList<qsizetype>{2, 1, 2}));
        QCOMPARE(servedIDs(), (QStringList{numbered(0), numbered(1), numbered(2), numbered(3), numbered(4)}));
    }

    // The relay refuses a request over its size limit (413, an answer that
    // is no JSON). A page so refused is split in halves down to the event
    // too large by itself, which is skipped with a line; every other event,
    // on that page and on later ones, is served, each envelope at its first
    // row's offset, and the media half follows.
    void tooLargeItemsAreSkipped_data()
    {
        QTest::addColumn<QList<int>>("large");
        QTest::addColumn<int>("pageLimit");
        QTest::newRow("first") << QList<int>{0} << 200;
        QTest::newRow("middle") << QList<int>{5} << 200;
        QTest::newRow("last") << QList<int>{11} << 200;
        QTest::newRow("two, side by side") << QList<int>{6, 7} << 200;
        QTest::newRow("on the second of three pages") << QList<int>{5} << 4;
    }
    void tooLargeItemsAreSkipped()
    {
        QFETCH(QList<int>, large);
        QFETCH(int, pageLimit);
        constexpr qint64 relayLimit = 24 * 1024;
        m_service->setMailboxRequestLimit(relayLimit);
        QList<Stored> rows;
        QStringList expected;
        for (int n = 0; n < 12; ++n) {
            Stored row{numbered(n), QStringLiteral("mac-A"), n};
            row.content = QString(large.contains(n) ? 30'000 : 1'500, u'x');
            rows << row;
            if (!large.contains(n))
                expected << numbered(n);
        }
        insert(rows);
        m_sync->bootstrapPageLimit = pageLimit;
        LogMark log;

        serve(kRequester);

        QCOMPARE(servedIDs(), expected);
        for (const QJsonObject& page : postedPages()) {
            const QJsonArray events = page[u"events"].toArray();
            QVERIFY(!events.isEmpty());
            QCOMPARE(page[u"offset"].toInteger(), events.first()[u"id"].toString().mid(1).toLongLong());
        }
        QStringList skipped;
        for (int n : large)
            skipped << QStringLiteral("[Sync] Bootstrap item %1 at offset %2 skipped: the relay refused it as too large")
                           .arg(numbered(n))
                           .arg(n);
        const QStringList messages = log.messages();
        QCOMPARE(messages.filter(QStringLiteral(" skipped: ")).size(), skipped.size());
        for (const QString& line : skipped)
            QVERIFY2(std::any_of(messages.begin(), messages.end(),
                                 [&](const QString& message) { return message.startsWith(line); }),
                     qPrintable(messages.join(u'\n')));
        QVERIFY(log.messages().contains(servedLine(12)));
        QCOMPARE(m_blobCalls.size(), 1);
    }

    // A relay that has taken nothing in this serve has not shown that it
    // takes smaller envelopes, so its refusal is not known to be about size:
    // one that refuses every envelope (its limit below the smallest page),
    // or the only event there is, skips nothing, ends the serve as failed at
    // the first page, after a few posts rather than one per event, and is
    // neither logged as served nor followed by the media.
    void refusedBeforeAnythingWasTaken_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("eventSize");
        QTest::addColumn<qint64>("relayLimit");
        QTest::newRow("every page refused") << 300 << 1'500 << qint64(64);
        QTest::newRow("the one event, too large") << 1 << 30'000 << qint64(24 * 1024);
    }
    void refusedBeforeAnythingWasTaken()
    {
        QFETCH(int, rows);
        QFETCH(int, eventSize);
        QFETCH(qint64, relayLimit);
        m_service->setMailboxRequestLimit(relayLimit);
        QList<Stored> stored;
        for (int n = 0; n < rows; ++n) {
            Stored row{numbered(n), QStringLiteral("mac-A"), n};
            row.content = QString(eventSize, u'x');
            stored << row;
        }
        insert(stored);
        LogMark log;
        serve(kRequester);
        const QStringList messages = log.messages();
        QVERIFY2(messages.filter(QStringLiteral(" skipped: ")).isEmpty(), qPrintable(messages.join(u'\n')));
        QVERIFY(messages.filter(QStringLiteral("[Sync] Bootstrap served: ")).isEmpty());
        QCOMPARE(messages.filter(QStringLiteral("[Sync] Bootstrap page failed at offset 0: Server error 413")).size(), 1);
        QVERIFY(postedPages().isEmpty());
        QVERIFY(m_service->requests(kEnvelopes).size() <= 12);
        QCOMPARE(m_blobCalls.size(), 0);
    }

    // A lone event no larger than an envelope the relay already took was
    // not refused for its size: that refusal ends the serve as any other
    // failure does, rather than skipping the rest of the history one event
    // at a time.
    void refusalOfASmallEventStops()
    {
        insertNumbered(6);
        m_sync->bootstrapPageLimit = 2;
        const FakeService::Response refused{413, "text/html", "<html>413 Request Entity Too Large</html>"};
        m_service->queueResponse(kEnvelopes, {200, "application/json", R"({"status":"queued"})"});
        m_service->queueResponse(kEnvelopes, refused);
        m_service->queueResponse(kEnvelopes, refused);
        LogMark log;
        serve(kRequester);
        QCOMPARE(m_service->requests(kEnvelopes).size(), 3);
        QCOMPARE(m_blobCalls.size(), 0);
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 2);
        QVERIFY2(messages[1].startsWith(QStringLiteral("[Sync] Bootstrap page failed at offset 2: Server error 413")),
                 qPrintable(messages[1]));
    }

    // Rows of one time straddling a page boundary: each is served once, in
    // id order, whatever order they were stored in.
    void equalTimesAcrossPages()
    {
        QList<Stored> rows;
        for (int n = 6; n >= 0; --n)
            rows << Stored{numbered(n), QStringLiteral("mac-A"), n < 2 ? 0 : 5};
        insert(rows);
        m_sync->bootstrapPageLimit = 3;
        serve(kRequester);
        QCOMPARE(offsets(), (QList<qint64>{0, 3, 6}));
        QStringList expected;
        for (int n = 0; n <= 6; ++n)
            expected << numbered(n);
        QCOMPARE(servedIDs(), expected);
    }

    // A 599 s old serve blocks the requester; at 600 s it is served again
    // and the record moves; a stamp ahead of the monotonic now (never true
    // of a real steady clock, but a stored stamp must not lock a requester
    // out) counts as long past.
    void repeatedAsk_data()
    {
        QTest::addColumn<int>("afterSeconds");
        QTest::addColumn<bool>("served");
        QTest::newRow("599 s") << 599 << false;
        QTest::newRow("600 s") << 600 << true;
        QTest::newRow("an hour") << 3600 << true;
        QTest::newRow("stamp in the future") << -30 << true;
    }
    void repeatedAsk()
    {
        QFETCH(int, afterSeconds);
        QFETCH(bool, served);
        insertNumbered(1);
        serve(kRequester);
        QCOMPARE(postedPages().size(), 1);

        m_now += std::chrono::seconds(afterSeconds);
        LogMark log;
        serve(kRequester);
        QCOMPARE(postedPages().size(), served ? 2 : 1);
        QCOMPARE(m_blobCalls.size(), served ? 2 : 1);
        if (!served) {
            QCOMPARE(log.messages(),
                     QStringList{QStringLiteral("[Sync] Bootstrap for %1 served recently; skipping duplicate ask").arg(kRequester)});
            return;
        }
        // The record now holds the second serve: 599 s after it is too soon.
        m_now += std::chrono::seconds(599);
        serve(kRequester);
        QCOMPARE(postedPages().size(), 2);
        // Another requester is not held back by this one.
        serve(QStringLiteral("mac-S"));
        QCOMPARE(m_blobCalls.size(), 3);
    }

    // Two asks of one requester handled at the same moment lead to one
    // serve.
    void simultaneousAsks()
    {
        insertNumbered(1);
        QList<std::function<void()>> serves;
        for (int n = 0; n < 4; ++n)
            serves << [this] { m_sync->serveBootstrap(kRequester, {}, {}, *m_pool, *m_sealer); };
        runOffMainThread(serves);
        QCOMPARE(postedPages().size(), 1);
        QCOMPARE(m_blobCalls.size(), 1);
    }

    // A request naming this device, or nobody, is not served and leaves no
    // record behind.
    void ownRequestNotServed_data()
    {
        QTest::addColumn<QString>("requester");
        QTest::newRow("this device") << kSelf;
        QTest::newRow("empty") << QString();
    }
    void ownRequestNotServed()
    {
        QFETCH(QString, requester);
        insertNumbered(2);
        LogMark log;
        serve(requester);
        QCOMPARE(m_service->mailboxEnvelopes().size(), 0);
        QCOMPARE(m_blobCalls.size(), 0);
        QCOMPARE(log.messages(), QStringList());
    }

    // Watermarks leave out what the requester holds; values below 1 filter
    // nothing.
    void watermarks_data()
    {
        QTest::addColumn<Watermarks>("watermarks");
        QTest::addColumn<QStringList>("served");
        const QStringList all{"a1", "a2", "b1", "a3", "b2"};
        QTest::newRow("none") << Watermarks{} << all;
        QTest::newRow("mac-A to 2") << Watermarks{{"mac-A", 2}} << QStringList{"b1", "a3", "b2"};
        QTest::newRow("both") << Watermarks{{"mac-A", 3}, {"mac-B", 1}} << QStringList{"b2"};
        QTest::newRow("zero") << Watermarks{{"mac-A", 0}} << all;
        QTest::newRow("negative") << Watermarks{{"mac-A", -4}} << all;
        QTest::newRow("unknown device") << Watermarks{{"mac-Q", 9}} << all;
    }
    void watermarks()
    {
        QFETCH(Watermarks, watermarks);
        QFETCH(QStringList, served);
        insert({Stored{"a1", "mac-A", 1}, Stored{"a2", "mac-A", 2}, Stored{"b1", "mac-B", 3}, Stored{"a3", "mac-A", 4},
                Stored{"b2", "mac-B", 5}});
        QCOMPARE(idsOf(SyncService::bootstrapEventsPage({}, watermarks, 200, 0, *m_pool)), served);
        serve(kRequester, watermarks);
        QCOMPARE(servedIDs(), served);
    }

    // "since" bounds live rows only, compared as a time whatever ISO form
    // it comes in; one that does not parse bounds nothing.
    void since_data()
    {
        QTest::addColumn<std::optional<QString>>("since");
        QTest::addColumn<QStringList>("served");
        const QStringList bounded{"oldDeleted", "atBound", "later"};
        const QStringList all{"oldLive", "oldDeleted", "atBound", "later"};
        QTest::newRow("Z") << std::optional<QString>("2024-05-01T12:00:00Z") << bounded;
        QTest::newRow("fraction") << std::optional<QString>("2024-05-01T12:00:00.000Z") << bounded;
        QTest::newRow("offset") << std::optional<QString>("2024-05-01T14:00:00+02:00") << bounded;
        QTest::newRow("a minute later") << std::optional<QString>("2024-05-01T12:01:00Z")
                                        << QStringList{"oldDeleted", "later"};
        QTest::newRow("none") << std::optional<QString>() << all;
        QTest::newRow("unparsable") << std::optional<QString>("yesterday") << all;
        QTest::newRow("stored form") << std::optional<QString>("2024-05-01 12:00:00.000") << all;
        QTest::newRow("empty") << std::optional<QString>("") << all;
    }
    void since()
    {
        QFETCH(std::optional<QString>, since);
        QFETCH(QStringList, served);
        insert({Stored{"oldLive", "mac-A", -60}, Stored{"oldDeleted", "mac-A", -59, true}, Stored{"atBound", "mac-A", 0},
                Stored{"later", "mac-A", 5}});
        serve(kRequester, {}, since);
        QCOMPARE(servedIDs(), served);
    }

    // Rows that yield no payload (an account that seals, its key not held
    // here) still make a page, empty, and still count.
    void pageOfUnsendableRows()
    {
        keyVersion(2);
        insertNumbered(3);
        LogMark log;
        serve(kRequester);
        QCOMPARE(postedPages().size(), 1);
        QCOMPARE(postedPages()[0], (QJsonObject{{"events", QJsonArray()}, {"offset", 0}}));
        QVERIFY(log.messages().contains(servedLine(3)));
        QCOMPARE(m_blobCalls.size(), 1);
    }

    // A page the relay refuses ends the serve: no later page, no media.
    void refusedPageStops()
    {
        insertNumbered(5);
        m_sync->bootstrapPageLimit = 2;
        m_service->queueResponse(kEnvelopes, {200, "application/json", R"({"status":"queued"})"});
        m_service->queueResponse(kEnvelopes, {500, "application/json", R"({"detail":"relay full"})"});
        LogMark log;
        serve(kRequester);
        QCOMPARE(m_service->requests(kEnvelopes).size(), 2);
        QCOMPARE(m_blobCalls.size(), 0);
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0], requestedLine(0));
        QVERIFY2(messages[1].startsWith(QStringLiteral("[Sync] Bootstrap page failed at offset 2: Server error 500")),
                 qPrintable(messages[1]));
    }

    // A read that fails ends the serve before anything is sent.
    void failedReadStops()
    {
        m_pool->write([](Database& db) { db.execute(QStringLiteral("DROP TABLE event")); });
        LogMark log;
        serve(kRequester);
        QCOMPARE(m_service->mailboxEnvelopes().size(), 0);
        QCOMPARE(m_blobCalls.size(), 0);
        QCOMPARE(log.messages().size(), 2);
        QVERIFY(log.messages()[1].startsWith(QStringLiteral("[Sync] Bootstrap read failed: ")));
    }

    // This device's own watermarks: the highest sequence per device; rows
    // without a device give no entry.
    void localWatermarks()
    {
        QCOMPARE(SyncService::localWatermarks(*m_pool), Watermarks{});
        insert({Stored{"n1", "", 0}, Stored{"n2", "", 1}, Stored{"a1", "mac-A", 2, false, "text", "text", 1},
                Stored{"a3", "mac-A", 3, false, "text", "text", 3}, Stored{"b1", "mac-B", 4}});
        QCOMPARE(SyncService::localWatermarks(*m_pool), (Watermarks{{"mac-A", 3}, {"mac-B", 1}}));
    }

    // The "watermarks" of a request, entry by entry.
    void watermarksFromRequest_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<Watermarks>("expected");
        QTest::newRow("object") << QJsonValue(QJsonObject{{"mac-A", 5}, {"mac-B", 0}})
                                << Watermarks{{"mac-A", 5}, {"mac-B", 0}};
        QTest::newRow("wrong entries") << QJsonValue(QJsonObject{{"a", "5"},
                                                                 {"b", 2.5},
                                                                 {"c", true},
                                                                 {"d", QJsonValue()},
                                                                 {"e", QJsonArray{1}},
                                                                 {"f", 1e300},
                                                                 {"g", 7}})
                                       << Watermarks{{"g", 7}};
        QTest::newRow("array") << QJsonValue(QJsonArray{1, 2}) << Watermarks{};
        QTest::newRow("text") << QJsonValue("mac-A:5") << Watermarks{};
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << Watermarks{};
    }
    void watermarksFromRequest()
    {
        QFETCH(QJsonValue, value);
        QFETCH(Watermarks, expected);
        QCOMPARE(SyncService::bootstrapWatermarks(value), expected);
    }

    // Live images and recordings, newest first, one more than the cap;
    // since and watermarks bound them as they bound the pages.
    void mediaSelection_data()
    {
        QTest::addColumn<int>("cap");
        QTest::addColumn<std::optional<QString>>("since");
        QTest::addColumn<Watermarks>("watermarks");
        QTest::addColumn<QStringList>("selected");
        QTest::newRow("capped") << 2 << std::optional<QString>() << Watermarks{} << QStringList{"i4", "a3", "i2"};
        QTest::newRow("all") << 500 << std::optional<QString>() << Watermarks{}
                             << QStringList{"i4", "a3", "i2", "i1", "i0"};
        QTest::newRow("since") << 500 << std::optional<QString>("2024-05-01T12:02:00Z") << Watermarks{}
                               << QStringList{"i4", "a3", "i2"};
        QTest::newRow("watermark") << 500 << std::optional<QString>() << Watermarks{{"mac-A", 2}}
                                   << QStringList{"i4", "a3", "i2"};
    }
    void mediaSelection()
    {
        QFETCH(int, cap);
        QFETCH(std::optional<QString>, since);
        QFETCH(Watermarks, watermarks);
        QFETCH(QStringList, selected);
        insert({Stored{"i0", "mac-A", 0, false, "image", "image"}, Stored{"i1", "mac-A", 1, false, "image", "image"},
                Stored{"i2", "mac-A", 2, false, "image", "image"}, Stored{"a3", "mac-A", 3, false, "voice", "audio"},
                Stored{"i4", "mac-A", 4, false, "image", "image"}, Stored{"gone", "mac-A", 5, true, "image", "image"},
                Stored{"t6", "mac-A", 6}});
        QCOMPARE(idsOf(SyncService::bootstrapMediaEvents(since, watermarks, cap, *m_pool)), selected);
    }

    // The live rows among many requested ids; ids are only ever values.
    void requestedMedia()
    {
        insertNumbered(10);
        insert({Stored{"gone", "mac-A", 20, true}});
        QStringList ids;
        for (int n = 0; n < 3000; ++n)
            ids << QStringLiteral("missing-%1").arg(n);
        ids.insert(1, numbered(3));
        ids.insert(1200, numbered(7));
        ids << numbered(7) << QStringLiteral("gone") << QStringLiteral("x' OR '1'='1");
        QStringList found = idsOf(SyncService::requestedMediaEvents(ids, *m_pool));
        found.sort();
        QCOMPARE(found, (QStringList{numbered(3), numbered(7)}));
        QCOMPARE(SyncService::requestedMediaEvents({}, *m_pool).size(), size_t(0));
    }
};

ZX_TEST_MAIN(TestBootstrapServing)
#include "TestBootstrapServing.moc"
