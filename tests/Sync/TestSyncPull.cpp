#include "Bridge/SyncApplicationBridge.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseManager.h"
#include "ReceivedEventFixture.h"
#include "TestEventRows.h"
#include "TestFiles.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "FakeService.h"
#include "LogMark.h"
#include "OutsidePictures.h"
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/AuthManager.h"
#include "Service/MailboxEnvelope.h"
#include "ServiceTestSetup.h"
#include "Sync/SyncQueue.h"
#include "Sync/SyncService.h"
#include "TestEnvironment.h"
#include "TestMain.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <thread>

// The mailbox pull against the fake relay on loopback and the real SQLite
// store: the cursor's rules, records that fail to apply, blob fetches, the
// single flight, the service state and records of every odd shape.

namespace {

const QString kSelf = QStringLiteral("mac-Z");
const QString kPeer = ReceivedEventFixture::peerDevice;
const QString kPending = QStringLiteral("/api/mailbox/pending/");
const QString kCursor = QStringLiteral("/api/mailbox/cursor/");
const QString kDeviceKey = QStringLiteral("SyncDeviceID");

QJsonObject eventPayload(const QString& id, const QString& content = QStringLiteral("text"))
{
    return ReceivedEventFixture::textEvent(id, content).toJson();
}

QJsonObject record(qint64 seq, const QJsonObject& payload, const QString& kind = QStringLiteral("event_upsert"))
{
    return {{"seq", seq},
            {"kind", kind},
            {"id", UUIDString::newString()},
            {"sender_device_id", kPeer},
            {"payload", payload}};
}

QJsonObject opPayload(const QString& id, const QString& eventId)
{
    return {{"id", id},
            {"event_id", eventId},
            {"kind", "meta"},
            {"channel", "clipboard.items"},
            {"origin_device", kPeer},
            {"patch", QJsonObject{{"isFavorite", true}}},
            {"created_at", "2024-05-01T12:00:00Z"}};
}

// A copy of a record with one key set or taken out.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}
QJsonObject without(QJsonObject object, const QString& key)
{
    object.remove(key);
    return object;
}

struct ScriptedPage {
    QJsonArray results;
    QJsonValue nextAfter;
    bool stale = false;
};

qint64 storedInteger(const char* key)
{
    return UserDefaults::shared().optionalInteger(QLatin1String(key)).value_or(0);
}

DatabasePool& pool()
{
    return DatabaseManager::shared().dbPool();
}

QStringList storedIds()
{
    return pool().read([](Database& db) {
        QStringList ids;
        for (const Row& row : db.fetchAll(QStringLiteral("SELECT id FROM event ORDER BY id")))
            ids << row.text(QStringLiteral("id"));
        return ids;
    });
}

} // namespace

Q_DECLARE_METATYPE(QList<ScriptedPage>)

