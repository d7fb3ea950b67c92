#include "../Keys/KeyRingFixture.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "HugePicture.h"
#include "Platform/X11SelectionReader.h"
#include "ReceivedEventFixture.h"
#include "TestEventRows.h"
#include "LogMark.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Service/BusClient.h"
#include "Sync/SyncService.h"
#include "ServiceTestSetup.h"
#include "TestEnvironment.h"
#include "TestKeychains.h"
#include "TestMain.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QScopeGuard>
#include <atomic>
#include <chrono>
#include <thread>

// Changes from the user's other devices as they arrive (stored in order on
// the apply worker, over what is stored), clipboard items from the bus, and
// the messages this device sends: the voice transcript and assistant
// updates. Real SQLite file, the real content key manager over in-memory
// keychains, the application's bus (not joined: published messages wait in
// its outbox).

using namespace KeyRingFixture;

namespace {

const QString kSelf = QStringLiteral("mac-Z");
const QString kPeer = ReceivedEventFixture::peerDevice;
const QString kDeviceKey = QStringLiteral("SyncDeviceID");

SyncEvent remoteEvent(const QString& id, const QString& content, const QString& device = kPeer)
{
    return ReceivedEventFixture::textEvent(id, content, device);
}

DatabasePool& pool()
{
    return DatabaseManager::shared().dbPool();
}

std::optional<EventRecord> storedRow(const QString& id)
{
    return pool().read([&](Database& db) { return EventRecord::fetchById(db, id); });
}

int historyReloads(const QStringList& messages)
{
    int count = 0;
    for (const QString& message : messages)
        count += message.startsWith(QStringLiteral("Loaded ")) && message.contains(QStringLiteral("from event table"));
    return count;
}

} // namespace

class TestSyncRealtime : public QObject {
    Q_OBJECT

    std::unique_ptr<SyncService> m_sync;

    // Applies the events and waits for the engine to report on the main
    // thread; the history reload, queued there before the report, has run
    // by then.
    bool apply(std::vector<SyncEvent> events)
    {
        std::optional<bool> result;
        bool onMain = false;
        m_sync->applyRemoteEventChanges(std::move(events), [&](bool allStored) {
            onMain = Dispatch::isMainThread();
            result = allStored;
        });
        [&] { QVERIFY(QTest::qWaitFor([&] { return result.has_value(); }, ZX_TRY_TIMEOUT_MS)); }();
        [&] { QVERIFY(onMain); }();
        return result.value_or(false);
    }

private slots:
    // The history's first use loads it once; later loads are the engine's.
    void initTestCase()
    {
        ServiceTestSetup::installSigningKey();
        ClipboardManager::shared();
        TestEnvironment::drainMainQueue();
    }

    void init()
    {
        UserDefaults::shared().set(kDeviceKey, kSelf);
        pool().write([](Database& db) {
            db.execute(QStringLiteral("DELETE FROM eventOp"));
            db.execute(QStringLiteral("DELETE FROM event"));
        });
        m_sync = std::make_unique<SyncService>();
    }

    void cleanup()
    {
        m_sync.reset();
        pool().write([](Database& db) { db.execute(QStringLiteral("DROP TRIGGER IF EXISTS refuseEvent")); });
        UserDefaults::shared().remove(kDeviceKey);
        UserDefaults::shared().remove(kVersionDefault);
    }

    // Events land in the order given (the last version of a row wins),
    // this device's own are skipped, and the history is rebuilt once per
    // batch, also for a batch with nothing to store.
    void storesInOrder_data()
    {
        QTest::addColumn<QList<QStringList>>("events"); // id, content, device
        QTest::addColumn<QStringList>("contents");      // of rows a and b, "-" for none
        QTest::newRow("versions of one row")
            << QList<QStringList>{{"a", "one", kPeer}, {"a", "two", kPeer}, {"b", "x", kPeer}, {"a", "three", kPeer}}
            << QStringList{"three", "x"};
        QTest::newRow("own events skipped")
            << QList<QStringList>{{"a", "one", kPeer}, {"a", "mine", kSelf}, {"b", "mine", kSelf}}
            << QStringList{"one", "-"};
        QTest::newRow("only own events") << QList<QStringList>{{"a", "mine", kSelf}} << QStringList{"-", "-"};
        QTest::newRow("none") << QList<QStringList>{} << QStringList{"-", "-"};
    }
    void storesInOrder()
    {
        QFETCH(QList<QStringList>, events);
        QFETCH(QStringList, contents);
        std::vector<SyncEvent> batch;
        for (const QStringList& fields : events)
            batch.push_back(remoteEvent(fields[0], fields[1], fields[2]));
        LogMark log;
        QVERIFY(apply(batch));
        QStringList seen;
        for (const QString& id : {QStringLiteral("a"), QStringLiteral("b")}) {
            const auto row = storedRow(id);
            seen << (row ? row->content.value_or(QString()) : QStringLiteral("-"));
            if (row)
                QVERIFY(row->synced);
        }
        QCOMPARE(seen, contents);
        QTRY_COMPARE(historyReloads(log.messages()), 1);
    }

