/*
 * Runs a SyncQueue against a fake relay and checks what the relay receives, which rows stay in the
 * database and what the queue logs. A test picks an account, inserts operations as rows, starts
 * the queue and then compares envelopes, requests and remaining rows. init() gives each test its
 * own relay, database, key manager and queue, and stops the clock at one moment. The queue works
 * on the pool and the key manager it was built over, so it has to be dropped before either of
 * them. Its work goes on after processNext() returns, which is why results are read only after a
 * wait.
 */
#include "../Keys/KeyRingFixture.h"
#include "Database/RecordMapping.h"
#include "Database/SyncOperationRecord.h"
#include "FakeService.h"
#include "LogMark.h"
#include "ServiceTestSetup.h"
#include "Platform/Clock.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Sync/SyncQueue.h"
#include "TestDatabase.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QElapsedTimer>
#include <QFile>
#include <thread>

// The queue of operations imported from the older store, drained against
// the fake relay on loopback, over a real SQLite file and a real content key
// manager on the in-memory keychains: the envelopes of each action, the
// order, sealing by account, the outcomes (taken, refused for good, failed)
// with their retries and pause, rows that cannot be read, and the
// conditions under which nothing is sent.
using namespace KeyRingFixture;

namespace {

using Action = SyncOperation::Action;

const QString kEnvelopes = QStringLiteral("/api/mailbox/envelopes/");
// The 400 ms are there on purpose: a date taken from this clock goes out as 2026-04-02T10:20:30Z,
// without the fraction.
const QDateTime kNow(QDate(2026, 4, 2), QTime(10, 20, 30, 400), Qt::UTC);
// Base date of the rows. Tests add seconds to it to fix the sending order, and it differs from
// kNow, so a row's date cannot pass for the current time.
const QDateTime kT1(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC);
const QByteArray kContentKey = key('k');
const QString kItem = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
const QString kOtherItem = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000B");

// Builds a payload whose id, name, favourite flag and device are deliberately unlike anything
// expected in an envelope, so a leak of one of them shows in the comparison. A nullopt text or
// date stands for an item that lacks it.
SyncItemPayload item(const QString& type, std::optional<QString> text, std::optional<QString> createdAt,
                     const QJsonObject& metadata = {})
{
    SyncItemPayload payload;
    payload.id = QUuid::createUuid();
    payload.type = type;
    payload.contentText = std::move(text);
    payload.metadata = AnyCodable::mapFromJson(metadata);
    payload.name = QStringLiteral("not sent");
    payload.isFavorite = true;
    payload.deviceId = QStringLiteral("old-device");
    payload.createdAt = std::move(createdAt);
    return payload;
}

// The item id has to be a valid UUID, as the parse result is dereferenced unchecked. Payload,
// image bytes, file name and media type stay unset until the test fills them in.
SyncOperation operation(Action action, const QString& itemId, const QDateTime& createdAt)
{
    SyncOperation op;
    op.id = QUuid::createUuid();
    op.action = action;
    op.itemId = *UUIDString::parse(itemId);
    op.createdAt = createdAt;
    return op;
}

// A manager that holds the content key but cannot seal metadata.
class UnsealableMetadata : public E2EEManager {
public:
    using E2EEManager::E2EEManager;
    // Only this step fails; the content key itself is there. The queue therefore gets past the key
    // check and reports sealFailed, not contentKeyLocked.
    std::optional<QString> sealJSON(const QJsonObject&) override { return std::nullopt; }
};

// Turns a test row's account name into a key manager: the first number is the encryption version,
// the second value the content key, if there is one. "locked v2" is the case of an account that
// must seal on a device without the key.
std::unique_ptr<E2EEManager> account(const QString& name)
{
    if (name == "plain v1")
        return makeManager({1, std::nullopt, std::nullopt, std::nullopt});
    if (name == "sealed v1")
        return makeManager({1, kContentKey, std::nullopt, std::nullopt});
    if (name == "sealed v2")
        return makeManager({2, kContentKey, std::nullopt, std::nullopt});
    if (name == "locked v2")
        return makeManager({2, std::nullopt, std::nullopt, std::nullopt});
    // This account needs the subclass, so version and key are stored by hand here before the
    // manager is built over the same defaults and keychains.
    if (name == "metadata will not seal") {
        UserDefaults::shared().set(kVersionDefault, 1);
        put(QStringLiteral("encryptionKey"), kContentKey);
        return std::make_unique<UnsealableMetadata>(std::make_unique<KeychainKeyStore>(router()),
                                                    UserDefaults::shared());
    }
    qFatal("unknown account");
}

// Keeps the queue's own lines, so that tests can compare exact lists and counts whatever other
// classes log meanwhile.
QStringList queueLines(const QStringList& messages)
{
    QStringList kept;
    for (const QString& message : messages)
        if (message.startsWith(QStringLiteral("SyncQueue: ")))
            kept << message;
    return kept;
}

// The envelope's sealed text opened with the content key itself.
QString opened(const QString& sealed, const QString& prefix)
{
    // Failures come back as text in angle brackets instead of an empty string, so the failed
    // comparison shows which step went wrong.
    if (!sealed.startsWith(prefix))
        return QStringLiteral("<not sealed: %1>").arg(sealed);
    // The prefix is not part of the Base64 text: for "e2ee:v1:" decoding starts at the ninth
    // character.
    const auto box = Base64::decode(QStringView(sealed).mid(prefix.size()));
    const auto plain = box ? E2EEManager::decrypt(*box, SecureBytes::copyOf(kContentKey)) : std::nullopt;
    return plain ? QString::fromUtf8(*plain) : QStringLiteral("<does not open>");
}

} // namespace