class TestSyncPull : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<SyncService> m_sync;

    // The relay's mailbox gets an envelope posted the way another device
    // of the account posts it.
    // With `blob`, that device uploads it as the envelope's blob.
    void postAs(const QString& device, const QString& kind, const QJsonObject& payload,
                const QString& recipient = QStringLiteral("*"), const QByteArray& blob = {})
    {
        UserDefaults::shared().set(kDeviceKey, device);
        const MailboxEnvelope envelope{UUIDString::newString(), kind, QStringLiteral("clipboard.items"), payload,
                                       recipient};
        std::atomic<bool> ended{false};
        std::atomic<bool> posted{false};
        std::thread worker([&] {
            try {
                APIClient::awaitResult(APIClient::shared().postEnvelope(envelope));
                if (!blob.isEmpty())
                    APIClient::awaitResult(APIClient::shared().uploadEnvelopeBlob(blob, envelope.id));
                posted = true;
            } catch (...) {
            }
            ended = true;
        });
        const bool waited = QTest::qWaitFor([&] { return ended.load(); }, ZX_TRY_TIMEOUT_MS);
        worker.join();
        QVERIFY(waited);
        UserDefaults::shared().set(kDeviceKey, kSelf);
        QVERIFY(posted.load());
    }

    void script(const QList<ScriptedPage>& pages)
    {
        for (const ScriptedPage& page : pages) {
            QJsonObject body{{"results", page.results}, {"cursor_stale", page.stale}};
            if (!page.nextAfter.isUndefined())
                body.insert(QStringLiteral("next_after"), page.nextAfter);
            m_service->queueResponse(kPending, {200, "application/json", QJsonDocument(body).toJson()});
        }
    }

    // One pull, waited for on the main thread's loop (the relay answers
    // there).
    void pull(SyncService& sync)
    {
        bool done = false;
        sync.performIncrementalSync([&] { done = true; });
        QVERIFY(QTest::qWaitFor([&] { return done; }, 30000));
    }
    void pull() { pull(*m_sync); }

    QList<qint64> fetchedAfter() const
    {
        QList<qint64> afters;
        for (const auto& request : m_service->requests(kPending))
            afters << request.query.queryItemValue(QStringLiteral("after")).toLongLong();
        return afters;
    }
    QList<qint64> acknowledged() const
    {
        QList<qint64> seqs;
        for (const auto& request : m_service->requests(kCursor))
            seqs << QJsonDocument::fromJson(request.body).object().value(u"seq").toInteger();
        return seqs;
    }

    static void failWrites(bool on)
    {
        pool().write([on](Database& db) {
            if (on) {
                db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS refuseEvent BEFORE INSERT ON event "
                                          "WHEN NEW.id LIKE 'bad%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
                db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS refuseOp BEFORE INSERT ON eventOp "
                                          "WHEN NEW.id LIKE 'bad%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            } else {
                db.execute(QStringLiteral("DROP TRIGGER IF EXISTS refuseEvent"));
                db.execute(QStringLiteral("DROP TRIGGER IF EXISTS refuseOp"));
            }
        });
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init()
    {
        m_service = ServiceTestSetup::startSignedIn(7);
        UserDefaults::shared().set(kDeviceKey, kSelf);
        for (const char* key : {SyncService::mailboxCursorKey, SyncService::applyBlockSeqKey,
                                SyncService::applyBlockCountKey, SyncService::staleCursorBootstrapKey})
            UserDefaults::shared().remove(QLatin1String(key));
        pool().write([](Database& db) {
            db.execute(QStringLiteral("DELETE FROM eventOp"));
            db.execute(QStringLiteral("DELETE FROM event"));
        });
        m_sync = std::make_unique<SyncService>();
    }

    void cleanup()
    {
        // Serving started by a pull ends before its engine goes.
        Dispatch::waitForGlobalWork(10000);
        m_sync.reset();
        failWrites(false);
        Clock::reset();
        SyncQueue::shared().resume();
        ServiceTestSetup::stopService(m_service);
        UserDefaults::shared().remove(kDeviceKey);
    }

    // Where the cursor goes for the pages the relay hands out, what is
    // acknowledged, and when a stale cursor asks for a bootstrap (at most
    // once an hour; a stamp ahead of now counts as long past).
    void cursorRules_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<QList<ScriptedPage>>("pages");
        QTest::addColumn<QVariant>("stampOffset"); // seconds from now; invalid: none
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<QList<qint64>>("afters");
        QTest::addColumn<QList<qint64>>("acks");
        QTest::addColumn<int>("bootstrap"); // 0 none, 1 requested, 2 recently
        const QJsonArray one{record(3, eventPayload(QStringLiteral("a")))};
        const QJsonArray two{record(4, eventPayload(QStringLiteral("b"))), record(6, eventPayload(QStringLiteral("c")))};
        QTest::newRow("empty, no progress") << qint64(5) << QList<ScriptedPage>{{{}, 5}} << QVariant() << qint64(5)
                                            << QList<qint64>{5} << QList<qint64>{} << 0;
        QTest::newRow("empty, next_after ahead")
            << qint64(5) << QList<ScriptedPage>{{{}, 9}, {{}, 9}} << QVariant() << qint64(9) << QList<qint64>{5, 9}
            << QList<qint64>{9} << 0;
        QTest::newRow("pages of records") << qint64(2) << QList<ScriptedPage>{{one, 3}, {two, 6}, {{}, 6}}
                                          << QVariant() << qint64(6) << QList<qint64>{2, 3, 6}
                                          << QList<qint64>{3, 6} << 0;
        QTest::newRow("next_after behind the cursor")
            << qint64(20) << QList<ScriptedPage>{{one, 12}} << QVariant() << qint64(20) << QList<qint64>{20}
            << QList<qint64>{} << 0;
        QTest::newRow("next_after missing") << qint64(8) << QList<ScriptedPage>{{{}, QJsonValue()}} << QVariant()
                                            << qint64(8) << QList<qint64>{8} << QList<qint64>{} << 0;
        QTest::newRow("next_after of another type")
            << qint64(8) << QList<ScriptedPage>{{{}, QStringLiteral("12")}} << QVariant() << qint64(8)
            << QList<qint64>{8} << QList<qint64>{} << 0;
        QTest::newRow("stale, never requested") << qint64(7) << QList<ScriptedPage>{{{}, 7, true}} << QVariant()
                                                << qint64(7) << QList<qint64>{7} << QList<qint64>{} << 1;
        QTest::newRow("stale, requested 30 min ago")
            << qint64(7) << QList<ScriptedPage>{{{}, 7, true}} << QVariant(-1800.0) << qint64(7) << QList<qint64>{7}
            << QList<qint64>{} << 2;
        QTest::newRow("stale, requested 2 h ago")
            << qint64(7) << QList<ScriptedPage>{{{}, 7, true}} << QVariant(-7200.0) << qint64(7) << QList<qint64>{7}
            << QList<qint64>{} << 1;
        QTest::newRow("stale, stamp in the future")
            << qint64(7) << QList<ScriptedPage>{{{}, 7, true}} << QVariant(86400.0) << qint64(7) << QList<qint64>{7}
            << QList<qint64>{} << 1;
        QTest::newRow("stale on an earlier page")
            << qint64(0) << QList<ScriptedPage>{{{}, 8, true}, {{}, 8}} << QVariant() << qint64(8)
            << QList<qint64>{0, 8} << QList<qint64>{8} << 1;
    }
    void cursorRules()
    {
        QFETCH(qint64, start);
        QFETCH(QList<ScriptedPage>, pages);
        QFETCH(QVariant, stampOffset);
        QFETCH(qint64, cursor);
        QFETCH(QList<qint64>, afters);
        QFETCH(QList<qint64>, acks);
        QFETCH(int, bootstrap);
        const QDateTime now(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
        Clock::setNowProvider([now] { return now; });
        const double nowSeconds = double(now.toSecsSinceEpoch());
        if (start)
            UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), start);
        if (stampOffset.isValid())
            UserDefaults::shared().set(QLatin1String(SyncService::staleCursorBootstrapKey),
                                       nowSeconds + stampOffset.toDouble());
        script(pages);
        LogMark log;
        pull();

        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), cursor);
        QCOMPARE(fetchedAfter(), afters);
        QCOMPARE(acknowledged(), acks);
        QCOMPARE(m_service->mailboxCursor(kSelf), acks.isEmpty() ? std::nullopt : std::optional(acks.last()));
        const QString requested =
            QStringLiteral("[Sync] Cursor fell behind the log TTL \u2014 requesting full bootstrap");
        const QString recently = QStringLiteral("[Sync] Cursor stale; bootstrap already requested recently");
        QCOMPARE(log.messages().contains(requested), bootstrap == 1);
        QCOMPARE(log.messages().contains(recently), bootstrap == 2);
        const auto stamp = UserDefaults::shared().optionalDouble(QLatin1String(SyncService::staleCursorBootstrapKey));
        if (bootstrap == 1)
            QCOMPARE(stamp, std::optional(nowSeconds));
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // A relay that always has more: one pull stops after its fetch limit
    // and ends normally; the next goes on from there.
    void fetchLimit()
    {
        QList<ScriptedPage> pages;
        for (int n = 1; n <= SyncService::maxFetchesPerPull + 1; ++n)
            pages << ScriptedPage{{}, n};
        script(pages);
        pull();
        QCOMPARE(fetchedAfter().size(), SyncService::maxFetchesPerPull);
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), SyncService::maxFetchesPerPull);
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // A refused acknowledgement changes nothing: the cursor is stored
    // first and the pull goes on.
    void acknowledgementRefused()
    {
        m_service->queueResponse(kCursor, {500, "application/json", R"({"detail": "boom"})"});
        script({{{}, 4}, {{}, 9}, {{}, 9}});
        pull();
        QCOMPARE(fetchedAfter(), (QList<qint64>{0, 4, 9}));
        QCOMPARE(acknowledged(), (QList<qint64>{4, 9}));
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional<qint64>(9));
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 9);
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // A record that fails to store (an operation, or an event: the mend)
    // holds the cursor just before its seq for five pulls and is given up
    // on the sixth; what came before and after it is stored meanwhile.
    void failedRecordHoldsCursor_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("operation") << QStringLiteral("op_upsert");
        QTest::newRow("event") << QStringLiteral("event_upsert");
    }
    void failedRecordHoldsCursor()
    {
        QFETCH(QString, kind);
        failWrites(true);
        postAs(kPeer, QStringLiteral("event_upsert"), eventPayload(QStringLiteral("first")));
        if (kind == u"op_upsert")
            postAs(kPeer, kind, opPayload(QStringLiteral("bad-op"), QStringLiteral("first")));
        else
            postAs(kPeer, kind, eventPayload(QStringLiteral("bad-event")));
        postAs(kPeer, QStringLiteral("event_upsert"), eventPayload(QStringLiteral("last")));

        for (int attempt = 1; attempt <= SyncService::maxApplyBlockPulls; ++attempt) {
            LogMark log;
            pull();
            QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 1);
            QVERIFY2(log.messages().contains(
                         QStringLiteral("[Sync] Holding cursor at 1: seq 2 failed to apply (attempt %1/5)").arg(attempt)),
                     qPrintable(log.messages().join(u'\n')));
            QCOMPARE(storedInteger(SyncService::applyBlockSeqKey), 2);
            QCOMPARE(storedInteger(SyncService::applyBlockCountKey), attempt);
        }
        QCOMPARE(acknowledged(), QList<qint64>{1});
        QCOMPARE(storedIds(), (QStringList{QStringLiteral("first"), QStringLiteral("last")}));

        LogMark log;
        pull();
        QVERIFY(log.messages().contains(QStringLiteral("[Sync] Skipping seq 2 after 6 failed attempts - lost to this device")));
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 3);
        QCOMPARE(acknowledged(), (QList<qint64>{1, 3}));

        // A page that stores cleanly forgets the failure.
        pull();
        QCOMPARE(storedInteger(SyncService::applyBlockSeqKey), 0);
        QCOMPARE(storedInteger(SyncService::applyBlockCountKey), 0);
    }

    // The same seq failing again after another seq failed in between starts
    // at attempt 1.
    void otherFailureRestartsTheCount()
    {
        failWrites(true);
        UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 50);
        UserDefaults::shared().set(QLatin1String(SyncService::applyBlockSeqKey), 41);
        UserDefaults::shared().set(QLatin1String(SyncService::applyBlockCountKey), 4);
        const QJsonArray page{record(51, eventPayload(QStringLiteral("ok"))),
                              record(57, opPayload(QStringLiteral("bad-1"), QStringLiteral("ok")), "op_upsert"),
                              record(58, opPayload(QStringLiteral("bad-2"), QStringLiteral("ok")), "op_upsert")};
        const QJsonObject withoutSeq = without(
            record(0, opPayload(QStringLiteral("bad-3"), QStringLiteral("ok")), "op_upsert"), QStringLiteral("seq"));
        script({{QJsonArray{withoutSeq}, 52}, {page, 60}});
        LogMark log;
        pull();
        QVERIFY(log.messages().contains(QStringLiteral("[Sync] Holding cursor at 56: seq 57 failed to apply (attempt 1/5)")));
        QCOMPARE(acknowledged(), (QList<qint64>{52, 56}));
        QCOMPARE(storedInteger(SyncService::applyBlockSeqKey), 57);
        QCOMPARE(storedInteger(SyncService::applyBlockCountKey), 1);
    }

    // Blobs are fetched once their page is stored, so a fast download finds
    // the row it completes (the mend); "has_blob" and "blob_follows" alike
    // with four retries; none for this device's own envelopes or one
    // without an id.
    void blobFetches_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<int>("retries"); // -1: no fetch
        const QJsonObject base = record(3, eventPayload(QStringLiteral("img")));
        const QJsonObject hasBlob = with(base, QStringLiteral("has_blob"), true);
        const QJsonObject follows =
            with(base, QStringLiteral("payload"), with(eventPayload(QStringLiteral("img")), "blob_follows", true));
        const QJsonObject both = with(follows, QStringLiteral("has_blob"), true);
        const QJsonObject own = with(hasBlob, QStringLiteral("sender_device_id"), kSelf);
        const QJsonObject noSender = without(hasBlob, QStringLiteral("sender_device_id"));
        const QJsonObject noId = with(hasBlob, QStringLiteral("id"), 12);
        const QJsonObject stringFlag = with(base, QStringLiteral("has_blob"), QStringLiteral("true"));
        QTest::newRow("has_blob") << hasBlob << 4;
        QTest::newRow("blob_follows") << follows << 4;
        QTest::newRow("both") << both << 4;
        QTest::newRow("this device's") << own << -1;
        QTest::newRow("no sender") << noSender << 4;
        QTest::newRow("id not text") << noId << -1;
        QTest::newRow("flag as text") << stringFlag << -1;
        QTest::newRow("none") << base << -1;
    }
    void blobFetches()
    {
        QFETCH(QJsonObject, record);
        QFETCH(int, retries);
        std::mutex lock;
        QList<int> calls;
        QStringList envelopes;
        bool rowFound = true;
        m_sync->startBlobFetch = [&](const QString& envelopeId, const SyncEvent& event, int given) {
            const bool found =
                pool().read([&](Database& db) { return EventRecord::fetchById(db, event.id).has_value(); });
            std::lock_guard guard(lock);
            envelopes << envelopeId;
            calls << given;
            rowFound = rowFound && found;
        };
        script({{QJsonArray{record}, 3}});
        pull();
        std::lock_guard guard(lock);
        QCOMPARE(calls, retries < 0 ? QList<int>{} : QList<int>{retries});
        if (retries >= 0)
            QCOMPARE(envelopes, QStringList{record.value(u"id").toString()});
        QVERIFY(rowFound);
        QCOMPARE(storedIds(), QStringList{QStringLiteral("img")});
    }

    // A recording the relay says it holds ("has_blob"), whose first
    // download fails (an error, or a body shorter than its head announced),
    // is fetched again and stored.
    void heldBlobFailingOnceIsFetchedAgain_data()
    {
        QTest::addColumn<bool>("shortBody");
        QTest::newRow("refused once") << false;
        QTest::newRow("shorter than announced once") << true;
    }
    void heldBlobFailingOnceIsFetchedAgain()
    {
        QFETCH(bool, shortBody);
        m_sync->blobRetryBaseDelayMs = 5;
        const QString id = QStringLiteral("rec-1");
        SyncEvent recording = ReceivedEventFixture::textEvent(id, QStringLiteral("transcript"));
        recording.channel = EventRecord::voiceChannel;
        recording.type = QStringLiteral("recording");
        recording.contentType = QStringLiteral("audio");
        const QByteArray wav = QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16) + QByteArray(64, '\x11');
        QDir(VoicePersistence::audioDirectory()).removeRecursively();
        postAs(kPeer, QStringLiteral("event_upsert"), recording.toJson(), QStringLiteral("*"), wav);
        const QString envelope = m_service->mailboxEnvelopes().constLast().body.value(u"id").toString();
        const QString blobPath = QStringLiteral("/api/mailbox/envelopes/%1/blob/").arg(envelope);
        FakeService::Response failing{.status = 503, .body = R"({"detail":"try later"})"};
        if (shortBody) {
            failing.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                          + QByteArray::number(wav.size() + 100) + "\r\n\r\n" + wav;
            failing.ending = FakeService::Response::Ending::close;
        }
        m_service->queueResponse(blobPath, failing);

        pull();
        QTRY_COMPARE_WITH_TIMEOUT(m_sync->blobFetchesInFlight(), 0, ZX_TRY_TIMEOUT_MS);

        QCOMPARE(m_service->requests(blobPath).size(), 3); // the upload, then two downloads
        const std::optional<EventRecord> stored =
            pool().read([&](Database& db) { return EventRecord::fetchById(db, id); });
        QVERIFY(stored);
        QCOMPARE(stored->contentPath, std::optional<QString>(id + QStringLiteral(".wav")));
        QFile file(QDir(VoicePersistence::audioDirectory()).filePath(id + QStringLiteral(".wav")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), wav);
    }

    // Pulls asked for while one runs lead to exactly one more, and every
    // caller hears the end.
    void pullDuringPull()
    {
        postAs(kPeer, QStringLiteral("event_upsert"), eventPayload(QStringLiteral("a")));
        int done = 0;
        m_sync->performIncrementalSync([&] { ++done; });
        QVERIFY(m_sync->isSyncing());
        m_sync->performIncrementalSync([&] { ++done; });
        m_sync->performIncrementalSync([&] { ++done; });
        QVERIFY(QTest::qWaitFor([&] { return done == 3; }, 30000));
        QCOMPARE(fetchedAfter().size(), 3); // the first pull's two pages, then one re-run
        QCOMPARE(fetchedAfter().last(), 1);
        QVERIFY(!m_sync->isSyncing());
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // "syncing" shows only for a pull still running after the delay.
    void syncingState_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("answerMs");
        QTest::addColumn<QList<int>>("states");
        using Kind = SyncService::State::Kind;
        QTest::newRow("quick pull") << SyncService::syncingStateDelayMs << 0 << QList<int>{int(Kind::connected)};
        QTest::newRow("slow pull") << 0 << 200 << QList<int>{int(Kind::syncing), int(Kind::connected)};
    }
    void syncingState()
    {
        QFETCH(int, delayMs);
        QFETCH(int, answerMs);
        QFETCH(QList<int>, states);
        m_sync->syncingStateDelayIntervalMs = delayMs;
        m_service->queueResponse(kPending, {200, "application/json", R"({"results": [], "next_after": 0})", answerMs});
        QList<int> seen;
        const auto token = NotificationCenter::shared().addObserver(
            QLatin1String(SyncService::stateDidChangeNotification),
            [&](const QVariantMap&) { seen << int(m_sync->state().kind); });
        pull();
        TestEnvironment::drainMainQueue();
        NotificationCenter::shared().removeObserver(token);
        QCOMPARE(seen, states);
    }

    // An unreachable server turns the state offline once and pauses the
    // legacy queue; a server error meanwhile keeps it offline; the next
    // pull that gets through resumes the queue with the log line.
    void offlineAndBack()
    {
        ServiceTestSetup::serveFrom(FakeService::refusingURL().toString());
        int notices = 0;
        const auto token = NotificationCenter::shared().addObserver(
            QLatin1String(SyncService::stateDidChangeNotification), [&](const QVariantMap&) { ++notices; });
        const auto forget = qScopeGuard([token] { NotificationCenter::shared().removeObserver(token); });

        LogMark log;
        pull();
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::offline);
        QVERIFY(log.messages().contains(QStringLiteral("[Sync] Server offline \u2014 pausing sync")));
        QVERIFY(SyncQueue::shared().isPaused());
        const int afterOffline = notices;

        pull();
        ServiceTestSetup::serveFrom(m_service->baseURL().toString());
        m_service->queueResponse(kPending, {500, "application/json", R"({"detail": "boom"})"});
        pull();
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::offline);
        QCOMPARE(notices, afterOffline);

        LogMark back;
        pull();
        QVERIFY(back.messages().contains(QStringLiteral("[Sync] Server online \u2014 resuming sync")));
        QVERIFY(!SyncQueue::shared().isPaused());
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // Any other failure shows as an error with the failure's text.
    void serverErrorState()
    {
        m_service->queueResponse(kPending, {500, "application/json", R"({"detail": "boom"})"});
        LogMark log;
        pull();
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::error);
        QVERIFY(m_sync->state().message.startsWith(QStringLiteral("Server error 500")));
        QVERIFY(log.messages().contains(QStringLiteral("[Sync] Drain failed: ") + m_sync->state().message));
        QVERIFY(!SyncQueue::shared().isPaused());
    }

    void serverUnreachable_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<bool>("noInternet");
        QTest::addColumn<bool>("unreachable");
        const auto network = [](QNetworkReply::NetworkError code) {
            return std::make_exception_ptr(APIError::networkError(QStringLiteral("x"), code));
        };
        QTest::newRow("refused") << network(QNetworkReply::ConnectionRefusedError) << false << true;
        QTest::newRow("timed out") << network(QNetworkReply::TimeoutError) << false << true;
        QTest::newRow("host not found, online") << network(QNetworkReply::HostNotFoundError) << false << false;
        QTest::newRow("host not found, no internet") << network(QNetworkReply::HostNotFoundError) << true << true;
        QTest::newRow("link down, no internet") << network(QNetworkReply::TemporaryNetworkFailureError) << true << true;
        QTest::newRow("TLS failure, no internet") << network(QNetworkReply::SslHandshakeFailedError) << true << false;
        QTest::newRow("closed by the host") << network(QNetworkReply::RemoteHostClosedError) << true << false;
        QTest::newRow("network error without code")
            << std::make_exception_ptr(APIError::networkError(QStringLiteral("x"))) << true << false;
        QTest::newRow("server error") << std::make_exception_ptr(APIError::serverError(503, QStringLiteral("x")))
                                      << true << false;
        QTest::newRow("other") << std::make_exception_ptr(std::runtime_error("x")) << true << false;
        QTest::newRow("none") << std::exception_ptr() << true << false;
    }
    void serverUnreachable()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(bool, noInternet);
        QFETCH(bool, unreachable);
        QCOMPARE(SyncService::isServerUnreachable(error, noInternet), unreachable);
    }

    // Records of odd shapes are skipped or read as the rules say, never
    // stalling the pull: the cursor reaches the page's end and the good
    // records are stored.
    void badInput_data()
    {
        QTest::addColumn<QJsonObject>("odd");
        QTest::addColumn<QStringList>("stored");
        const QJsonObject good = record(1, eventPayload(QStringLiteral("good")));
        const QJsonObject noKind = without(good, QStringLiteral("kind"));
        const QJsonObject numericKind = with(good, QStringLiteral("kind"), 3);
        const QJsonObject payloadText = with(good, QStringLiteral("payload"), QStringLiteral("{}"));
        const QJsonObject noPayload = without(good, QStringLiteral("payload"));
        const QJsonObject badEvent = record(1, QJsonObject{{"id", 5}});
        const QJsonObject seqText = with(good, QStringLiteral("seq"), QStringLiteral("1"));
        const QJsonObject deleteKind = record(1, eventPayload(QStringLiteral("good")), QStringLiteral("event_delete"));
        const QJsonObject blobKind = record(1, eventPayload(QStringLiteral("good")), QStringLiteral("blob"));
        const QJsonObject pageOfEvents = record(
            1, {{"events", QJsonArray{eventPayload(QStringLiteral("p1")), eventPayload(QStringLiteral("p2"))}}},
            QStringLiteral("bootstrap_page"));
        const QJsonObject pageMixed =
            record(1, {{"events", QJsonArray{eventPayload(QStringLiteral("p1")), 4}}}, QStringLiteral("bootstrap_page"));
        const QJsonObject pageNotArray =
            record(1, {{"events", eventPayload(QStringLiteral("p1"))}}, QStringLiteral("bootstrap_page"));
        const QJsonObject pageUndecodable = record(
            1, {{"events", QJsonArray{QJsonObject{{"id", "x"}}, eventPayload(QStringLiteral("p2"))}}},
            QStringLiteral("bootstrap_page"));
        const QJsonObject opWithoutIds = record(1, QJsonObject{{"kind", "meta"}}, QStringLiteral("op_upsert"));
        const QJsonObject mediaIdsNotText =
            record(1, {{"requester_device_id", kPeer}, {"event_ids", QJsonArray{"a", 2}}}, QStringLiteral("media_request"));
        const QJsonObject mediaNoRequester = record(1, {{"event_ids", QJsonArray{"a"}}}, QStringLiteral("media_request"));
        QTest::newRow("kind missing") << noKind << QStringList{QStringLiteral("good")};
        QTest::newRow("kind not text") << numericKind << QStringList{QStringLiteral("good")};
        QTest::newRow("payload as text") << payloadText << QStringList{};
        QTest::newRow("payload missing") << noPayload << QStringList{};
        QTest::newRow("event without its fields") << badEvent << QStringList{};
        QTest::newRow("seq as text") << seqText << QStringList{QStringLiteral("good")};
        QTest::newRow("event_delete") << deleteKind << QStringList{};
        QTest::newRow("blob") << blobKind << QStringList{};
        QTest::newRow("bootstrap page") << pageOfEvents << QStringList{QStringLiteral("p1"), QStringLiteral("p2")};
        QTest::newRow("bootstrap page, not all objects") << pageMixed << QStringList{};
        QTest::newRow("bootstrap page, not an array") << pageNotArray << QStringList{};
        QTest::newRow("bootstrap page, one undecodable") << pageUndecodable << QStringList{QStringLiteral("p2")};
        QTest::newRow("op without ids") << opWithoutIds << QStringList{};
        QTest::newRow("media ids not all text") << mediaIdsNotText << QStringList{};
        QTest::newRow("media request without requester") << mediaNoRequester << QStringList{};
    }
    void badInput()
    {
        QFETCH(QJsonObject, odd);
        QFETCH(QStringList, stored);
        script({{QJsonArray{odd}, 4}, {{}, 4}});
        pull();
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 4);
        QCOMPARE(storedInteger(SyncService::applyBlockSeqKey), 0);
        QCOMPARE(storedIds(), stored);
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // A bootstrap request of another device is served from the history
    // here; one naming this device is not.
    void bootstrapRequests_data()
    {
        QTest::addColumn<QString>("requester");
        QTest::addColumn<bool>("served");
        QTest::newRow("another device") << kPeer << true;
        QTest::newRow("this device") << kSelf << false;
    }
    void bootstrapRequests()
    {
        QFETCH(QString, requester);
        QFETCH(bool, served);
        EventRecord held = TestEventRows::clipboardRow(QStringLiteral("text"), QStringLiteral("x"));
        held.sourceDevice = kSelf;
        pool().write([&](Database& db) { Records::insert(db, held); });
        script({{QJsonArray{record(1,
                                   {{"requester_device_id", requester},
                                    {"watermarks", QJsonObject{{"mac-Q", "x"}}},
                                    {"since", 5}},
                                   QStringLiteral("bootstrap_request"))},
                 1}});
        pull();
        Dispatch::waitForGlobalWork(10000);
        const auto pages = [&] {
            int count = 0;
            for (const auto& envelope : m_service->mailboxEnvelopes())
                count += envelope.body.value(u"kind").toString() == u"bootstrap_page";
            return count;
        };
        QVERIFY(QTest::qWaitFor([&] { return !served || pages() > 0; }, ZX_TRY_TIMEOUT_MS));
        QCOMPARE(pages() > 0, served);
    }

    // Another device, or the relay, tries to get a file of this machine
    // named as an image's media: through a remote events.post on the
    // device proxy, or with an event that turns a stored row carrying a
    // path (a page's note pointing at a file) into an image; then it asks
    // for that image's media. Nothing is served and no blob leaves.
    void peerGetsNoOutsideFileAsMedia_data()
    {
        QTest::addColumn<bool>("throughRemotePost");
        QTest::newRow("remote events.post of an image with a path") << true;
        QTest::newRow("received image event over a row with a path") << false;
    }
    void peerGetsNoOutsideFileAsMedia()
    {
        QFETCH(bool, throughRemotePost);
        QTemporaryDir home;
        const QByteArray secret("PRIVATE-KEY-MARKER-of-this-machine");
        const QString secretPath = home.filePath(QStringLiteral("id_ed25519"));
        QVERIFY(TestFiles::write(secretPath, secret));

        QString eventId = QStringLiteral("7D0C4E7A-8F38-4D3C-9E57-1B9A0F6C2E11");
        QJsonArray records;
        if (throughRemotePost) {
            std::optional<QJsonValue> result;
            std::optional<QString> error;
            bool answered = false;
            SyncApplicationBridge::shared().callDeviceProxy(
                QStringLiteral("events"), QStringLiteral("post"),
                {{"channel", "clipboard.items"}, {"type", "image"}, {"contentType", "image"}, {"contentPath", secretPath}},
                [&](std::optional<QJsonValue> value, std::optional<QString> failure) {
                    answered = true;
                    result = std::move(value);
                    error = std::move(failure);
                });
            QTRY_VERIFY(answered);
            if (result)
                eventId = result->toObject().value(u"id").toString();
            else
                QVERIFY2(error && error->contains(QStringLiteral("cannot be set by a page")), qPrintable(error.value_or("")));
        } else {
            EventRecord note = TestEventRows::clipboardRow(QStringLiteral("text"), QStringLiteral("see attachment"));
            note.id = eventId;
            note.channel = QStringLiteral("notes.items");
            note.contentPath = secretPath;
            pool().write([&](Database& db) { Records::insert(db, note); });
            SyncEvent image = ReceivedEventFixture::textEvent(eventId, QStringLiteral("a picture"));
            image.channel = QStringLiteral("clipboard.items");
            image.type = QStringLiteral("image");
            image.contentType = QStringLiteral("image");
            records.append(record(1, image.toJson()));
        }
        records.append(record(2, {{"requester_device_id", kPeer}, {"event_ids", QJsonArray{eventId}}},
                              QStringLiteral("media_request")));
        script({{records, 2}, {{}, 2}});
        LogMark log;
        pull();
        QTRY_VERIFY(log.messages().filter(QStringLiteral("[Sync] Media request served: ")).size() == 1);
        Dispatch::waitForGlobalWork(10000);

        QCOMPARE(log.messages().filter(QStringLiteral("[Sync] Media request served: ")),
                 QStringList{QStringLiteral("[Sync] Media request served: 0 of 1 to ") + kPeer});
        for (const auto& envelope : m_service->mailboxEnvelopes()) {
            QVERIFY(!QJsonDocument(envelope.body).toJson().contains(secret));
            QVERIFY(!m_service->mailboxBlob(envelope.body[u"id"].toString()));
            QVERIFY(envelope.body[u"kind"].toString() != u"event_upsert");
        }
    }

    // Another device's picture is an SVG naming a picture of this
    // computer. Its reader would load that file, and this device would
    // store it as the received picture and serve it back to a media
    // request. It is no picture taken from outside: nothing of it is
    // stored, and the request is served nothing.
    void peerSvgNamingALocalPictureGetsNothing()
    {
        QDir(ClipboardPersistence::imagesDirectory()).removeRecursively();
        QTemporaryDir home;
        const QString secret = home.filePath(QStringLiteral("private-photo.png"));
        QVERIFY(OutsidePictures::filled(8, 8, qRgb(12, 34, 56)).save(secret));
        const QString eventId = QStringLiteral("5B1E4C3A-2F0D-4E8B-9A6C-7D3E2F1A0B9C");
        SyncEvent image = ReceivedEventFixture::textEvent(eventId, QStringLiteral("a picture"));
        image.type = QStringLiteral("image");
        image.contentType = QStringLiteral("image");
        postAs(kPeer, QStringLiteral("event_upsert"), image.toJson(), QStringLiteral("*"),
               OutsidePictures::svgShowing(secret));
        LogMark log;
        pull();
        QTRY_COMPARE_WITH_TIMEOUT(m_sync->blobFetchesInFlight(), 0, ZX_TRY_TIMEOUT_MS);
        postAs(kPeer, QStringLiteral("media_request"), {{"requester_device_id", kPeer}, {"event_ids", QJsonArray{eventId}}});
        pull();
        QTRY_VERIFY(log.messages().filter(QStringLiteral("[Sync] Media request served: ")).size() == 1);
        Dispatch::waitForGlobalWork(10000);

        QVERIFY2(log.messages().contains(QStringLiteral("[Sync] Blob for %1 is not an image").arg(eventId)),
                 qPrintable(log.messages().join(u'\n')));
        QCOMPARE(storedIds(), QStringList{eventId});
        const std::optional<EventRecord> row =
            pool().read([&](Database& db) { return EventRecord::fetchById(db, eventId); });
        QVERIFY(row && !row->contentPath);
        QCOMPARE(QDir(ClipboardPersistence::imagesDirectory()).entryList(QDir::Files), QStringList());
        QCOMPARE(log.messages().filter(QStringLiteral("[Sync] Media request served: ")),
                 QStringList{QStringLiteral("[Sync] Media request served: 0 of 1 to ") + kPeer});
        int withBlob = 0;
        for (const auto& envelope : m_service->mailboxEnvelopes())
            withBlob += m_service->mailboxBlob(envelope.body[u"id"].toString()).has_value();
        QCOMPARE(withBlob, 1); // the peer's own
    }

    // Replays change nothing twice: the same records pulled again leave
    // the same rows.
    void replays()
    {
        postAs(kPeer, QStringLiteral("event_upsert"), eventPayload(QStringLiteral("a"), QStringLiteral("one")));
        postAs(kPeer, QStringLiteral("op_upsert"), opPayload(QStringLiteral("op-1"), QStringLiteral("a")));
        pull();
        const auto snapshot = [] {
            return pool().read([](Database& db) {
                QStringList rows;
                for (const Row& row : db.fetchAll(QStringLiteral("SELECT id, content, metadata, synced FROM event")))
                    rows << row.text(QStringLiteral("id")) + u'|' + row.text(QStringLiteral("content")) + u'|'
                                + row.text(QStringLiteral("metadata")) + u'|' + row.text(QStringLiteral("synced"));
                rows << QString::number(db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM eventOp")).toLongLong());
                return rows;
            });
        };
        const QStringList first = snapshot();
        UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 0);
        pull();
        QCOMPARE(snapshot(), first);
    }

    // Mail queued while this device was off, each envelope under the cap on
    // one envelope (lowered here) but all together far over it: 200 texts of
    // 700 KB against 64 MiB, scaled down. The relay answers it all at once
    // and all of it is stored. With the spool's cap lowered too the answer
    // is taken in turns, each acknowledged only up to an envelope stored;
    // one that fails to store holds the cursor just before it.
    void backlogOverTheCap_data()
    {
        QTest::addColumn<qint64>("spool"); // 0: the default
        QTest::addColumn<bool>("oneFails");
        QTest::newRow("one answer") << qint64(0) << false;
        QTest::newRow("in turns, cut by the spool") << qint64(64 * 1024) << false;
        QTest::newRow("in turns, one fails to store") << qint64(64 * 1024) << true;
    }
    void backlogOverTheCap()
    {
        QFETCH(qint64, spool);
        QFETCH(bool, oneFails);
        constexpr qint64 cap = 16 * 1024;
        APIClient::shared().maxJSONBytes = cap;
        if (spool)
            APIClient::shared().maxPendingSpoolBytes = spool;
        const auto restore = qScopeGuard([] {
            APIClient::shared().maxJSONBytes = APIClient::defaultMaxJSONBytes;
            APIClient::shared().maxPendingSpoolBytes = APIClient::defaultMaxPendingSpoolBytes;
        });
        const QString kind = QStringLiteral("event_upsert");
        for (int n = 0; n < 6; ++n)
            postAs(kPeer, kind, eventPayload(QStringLiteral("before-%1").arg(n)));
        pull();
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 6);

        failWrites(oneFails);
        QStringList expected = storedIds();
        constexpr int queued = 40;
        for (int n = 0; n < queued; ++n) {
            const QString id = (oneFails && n == 20 ? QStringLiteral("bad-%1") : QStringLiteral("text-%1"))
                                   .arg(n, 2, 10, QChar(u'0'));
            postAs(kPeer, kind, eventPayload(id, QString(12000, u'x')));
            if (!id.startsWith(u"bad"))
                expected << id;
        }
        expected.sort();
        const qint64 last = m_service->mailboxEnvelopes().constLast().seq;
        const qint64 failing = 6 + 21;
        const qsizetype earlierFetches = fetchedAfter().size();

        pull();
        const qint64 cursor = oneFails ? failing - 1 : last;
        const QStringList stored = storedIds();
        if (oneFails) {
            // Held before it: what came before is stored, what came after
            // in the same turn may be.
            for (const QString& id : std::as_const(expected))
                if (!id.startsWith(u"text-") || id.mid(5).toInt() < 20)
                    QVERIFY2(stored.contains(id), qPrintable(id));
            QVERIFY(stored.filter(QStringLiteral("bad-")).isEmpty());
        } else {
            QCOMPARE(stored, expected);
        }
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), cursor);
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional(cursor));
        // Every acknowledgement names an envelope stored (or the relay's end).
        const QList<qint64> acks = acknowledged();
        for (qsizetype n = 1; n < acks.size(); ++n) {
            QVERIFY(acks[n] > acks[n - 1]);
            QVERIFY(acks[n] <= cursor);
        }
        for (const auto& request : m_service->requests(kPending))
            QCOMPARE(request.query.queryItems().size(), 2); // device_id and after: no page size
        // One answer and the empty one after it; in turns, more.
        QCOMPARE(fetchedAfter().size() - earlierFetches > 2, spool != 0);
        QCOMPARE(m_sync->skippedOversizedEnvelopes(), 0);
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // While this device was off, the relay's retention dropped a text, then
    // more mail came than the spool takes at once (cap and spool lowered
    // here). The relay writes "cursor_stale" after the results (or, in a
    // scripted answer, before them); the answer is cut by the spool either
    // way. The first fetch's stale flag still reaches the check and a
    // bootstrap is asked for; one the answer hides past the bound of reading
    // on is taken as stale. Every text that came is stored.
    void staleCursorInACutAnswer_data()
    {
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("flagFirst");
        QTest::addColumn<int>("texts");
        QTest::addColumn<bool>("takenAsStale");
        // A false flag before the results and the stale one after them:
        // the later key is the answer's.
        QTest::addColumn<bool>("doubled");
        QTest::newRow("stale, flag after the results") << true << false << 8 << false << false;
        QTest::newRow("stale, flag before the results") << true << true << 8 << false << false;
        QTest::newRow("stale, false before the results, true after") << true << true << 8 << false << true;
        QTest::newRow("not stale, flag after the results") << false << false << 8 << false << false;
        QTest::newRow("stale, flag beyond the bound") << true << false << 24 << true << false;
        QTest::newRow("not stale, flag beyond the bound") << false << false << 24 << true << false;
    }
    void staleCursorInACutAnswer()
    {
        QFETCH(bool, stale);
        QFETCH(bool, flagFirst);
        QFETCH(int, texts);
        QFETCH(bool, takenAsStale);
        QFETCH(bool, doubled);
        APIClient::shared().maxJSONBytes = 16 * 1024;
        APIClient::shared().maxPendingSpoolBytes = 64 * 1024;
        const auto restore = qScopeGuard([] {
            APIClient::shared().maxJSONBytes = APIClient::defaultMaxJSONBytes;
            APIClient::shared().maxPendingSpoolBytes = APIClient::defaultMaxPendingSpoolBytes;
        });
        const QString kind = QStringLiteral("event_upsert");
        postAs(kPeer, kind, eventPayload(QStringLiteral("dropped")));
        m_service->dropMailboxThrough(1);
        if (!stale)
            UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 1);
        QStringList expected;
        for (int n = 0; n < texts; ++n) {
            expected << QStringLiteral("text-%1").arg(n, 2, 10, QChar(u'0'));
            postAs(kPeer, kind, eventPayload(expected.last(), QString(12000, u'x')));
        }
        const qint64 last = m_service->mailboxEnvelopes().constLast().seq;
        if (flagFirst) {
            QJsonArray results;
            for (const FakeService::MailboxEnvelopeRecord& stored : m_service->mailboxEnvelopes())
                results.append(with(stored.body, QStringLiteral("seq"), stored.seq));
            const QByteArray body = "{\"cursor_stale\":" + QByteArray(doubled ? "false" : "true") + ",\"results\":"
                                    + QJsonDocument(results).toJson(QJsonDocument::Compact)
                                    + ",\"next_after\":" + QByteArray::number(last)
                                    + (doubled ? ",\"cursor_stale\":true}" : "}");
            m_service->queueResponse(kPending, {200, "application/json", body});
        }

        LogMark log;
        pull();
        QCOMPARE(storedIds(), expected);
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), last);
        QVERIFY(fetchedAfter().size() > 2); // cut: taken in turns
        const bool asked = stale || takenAsStale;
        const QStringList messages = log.messages();
        QCOMPARE(messages.contains(QStringLiteral("[Sync] Cursor fell behind the log TTL \u2014 requesting full "
                                                  "bootstrap")),
                 asked);
        QCOMPARE(!messages.filter(QStringLiteral("; taken as stale")).isEmpty(), takenAsStale);
        qsizetype requests = 0;
        for (const auto& envelope : m_service->mailboxEnvelopes())
            requests += envelope.body.value(u"kind").toString() == u"bootstrap_request"
                        && envelope.body.value(u"payload")[u"requester_device_id"].toString() == kSelf;
        QCOMPARE(requests, asked ? 1 : 0);
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // An answer cut by the spool, whose relay then holds the rest back
    // while the pull reads on for the stale flag: the envelopes before the
    // cut are stored while the answer is still open, not only once it ends.
    // Ended short, the flag is taken as unknown and the cursor goes past
    // what was stored.
    void envelopesBeforeACutAreStoredFirst()
    {
        APIClient::shared().maxJSONBytes = 16 * 1024;
        APIClient::shared().maxPendingSpoolBytes = 64 * 1024;
        // Longer than any wait here: the held answer ends when the test ends it.
        APIClient::shared().requestTimeoutMs = 600'000;
        const auto restore = qScopeGuard([] {
            APIClient::shared().maxJSONBytes = APIClient::defaultMaxJSONBytes;
            APIClient::shared().maxPendingSpoolBytes = APIClient::defaultMaxPendingSpoolBytes;
            APIClient::shared().requestTimeoutMs = APIClient::defaultRequestTimeoutMs;
        });
        UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 4);
        QByteArray results;
        QStringList ids;
        for (int n = 0; n < 8; ++n) {
            ids << QStringLiteral("text-%1").arg(n);
            const QJsonObject one = record(5 + n, eventPayload(ids.last(), QString(12000, u'x')));
            results += (results.isEmpty() ? "" : ",") + QJsonDocument(one).toJson(QJsonDocument::Compact);
        }
        const QByteArray start = "{\"results\":[" + results;
        FakeService::Response held;
        held.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                   + QByteArray::number(start.size(), 16) + "\r\n" + start + "\r\n";
        held.ending = FakeService::Response::Ending::stayOpen;
        m_service->queueResponse(kPending, held);
        LogMark log;
        bool done = false;
        m_sync->performIncrementalSync([&] { done = true; });
        // Some 12 KB each: five fit into the 64 KiB spool.
        const QStringList first = ids.mid(0, 5);
        QTRY_COMPARE_WITH_TIMEOUT(storedIds(), first, ZX_TRY_TIMEOUT_MS);
        QVERIFY(!done);
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 4);

        m_service->closeOpenAnswers();
        QVERIFY(QTest::qWaitFor([&] { return done; }, ZX_TRY_TIMEOUT_MS));
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 9);
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional<qint64>(9));
        QVERIFY(!log.messages().filter(QStringLiteral("; taken as stale")).isEmpty());
        QCOMPARE(storedIds(), first);
    }

    // Envelopes Qt's reader refuses as they come (a byte that is no UTF-8
    // in an extra field, a number below a double's range) are stored as
    // read leniently, with a line; one that even so is no change (nesting
    // deeper than Qt's reader reads included) is skipped, logged, counted
    // and shown, as one over the cap is; a raw NUL in a text Qt's reader
    // takes. An answer that starts with a byte-order mark reads as any
    // other; bytes after the answer are passed over. Nothing is passed over
    // unseen, and the sound envelopes around a bad one are stored. An answer
    // that cannot be read from some byte on has what came whole before it
    // stored, the cursor moved past that, and the pull fails where the log
    // and the state show it.
    void envelopesQtRefuses_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<int>("unreadable");
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<bool>("fails");
        const auto text = [](const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); };
        const QByteArray a = text(record(5, eventPayload(QStringLiteral("a"))));
        const QByteArray b = text(record(6, eventPayload(QStringLiteral("b"))));
        const QByteArray c = text(record(7, eventPayload(QStringLiteral("c"))));
        const auto extra = [](QByteArray envelope, const QByteArray& field) {
            return envelope.replace("\"payload\":{", "\"payload\":{\"extra\":" + field + ",");
        };
        // The envelope's object and its payload's are two levels of it.
        const auto nested = [&](int depth) {
            return extra(b, QByteArray(depth - 2, '[') + QByteArray(depth - 2, ']'));
        };
        const auto body = [](const QList<QByteArray>& envelopes) {
            QByteArray results;
            for (const QByteArray& one : envelopes)
                results += (results.isEmpty() ? "" : ",") + one;
            return "{\"results\":[" + results + "],\"next_after\":6,\"cursor_stale\":false}";
        };
        const QStringList both{QStringLiteral("a"), QStringLiteral("b")};
        const QStringList all{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        const QStringList around{QStringLiteral("a"), QStringLiteral("c")};
        QTest::newRow("a byte that is no UTF-8") << body({extra(a, "\"caf\xE9\""), b}) << both << 0 << qint64(6)
                                                << false;
        QTest::newRow("a number below a double's range") << body({extra(a, "1e-400"), b}) << both << 0 << qint64(6)
                                                        << false;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" + body({a, b})) << both << 0 << qint64(6)
                                         << false;
        const QByteArray payloadRefused = "{\"seq\":5,\"kind\":\"event_upsert\",\"id\":\"e5\",\"sender_device_id\":\""
                                          + kPeer.toUtf8() + "\",\"payload\":1e400}";
        QTest::newRow("no change even so") << body({payloadRefused, b}) << QStringList{QStringLiteral("b")} << 1
                                           << qint64(6) << false;
        QTest::newRow("nesting Qt reads of an envelope") << body({a, nested(1024), c}) << all << 0 << qint64(6)
                                                         << false;
        QTest::newRow("nesting deeper than Qt reads") << body({a, nested(1100), c}) << around << 1 << qint64(6)
                                                      << false;
        QTest::newRow("a raw NUL in a text") << body({a, extra(b, "\"x" + QByteArray(1, '\0') + "y\""), c}) << all
                                             << 0 << qint64(6) << false;
        QTest::newRow("bytes after the answer") << QByteArray(body({a, b, c}) + "\n]garbage") << all << 0
                                                << qint64(6) << false;
        QTest::newRow("a doubled byte-order mark") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF" + body({a, b, c}))
                                                   << QStringList{} << 0 << qint64(4) << true;
        QTest::newRow("a UTF-16 byte-order mark") << QByteArray("\xFF\xFE" + body({a, b, c})) << QStringList{} << 0
                                                  << qint64(4) << true;
        QTest::newRow("broken after the first envelope")
            << body({a, extra(b, "\"\\x\""), c}) << QStringList{QStringLiteral("a")} << 0 << qint64(5) << true;
    }
    void envelopesQtRefuses()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, stored);
        QFETCH(int, unreadable);
        QFETCH(qint64, cursor);
        QFETCH(bool, fails);
        UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 4);
        m_service->queueResponse(kPending, {200, "application/json", body});
        m_service->queueResponse(kPending, {200, "application/json", R"({"results":[],"next_after":6})"});
        LogMark log;
        pull();
        QCOMPARE(storedIds(), stored);
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), cursor);
        QCOMPARE(m_service->mailboxCursor(kSelf), cursor > 4 ? std::optional(cursor) : std::nullopt);
        QCOMPARE(m_sync->skippedUnreadableEnvelopes(), unreadable);
        const QStringList messages = log.messages();
        QCOMPARE(messages.filter(QStringLiteral("[Sync] Skipped the mailbox envelope seq ")).size(), unreadable);
        const QString failure = QStringLiteral("Decoding error: The mailbox answer after seq 4 could not be read: ");
        QCOMPARE(!messages.filter(QStringLiteral("[Sync] Drain failed: ") + failure).isEmpty(), fails);
        if (fails) {
            QCOMPARE(m_sync->state().kind, SyncService::State::Kind::error);
            QVERIFY2(m_sync->state().message.startsWith(failure), qPrintable(m_sync->state().message));
        } else if (unreadable) {
            QCOMPARE(m_sync->state().kind, SyncService::State::Kind::error);
            QCOMPARE(m_sync->state().message,
                     QStringLiteral("1 change(s) from other devices were skipped: each could not be read"));
        } else {
            QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
        }
    }

    // An answer that breaks off after whole envelopes, however it ends
    // (reset, closed, short of its declared length, past the cap on one
    // request, silent past the idle limit): the whole ones are stored, the
    // cursor moves past them and is acknowledged, and the pull fails with
    // what ended it, as an error, never as a relay out of reach, also when
    // the state was offline. The next pull goes on from there.
    void answerBrokenOffAfterWholeEnvelopes_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("ending");
        QTest::addColumn<int>("capMs");
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("reason");
        const QByteArray chunked = "Transfer-Encoding: chunked";
        const QByteArray declared = "Content-Length: 100000";
        const int reset = int(FakeService::Response::Ending::reset);
        const int close = int(FakeService::Response::Ending::close);
        const int open = int(FakeService::Response::Ending::stayOpen);
        const int longer = 600'000; // than any wait here
        QTest::newRow("reset") << chunked << reset << longer << longer << false << "Connection closed";
        QTest::newRow("reset while offline") << chunked << reset << longer << longer << true << "Connection closed";
        QTest::newRow("closed") << chunked << close << longer << longer << false << "Connection closed";
        QTest::newRow("closed short of its length") << declared << close << longer << longer << false
                                                    << "Connection closed";
        // Long enough for the envelopes to arrive first on a loaded machine.
        QTest::newRow("past the cap") << chunked << open << 3000 << longer << false
                                      << "The answer went on past the 3-second cap on one request";
        QTest::newRow("silent past the idle limit") << declared << open << longer << 3000 << false
                                                    << "Nothing arrived for 3 seconds";
    }
    void answerBrokenOffAfterWholeEnvelopes()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, ending);
        QFETCH(int, capMs);
        QFETCH(int, idleMs);
        QFETCH(bool, offline);
        QFETCH(QString, reason);
        if (offline) {
            ServiceTestSetup::serveFrom(FakeService::refusingURL().toString());
            pull();
            QCOMPARE(m_sync->state().kind, SyncService::State::Kind::offline);
            ServiceTestSetup::serveFrom(m_service->baseURL().toString());
        }
        APIClient::shared().resourceTimeoutMs = capMs;
        APIClient::shared().requestTimeoutMs = idleMs;
        const auto restore = qScopeGuard([this] {
            APIClient::shared().resourceTimeoutMs = APIClient::defaultResourceTimeoutMs;
            APIClient::shared().requestTimeoutMs = APIClient::defaultRequestTimeoutMs;
            m_service->closeOpenAnswers();
        });
        UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 4);
        QByteArray body = "{\"results\":[";
        for (int n = 0; n < 3; ++n)
            body += QJsonDocument(record(5 + n, eventPayload(QStringLiteral("whole-%1").arg(n))))
                        .toJson(QJsonDocument::Compact)
                    + ",";
        body += "{\"seq\":8,\"kind\":\"event_upsert\",\"payload\":{\"id\":\"cut";
        FakeService::Response broken;
        broken.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + head + "\r\n\r\n"
                     + (head.startsWith("Transfer") ? QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n"
                                                    : body);
        broken.ending = FakeService::Response::Ending(ending);
        m_service->queueResponse(kPending, broken);
        m_service->queueResponse(
            kPending, {200, "application/json",
                       "{\"results\":["
                           + QJsonDocument(record(8, eventPayload(QStringLiteral("next")))).toJson(QJsonDocument::Compact)
                           + "],\"next_after\":8,\"cursor_stale\":false}"});
        LogMark log;

        pull();

        const QStringList whole{QStringLiteral("whole-0"), QStringLiteral("whole-1"), QStringLiteral("whole-2")};
        QCOMPARE(storedIds(), whole);
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 7);
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional<qint64>(7));
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::error);
        const QString failure = QStringLiteral("Network error: The mailbox answer after seq 4 broke off: ") + reason;
        QVERIFY2(m_sync->state().message.startsWith(failure), qPrintable(m_sync->state().message));
        QVERIFY(log.messages().contains(QStringLiteral("[Sync] Drain failed: ") + m_sync->state().message));
        QVERIFY(!SyncQueue::shared().isPaused());
        QCOMPARE(log.messages().contains(QStringLiteral("[Sync] Server online \u2014 resuming sync")), offline);

        pull();
        QCOMPARE(fetchedAfter().mid(0, 2), (QList<qint64>{4, 7}));
        QCOMPARE(storedIds(), QStringList{QStringLiteral("next")} + whole);
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional<qint64>(8));
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }

    // An envelope over the cap that never ends, after complete ones: the
    // relay here sends far past the bound on reading one and then holds the
    // answer open. The complete ones are stored and the cursor moved past
    // them, the transfer is stopped at the bound, and the pull fails where
    // it shows; the request's own time-outs play no part.
    void endlessEnvelopeAfterCompleteOnes()
    {
        constexpr qint64 spool = 64 * 1024;
        APIClient::shared().maxJSONBytes = 16 * 1024;
        APIClient::shared().maxPendingSpoolBytes = spool;
        // Only so that a reader without the bound ends the test rather than
        // the engine: the relay here never pauses as long.
        APIClient::shared().requestTimeoutMs = 10000;
        const auto restore = qScopeGuard([] {
            APIClient::shared().maxJSONBytes = APIClient::defaultMaxJSONBytes;
            APIClient::shared().maxPendingSpoolBytes = APIClient::defaultMaxPendingSpoolBytes;
            APIClient::shared().requestTimeoutMs = APIClient::defaultRequestTimeoutMs;
        });
        UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 4);
        const auto text = [](const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); };
        const QByteArray start = "{\"results\":[" + text(record(5, eventPayload(QStringLiteral("a")))) + ","
                                 + text(record(6, eventPayload(QStringLiteral("b"))))
                                 + ",{\"seq\":7,\"kind\":\"event_upsert\",\"payload\":{\"note\":\"";
        FakeService::Response endless;
        endless.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      + QByteArray::number(start.size(), 16) + "\r\n" + start + "\r\n";
        endless.streamBytes = 16 * spool;
        endless.ending = FakeService::Response::Ending::stayOpen;
        m_service->queueResponse(kPending, endless);
        LogMark log;
        pull();
        QCOMPARE(storedIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 6);
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional<qint64>(6));
        QVERIFY2(m_service->streamedBytes() < endless.streamBytes, "read to the relay's end");
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::error);
        QVERIFY2(m_sync->state().message.contains(QStringLiteral("an envelope goes on past 65536 bytes")),
                 qPrintable(m_sync->state().message));
    }

    // A small envelope right before one over the cap on one envelope: the
    // small one is stored, the large one is known by its seq (written after
    // its payload, as the relay here writes it, or before), skipped, logged
    // and counted in the state, and the cursor goes past both.
    void smallThenOversized_data()
    {
        QTest::addColumn<bool>("seqFirst");
        QTest::newRow("through the relay, seq after the payload") << false;
        QTest::newRow("seq before the payload") << true;
    }
    void smallThenOversized()
    {
        QFETCH(bool, seqFirst);
        constexpr qint64 cap = 16 * 1024;
        APIClient::shared().maxJSONBytes = cap;
        const auto restore = qScopeGuard([] { APIClient::shared().maxJSONBytes = APIClient::defaultMaxJSONBytes; });
        const QString kind = QStringLiteral("event_upsert");
        qint64 largeSeq = 0;
        if (seqFirst) {
            const QJsonObject small = record(7, eventPayload(QStringLiteral("small")));
            const QJsonObject large = record(8, eventPayload(QStringLiteral("too-large"), QString(3 * cap, u'y')));
            const QByteArray largeText = "{\"seq\":8," + QJsonDocument(without(large, QStringLiteral("seq")))
                                                             .toJson(QJsonDocument::Compact)
                                                             .mid(1);
            QVERIFY(largeText.indexOf("\"seq\"") < largeText.indexOf("\"payload\""));
            const QByteArray body = "{\"results\":[" + QJsonDocument(small).toJson(QJsonDocument::Compact) + ","
                                    + largeText + "],\"next_after\":8,\"cursor_stale\":false}";
            m_service->queueResponse(kPending, {200, "application/json", body});
            UserDefaults::shared().set(QLatin1String(SyncService::mailboxCursorKey), 6);
            largeSeq = 8;
        } else {
            postAs(kPeer, kind, eventPayload(QStringLiteral("small")));
            postAs(kPeer, kind, eventPayload(QStringLiteral("too-large"), QString(3 * cap, u'y')));
            largeSeq = m_service->mailboxEnvelopes().constLast().seq;
        }

        LogMark log;
        pull();
        QCOMPARE(storedIds(), QStringList{QStringLiteral("small")});
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), largeSeq);
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional(largeSeq));
        const QString skipped = QStringLiteral("[Sync] Skipped the mailbox envelope seq %1: ").arg(largeSeq);
        QVERIFY2(!log.messages().filter(skipped).isEmpty(), qPrintable(log.messages().join(u'\n')));
        QCOMPARE(m_sync->skippedOversizedEnvelopes(), 1);
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::error);
        QCOMPARE(m_sync->state().message,
                 QStringLiteral("1 change(s) from other devices were skipped: each was larger than the 16 KiB one "
                                "change may bring"));
    }

    // While the database stands on the temporary fallback nothing is
    // fetched, stored as the cursor, acknowledged or pushed, and the state
    // says why; back on the real database everything comes.
    void pausedOnTheFallbackDatabase()
    {
        QCOMPARE(pool().path(), DatabaseManager::databasePath());
        postAs(kPeer, QStringLiteral("event_upsert"), eventPayload(QStringLiteral("a")));
        postAs(kPeer, QStringLiteral("event_upsert"), eventPayload(QStringLiteral("b")));
        const auto migrate = [](DatabasePool& moved) { DatabaseManager::migrator().migrate(moved); };
        pool().moveTo(DatabaseManager::fallbackDatabasePath(), {}, migrate);
        const auto backToReal = [&] { pool().moveTo(DatabaseManager::databasePath(), {}, migrate); };
        auto back = qScopeGuard(backToReal);
        pool().write([](Database& db) {
            EventRecord row = TestEventRows::clipboardRow(QStringLiteral("text"), QStringLiteral("made here"));
            row.id = QStringLiteral("made-here");
            row.sourceDevice = kSelf;
            row.synced = false;
            Records::insert(db, row);
        });
        const qsizetype posted = m_service->mailboxEnvelopes().size();

        pull();
        m_sync->pushUnsyncedItems();
        QTRY_VERIFY(!m_sync->isPushingUnsynced());
        QCOMPARE(storedIds(), QStringList{QStringLiteral("made-here")});
        QCOMPARE(m_service->requests(kPending).size(), 0);
        QCOMPARE(storedInteger(SyncService::mailboxCursorKey), 0);
        QCOMPARE(m_service->mailboxCursor(kSelf), std::nullopt);
        QCOMPARE(m_service->mailboxEnvelopes().size(), posted);
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::error);
        QVERIFY(m_sync->state().message.startsWith(QStringLiteral("Sync is paused")));

        back.dismiss();
        backToReal();
        pull();
        QCOMPARE(storedIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(m_service->mailboxCursor(kSelf), std::optional(m_service->mailboxEnvelopes().constLast().seq));
        QCOMPARE(m_sync->state().kind, SyncService::State::Kind::connected);
    }
};

ZX_TEST_MAIN(TestSyncPull)
#include "TestSyncPull.moc"