    // The writes do not wait for the main thread: the row appears while the
    // main thread runs no event at all.
    void storesOffTheMainThread()
    {
        bool reported = false;
        m_sync->applyRemoteEventChanges({remoteEvent(QStringLiteral("a"), QStringLiteral("one"))},
                                        [&](bool) { reported = true; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            found = storedRow(QStringLiteral("a")).has_value();
            std::this_thread::yield();
        }
        QVERIFY(found);
        QVERIFY(!reported);
        QVERIFY(QTest::qWaitFor([&] { return reported; }, ZX_TRY_TIMEOUT_MS));
    }

    // Over a stored row: its file stays unless the event is a deletion, its creation order and sequence number stay, and the
    // operations recorded for it apply again on top.
    void mergesWithStoredRow_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("path");
        QTest::newRow("update") << false << QStringLiteral("/stored.png");
        QTest::newRow("deletion") << true << QString();
    }
    void mergesWithStoredRow()
    {
        QFETCH(bool, deleted);
        QFETCH(QString, path);
        EventRecord row = TestEventRows::clipboardRow(QStringLiteral("text"), QStringLiteral("old"),
                                                      QStringLiteral("/stored.png"));
        row.id = QStringLiteral("a");
        row.sourceDevice = kPeer;
        row.createdMs = 1234;
        row.originSeq = 17;
        EventOpRecord op;
        op.id = QStringLiteral("op-1");
        op.eventId = row.id;
        op.channel = row.channel;
        op.kind = EventOpRecord::metaKind;
        op.payload = QStringLiteral(R"({"name":"kept"})");
        op.originDevice = kPeer;
        op.createdAt = row.createdAt;
        op.synced = true;
        pool().write([&](Database& db) {
            Records::insert(db, row);
            Records::insert(db, op);
        });

        SyncEvent incoming = remoteEvent(QStringLiteral("a"), QStringLiteral("new"));
        incoming.isDeleted = deleted;
        LogMark log;
        QVERIFY(apply({incoming}));
        const auto after = storedRow(QStringLiteral("a"));
        QVERIFY(after);
        // A deletion keeps nothing of the content or metadata.
        QCOMPARE(after->content, deleted ? std::nullopt : std::optional<QString>(QStringLiteral("new")));
        QCOMPARE(after->contentPath.value_or(QString()), path);
        QCOMPARE(after->createdMs, 1234);
        QCOMPARE(after->originSeq, 17);
        QCOMPARE(after->isDeleted, deleted);
        QCOMPARE(after->metadataObject().value(u"name").toString(), deleted ? QString() : QStringLiteral("kept"));
        QVERIFY(log.messages().contains(deleted ? QStringLiteral("Applied remote event delete: a")
                                                : QStringLiteral("Applied remote event: a (clipboard.items/text)")));
    }

