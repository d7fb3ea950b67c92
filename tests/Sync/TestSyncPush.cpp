#include "../Keys/KeyRingFixture.h"
#include "Bridge/EventsNamespace.h"
#include "Bridge/PluginBridge.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseManager.h"
#include "Database/DatabaseDate.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "FakeService.h"
#include "FutureWait.h"
#include "Keys/SessionKeychain.h"
#include "LogMark.h"
#include "ServiceTestSetup.h"
#include "Platform/Dispatch.h"
#include "Platform/MemoryRawKeychain.h"
#include "Service/AuthManager.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"
#include "TestKeychains.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <thread>

// The push of unsynced events and operations to the relay mailbox: passes,
// bulk chunks, media blobs and the storage-quota pause, the marks, sealing
// by key state, and pushes asked for or rows rewritten while a push runs.
// Real SQLite file, the fake service's relay on loopback (read back from its
// record), the real content key manager over the in-memory keychains.
using namespace KeyRingFixture;

namespace {

const QString kSelf = QStringLiteral("mac-Z");
const QString kBulk = QStringLiteral("/api/mailbox/envelopes/bulk/");
const QString kPendingKey = QStringLiteral("SyncPendingBlobEnvelopes");
const QString kHeldLine = QStringLiteral("[Sync] Push held: the content key is unreadable on this computer");
const QDateTime kBase(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

QString numbered(int n)
{
    return QStringLiteral("e%1").arg(n, 4, 10, QLatin1Char('0'));
}

struct Item {
    QString id;
    int minutes = 0; // after kBase
    QString type = QStringLiteral("text");
    QString contentType = QStringLiteral("text");
    std::optional<QString> contentPath;
    bool deleted = false;
    QString content = QStringLiteral("plain words");
};

Item textItem(const QString& id, int minutes)
{
    Item item;
    item.id = id;
    item.minutes = minutes;
    return item;
}

EventRecord record(const Item& item)
{
    EventRecord event;
    event.id = item.id;
    event.channel = item.contentType == QStringLiteral("audio") ? EventRecord::voiceChannel
                                                                  : EventRecord::clipboardChannel;
    event.type = item.type;
    event.contentType = item.contentType;
    event.contentPath = item.contentPath;
    event.sourceDevice = kSelf;
    event.sourcePlugin = QStringLiteral("clipboard");
    event.content = item.content;
    event.createdAt = kBase.addSecs(item.minutes * 60);
    event.updatedAt = event.createdAt;
    event.createdMs = event.createdAt.toMSecsSinceEpoch();
    event.isDeleted = item.deleted;
    return event;
}

EventOpRecord opRecord(int n, const std::optional<QString>& payload = {})
{
    EventOpRecord op;
    op.id = QStringLiteral("op%1").arg(n, 4, 10, QLatin1Char('0'));
    op.eventId = numbered(n);
    op.channel = EventRecord::clipboardChannel;
    op.kind = payload ? EventOpRecord::metaKind : EventOpRecord::deleteKind;
    op.payload = payload;
    op.originDevice = kSelf;
    op.createdAt = kBase.addSecs(n * 60);
    return op;
}

QStringList filtered(const QStringList& lines, const QString& prefix)
{
    QStringList kept;
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            kept << line;
    return kept;
}

// Reads of both keychains answer "interaction not allowed", as a locked
// keyring does; writes still go through.
void lockKeychains(bool locked)
{
    const std::optional<OSStatus> status =
        locked ? std::optional<OSStatus>(KeychainStatus::interactionNotAllowed) : std::nullopt;
    TestKeychains::login().setReadStatus(status);
    TestKeychains::vault().setReadStatus(status);
}

} // namespace

Q_DECLARE_METATYPE(std::optional<QString>)

class TestSyncPush : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<E2EEManager> m_keys;
    std::unique_ptr<SyncService> m_sync;
    std::unique_ptr<QTemporaryDir> m_files;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1000)};

    // Account version 0 without a key sends plain; a content key seals;
    // version 2 without its key is locked.
    void keys(const Setup& setup)
    {
        if (m_sync)
            m_sync->pushKeys = nullptr;
        m_keys.reset();
        TestKeychains::reset();
        m_keys = makeManager(setup);
        if (m_sync)
            m_sync->pushKeys = m_keys.get();
    }

    // The manager a launch would make over the keychain as it stands now.
    void relaunchKeys()
    {
        m_sync->pushKeys = nullptr;
        m_keys = std::make_unique<E2EEManager>(std::make_unique<KeychainKeyStore>(router()), UserDefaults::shared());
        m_keys->pbkdf2Iterations = 10;
        m_sync->pushKeys = m_keys.get();
    }

    void insert(const QList<Item>& items)
    {
        m_pool->write([&](Database& db) {
            for (const Item& item : items)
                Records::insert(db, record(item));
        });
    }
    void insertNumbered(int count)
    {
        QList<Item> items;
        for (int n = 0; n < count; ++n)
            items << textItem(numbered(n), n);
        insert(items);
    }
    void insertOps(const QList<EventOpRecord>& ops)
    {
        m_pool->write([&](Database& db) {
            for (const EventOpRecord& op : ops)
                Records::insert(db, op);
        });
    }
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_files->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture file");
        return path;
    }

    // An image file where the clipboard keeps them, the only place an
    // image's media is read from.
    static QString imageFile(const QString& name, const QByteArray& bytes)
    {
        const QString folder = ClipboardPersistence::imagesDirectory();
        if (!QDir().mkpath(folder) || !TestFiles::write(QDir(folder).filePath(name), bytes))
            qFatal("cannot write the image file");
        return QDir(folder).filePath(name);
    }

    // One push, to its end (the flag stays set across a push run once more).
    void push()
    {
        m_sync->pushUnsyncedItems();
        QVERIFY(m_sync->isPushingUnsynced());
        QVERIFY(QTest::qWaitFor([&] { return !m_sync->isPushingUnsynced(); }, 30000));
    }

    QList<QJsonObject> posted(const QString& kind)
    {
        QList<QJsonObject> bodies;
        for (const auto& envelope : m_service->mailboxEnvelopes())
            if (envelope.body[u"kind"].toString() == kind)
                bodies << envelope.body;
        return bodies;
    }
    QStringList postedIDs(const QString& kind, const QString& key = QStringLiteral("id"))
    {
        QStringList ids;
        for (const QJsonObject& body : posted(kind))
            ids << body[u"payload"].toObject()[key].toString();
        return ids;
    }
    QList<int> bulkSizes()
    {
        QList<int> sizes;
        for (const auto& request : m_service->requests(kBulk))
            sizes << int(QJsonDocument::fromJson(request.body).object()[u"envelopes"].toArray().size());
        return sizes;
    }
    QStringList unsynced(const QString& table = QStringLiteral("event"))
    {
        return m_pool->read([&](Database& db) {
            QStringList ids;
            for (const Row& row : db.fetchAll(QStringLiteral("SELECT id FROM %1 WHERE synced = 0 ORDER BY id").arg(table)))
                ids << row.text(QStringLiteral("id"));
            return ids;
        });
    }
    QVariantMap pendingBlobs() { return UserDefaults::shared().dictionary(kPendingKey).value_or(QVariantMap()); }

    // Runs `react` once, on the main thread, when the next bulk post
    // arrives and before the relay answers it: the push is then between
    // its read and its mark.
    void onNextBulk(std::function<void()> react)
    {
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(m_service.get(), &FakeService::requestReceived, this,
                              [this, connection, react = std::move(react)](const QString& path) {
                                  if (path != kBulk)
                                      return;
                                  disconnect(*connection);
                                  react();
                              });
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init()
    {
        m_service = ServiceTestSetup::startSignedIn(7);
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), kSelf);
        UserDefaults::shared().remove(kPendingKey);
        m_pool = TestDatabase::migratedPool(QStringLiteral("push"));
        m_files = std::make_unique<QTemporaryDir>();
        QDir(ClipboardPersistence::imagesDirectory()).removeRecursively();
        keys({});
        m_sync = std::make_unique<SyncService>();
        m_sync->pushDatabase = m_pool.get();
        m_sync->pushKeys = m_keys.get();
        m_sync->pushAudioDirectory = m_files->path();
        m_sync->pushNow = [this] { return m_now; };
    }

    void cleanup()
    {
        lockKeychains(false);
        AuthManager::shared().setKeyStateWriter({});
        AuthManager::shared().setContentKeys({});
        m_sync.reset();
        m_keys.reset();
        m_pool.reset();
        m_files.reset();
        ServiceTestSetup::stopService(m_service);
        UserDefaults::shared().remove(QStringLiteral("SyncDeviceID"));
        UserDefaults::shared().remove(kPendingKey);
        UserDefaults::shared().remove(kVersionDefault);
    }

    // Pages of the 200 newest until one comes back short; bulk posts of at
    // most 100; the ops follow even when there were no events.
    void passes_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<int>>("bulks");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("nothing unsynced") << 0 << QList<int>{1} << QStringList{QStringLiteral("[Sync] Pushed 1/1 op record(s)")};
        QTest::newRow("250 rows") << 250 << QList<int>{100, 100, 50, 1}
                                  << QStringList{QStringLiteral("pushUnsyncedItems: 200 unsynced events (pass 1)"),
                                                 QStringLiteral("Pushed 200/200 unsynced events (0 file errors)"),
                                                 QStringLiteral("pushUnsyncedItems: 50 unsynced events (pass 2)"),
                                                 QStringLiteral("Pushed 50/50 unsynced events (0 file errors)"),
                                                 QStringLiteral("[Sync] Pushed 1/1 op record(s)")};
    }
    void passes()
    {
        QFETCH(int, rows);
        QFETCH(QList<int>, bulks);
        QFETCH(QStringList, lines);
        insertNumbered(rows);
        insertOps({opRecord(1)});
        LogMark log;
        push();
        QCOMPARE(log.messages(), lines);
        QCOMPARE(bulkSizes(), bulks);
        QStringList newestFirst;
        for (int n = rows - 1; n >= 0; --n)
            newestFirst << numbered(n);
        QCOMPARE(postedIDs(QStringLiteral("event_upsert")), newestFirst);
        for (const QJsonObject& body : posted(QStringLiteral("event_upsert"))) {
            QCOMPARE(body[u"recipient_device_id"].toString(), QStringLiteral("*"));
            QCOMPARE(body[u"channel"].toString(), EventRecord::clipboardChannel);
            QCOMPARE(body[u"id"].toString(), body[u"id"].toString().toUpper());
            QCOMPARE(body[u"payload"].toObject()[u"updated_at"], body[u"payload"].toObject()[u"created_at"]);
        }
        QCOMPARE(unsynced(), QStringList());
        QCOMPARE(unsynced(QStringLiteral("eventOp")), QStringList());
    }

    // A relay that queues nothing and names no accepted ids: nothing is
    // marked and the loop ends although the page was full.
    void allRefused()
    {
        insertNumbered(200);
        m_service->setJSON(kBulk, R"({"queued":0})");
        LogMark log;
        push();
        const QString tookNone = QStringLiteral("[Sync] Relay took 0 of 100 envelopes");
        QCOMPARE(log.messages(), (QStringList{QStringLiteral("pushUnsyncedItems: 200 unsynced events (pass 1)"), tookNone,
                                              tookNone, QStringLiteral("Pushed 0/200 unsynced events (0 file errors)")}));
        QCOMPARE(unsynced().size(), 200);
    }

    // A failed chunk leaves its rows unsynced and the next chunk goes; the
    // rows go again, under new envelope ids, with the next push.
    void failedChunk()
    {
        insertNumbered(150);
        m_service->queueResponse(kBulk, {.status = 500, .body = R"({"detail":"down"})"});
        LogMark log;
        push();
        QCOMPARE(filtered(log.messages(), QStringLiteral("[Sync] Mailbox bulk failed: ")).size(), 1);
        QVERIFY(log.messages().contains(QStringLiteral("Pushed 50/150 unsynced events (0 file errors)")));
        QCOMPARE(unsynced().size(), 100);
        QCOMPARE(bulkSizes(), (QList<int>{100, 50}));

        push();
        QCOMPARE(unsynced(), QStringList());
        QCOMPARE(posted(QStringLiteral("event_upsert")).size(), 150);
    }

    // A refusal naming an envelope of no row of the pass is logged with "?".
    void rejectedUnknownEnvelope()
    {
        insertNumbered(1);
        m_service->queueResponse(
            kBulk, {.body = R"({"queued":0,"accepted":[],"rejected":[{"id":"NOT-OURS","errors":{"id":["bad"]}}]})"});
        LogMark log;
        push();
        const QStringList rejected = filtered(log.messages(), QStringLiteral("[Sync] Relay rejected envelope for event "));
        QCOMPARE(rejected.size(), 1);
        QVERIFY2(rejected[0].startsWith(QStringLiteral("[Sync] Relay rejected envelope for event ?: ")),
                 qPrintable(rejected[0]));
        QCOMPARE(unsynced(), QStringList{numbered(0)});
    }

    // Media rows: a present file goes as the envelope's blob after an
    // envelope flagged "blob_follows"; a missing file and a deleted row go
    // as plain events. All are marked. An image is read from the images
    // folder only, a recording by the file name that ends its path, in the
    // audio folder only.
    void media_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("audioPath");
        QTest::addColumn<bool>("imageElsewhere");
        QTest::addColumn<bool>("blob");
        QTest::newRow("image with file") << "image" << "image" << true << false << "" << false << true;
        QTest::newRow("image without file") << "image" << "image" << false << false << "" << false << false;
        QTest::newRow("deleted image") << "image" << "image" << true << true << "" << false << false;
        QTest::newRow("image named by a path outside the images folder")
            << "image" << "image" << true << false << "" << true << false;
        QTest::newRow("recording") << "voice" << "audio" << true << false << "m.bin" << false << true;
        QTest::newRow("recording named by another device's path, found by its file name")
            << "voice" << "audio" << true << false << "/elsewhere/m.bin" << false << true;
        QTest::newRow("recording named by a path whose file name the folder lacks")
            << "voice" << "audio" << true << false << "/elsewhere/other.bin" << false << false;
        QTest::newRow("recording named by a path ending in \"..\"")
            << "voice" << "audio" << true << false << "/elsewhere/m.bin/.." << false << false;
    }
    void media()
    {
        QFETCH(QString, type);
        QFETCH(QString, contentType);
        QFETCH(bool, withFile);
        QFETCH(bool, deleted);
        QFETCH(QString, audioPath);
        QFETCH(bool, imageElsewhere);
        QFETCH(bool, blob);
        const QByteArray bytes("media bytes of the fixture");
        const bool image = type == QStringLiteral("image");
        QString path = m_files->filePath(QStringLiteral("gone.bin"));
        if (withFile)
            path = image && !imageElsewhere ? imageFile(QStringLiteral("m.bin"), bytes)
                                            : writeFile(QStringLiteral("m.bin"), bytes);
        insert({Item{QStringLiteral("m"), 0, type, contentType, image ? path : audioPath, deleted}});
        push();
        const QList<QJsonObject> bodies = posted(QStringLiteral("event_upsert"));
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies[0][u"payload"].toObject().contains(u"blob_follows"), blob);
        if (blob)
            QCOMPARE(bodies[0][u"payload"].toObject()[u"blob_follows"], QJsonValue(true));
        const auto stored = m_service->mailboxBlob(bodies[0][u"id"].toString());
        QCOMPARE(stored, blob ? std::optional<QByteArray>(bytes) : std::nullopt);
        QCOMPARE(unsynced(), QStringList());
    }

    // A plug-in granted nothing but its own events names a key file outside
    // the images folder as an image's file, posting it or setting it on an
    // image it posted: the push that follows carries no byte of that file.
    void pageNamedFileIsNeverUploaded()
    {
        DatabasePool& shared = DatabaseManager::shared().dbPool();
        shared.write([](Database& db) {
            db.execute(QStringLiteral("DELETE FROM eventOp"));
            db.execute(QStringLiteral("DELETE FROM event"));
        });
        m_sync->pushDatabase = &shared;
        const QByteArray secret("PRIVATE-KEY-MARKER-0123456789");
        const QString keyFile = writeFile(QStringLiteral("id_ed25519"), secret);
        const std::shared_ptr<PluginBridge> page = PluginBridge::create(QStringLiteral("weather"), std::nullopt, false);
        QHash<QString, QString> subscriptions;
        const auto call = [&](const QString& method, const QJsonObject& args) {
            std::optional<QJsonValue> answer;
            EventsNamespace(*page, subscriptions).handle(method, args, [&](std::optional<QString>, std::optional<QJsonValue> result) {
                answer = std::move(result);
            });
            return answer;
        };
        const QJsonObject image{{"channel", "weather.items"}, {"type", "image"}, {"contentType", "image"}};
        QJsonObject naming = image;
        naming.insert("contentPath", keyFile);
        call(QStringLiteral("post"), naming);
        const std::optional<QJsonValue> plain = call(QStringLiteral("post"), image);
        QVERIFY(plain);
        call(QStringLiteral("update"), {{"eventId", plain->toObject()["id"].toString()}, {"contentPath", keyFile}});

        push();

        QVERIFY(!posted(QStringLiteral("event_upsert")).isEmpty());
        for (const auto& envelope : m_service->mailboxEnvelopes()) {
            QVERIFY(!QJsonDocument(envelope.body).toJson().contains(secret));
            QCOMPARE(m_service->mailboxBlob(envelope.body[u"id"].toString()), std::nullopt);
        }
    }

    // A 413 on a blob: that row and every later blob row stay unsynced with
    // their envelope ids remembered; media rows are held back for the hour
    // (counted as file errors) while text flows; after it only the blobs go,
    // under the remembered ids, with no second envelope.
    void quotaPause()
    {
        const QByteArray first("first image bytes"), second("second image bytes");
        insert({Item{QStringLiteral("img1"), 1, QStringLiteral("image"), QStringLiteral("image"), imageFile(QStringLiteral("1.png"), first)},
                Item{QStringLiteral("img2"), 2, QStringLiteral("image"), QStringLiteral("image"), imageFile(QStringLiteral("2.png"), second)},
                textItem(QStringLiteral("text1"), 0)});
        m_service->setMailboxStorageLimit(4);
        LogMark log;
        push();
        QCOMPARE(filtered(log.messages(), QStringLiteral("[Sync] Relay storage")),
                 QStringList{QStringLiteral("[Sync] Relay storage quota is full: media uploads paused for an hour; 2 row(s) wait")});
        QVERIFY(log.messages().contains(QStringLiteral("Pushed 1/3 unsynced events (2 file errors)")));
        QCOMPARE(unsynced(), (QStringList{QStringLiteral("img1"), QStringLiteral("img2")}));
        QHash<QString, QString> envelopeOf;
        for (const QJsonObject& body : posted(QStringLiteral("event_upsert")))
            envelopeOf.insert(body[u"payload"].toObject()[u"id"].toString(), body[u"id"].toString());
        const QVariantMap owed{{QStringLiteral("img1"), envelopeOf[QStringLiteral("img1")]},
                               {QStringLiteral("img2"), envelopeOf[QStringLiteral("img2")]}};
        QCOMPARE(pendingBlobs(), owed);
        // Only the first upload reached the relay; the rest of the pass waits.
        QCOMPARE(m_service->requests().size() - m_service->requests(kBulk).size(), 1);

        m_service->setMailboxStorageLimit(-1);
        insert({textItem(QStringLiteral("text2"), 3)});
        m_now += SyncService::blobQuotaPause - std::chrono::seconds(1);
        log.mark();
        push();
        QVERIFY(log.messages().contains(QStringLiteral("Pushed 1/3 unsynced events (2 file errors)")));
        QCOMPARE(postedIDs(QStringLiteral("event_upsert")).count(QStringLiteral("img1")), 1);
        QCOMPARE(unsynced(), (QStringList{QStringLiteral("img1"), QStringLiteral("img2")}));

        m_now += std::chrono::seconds(1);
        const qsizetype envelopesBefore = m_service->mailboxEnvelopes().size();
        push();
        QCOMPARE(m_service->mailboxEnvelopes().size(), envelopesBefore);
        QCOMPARE(m_service->mailboxBlob(envelopeOf[QStringLiteral("img1")]), std::optional<QByteArray>(first));
        QCOMPARE(m_service->mailboxBlob(envelopeOf[QStringLiteral("img2")]), std::optional<QByteArray>(second));
        QCOMPARE(unsynced(), QStringList());
        QCOMPARE(pendingBlobs(), QVariantMap());
    }

    // A blob upload that fails otherwise: the row stays unsynced with its
    // envelope id remembered, the pass's other blobs still go, and the next
    // push uploads only the owed blob under that id.
    void blobUploadFails()
    {
        const QByteArray bytes("the image bytes");
        insert({Item{QStringLiteral("img"), 1, QStringLiteral("image"), QStringLiteral("image"), imageFile(QStringLiteral("i.png"), bytes)},
                Item{QStringLiteral("rec"), 0, QStringLiteral("voice"), QStringLiteral("audio"), QStringLiteral("r.m4a")}});
        writeFile(QStringLiteral("r.m4a"), "the recording");
        QString envelopeID;
        onNextBulk([&] {
            const QJsonArray sent = QJsonDocument::fromJson(m_service->requests(kBulk).constLast().body).object()[u"envelopes"].toArray();
            for (const QJsonValue& envelope : sent)
                if (envelope[u"payload"][u"id"].toString() == QStringLiteral("img"))
                    envelopeID = envelope[u"id"].toString();
            m_service->queueResponse(QStringLiteral("/api/mailbox/envelopes/%1/blob/").arg(envelopeID),
                                     {.status = 500, .body = R"({"detail":"down"})"});
        });
        LogMark log;
        push();
        const QStringList failed = filtered(log.messages(), QStringLiteral("[Sync] Blob upload failed for "));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed[0].startsWith(QStringLiteral("[Sync] Blob upload failed for img: ")), qPrintable(failed[0]));
        QVERIFY(log.messages().contains(QStringLiteral("Pushed 1/2 unsynced events (1 file errors)")));
        QCOMPARE(unsynced(), QStringList{QStringLiteral("img")});
        QCOMPARE(pendingBlobs(), (QVariantMap{{QStringLiteral("img"), envelopeID}}));

        push();
        QCOMPARE(posted(QStringLiteral("event_upsert")).size(), 2);
        QCOMPARE(m_service->mailboxBlob(envelopeID), std::optional<QByteArray>(bytes));
        QCOMPARE(unsynced(), QStringList());
        QCOMPARE(pendingBlobs(), QVariantMap());
    }

    // Locked content key: nothing goes out, not even ops, and the flag is
    // cleared.
    void keyLocked()
    {
        keys({2, std::nullopt, std::nullopt, std::nullopt});
        insertNumbered(1);
        insertOps({opRecord(1)});
        LogMark log;
        push();
        QCOMPARE(log.messages(), QStringList{QStringLiteral("[Sync] Push held: the content key is unreadable on this computer")});
        QCOMPARE(m_service->requests().size(), 0);
        QVERIFY(!m_sync->isPushingUnsynced());
    }

    // A sign-in on a keyring that refuses reads still seals what is copied
    // next: the relay never sees the text or the metadata in the clear.
    void signInOnALockedKeyringSealsThePush()
    {
        keys({});
        lockKeychains(true);
        relaunchKeys();
        SessionKeychain::installKeyManager(AuthManager::shared(), *m_keys);
        const QByteArray salt("0123456789abcdef");
        m_service->setJSON(QStringLiteral("/api/auth/login/"),
                           QJsonDocument(QJsonObject{{"access", m_service->accessToken()},
                                                     {"refresh", m_service->refreshTokenValue()}})
                               .toJson());
        m_service->setJSON(QStringLiteral("/api/auth/e2ee-salt/"),
                           QJsonDocument(QJsonObject{{"salt", QString::fromLatin1(salt.toBase64())}}).toJson());
        QCOMPARE(failureOf(AuthManager::shared().login(QStringLiteral("ada"), QStringLiteral("pw"))), QString());
        // The sign-in's key-state write runs on the pool.
        QVERIFY(Dispatch::waitForGlobalWork(ZX_TRY_TIMEOUT_MS));

        Item copied = textItem(QStringLiteral("copy"), 0);
        copied.content = QStringLiteral("MARKER-TEXT");
        insert({copied});
        m_pool->write([](Database& db) {
            db.execute(QStringLiteral("UPDATE event SET metadata = ? WHERE id = 'copy'"),
                       {QStringLiteral(R"({"name":"MARKER-NAME"})")});
        });
        push();

        const QList<QJsonObject> bodies = posted(QStringLiteral("event_upsert"));
        QCOMPARE(bodies.size(), 1);
        for (const auto& envelope : m_service->mailboxEnvelopes())
            QVERIFY(!QJsonDocument(envelope.body).toJson().contains("MARKER"));
        const QJsonObject sent = bodies[0][u"payload"].toObject();
        QVERIFY(sent[u"encrypted"].toBool());
        // Sealed under the key the password derives, as every device of the
        // account derives it.
        auto other = makeManager({});
        const std::optional<SecureBytes> derived = other->deriveKey(QStringLiteral("pw"), salt);
        QVERIFY(derived);
        const QString content = sent[u"content"].toString();
        QVERIFY(content.startsWith(QStringLiteral("e2ee:v1:")));
        QCOMPARE(E2EEManager::decrypt(*Base64::decode(content.mid(8)), *derived),
                 std::optional<QByteArray>("MARKER-TEXT"));
        QCOMPARE(unsynced(), QStringList());
    }

    // A password-key account whose key is not here (the keyring locked or
    // absent at launch) sends nothing, not even ops: the hold is logged
    // once and shown as the engine's state, and the rows go out sealed once
    // the key is held.
    void passwordAccountWithoutItsKeyHolds()
    {
        keys({1, key('k'), std::nullopt, std::nullopt});
        lockKeychains(true);
        relaunchKeys();
        insertNumbered(1);
        insertOps({opRecord(1, QStringLiteral(R"({"name":"MARKER-PATCH"})"))});
        LogMark log;
        push();
        push();
        QCOMPARE(filtered(log.messages(), QStringLiteral("[Sync] Push held")), QStringList{kHeldLine});
        QCOMPARE(m_service->requests().size(), 0);
        QTRY_COMPARE(m_sync->state().kind, SyncService::State::Kind::error);
        QVERIFY(!m_sync->state().message.isEmpty());
        QCOMPARE(unsynced(), QStringList{numbered(0)});
        QCOMPARE(unsynced(QStringLiteral("eventOp")), QStringList{QStringLiteral("op0001")});

        // The keyring opens; the key is read at the next sign-in or load.
        lockKeychains(false);
        QVERIFY(m_keys->loadContentKeyNow());
        push();
        QCOMPARE(unsynced(), QStringList());
        QCOMPARE(unsynced(QStringLiteral("eventOp")), QStringList());
        QVERIFY(posted(QStringLiteral("event_upsert"))[0][u"payload"].toObject()[u"encrypted"].toBool());
        QVERIFY(posted(QStringLiteral("op_upsert"))[0][u"payload"].toObject().contains(u"patch_encrypted"));
        for (const auto& envelope : m_service->mailboxEnvelopes())
            QVERIFY(!QJsonDocument(envelope.body).toJson().contains("MARKER"));
        QTRY_VERIFY(m_sync->state().kind != SyncService::State::Kind::error);
    }

    // With encryption on, neither the relay's envelopes nor its blobs hold
    // the text, the image bytes or an op's patch in the clear; the blob
    // opens with the account key.
    void sealedWhenEncrypted()
    {
        keys({1, key('k'), std::nullopt, std::nullopt});
        const QByteArray image("IMAGE-BYTES-MARKER-0123456789");
        insert({Item{QStringLiteral("t"), 0, QStringLiteral("text"), QStringLiteral("text"), {}, false, QStringLiteral("MARKER-TEXT")},
                Item{QStringLiteral("i"), 1, QStringLiteral("image"), QStringLiteral("image"), imageFile(QStringLiteral("i.png"), image)}});
        insertOps({opRecord(1, QStringLiteral(R"({"name":"MARKER-PATCH"})"))});
        push();
        QCOMPARE(unsynced(), QStringList());
        QCOMPARE(posted(QStringLiteral("op_upsert")).size(), 1);
        for (const auto& envelope : m_service->mailboxEnvelopes()) {
            const QByteArray body = QJsonDocument(envelope.body).toJson();
            QVERIFY(!body.contains("MARKER"));
            if (const auto blob = m_service->mailboxBlob(envelope.body[u"id"].toString())) {
                QVERIFY(!blob->contains(image));
                QCOMPARE(E2EEManager::decrypt(*blob, SecureBytes::copyOf(key('k'))), std::optional<QByteArray>(image));
            }
        }
    }

    // An owed blob is sealed whenever the account seals: at key version 2
    // without the key it is not read out plain but skipped as logged.
    void sealedBytesByKeyState_data()
    {
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("result"); // plain, sealed, none
        QTest::newRow("version 0, no key") << qint64(0) << false << "plain";
        QTest::newRow("version 1, key") << qint64(1) << true << "sealed";
        QTest::newRow("version 2, key") << qint64(2) << true << "sealed";
        QTest::newRow("version 2, no key") << qint64(2) << false << "none";
    }
    void sealedBytesByKeyState()
    {
        QFETCH(qint64, version);
        QFETCH(bool, withKey);
        QFETCH(QString, result);
        keys({version, withKey ? Bytes(key('k')) : std::nullopt, std::nullopt, std::nullopt});
        const QByteArray bytes("the image");
        const EventRecord event = record(Item{QStringLiteral("x"), 0, QStringLiteral("image"), QStringLiteral("image"),
                                              imageFile(QStringLiteral("x.png"), bytes)});
        LogMark log;
        const auto out = SyncService::sealedBytes(event, m_files->path(), *m_keys);
        if (result == QStringLiteral("plain")) {
            QCOMPARE(out, std::optional<QByteArray>(bytes));
        } else if (result == QStringLiteral("sealed")) {
            QVERIFY(out && !out->contains(bytes));
            QCOMPARE(E2EEManager::decrypt(*out, SecureBytes::copyOf(key('k'))), std::optional<QByteArray>(bytes));
        } else {
            QCOMPARE(out, std::nullopt);
            QCOMPARE(filtered(log.messages(), QStringLiteral("[Sync] Skipping")),
                     QStringList{QStringLiteral("[Sync] Skipping x: media seal failed, staying unsynced")});
        }
    }

    // A push asked for while one runs runs once more after it, so a row
    // written meanwhile does not wait for the next change.
    void pushDuringPush()
    {
        insertNumbered(1);
        onNextBulk([this] {
            insert({textItem(QStringLiteral("late"), 50)});
            m_sync->pushUnsyncedItems();
        });
        push();
        QCOMPARE(postedIDs(QStringLiteral("event_upsert")), (QStringList{numbered(0), QStringLiteral("late")}));
        QCOMPARE(unsynced(), QStringList());
    }

    // A row rewritten between the read and the mark keeps its change
    // unsynced; the next push sends the new content.
    void rewrittenBeforeMark()
    {
        insertNumbered(2);
        onNextBulk([this] {
            m_pool->write([](Database& db) {
                db.execute(QStringLiteral("UPDATE event SET content = 'rewritten', updatedAt = ? WHERE id = ?"),
                           {DatabaseDate::toText(kBase.addYears(6)), numbered(1)});
            });
        });
        LogMark log;
        push();
        QVERIFY(log.messages().contains(QStringLiteral("Pushed 1/2 unsynced events (0 file errors)")));
        QCOMPARE(unsynced(), QStringList{numbered(1)});
        push();
        QCOMPARE(unsynced(), QStringList());
        QCOMPARE(posted(QStringLiteral("event_upsert")).constLast()[u"payload"].toObject()[u"content"].toString(),
                 QStringLiteral("rewritten"));
    }

    // The debounce timer's push goes out.
    void debouncedPush()
    {
        insertNumbered(1);
        m_sync->pushDebounceIntervalMs = 1;
        m_sync->schedulePush();
        QVERIFY(QTest::qWaitFor([&] { return m_sync->firedPushCount() == 1 && !m_sync->isPushingUnsynced(); }, 30000));
        QCOMPARE(unsynced(), QStringList());
    }

    // Signed out, nothing starts.
    void signedOut()
    {
        AuthManager::shared().clearTokens();
        insertNumbered(1);
        m_sync->pushUnsyncedItems();
        QVERIFY(!m_sync->isPushingUnsynced());
        QCOMPARE(m_service->requests().size(), 0);
    }

    // Asked for on another thread, the push starts on the main thread.
    void fromAnotherThread()
    {
        insertNumbered(1);
        std::thread([this] { m_sync->pushUnsyncedItems(); }).join();
        QVERIFY(QTest::qWaitFor([&] { return posted(QStringLiteral("event_upsert")).size() == 1; }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return !m_sync->isPushingUnsynced(); }, 30000));
        QCOMPARE(unsynced(), QStringList());
    }

    // The patch: none for no payload or a non-object; sealed whenever the
    // account seals, else plain.
    void opPatch_data()
    {
        QTest::addColumn<std::optional<QString>>("payload");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("patchKey"); // empty: neither
        const std::optional<QString> object(QStringLiteral(R"({"name":"n"})"));
        QTest::newRow("no payload") << std::optional<QString>() << qint64(0) << false << QString();
        QTest::newRow("array payload") << std::optional<QString>(QStringLiteral("[1,2]")) << qint64(0) << false << QString();
        QTest::newRow("no key, version 0") << object << qint64(0) << false << "patch";
        QTest::newRow("key held") << object << qint64(1) << true << "patch_encrypted";
    }
    void opPatch()
    {
        QFETCH(std::optional<QString>, payload);
        QFETCH(qint64, version);
        QFETCH(bool, withKey);
        QFETCH(QString, patchKey);
        keys({version, withKey ? Bytes(key('k')) : std::nullopt, std::nullopt, std::nullopt});
        insertOps({opRecord(1, payload)});
        push();
        const QList<QJsonObject> bodies = posted(QStringLiteral("op_upsert"));
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies[0][u"recipient_device_id"].toString(), QStringLiteral("*"));
        const QJsonObject sent = bodies[0][u"payload"].toObject();
        QCOMPARE(sent[u"event_id"].toString(), numbered(1));
        QCOMPARE(sent.contains(u"patch"), patchKey == QStringLiteral("patch"));
        QCOMPARE(sent.contains(u"patch_encrypted"), patchKey == QStringLiteral("patch_encrypted"));
        if (patchKey == QStringLiteral("patch_encrypted"))
            QCOMPARE(m_keys->openJSON(sent[u"patch_encrypted"].toString()), std::optional<QJsonObject>(QJsonObject{{"name", "n"}}));
        QCOMPARE(unsynced(QStringLiteral("eventOp")), QStringList());
    }

    // 250 ops: the 200 oldest, then the other 50 with the next push.
    void opPages()
    {
        QList<EventOpRecord> ops;
        for (int n = 0; n < 250; ++n)
            ops << opRecord(n);
        insertOps(ops);
        LogMark log;
        push();
        QVERIFY(log.messages().contains(QStringLiteral("[Sync] Pushed 200/200 op record(s)")));
        QCOMPARE(bulkSizes(), (QList<int>{100, 100}));
        QCOMPARE(postedIDs(QStringLiteral("op_upsert")).constLast(), opRecord(199).id);
        QCOMPARE(unsynced(QStringLiteral("eventOp")).size(), 50);
        push();
        QCOMPARE(unsynced(QStringLiteral("eventOp")), QStringList());
    }

    // The second of three chunks failing: nothing is marked, the first
    // chunk's ops included, and the third is not posted.
    void opChunkFails()
    {
        m_sync->bulkChunkLimit = 2;
        QList<EventOpRecord> ops;
        for (int n = 0; n < 6; ++n)
            ops << opRecord(n);
        insertOps(ops);
        onNextBulk([this] { onNextBulk([this] { m_service->queueResponse(kBulk, {.status = 500, .body = "{}"}); }); });
        LogMark log;
        push();
        QCOMPARE(bulkSizes(), (QList<int>{2, 2}));
        QCOMPARE(filtered(log.messages(), QStringLiteral("[Sync] Op push deferred: ")).size(), 1);
        QCOMPARE(unsynced(QStringLiteral("eventOp")).size(), 6);
    }

    // A mark that fails leaves the ops unsynced; the next push posts them
    // again under new envelope ids.
    void opMarkFails()
    {
        insertOps({opRecord(1)});
        m_pool->write([](Database& db) {
            db.execute(QStringLiteral("CREATE TRIGGER refuseMark BEFORE UPDATE OF synced ON eventOp "
                                      "BEGIN SELECT RAISE(ABORT, 'mark refused'); END"));
        });
        LogMark log;
        push();
        QCOMPARE(filtered(log.messages(), QStringLiteral("[Sync] Op push deferred: ")).size(), 1);
        QCOMPARE(unsynced(QStringLiteral("eventOp")).size(), 1);
        m_pool->write([](Database& db) { db.execute(QStringLiteral("DROP TRIGGER refuseMark")); });
        push();
        const QList<QJsonObject> bodies = posted(QStringLiteral("op_upsert"));
        QCOMPARE(bodies.size(), 2);
        QVERIFY(bodies[0][u"id"] != bodies[1][u"id"]);
        QCOMPARE(unsynced(QStringLiteral("eventOp")), QStringList());
    }
};

ZX_TEST_MAIN(TestSyncPush)
#include "TestSyncPush.moc"