class TestSyncQueue : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    // Members are destroyed in reverse order of declaration, so the queue goes before the key
    // manager and the pool it was built over. Keep m_queue last.
    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<E2EEManager> m_keys;
    std::unique_ptr<SyncQueue> m_queue;

    // Drops the old queue first, because assigning m_keys destroys the manager that queue was
    // built over. The pool stays, so rows already inserted survive the change. Settings made on
    // the old queue do not: set initialRetryDelayMs after this call.
    void useAccount(const QString& name)
    {
        m_queue.reset();
        m_keys = account(name);
        m_queue = std::make_unique<SyncQueue>(*m_pool, *m_keys);
    }

    // Converting an operation that has image bytes also writes them to a file, whose path the
    // record holds; the file is there even before the row is inserted.
    void insert(const SyncOperation& op) { insertRecord(SyncOperationRecord(op)); }
    // Takes a record directly, for rows that no SyncOperation could produce, such as one whose id
    // is not a UUID.
    void insertRecord(const SyncOperationRecord& record)
    {
        m_pool->write([&](Database& db) { Records::insert(db, record); });
    }
    // Returns the ids as the text stored in the rows, without rebuilding operations, so a row that
    // the queue cannot read is still listed.
    QStringList rowIds() const
    {
        QStringList ids;
        for (const auto& row : m_pool->read([](Database& db) { return SyncOperationRecord::fetchAllOrdered(db); }))
            ids << row.id;
        return ids;
    }
    QList<QJsonObject> envelopes() const
    {
        QList<QJsonObject> bodies;
        for (const auto& record : m_service->mailboxEnvelopes())
            bodies << record.body;
        return bodies;
    }
    // Counts the posts that reached the relay, including refused ones, whereas envelopes() holds
    // those it took. One refused and one taken post give 2 here and 1 there.
    qsizetype postCount() const { return m_service->requests(kEnvelopes).size(); }

    // Starts the queue and waits until it has nothing in flight and no
    // retry armed.
    bool drain()
    {
        // The condition also holds at once for a queue that started nothing or is paused, so true
        // does not mean that something was sent. Callers check rows or envelopes afterwards.
        m_queue->processNext();
        return QTest::qWaitFor([&] { return !m_queue->isProcessing() && !m_queue->isRetryArmed(); }, ZX_TRY_TIMEOUT_MS);
    }

    // The whole event object as the relay should get it. The id is the operation's item id, not
    // the payload's random one, and the source device is the SyncDeviceID set in init(). The
    // metadata mixes a boolean, a text and a number to show that JSON types survive the trip
    // through the database.
    static QJsonObject eventUpsert(const QString& channel, const QString& type, const QString& plugin,
                                   const QString& contentType, const QJsonValue& content, const QString& createdAt)
    {
        return {{"id", kItem},
                {"channel", channel},
                {"type", type},
                {"source_device", "mac-A"},
                {"source_plugin", plugin},
                {"author", "system"},
                {"content_type", contentType},
                {"content", content},
                {"metadata", QJsonObject{{"pinned", true}, {"tags", QJsonArray{"a", 2}}}},
                {"is_deleted", false},
                {"encrypted", false},
                {"created_at", createdAt}};
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    // The account comes last, since building the queue needs the pool. Tests that need another
    // account replace this plain one through useAccount().
    void init()
    {
        TestKeychains::reset();
        Clock::setNowProvider([] { return kNow; });
        m_service = ServiceTestSetup::startSignedIn(7);
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-A"));
        m_pool = TestDatabase::migratedPool(QStringLiteral("queue"));
        useAccount(QStringLiteral("plain v1"));
    }

    // Qt Test runs this after a failed test too, so work may still be pending. The queue goes
    // first, while the keys, the pool and the relay it uses still exist.
    void cleanup()
    {
        m_queue.reset();
        m_keys.reset();
        m_pool.reset();
        ServiceTestSetup::stopService(m_service);
        UserDefaults::shared().remove(QStringLiteral("SyncDeviceID"));
        Clock::reset();
    }

    // The event object of "create" and "update" by item type, sent plain on
    // an account that does not seal; the item's own id, name, favourite and
    // device never go out.
    void eventEnvelopes_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("itemType");
        QTest::addColumn<QJsonValue>("content");
        QTest::addColumn<QString>("createdAt");
        QTest::addColumn<QJsonObject>("expected");

        const QString stamp = QStringLiteral("2025-06-07T08:09:10Z");
        QTest::newRow("voice item") << int(Action::Create) << "voice" << QJsonValue("said") << stamp
                                    << eventUpsert("voice.items", "recording", "voice", "audio", "said", stamp);
        QTest::newRow("note") << int(Action::Update) << "note" << QJsonValue("n") << stamp
                              << eventUpsert("notes.items", "note", "notes", "text", "n", stamp);
        QTest::newRow("url") << int(Action::Create) << "url" << QJsonValue("https://x.test") << stamp
                             << eventUpsert("clipboard.items", "url", "clipboard", "text", "https://x.test", stamp);
        // Null content and an empty date stand for "not set". The expected date is the stopped
        // clock's 10:20:30, not the operation's own createdAt of kT1, so the two cannot be
        // confused.
        QTest::newRow("no text, no date: null content, now")
            << int(Action::Update) << "text" << QJsonValue(QJsonValue::Null) << QString()
            << eventUpsert("clipboard.items", "text", "clipboard", "text", QJsonValue::Null, "2026-04-02T10:20:30Z");
    }
    void eventEnvelopes()
    {
        QFETCH(int, action);
        QFETCH(QString, itemType);
        QFETCH(QJsonValue, content);
        QFETCH(QString, createdAt);
        QFETCH(QJsonObject, expected);

        SyncOperation op = operation(Action(action), kItem, kT1);
        // Test columns cannot leave a value out, so JSON null and the empty string are turned back
        // into nullopt here.
        op.payload = item(itemType, content.isNull() ? std::nullopt : std::optional(content.toString()),
                          createdAt.isEmpty() ? std::nullopt : std::optional(createdAt),
                          {{"pinned", true}, {"tags", QJsonArray{"a", 2}}});
        insert(op);
        QVERIFY(drain());

        QCOMPARE(envelopes().size(), 1);
        const QJsonObject body = envelopes().first();
        QCOMPARE(body.value("kind").toString(), QStringLiteral("event_upsert"));
        QCOMPARE(body.value("channel"), expected.value("channel"));
        QCOMPARE(body.value("recipient_device_id").toString(), QStringLiteral("*"));
        QVERIFY(UUIDString::parse(body.value("id").toString()));
        // An id with a lower-case hex digit would differ from its own upper-case form, so this
        // holds the envelope id to capitals.
        QCOMPARE(body.value("id").toString(), body.value("id").toString().toUpper());
        // Compares the complete object, so an extra field fails the test just as a missing or
        // wrong one does.
        QCOMPARE(body.value("payload").toObject(), expected);
        QVERIFY(rowIds().isEmpty());
    }

    // Oldest first, each as soon as the one before was taken: an event, a
    // delete carrying only the item's id, and a file without name or media
    // type on an account that does not seal, sent plain under the defaults.
    void drainsOldestFirst()
    {
        // Dated 120, 60 and 0 seconds after kT1 and inserted in that order, newest first. The
        // expected order is the reverse, so it can only come from createdAt and not from the order
        // of insertion.
        SyncOperation upload = operation(Action::UploadFile, kOtherItem, kT1.addSecs(120));
        // 22 is the exact length: one byte for \x89 and 21 characters after it. Change the number
        // together with the text, or bytes are lost or read beyond it.
        upload.imageData = QByteArray("\x89PNG plain image bytes", 22);
        SyncOperation remove = operation(Action::Delete, kItem, kT1.addSecs(60));
        SyncOperation create = operation(Action::Create, kItem, kT1);
        create.payload = item("text", QStringLiteral("first"), QStringLiteral("2025-01-01T08:00:00Z"));
        insert(upload);
        insert(remove);
        insert(create);
        // Building a record again from the same operation gives the same path, which is how the
        // test finds the copy that belongs to the stored row.
        const QString uploadCopy = *SyncOperationRecord(upload).filePath;
        QVERIFY(QFile::exists(uploadCopy));

        QVERIFY(drain());

        const QList<QJsonObject> bodies = envelopes();
        QCOMPARE(bodies.size(), 3);
        QCOMPARE(bodies[0].value("payload").toObject().value("content").toString(), QStringLiteral("first"));

        QCOMPARE(bodies[1].value("kind").toString(), QStringLiteral("event_delete"));
        QCOMPARE(bodies[1].value("channel").toString(), QStringLiteral("*"));
        QCOMPARE(bodies[1].value("recipient_device_id").toString(), QStringLiteral("*"));
        QCOMPARE(bodies[1].value("payload").toObject(), (QJsonObject{{"id", kItem}}));

        QCOMPARE(bodies[2].value("kind").toString(), QStringLiteral("blob"));
        QCOMPARE(bodies[2].value("channel").toString(), QStringLiteral("*"));
        // Without a file name, one is made from the item id and ".png".
        QCOMPARE(bodies[2].value("payload").toObject(),
                 (QJsonObject{{"filename", kOtherItem + ".png"}, {"mime_type", "image/png"}}));
        // The bytes are not in the envelope's JSON; the relay keeps them under the envelope's id.
        QCOMPARE(m_service->mailboxBlob(bodies[2].value("id").toString()), upload.imageData);

        QVERIFY(rowIds().isEmpty());
        QVERIFY(!QFile::exists(uploadCopy));
        QCOMPARE(m_queue->consecutiveFailures(), 0);
    }

    // Nothing to send counts as done: the row and its file copy go.
    void nothingToSendIsDone_data()
    {
        QTest::addColumn<int>("action");
        QTest::newRow("update without payload") << int(Action::Update);
        QTest::newRow("file without bytes") << int(Action::UploadFile);
    }
    void nothingToSendIsDone()
    {
        QFETCH(int, action);
        SyncOperation op = operation(Action(action), kItem, kT1);
        op.filename = QStringLiteral("shot.png");
        SyncOperationRecord record(op);
        // An update has no use for image bytes, but the record still gets a file copy for them.
        // The copy has to go with the row, or it would stay on disk with nothing pointing to it.
        // The upload case has no bytes and so no copy.
        if (action == int(Action::Update)) {
            op.imageData = QByteArray("stray bytes");
            record = SyncOperationRecord(op);
            QVERIFY(QFile::exists(*record.filePath));
        }
        insertRecord(record);

        QVERIFY(drain());
        QCOMPARE(postCount(), 0);
        QVERIFY(rowIds().isEmpty());
        if (record.filePath)
            QVERIFY(!QFile::exists(*record.filePath));
    }

    // With a content key, the text, the metadata and the file leave sealed
    // under it, and open again with the key alone.
    void sealedAccountsSendSealed_data()
    {
        QTest::addColumn<QString>("accountName");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("password key") << "sealed v1" << "e2ee:v1:";
        QTest::newRow("device key") << "sealed v2" << "e2ee:v2:";
    }
    void sealedAccountsSendSealed()
    {
        QFETCH(QString, accountName);
        QFETCH(QString, prefix);
        useAccount(accountName);
        SyncOperation create = operation(Action::Create, kItem, kT1);
        create.payload = item("text", QStringLiteral("marker text"), std::nullopt, {{"pinned", true}});
        SyncOperation upload = operation(Action::UploadFile, kOtherItem, kT1.addSecs(1));
        upload.imageData = QByteArray("image bytes marker");
        upload.mimeType = QStringLiteral("image/jpeg");
        insert(create);
        insert(upload);

        QVERIFY(drain());
        const QList<QJsonObject> bodies = envelopes();
        QCOMPARE(bodies.size(), 2);

        const QJsonObject event = bodies[0].value("payload").toObject();
        QCOMPARE(event.value("encrypted").toBool(), true);
        QCOMPARE(opened(event.value("content").toString(), prefix), QStringLiteral("marker text"));
        const QJsonObject metadata = event.value("metadata").toObject();
        // Sealed metadata is still an object, but with a single key that holds the whole original
        // object as sealed JSON text. No original key name remains visible.
        QCOMPARE(metadata.keys(), QStringList{"_encrypted"});
        QCOMPARE(opened(metadata.value("_encrypted").toString(), prefix), QStringLiteral("{\"pinned\":true}"));

        // The operation says image/jpeg, but a sealed file goes out under the general type, so the
        // envelope does not tell what kind of file it is.
        QCOMPARE(bodies[1].value("payload").toObject().value("mime_type").toString(),
                 QStringLiteral("application/octet-stream"));
        const auto blob = m_service->mailboxBlob(bodies[1].value("id").toString());
        QVERIFY(blob);
        // The word "marker" is part of the original bytes, so finding it here would mean that the
        // file went out unsealed.
        QVERIFY(!blob->contains("marker"));
        // Unlike sealed texts, the file has no "e2ee:" prefix and no Base64: the stored bytes are
        // decrypted as they are.
        QCOMPARE(E2EEManager::decrypt(*blob, SecureBytes::copyOf(kContentKey)), upload.imageData);
        QVERIFY(rowIds().isEmpty());
    }

    // What cannot go out as the account requires fails and stays: nothing is
    // posted, never plain.
    void unsealableStays_data()
    {
        QTest::addColumn<QString>("accountName");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("error");
        QTest::newRow("device key not here, event") << "locked v2" << int(Action::Create) << "contentKeyLocked";
        QTest::newRow("device key not here, file") << "locked v2" << int(Action::UploadFile) << "contentKeyLocked";
        // A delete carries only an id and has nothing to seal, yet it waits for the key like the
        // other actions.
        QTest::newRow("device key not here, delete") << "locked v2" << int(Action::Delete) << "contentKeyLocked";
        QTest::newRow("metadata will not seal") << "metadata will not seal" << int(Action::Update) << "sealFailed";
    }
    void unsealableStays()
    {
        QFETCH(QString, accountName);
        QFETCH(int, action);
        QFETCH(QString, error);
        useAccount(accountName);
        // One hour, so the armed retry cannot fire during the test and the failure count stays at
        // 1. It is set after useAccount(), which builds a new queue.
        m_queue->initialRetryDelayMs = 3'600'000;
        SyncOperation op = operation(Action(action), kItem, kT1);
        // The operation gets both a payload and image bytes, so the same body serves events, files
        // and deletes.
        op.payload = item("text", QStringLiteral("marker text"), std::nullopt, {{"pinned", true}});
        op.imageData = QByteArray("image bytes marker");
        insert(op);
        LogMark log;

        m_queue->processNext();
        // drain() would not do here: it waits for no retry to be armed, and this one stays armed
        // for an hour.
        QTRY_VERIFY(m_queue->isRetryArmed());
        QCOMPARE(m_queue->consecutiveFailures(), 1);
        QCOMPARE(postCount(), 0);
        // Stricter than the line before: no request of any kind was made, not just no envelope.
        QCOMPARE(m_service->requests().size(), 0);
        QCOMPARE(rowIds(), QStringList{UUIDString::string(op.id)});
        QVERIFY(QFile::exists(*SyncOperationRecord(op).filePath));
        QCOMPARE(queueLines(log.messages()), QStringList{"SyncQueue: operation failed (1x): " + error});
    }

    // A refusal for good drops the row and the next goes at once, with the
    // retry delay left at its unshortened length.
    void refusedForGoodDropsAndGoesOn_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("400") << 400;
    }
    void refusedForGoodDropsAndGoesOn()
    {
        QFETCH(int, status);
        SyncOperation first = operation(Action::Delete, kItem, kT1);
        SyncOperation second = operation(Action::Delete, kOtherItem, kT1.addSecs(1));
        insert(first);
        insert(second);
        // A single queued answer: it meets the first post, and the second gets the relay's normal
        // reply.
        m_service->queueResponse(kEnvelopes, {.status = status, .body = R"({"detail":"no"})"});
        LogMark log;

        QVERIFY(drain());
        QCOMPARE(postCount(), 2);
        QCOMPARE(envelopes().size(), 1);
        QCOMPARE(envelopes().first().value("payload").toObject().value("id").toString(), kOtherItem);
        QVERIFY(rowIds().isEmpty());
        // A refusal for good does not count as a failure, so a run of such rows does not bring the
        // queue closer to its pause.
        QCOMPARE(m_queue->consecutiveFailures(), 0);
        const QStringList lines = queueLines(log.messages());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("SyncQueue: dropping unrecoverable operation delete for %1: "
                                                         "Server error %2")
                                              .arg(kItem)
                                              .arg(status)),
                 qPrintable(lines.first()));
    }

    // Failures retry after the delay and twice the delay; the third pauses
    // the queue, which then ignores every start until resumed, and resuming
    // starts over from the first delay.
    void threeFailuresPauseUntilResumed()
    {
        // Short enough to sit through: the gaps between the three posts must be at least 60 and
        // 120 ms. Only lower limits are checked, because a busy machine can make the gaps longer.
        constexpr qint64 delay = 60;
        m_queue->initialRetryDelayMs = delay;
        SyncOperation op = operation(Action::Delete, kItem, kT1);
        insert(op);
        // Exactly as many refusals as it takes to pause, so the first post after resume() is
        // taken.
        for (int failure = 0; failure < 3; ++failure)
            m_service->queueResponse(kEnvelopes, {.status = 503, .body = R"({"detail":"busy"})"});
        QList<qint64> arrivals;
        QElapsedTimer clock;
        clock.start();
        connect(m_service.get(), &FakeService::requestReceived, this, [&](const QString& path) {
            if (path == kEnvelopes)
                arrivals << clock.elapsed();
        });
        LogMark log;

        m_queue->processNext();
        QTRY_VERIFY(m_queue->isPaused());
        QTRY_VERIFY(!m_queue->isProcessing());
        QCOMPARE(arrivals.size(), 3);
        QVERIFY2(arrivals[1] - arrivals[0] >= delay, qPrintable(QString::number(arrivals[1] - arrivals[0])));
        QVERIFY2(arrivals[2] - arrivals[1] >= 2 * delay, qPrintable(QString::number(arrivals[2] - arrivals[1])));
        QCOMPARE(m_queue->consecutiveFailures(), 3);
        QVERIFY(!m_queue->isRetryArmed());
        const QStringList lines = queueLines(log.messages());
        // Three failures leave two lines: the first failure and the pause. The second failure
        // writes none.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("SyncQueue: operation failed (1x): Server error 503"), qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("SyncQueue: paused after 3 failures, will resume on reconnect"));

        m_queue->processNext();
        QVERIFY(!m_queue->isProcessing());
        // Runs what is still queued on the main thread, so that a start that was merely put off
        // would show up as a fourth arrival.
        TestEnvironment::drainMainQueue();
        QCOMPARE(arrivals.size(), 3);
        QCOMPARE(rowIds(), QStringList{UUIDString::string(op.id)});

        // resume() also starts the queue by itself: nothing below calls processNext(), yet the row
        // is sent.
        m_queue->resume();
        QVERIFY(!m_queue->isPaused());
        QCOMPARE(m_queue->consecutiveFailures(), 0);
        QCOMPARE(m_queue->retryDelayMs(), delay);
        QTRY_VERIFY(rowIds().isEmpty());
        QTRY_VERIFY(!m_queue->isProcessing());
        QCOMPARE(arrivals.size(), 4);
        QCOMPARE(envelopes().size(), 1);
    }

    // Each armed retry doubles the next delay up to the cap; a pause disarms
    // the pending retry.
    void retryDelayDoublesToTheCap()
    {
        // Long enough that no retry fires during the loop. scheduleRetry() is called directly, so
        // no failure and no row are needed, and calling it while a retry is armed still doubles
        // the delay.
        m_queue->initialRetryDelayMs = 100'000;
        QList<qint64> delays;
        for (int retry = 0; retry < 3; ++retry) {
            m_queue->scheduleRetry();
            delays << m_queue->retryDelayMs();
        }
        // The first call doubles 100,000 to 200,000; the next doubling would be 400,000, where the
        // cap applies, and the third call stays at the cap.
        QCOMPARE(delays, (QList<qint64>{200'000, SyncQueue::maximumRetryDelayMs, SyncQueue::maximumRetryDelayMs}));
        QVERIFY(m_queue->isRetryArmed());
        m_queue->pause();
        QVERIFY(!m_queue->isRetryArmed());
    }

    // A row that cannot be rebuilt stays where it is, is reported once, and
    // the rows behind it still go.
    void unreadableHeadRowIsSkipped()
    {
        // Neither the id nor the action can be turned back into an operation. The date, 60 seconds
        // before kT1, puts the row at the head, where it would block the two deletes if the queue
        // stopped at it.
        SyncOperationRecord unreadable;
        unreadable.id = QStringLiteral("not-a-uuid");
        unreadable.action = QStringLiteral("rename");
        unreadable.itemId = kItem;
        unreadable.createdAt = kT1.addSecs(-60);
        insertRecord(unreadable);
        insert(operation(Action::Delete, kItem, kT1));
        insert(operation(Action::Delete, kOtherItem, kT1.addSecs(1)));
        LogMark log;

        QVERIFY(drain());
        QCOMPARE(envelopes().size(), 2);
        QCOMPARE(rowIds(), QStringList{"not-a-uuid"});
        // The second run meets the same row again: it must send nothing new and add no second line
        // to the log.
        QVERIFY(drain());
        QCOMPARE(envelopes().size(), 2);
        QCOMPARE(queueLines(log.messages()),
                 QStringList{"SyncQueue: skipping operation not-a-uuid (action \"rename\"), which cannot be read"});
    }

    // Signed out, nothing starts. (The server address is never empty: an
    // unset one is the built-in address.)
    void nothingWhenSignedOut()
    {
        // Only the access token is taken away. The refresh token stays, which shows that it alone
        // does not start the queue.
        AuthManager::shared().setTokens(std::nullopt, m_service->refreshTokenValue());
        insert(operation(Action::Delete, kItem, kT1));

        m_queue->processNext();
        QVERIFY(!m_queue->isProcessing());
        TestEnvironment::drainMainQueue();
        // Counts requests to every path, so an attempt to renew the token would fail the test as
        // well.
        QCOMPARE(m_service->requests().size(), 0);
        QCOMPARE(rowIds().size(), 1);
    }

    // Starts from several threads at once still send one operation once.
    void oneOperationInFlight()
    {
        insert(operation(Action::Delete, kItem, kT1));
        std::vector<std::thread> starters;
        for (int index = 0; index < 4; ++index)
            starters.emplace_back([this] { m_queue->processNext(); });
        // With the four threads this makes five starts for a single row.
        m_queue->processNext();
        // Joined before the first QTRY check, because a failing check returns from the test, and
        // destroying a thread that has not been joined ends the process.
        for (auto& starter : starters)
            starter.join();
        QTRY_VERIFY(rowIds().isEmpty());
        QTRY_VERIFY(!m_queue->isProcessing());
        QCOMPARE(postCount(), 1);
    }
};

// The test class is declared in a .cpp file, so the code that moc generates for it has to be
// included after it, here at the end.
ZX_TEST_MAIN(TestSyncQueue)
#include "TestSyncQueue.moc"