    // A received clipboard image with a file address gets its file: named
    // by its id when that is a UUID, else by a new one; a failed download
    // leaves the row without a path, logged.
    void receivedImage_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("named");
        QTest::newRow("UUID id") << QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF") << 200 << true;
        QTest::newRow("other id") << QStringLiteral("../x") << 200 << false;
        QTest::newRow("not found") << QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FE") << 404 << false;
    }
    void receivedImage()
    {
        QFETCH(QString, id);
        QFETCH(int, status);
        QFETCH(bool, named);
        auto service = ServiceTestSetup::startSignedIn(7);
        const auto stop = qScopeGuard([&] { ServiceTestSetup::stopService(service); });
        QImage image(4, 4, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        service->setResponse(QStringLiteral("/files/pic.png"), {status, "image/png", png});

        SyncEvent incoming = remoteEvent(id, QString());
        incoming.type = QStringLiteral("image");
        incoming.content.reset();
        incoming.fileUrl = service->url(QStringLiteral("/files/pic.png")).toString();
        LogMark log;
        QVERIFY(apply({incoming}));
        const QString done = status == 200 ? QStringLiteral("Downloaded remote image: ") + id
                                           : QStringLiteral("Failed to download remote image ") + id;
        QVERIFY(QTest::qWaitFor([&] {
            for (const QString& line : log.messages())
                if (line.startsWith(done))
                    return true;
            return false;
        }, ZX_TRY_TIMEOUT_MS));
        const auto row = storedRow(id);
        QVERIFY(row);
        if (status != 200) {
            QVERIFY(!row->contentPath);
            return;
        }
        QVERIFY(row->contentPath);
        const QFileInfo file(*row->contentPath);
        QVERIFY(file.exists());
        QCOMPARE(QImage(file.filePath()).size(), QSize(4, 4));
        QCOMPARE(file.completeBaseName() == id, named);
        QVERIFY(UUIDString::parse(file.completeBaseName()));
    }

    // A received image whose file declares a picture over the cap (2 GiB
    // of pixels in 2 MB) is refused before decoding, under the allocation
    // limit the clipboard sets for the whole process, and for good: the
    // same event received again does not download it again.
    void receivedHugeImageIsRefusedForGood()
    {
        auto service = ServiceTestSetup::startSignedIn(7);
        const int limit = QImageReader::allocationLimit();
        X11SelectionReader::allowLargeImages();
        const auto stop = qScopeGuard([&] {
            QImageReader::setAllocationLimit(limit);
            UserDefaults::shared().remove(QLatin1String(SyncService::refusedMediaKey));
            ServiceTestSetup::stopService(service);
        });
        service->setResponse(QStringLiteral("/files/huge.png"), {200, "image/png", HugePicture::png(16384, 16384)});
        const QString id = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964AB");
        SyncEvent incoming = remoteEvent(id, QString());
        incoming.type = QStringLiteral("image");
        incoming.content.reset();
        incoming.fileUrl = service->url(QStringLiteral("/files/huge.png")).toString();
        LogMark log;

        QVERIFY(apply({incoming}));
        const QString refused = QStringLiteral("Remote image %1 declares a picture of 16384x16384 pixels, more than "
                                               "134217728; not decoded").arg(id);
        // The line is written inside the decode, before the refusal is
        // stored: the second apply needs the stored refusal.
        QTRY_VERIFY_WITH_TIMEOUT(SyncService::isRefusedMedia(id), ZX_TRY_TIMEOUT_MS);
        QVERIFY(log.messages().contains(refused));
        QVERIFY(apply({incoming}));
        const QString skipped = QStringLiteral("Remote image %1 was refused for its size before; not downloaded again");
        QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains(skipped.arg(id)), ZX_TRY_TIMEOUT_MS);

        QCOMPARE(service->requests(QStringLiteral("/files/huge.png")).size(), 1);
        const auto row = storedRow(id);
        QVERIFY(row);
        QVERIFY(!row->contentPath);
    }

    // A write that fails is reported (the pull holds its cursor on it) and
    // undone alone, also when it failed after its row was inserted: the
    // events before and after it, written in the same transaction, stay.
    void failedWrite_data()
    {
        QTest::addColumn<QString>("refusedStatement");
        QTest::newRow("insert") << "INSERT";
        QTest::newRow("synced mark after the insert") << "UPDATE";
    }
    void failedWrite()
    {
        QFETCH(QString, refusedStatement);
        pool().write([&](Database& db) {
            db.execute(QStringLiteral("CREATE TRIGGER refuseEvent BEFORE %1 ON event WHEN NEW.id = 'bad' "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END").arg(refusedStatement));
        });
        LogMark log;
        QVERIFY(!apply({remoteEvent(QStringLiteral("a"), QStringLiteral("w")), remoteEvent(QStringLiteral("bad"), QStringLiteral("x")),
                        remoteEvent(QStringLiteral("b"), QStringLiteral("y"))}));
        QVERIFY(!storedRow(QStringLiteral("bad")));
        QVERIFY(storedRow(QStringLiteral("a")));
        QVERIFY(storedRow(QStringLiteral("b")));
        QVERIFY(log.messages().contains(QStringLiteral("Failed to apply remote event bad: SQLite error 1811: refused")));
    }

    // A channel event of this device is neither logged nor stored; one of
    // another device goes the same way as pulled events, behind them.
    void realtimeEvents()
    {
        LogMark log;
        m_sync->webSocketDidReceiveEventChange(QStringLiteral("upsert"), remoteEvent(QStringLiteral("own"), "x", kSelf));
        m_sync->webSocketDidReceiveEventChange(QStringLiteral("upsert"), remoteEvent(QStringLiteral("a"), "first"));
        QVERIFY(apply({}));
        QVERIFY(!storedRow(QStringLiteral("own")));
        QCOMPARE(storedRow(QStringLiteral("a"))->content, std::optional<QString>(QStringLiteral("first")));
        const QStringList lines = log.messages().filter(QStringLiteral("received real-time event"));
        QCOMPARE(lines, QStringList{QStringLiteral("SyncService: received real-time event upsert for a")});
    }

    // A clipboard item of another device enters the history and counts as
    // synced at once, so no push of this device sends it back over the
    // sender's row (the mend). Malformed messages are dropped.
    void clipboardBusItems_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("content"); // empty: nothing stored
        QTest::addColumn<QString>("type");
        const QString id = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
        const auto message = [&](const QJsonObject& payload) { return QJsonObject{{"payload", payload}}; };
        QTest::newRow("text") << message({{"id", id}, {"content", "hello"}}) << "hello" << "text";
        QTest::newRow("url") << message({{"id", id}, {"content", "https://x.test"}, {"type", "url"}})
                             << "https://x.test" << "url";
        // An image row keeps no text; its file comes with the media exchange.
        QTest::newRow("image") << message({{"id", id}, {"content", "pic"}, {"type", "image"}}) << "*" << "image";
        QTest::newRow("unknown type") << message({{"id", id}, {"content", "t"}, {"type", 5}}) << "t" << "text";
        QTest::newRow("sealed, no key") << message({{"id", id}, {"content", "e2ee:v1:AAAA"}}) << "e2ee:v1:AAAA"
                                        << "text";
        QTest::newRow("no payload") << QJsonObject{{"id", id}} << "" << "";
        QTest::newRow("payload not an object") << QJsonObject{{"payload", "x"}} << "" << "";
        QTest::newRow("id not a UUID") << message({{"id", "abc"}, {"content", "x"}}) << "" << "";
        QTest::newRow("id a number") << message({{"id", 5}, {"content", "x"}}) << "" << "";
        QTest::newRow("no content") << message({{"id", id}}) << "" << "";
    }
    void clipboardBusItems()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, content);
        QFETCH(QString, type);
        m_sync->handleClipboardBusMessage(message);
        const auto rows = pool().read([](Database& db) { return Records::fetchAll<EventRecord>(db); });
        const auto unsynced = pool().read([](Database& db) { return EventRecord::fetchUnsynced(db, 100); });
        QVERIFY(unsynced.empty());
        if (content.isEmpty()) {
            QVERIFY(rows.empty());
            return;
        }
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.front().id, message[u"payload"][u"id"].toString());
        QCOMPARE(rows.front().type, type);
        if (content != u"*")
            QCOMPARE(rows.front().content.value_or(QString()), content);
        QVERIFY(rows.front().synced);
    }

    // Stored and marked synced in one write: a push reading between two
    // writes would send the item back. A second connection reads all along.
    void clipboardBusItemsAreNeverSeenUnsynced()
    {
        std::atomic_bool stop = false;
        std::atomic_int seenUnsynced = 0;
        std::atomic_int reads = 0;
        std::thread reader([&, path = pool().path()] {
            Database db(path, Database::Mode::ReadOnly);
            while (!stop) {
                seenUnsynced += db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE synced = 0")).toInt();
                ++reads;
            }
        });
        const auto join = qScopeGuard([&] {
            stop = true;
            reader.join();
        });
        QTRY_VERIFY(reads > 0);
        for (int n = 0; n < 40; ++n) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            m_sync->handleClipboardBusMessage({{"payload", QJsonObject{{"id", id}, {"content", "item " + id}}}});
        }
        const int before = reads;
        QTRY_VERIFY(reads > before);
        QCOMPARE(pool().read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM event").toInt(); }), 40);
        QCOMPARE(seenUnsynced.load(), 0);
    }

    // The transcript goes sealed whenever the account seals, and never
    // plain once it does: without the key at version 2 nothing goes out.
    // Nor does anything while the temporary stand-in holds the library: the
    // recording is not kept, and its push does not go out either.
    void voiceTranscript_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("onStandIn");
        QTest::addColumn<QString>("prefix"); // empty: plain; "-": not broadcast
        QTest::newRow("no encryption") << qint64(0) << false << false << QString();
        QTest::newRow("version 1 with its key") << qint64(1) << true << false << QStringLiteral("e2ee:v1:");
        QTest::newRow("version 2 with its key") << qint64(2) << true << false << QStringLiteral("e2ee:v2:");
        QTest::newRow("version 2 without its key") << qint64(2) << false << false << QStringLiteral("-");
        QTest::newRow("on the stand-in") << qint64(0) << false << true << QStringLiteral("-");
    }
    void voiceTranscript()
    {
        QFETCH(qint64, version);
        QFETCH(bool, withKey);
        QFETCH(bool, onStandIn);
        QFETCH(QString, prefix);
        const auto migrate = [](DatabasePool& moved) { DatabaseManager::migrator().migrate(moved); };
        if (onStandIn)
            pool().moveTo(DatabaseManager::fallbackDatabasePath(), {}, migrate);
        const auto back = qScopeGuard([&] {
            if (onStandIn)
                pool().moveTo(DatabaseManager::databasePath(), {}, migrate);
        });
        TestKeychains::reset();
        auto keys = makeManager({version, withKey ? Bytes(key('k')) : std::nullopt, std::nullopt, std::nullopt});
        const QString secret = QStringLiteral("the secret words");
        const VoiceRecording recording(QUuid::createUuid(), secret, std::nullopt,
                                       QDateTime(QDate(2024, 5, 1), QTime(12, 0, 5), Qt::UTC), 4.5);
        const qsizetype before = BusClient::shared().outbox().size();
        m_sync->publishVoiceTranscription(recording, *keys);
        QVERIFY(m_sync->isPushScheduled());
        const QList<QJsonObject> outbox = BusClient::shared().outbox();
        if (prefix == u"-") {
            QCOMPARE(outbox.size(), before);
            return;
        }
        QCOMPARE(outbox.size(), before + 1);
        const QJsonObject message = outbox.last();
        QCOMPARE(message[u"to"].toString(), QStringLiteral("broadcast"));
        QCOMPARE(message[u"plugin"].toString(), QStringLiteral("voice"));
        QCOMPARE(message[u"kind"].toString(), QStringLiteral("data"));
        QCOMPARE(message[u"topic"].toString(), QStringLiteral("items"));
        QCOMPARE(message[u"persist"], QJsonValue(false));
        QCOMPARE(message[u"encrypted"], QJsonValue(false));
        QVERIFY(UUIDString::parse(message[u"id"].toString()));
        const QJsonObject payload = message[u"payload"].toObject();
        QCOMPARE(payload[u"id"].toString(), UUIDString::string(recording.id));
        QCOMPARE(payload[u"duration"].toDouble(), 4.5);
        QCOMPARE(payload[u"created_at"].toString(), QStringLiteral("2024-05-01T12:00:05Z"));
        const QString transcript = payload[u"transcription"].toString();
        if (prefix.isEmpty()) {
            QCOMPARE(transcript, secret);
        } else {
            QVERIFY(transcript.startsWith(prefix));
            QVERIFY(!transcript.contains(secret));
            QCOMPARE(keys->decryptString(transcript), std::optional<QString>(secret));
        }
    }

    // An assistant update from the channel becomes the in-process notice,
    // missing or odd fields as empty texts.
    void claudeUpdate_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("sessionId");
        QTest::newRow("whole") << QJsonObject{{"type", "claude_update"}, {"action", "message_created"},
                                              {"sessionId", "s-1"}, {"source_device", kSelf}}
                               << "message_created" << "s-1";
        QTest::newRow("no session") << QJsonObject{{"action", "session_deleted"}} << "session_deleted" << "";
        QTest::newRow("odd types") << QJsonObject{{"action", 3}, {"sessionId", QJsonArray{}}} << "" << "";
    }
    void claudeUpdate()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, action);
        QFETCH(QString, sessionId);
        QList<QVariantMap> notices;
        const auto token = NotificationCenter::shared().addObserver(
            QStringLiteral("ClaudeDataDidChange"), [&](const QVariantMap& info) { notices << info; });
        const auto forget = qScopeGuard([token] { NotificationCenter::shared().removeObserver(token); });
        m_sync->webSocketDidReceiveClaudeUpdate(message);
        TestEnvironment::drainMainQueue();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].value(QStringLiteral("action")).toString(), action);
        QCOMPARE(notices[0].value(QStringLiteral("sessionId")).toString(), sessionId);
    }

    // This device's own update posts nothing here; it is logged.
    void claudeBroadcast()
    {
        int notices = 0;
        const auto token = NotificationCenter::shared().addObserver(QStringLiteral("ClaudeDataDidChange"),
                                                                    [&](const QVariantMap&) { ++notices; });
        const auto forget = qScopeGuard([token] { NotificationCenter::shared().removeObserver(token); });
        LogMark log;
        m_sync->broadcastClaudeUpdate(QStringLiteral("session_created"), QStringLiteral("s-9"));
        TestEnvironment::drainMainQueue();
        QCOMPARE(notices, 0);
        QVERIFY(log.messages().contains(
            QStringLiteral("SyncService: broadcast claude_update action=session_created session=s-9")));
    }
};

ZX_TEST_MAIN(TestSyncRealtime)
#include "TestSyncRealtime.moc"
