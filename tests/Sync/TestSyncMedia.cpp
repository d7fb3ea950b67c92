#include "../Keys/KeyRingFixture.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "FakeService.h"
#include "FutureWait.h"
#include "HugePicture.h"
#include "ImageFileLimit.h"
#include "LogMark.h"
#include "LoweredDecodeBudget.h"
#include "Platform/X11SelectionReader.h"
#include "ServiceTestSetup.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"
#include "TestKeychains.h"
#include "TestMain.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <thread>

// Media of received events fetched from the relay and stored as files, and
// the media exchange with other devices: repair requests, requests served,
// the media half of a bootstrap. Real SQLite file, the fake service's relay
// on loopback with blobs per envelope, real content keys over the in-memory
// keychains, real image and audio folders of the test's environment.
using namespace KeyRingFixture;

namespace {

const QString kSelf = QStringLiteral("mac-Z");
const QString kRequester = QStringLiteral("mac-R");
const QDateTime kBase(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

QByteArray pngBytes(QRgb colour = qRgb(200, 30, 40))
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray wavBytes()
{
    return QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16) + QByteArray(64, '\x11');
}

EventRecord row(const QString& id, const QString& type, const QString& contentType,
                std::optional<QString> path = {}, int minutes = 0)
{
    EventRecord event;
    event.id = id;
    event.channel = contentType == u"audio" ? EventRecord::voiceChannel : EventRecord::clipboardChannel;
    event.type = type;
    event.contentType = contentType;
    event.sourceDevice = QStringLiteral("mac-A");
    event.sourcePlugin = QStringLiteral("clipboard");
    event.content = QStringLiteral("content of ") + id;
    event.contentPath = std::move(path);
    event.createdAt = kBase.addSecs(minutes * 60);
    event.updatedAt = event.createdAt;
    event.createdMs = event.createdAt.toMSecsSinceEpoch();
    return event;
}

SyncEvent received(const QString& id, const QString& contentType, bool encrypted = false)
{
    SyncEvent event;
    event.id = id;
    event.channel = EventRecord::clipboardChannel;
    event.type = contentType == u"audio" ? QStringLiteral("voice") : QStringLiteral("image");
    event.contentType = contentType;
    event.encrypted = encrypted;
    return event;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

class TestSyncMedia : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<E2EEManager> m_keys;
    std::unique_ptr<SyncService> m_sync;
    int m_reloads = 0;

    // Version 1 account holding key 'k', or at `version` holding none.
    void keys(bool held, qint64 version = 1)
    {
        if (m_sync)
            m_sync->mediaKeys = nullptr;
        m_keys.reset();
        TestKeychains::reset();
        m_keys = makeManager({version, held ? Bytes(key('k')) : std::nullopt, std::nullopt, std::nullopt});
        if (held)
            QVERIFY(m_keys->loadContentKeyNow());
        QCOMPARE(m_keys->isEnabled(), held);
        if (m_sync)
            m_sync->mediaKeys = m_keys.get();
    }
    void insert(const std::vector<EventRecord>& rows)
    {
        m_pool->write([&](Database& db) {
            for (const EventRecord& event : rows)
                Records::insert(db, event);
        });
    }
    std::optional<QString> storedPath(const QString& id)
    {
        return m_pool->read([&](Database& db) {
            const auto event = EventRecord::fetchById(db, id);
            return event ? event->contentPath : std::nullopt;
        });
    }
    // An envelope addressed to this device, with its blob when given.
    void offer(const QString& envelopeId, const std::optional<QByteArray>& blob)
    {
        const MailboxEnvelope envelope{envelopeId, QStringLiteral("event_upsert"), EventRecord::clipboardChannel,
                                       QJsonObject{}, kSelf};
        QCOMPARE(failureOf(APIClient::shared().postEnvelope(envelope)), QString());
        if (blob)
            upload(envelopeId, *blob);
    }
    void upload(const QString& envelopeId, const QByteArray& blob)
    {
        QCOMPARE(failureOf(APIClient::shared().uploadEnvelopeBlob(blob, envelopeId)), QString());
    }
    qsizetype blobDownloads(const QString& envelopeId)
    {
        qsizetype count = 0;
        for (const auto& request : m_service->requests(QStringLiteral("/api/mailbox/envelopes/%1/blob/").arg(envelopeId)))
            count += request.method == "GET";
        return count;
    }
    // Every fetch ended and what it handed to the main thread ran.
    void settle()
    {
        QTRY_COMPARE_WITH_TIMEOUT(m_sync->blobFetchesInFlight(), 0, 20000);
        QCoreApplication::processEvents();
    }
    // Blocking calls on a thread of their own while the event loop turns.
    static void offMainThread(const std::function<void()>& work)
    {
        std::atomic<bool> done{false};
        std::thread thread([&] {
            work();
            done = true;
        });
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, 30000);
        thread.join();
        QVERIFY(ended);
    }
    QList<QJsonObject> recorded(const QString& kind)
    {
        QList<QJsonObject> bodies;
        for (const auto& envelope : m_service->mailboxEnvelopes())
            if (envelope.body[u"kind"].toString() == kind)
                bodies << envelope.body;
        return bodies;
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init()
    {
        m_service = ServiceTestSetup::startSignedIn(7);
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), kSelf);
        QDir(VoicePersistence::audioDirectory()).removeRecursively();
        QDir(ClipboardPersistence::imagesDirectory()).removeRecursively();
        m_pool = TestDatabase::migratedPool(QStringLiteral("media"));
        m_sync = std::make_unique<SyncService>();
        keys(false);
        m_sync->mediaDatabase = m_pool.get();
        m_sync->blobRetryBaseDelayMs = 5;
        m_reloads = 0;
        m_sync->reloadHistory = [this] { ++m_reloads; };
    }

    void cleanup()
    {
        if (m_sync)
            settle();
        m_sync.reset();
        m_keys.reset();
        m_pool.reset();
        APIClient::shared().maxDownloadBytes = APIClient::defaultMaxDownloadBytes;
        ServiceTestSetup::stopService(m_service);
        UserDefaults::shared().remove(QStringLiteral("SyncDeviceID"));
        UserDefaults::shared().remove(kVersionDefault);
        UserDefaults::shared().remove(QLatin1String(SyncService::refusedMediaKey));
    }

    // The blob opened when sealed and stored where the row then points: an
    // image as a PNG named by the id's UUID (a new one for an id that is
    // none), audio in the audio folder under the id and the extension its
    // bytes call for (a new UUID for an id that would leave the folder).
    void fetchStores_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<QString>("expectedName"); // "*" : a new UUID

        const QString uuid = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");
        QTest::newRow("image, plain") << uuid << "image" << false << uuid.toUpper() + ".png";
        QTest::newRow("image, sealed") << uuid << "image" << true << uuid.toUpper() + ".png";
        QTest::newRow("image, id no UUID") << "abc" << "image" << false << "*.png";
        QTest::newRow("wav audio, plain") << "e1" << "audio" << false << "e1.wav";
        QTest::newRow("wav audio, sealed") << "e1" << "audio" << true << "e1.wav";
        QTest::newRow("short audio") << "e2" << "audio" << false << "e2.m4a";
        QTest::newRow("audio id leaving the folder") << "../x" << "audio" << false << "*.wav";
        QTest::newRow("audio id with a slash") << "a/b" << "audio" << false << "*.wav";
    }
    void fetchStores()
    {
        QFETCH(QString, id);
        QFETCH(QString, contentType);
        QFETCH(bool, sealed);
        QFETCH(QString, expectedName);
        const bool audio = contentType == u"audio";
        const QByteArray bytes = !audio ? pngBytes() : id == u"e2" ? QByteArray("RIFF") : wavBytes();
        keys(sealed);
        insert({row(id, audio ? QStringLiteral("voice") : QStringLiteral("image"), contentType)});
        QByteArray blob = bytes;
        if (sealed)
            blob = *E2EEManager::encrypt(bytes, SecureBytes::copyOf(key('k')));
        offer(QStringLiteral("ENV-1"), blob);
        LogMark log;

        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-1"), received(id, contentType, sealed), 0);
        settle();

        QVERIFY2(log.messages().contains(QStringLiteral("[Sync] Stored blob for ") + id), qPrintable(log.messages().join('\n')));
        QCOMPARE(m_reloads, 1);
        const QString folder = audio ? VoicePersistence::audioDirectory() : ClipboardPersistence::imagesDirectory();
        const QStringList files = entries(folder);
        QCOMPARE(files.size(), 1);
        const QString name = files.first();
        if (expectedName.startsWith(u'*')) {
            QVERIFY(!QUuid::fromString(QFileInfo(name).completeBaseName()).isNull());
            QVERIFY(name.endsWith(expectedName.mid(1)));
        } else {
            QCOMPARE(name, expectedName);
        }
        const QString path = QDir(folder).filePath(name);
        QCOMPARE(storedPath(id), audio ? name : path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (audio)
            QCOMPARE(file.readAll(), bytes);
        else
            QCOMPARE(QImage::fromData(file.readAll()), QImage::fromData(bytes));
    }

    // Pictures under the cap sent together are decoded and written one
    // large one at a time: three 16-bit pictures that decode to 128 MiB
    // each, with the decode budget's large lane lowered to one of them,
    // never take the process far past one. Every one is stored.
    void picturesAtOnceAreStoredOneAtATime()
    {
        const LoweredDecodeBudget lowered(4096);
        const qint64 oneDecode = lowered.oneDecode;
        const QByteArray png = HugePicture::png(4096, 4096);
        QStringList ids;
        for (int n = 0; n < 3; ++n) {
            ids << QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964%1").arg(n, 2, 10, QLatin1Char('0'));
            insert({row(ids.last(), QStringLiteral("image"), QStringLiteral("image"))});
            offer(QStringLiteral("ENV-P%1").arg(n), png);
        }
        HugePicture::resetPeakResident();
        const qint64 before = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));

        for (int n = 0; n < 3; ++n)
            m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-P%1").arg(n), received(ids[n], QStringLiteral("image")), 0);
        // Each is written as a PNG in turn: some seconds on a loaded machine.
        QTRY_COMPARE_WITH_TIMEOUT(m_sync->blobFetchesInFlight(), 0, 120000);
        settle();

        const qint64 peak = HugePicture::statusBytes("VmHWM");
        QCOMPARE(entries(ClipboardPersistence::imagesDirectory()).size(), 3);
        for (const QString& id : ids)
            QVERIFY(storedPath(id));
        QCOMPARE(ImageDecodeBudget::shared().heldBytes(), 0);
        if (HugePicture::peaksTellWhatWasHeld)
            QVERIFY2(peak - before < 2 * oneDecode,
                     qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - before).arg(before)));
    }

    // Blobs sent together hold their bytes one large one at a time: three
    // blobs of 64 MiB each (a small picture and what follows it, sealed),
    // with the fetches' budget lowered to one of them twice (read off the
    // network into a copy, then opened beside the sealed form), never take
    // the process far past what one fetch holds. Each is longer than a
    // fetch first guesses, so each is asked for again by the length its
    // answer announces. Every one is stored.
    void largeBlobsAtOnceAreFetchedOneAtATime()
    {
        constexpr qint64 length = 64ll * 1024 * 1024;
        static_assert(length > SyncService::blobLengthGuess);
        m_sync->blobFetchBytes = 2 * length;
        keys(true);
        QByteArray picture = pngBytes();
        picture += QByteArray(length - picture.size(), 'p');
        const QByteArray blob = *E2EEManager::encrypt(picture, SecureBytes::copyOf(key('k')));
        picture.clear();
        QStringList ids;
        for (int n = 0; n < 3; ++n) {
            ids << QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964b%1").arg(n);
            insert({row(ids.last(), QStringLiteral("image"), QStringLiteral("image"))});
            offer(QStringLiteral("ENV-L%1").arg(n), blob);
        }
        HugePicture::resetPeakResident();
        const qint64 before = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));

        for (int n = 0; n < 3; ++n)
            m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-L%1").arg(n), received(ids[n], QStringLiteral("image"), true), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_sync->blobFetchesInFlight(), 0, 120000);
        settle();

        const qint64 peak = HugePicture::statusBytes("VmHWM");
        QCOMPARE(entries(ClipboardPersistence::imagesDirectory()).size(), 3);
        for (const QString& id : ids)
            QVERIFY(storedPath(id));
        QCOMPARE(m_sync->blobFetchBytesHeld(), 0);
        if (HugePicture::peaksTellWhatWasHeld)
            QVERIFY2(peak - before < 4 * length,
                     qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - before).arg(before)));
    }

    // Nothing is written: a sealed recording without its key, a blob that
    // does not open with the key held, bytes that are no image.
    // A blob that does not open with the key held is asked for again like
    // a failed download (bytes spoilt on the way open no better), within
    // the retries; one that cannot be opened here at all is not.
    void fetchRefused_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("keyHeld");
        QTest::addColumn<QByteArray>("blob");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("downloads");
        const QByteArray sealedWav = *E2EEManager::encrypt(wavBytes(), SecureBytes::copyOf(key('q')));
        QTest::newRow("sealed audio, no key") << "audio" << false << sealedWav << "[Sync] Could not decrypt blob for e9"
                                              << 1;
        QTest::newRow("sealed audio, another key")
            << "audio" << true << sealedWav << "[Sync] Could not decrypt blob for e9" << 5;
        QTest::newRow("sealed image, no key") << "image" << false << sealedWav << "[Sync] Blob for e9 is not an image"
                                              << 1;
    }
    void fetchRefused()
    {
        QFETCH(QString, contentType);
        QFETCH(bool, keyHeld);
        QFETCH(QByteArray, blob);
        QFETCH(QString, line);
        QFETCH(int, downloads);
        keys(keyHeld);
        insert({row(QStringLiteral("e9"), QStringLiteral("voice"), contentType)});
        offer(QStringLiteral("ENV-9"), blob);
        LogMark log;

        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-9"), received(QStringLiteral("e9"), contentType, true), 4);
        settle();

        QVERIFY2(log.messages().contains(line), qPrintable(log.messages().join('\n')));
        QCOMPARE(log.messages().count(line), 1);
        QCOMPARE(blobDownloads(QStringLiteral("ENV-9")), downloads);
        QCOMPARE(entries(VoicePersistence::audioDirectory()), QStringList());
        QCOMPARE(entries(ClipboardPersistence::imagesDirectory()), QStringList());
        QCOMPARE(storedPath(QStringLiteral("e9")), std::nullopt);
        QCOMPARE(m_reloads, 0);
    }

    // A blob whose header declares a picture over the cap (2 GiB of pixels
    // in 2 MB) is refused before decoding, under the allocation limit the
    // clipboard sets for the whole process: nothing that size is allocated.
    // One whose PNG form here is over the image file limit is refused once
    // encoded. The refusal is for good: the same picture offered at a later
    // pull (a device answering a media request) is not downloaded again,
    // and the media repair of the next launch does not ask for it.
    void hugePictureIsRefusedForGood_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<bool>("overFileLimit");
        QTest::newRow("plain") << false << false;
        QTest::newRow("sealed") << true << false;
        QTest::newRow("PNG form over the file limit") << false << true;
    }
    void hugePictureIsRefusedForGood()
    {
        QFETCH(bool, sealed);
        QFETCH(bool, overFileLimit);
        const int limit = QImageReader::allocationLimit();
        X11SelectionReader::allowLargeImages();
        keys(sealed);
        const QString id = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964aa");
        insert({row(id, QStringLiteral("image"), QStringLiteral("image"))});
        QByteArray blob;
        QString refusal;
        if (overFileLimit) {
            const QImage picture = ImageFileLimit::noisyPicture(ImageFileLimit::noisyBytesOverTheLimit);
            QVERIFY(ClipboardPersistence::pngData(picture)->size() > ClipboardPersistence::maxImageBytes);
            QBuffer buffer(&blob);
            QVERIFY(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
            refusal = QStringLiteral("[Sync] Blob for %1 is larger than 10485760 bytes as PNG; not kept").arg(id);
        } else {
            blob = HugePicture::png(16384, 16384);
            refusal = QStringLiteral("[Sync] Blob for %1 declares a picture of 16384x16384 pixels, more than "
                                     "134217728; not decoded")
                          .arg(id);
        }
        if (sealed)
            blob = *E2EEManager::encrypt(blob, SecureBytes::copyOf(key('k')));
        offer(QStringLiteral("ENV-H1"), blob);
        HugePicture::resetPeakResident();
        const qint64 before = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));
        LogMark log;

        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-H1"), received(id, QStringLiteral("image"), sealed), 0);
        settle();

        const qint64 peak = HugePicture::statusBytes("VmHWM");
        QImageReader::setAllocationLimit(limit);
        QVERIFY2(log.messages().contains(refusal), qPrintable(log.messages().join('\n')));
        // Decoded, the picture takes 2 GiB; the blob and its copies a few MB.
        QVERIFY2(peak - before < 256 * 1024 * 1024,
                 qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - before).arg(before)));
        QCOMPARE(blobDownloads(QStringLiteral("ENV-H1")), 1);
        QCOMPARE(entries(ClipboardPersistence::imagesDirectory()), QStringList());
        QCOMPARE(storedPath(id), std::nullopt);
        QCOMPARE(m_reloads, 0);

        // Offered again under another envelope, its id in upper case.
        offer(QStringLiteral("ENV-H2"), blob);
        log.mark();
        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-H2"), received(id.toUpper(), QStringLiteral("image"), sealed), 4);
        settle();
        QCOMPARE(blobDownloads(QStringLiteral("ENV-H2")), 0);
        const QString skipped = QStringLiteral("[Sync] Blob for %1 was refused for its size before; not fetched again");
        QCOMPARE(log.messages(), QStringList(skipped.arg(id.toUpper())));

        // The next launch's repair asks for no picture.
        std::optional<int> asked;
        m_sync->requestMissingMedia([&](int requested) { asked = requested; });
        QTRY_VERIFY_WITH_TIMEOUT(asked.has_value(), 20000);
        QCOMPARE(*asked, 0);
        QCOMPARE(recorded(QStringLiteral("media_request")), QList<QJsonObject>());
        QVERIFY(SyncService::isRefusedMedia(id, *m_pool));
    }

    // A launch on the temporary stand-in (the database could not be
    // opened) runs the media repair too. It sees none of the real rows; the
    // refusals recorded on the real database must survive it, so that the
    // next launch there still asks for none of those pictures. The stand-in
    // neither asks peers for anything nor takes the list of an earlier
    // version's settings, which is moved into the real database once.
    void refusalsSurviveALaunchOnTheStandIn()
    {
        m_sync->mediaDatabase = nullptr;
        DatabasePool& shared = DatabaseManager::shared().dbPool();
        QCOMPARE(shared.path(), DatabaseManager::databasePath());
        const QStringList refused{QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964a1"),
                                  QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964a2")};
        const QString fromSettings = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964a3");
        const auto forget = [&] {
            shared.write([&](Database& db) {
                for (const QString& id : refused + QStringList{fromSettings})
                    db.execute(QStringLiteral("DELETE FROM event WHERE id = ?"), {id});
                if (!db.fetchAll(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'refusedMedia'")).empty())
                    db.execute(QStringLiteral("DELETE FROM refusedMedia"));
            });
        };
        forget();
        const auto clean = qScopeGuard(forget);
        shared.write([&](Database& db) {
            for (const QString& id : refused + QStringList{fromSettings})
                Records::insert(db, row(id, QStringLiteral("image"), QStringLiteral("image")));
        });
        for (const QString& id : refused)
            SyncService::rememberRefusedMedia(id);
        const auto migrate = [](DatabasePool& moved) { DatabaseManager::migrator().migrate(moved); };
        const auto backToReal = [&] { shared.moveTo(DatabaseManager::databasePath(), {}, migrate); };
        auto back = qScopeGuard(backToReal);
        const auto repair = [&] {
            std::optional<int> asked;
            m_sync->requestMissingMedia([&](int requested) { asked = requested; });
            [&] { QTRY_VERIFY_WITH_TIMEOUT(asked.has_value(), 20000); }();
            return asked.value_or(-1);
        };

        shared.moveTo(DatabaseManager::fallbackDatabasePath(), {}, migrate);
        UserDefaults::shared().set(QLatin1String(SyncService::refusedMediaKey), QVariantList{fromSettings.toUpper()});
        QCOMPARE(repair(), 0);
        QVERIFY(!SyncService::isRefusedMedia(fromSettings));
        QVERIFY(UserDefaults::shared().contains(QLatin1String(SyncService::refusedMediaKey)));
        back.dismiss();
        backToReal();

        QCOMPARE(repair(), 0);
        QCOMPARE(recorded(QStringLiteral("media_request")), QList<QJsonObject>());
        for (const QString& id : refused + QStringList{fromSettings})
            QVERIFY2(SyncService::isRefusedMedia(id.toUpper()), qPrintable(id));
        QVERIFY(!UserDefaults::shared().contains(QLatin1String(SyncService::refusedMediaKey)));
    }

    // While the temporary stand-in holds the history, neither a bootstrap
    // nor a media request is served from it: the asker would take this
    // session's few rows for the whole history.
    void nothingIsServedFromTheStandIn()
    {
        m_sync->mediaDatabase = nullptr;
        DatabasePool& shared = DatabaseManager::shared().dbPool();
        const auto migrate = [](DatabasePool& moved) { DatabaseManager::migrator().migrate(moved); };
        shared.moveTo(DatabaseManager::fallbackDatabasePath(), {}, migrate);
        const auto back = qScopeGuard([&] {
            shared.write([](Database& db) { db.execute(QStringLiteral("DELETE FROM event WHERE id LIKE 'stand-in-%'")); });
            shared.moveTo(DatabaseManager::databasePath(), {}, migrate);
        });
        const QString path = ClipboardPersistence::saveImageToFile(QImage::fromData(pngBytes()), QUuid::createUuid());
        shared.write([&](Database& db) {
            Records::insert(db, row(QStringLiteral("stand-in-text"), QStringLiteral("text"), QStringLiteral("text")));
            Records::insert(db, row(QStringLiteral("stand-in-image"), QStringLiteral("image"), QStringLiteral("image"), path));
        });
        LogMark log;

        offMainThread([&] {
            m_sync->serveBootstrap(kRequester, {}, std::nullopt);
            m_sync->serveMediaRequest(kRequester, {QStringLiteral("stand-in-image")});
        });

        QCOMPARE(m_service->mailboxEnvelopes().size(), 0);
        QCOMPARE(log.messages(),
                 (QStringList{QStringLiteral("[Sync] Bootstrap for mac-R not served: the database is a temporary stand-in"),
                              QStringLiteral("[Sync] Media request from mac-R not served: the database is a temporary "
                                             "stand-in")}));
    }

    // The list is bounded: past the bound the oldest refusals go first,
    // also when an earlier version's settings held more. A refusal writes
    // one row, not the settings file.
    void refusalsAreBounded()
    {
        const int bound = SyncService::maxRefusedMedia;
        const auto id = [](int n) { return QStringLiteral("old-%1").arg(n, 6, 10, QLatin1Char('0')); };
        QVariantList old;
        for (int n = 0; n < bound + 50; ++n)
            old << id(n);
        old << id(7);
        UserDefaults::shared().set(QLatin1String(SyncService::refusedMediaKey), old);
        const auto count = [&] {
            return m_pool->read([](Database& db) { return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM refusedMedia")).toInt(); });
        };

        QVERIFY(!SyncService::isRefusedMedia(id(49), *m_pool));
        QVERIFY(SyncService::isRefusedMedia(id(50).toUpper(), *m_pool));
        QVERIFY(SyncService::isRefusedMedia(id(bound + 49), *m_pool));
        QCOMPARE(count(), bound);
        QVERIFY(!UserDefaults::shared().contains(QLatin1String(SyncService::refusedMediaKey)));

        SyncService::rememberRefusedMedia(QStringLiteral("NEW-1"), *m_pool);
        SyncService::rememberRefusedMedia(id(bound + 10), *m_pool); // already held
        QCOMPARE(count(), bound);
        QVERIFY(SyncService::isRefusedMedia(QStringLiteral("new-1"), *m_pool));
        QVERIFY(!SyncService::isRefusedMedia(id(50), *m_pool));
        QVERIFY(SyncService::isRefusedMedia(id(51), *m_pool));
        QVERIFY(!UserDefaults::shared().contains(QLatin1String(SyncService::refusedMediaKey)));
    }

    // A missing blob is asked for again after doubling waits up to the
    // retry count, then the failure is logged; a blob that turns up
    // meanwhile is stored.
    void retries_data()
    {
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("refusals"); // answers before the blob; -1: no blob at all
        QTest::addColumn<int>("downloads");
        QTest::addColumn<bool>("stored");
        QTest::newRow("no retries: once") << 0 << -1 << 1 << false;
        QTest::newRow("negative counts as none") << -1 << -1 << 1 << false;
        QTest::newRow("four retries spent") << 4 << -1 << 5 << false;
        QTest::newRow("blob arrives after two") << 4 << 2 << 3 << true;
    }
    void retries()
    {
        QFETCH(int, retries);
        QFETCH(int, refusals);
        QFETCH(int, downloads);
        QFETCH(bool, stored);
        const QString envelope = QStringLiteral("ENV-R");
        insert({row(QStringLiteral("e5"), QStringLiteral("voice"), QStringLiteral("audio"))});
        offer(envelope, refusals >= 0 ? std::optional<QByteArray>(wavBytes()) : std::nullopt);
        for (int n = 0; n < refusals; ++n)
            m_service->queueResponse(QStringLiteral("/api/mailbox/envelopes/%1/blob/").arg(envelope),
                                     {.status = 404, .body = R"({"detail":"No blob for this device."})"});
        LogMark log;

        m_sync->fetchEnvelopeBlob(envelope, received(QStringLiteral("e5"), QStringLiteral("audio")), retries);
        settle();

        QCOMPARE(blobDownloads(envelope), downloads);
        const QString failure = QStringLiteral("[Sync] Blob fetch failed for e5: Server error 404: blob download failed");
        QCOMPARE(log.messages().count(failure), stored ? 0 : 1);
        QCOMPARE(storedPath(QStringLiteral("e5")), stored ? std::optional<QString>(QStringLiteral("e5.wav")) : std::nullopt);
    }

    // A relay or proxy that announces fewer bytes than the blob it sends
    // (Content-Length 16) hands over a cut blob that does not open: it is
    // fetched again and stored whole.
    void shortContentLengthIsFetchedAgain_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::newRow("image") << "image";
        QTest::newRow("audio") << "audio";
    }
    void shortContentLengthIsFetchedAgain()
    {
        QFETCH(QString, contentType);
        const bool audio = contentType == u"audio";
        const QString id = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff");
        keys(true);
        insert({row(id, audio ? QStringLiteral("voice") : QStringLiteral("image"), contentType)});
        const QByteArray bytes = audio ? wavBytes() : pngBytes();
        const QByteArray sealed = *E2EEManager::encrypt(bytes, SecureBytes::copyOf(key('k')));
        const QString envelope = QStringLiteral("ENV-S");
        offer(envelope, sealed);
        FakeService::Response shortHead;
        shortHead.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 16\r\n\r\n" + sealed;
        shortHead.ending = FakeService::Response::Ending::close;
        m_service->queueResponse(QStringLiteral("/api/mailbox/envelopes/%1/blob/").arg(envelope), shortHead);
        LogMark log;

        m_sync->fetchEnvelopeBlob(envelope, received(id, contentType, true), 4);
        settle();

        QCOMPARE(blobDownloads(envelope), 2);
        QVERIFY2(log.messages().contains(QStringLiteral("[Sync] Stored blob for ") + id),
                 qPrintable(log.messages().join('\n')));
        QVERIFY(log.messages().filter(QStringLiteral("Could not decrypt")).isEmpty());
        const QString folder = audio ? VoicePersistence::audioDirectory() : ClipboardPersistence::imagesDirectory();
        QCOMPARE(entries(folder).size(), 1);
        QFile file(QDir(folder).filePath(entries(folder).first()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (audio)
            QCOMPARE(file.readAll(), bytes);
        else
            QCOMPARE(QImage::fromData(file.readAll()), QImage::fromData(bytes));
    }

    // A relay that announces the largest blob (512 MiB), sends some of it
    // and then holds the answer open holds up no other fetch: a picture
    // asked for meanwhile is stored while the held one is still downloading,
    // under the whole budget.
    void relayAnnouncingMoreThanItSendsHoldsUpNoOtherFetch()
    {
        // Longer than any wait here: the held answer ends when the test ends it.
        APIClient::shared().blobTimeoutMs = 600'000;
        const auto end = qScopeGuard([this] {
            m_service->closeOpenAnswers();
            APIClient::shared().blobTimeoutMs = APIClient::defaultBlobTimeoutMs;
        });
        const QString held = QStringLiteral("ENV-HELD");
        const QString heldId = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964c0");
        const QString picture = QStringLiteral("ENV-PICTURE");
        const QString pictureId = QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964c1");
        insert({row(heldId, QStringLiteral("image"), QStringLiteral("image")),
                row(pictureId, QStringLiteral("image"), QStringLiteral("image"))});
        offer(held, std::nullopt);
        offer(picture, pngBytes());
        FakeService::Response holding;
        holding.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                      + QByteArray::number(SyncService::maxBlobBytes) + "\r\n\r\n";
        // Sent as the client takes it, more than the kernel's buffers hold
        // on their own, then nothing more.
        holding.streamBytes = 16ll * 1024 * 1024;
        holding.ending = FakeService::Response::Ending::stayOpen;
        m_service->setResponse(QStringLiteral("/api/mailbox/envelopes/%1/blob/").arg(held), holding);

        m_sync->fetchEnvelopeBlob(held, received(heldId, QStringLiteral("image")), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->streamedBytes() >= holding.streamBytes && m_sync->blobFetchBytesHeld() > 0,
                                 ZX_TRY_TIMEOUT_MS);
        m_sync->fetchEnvelopeBlob(picture, received(pictureId, QStringLiteral("image")), 0);
        QTRY_VERIFY_WITH_TIMEOUT(storedPath(pictureId).has_value(), ZX_TRY_TIMEOUT_MS);
        QCOMPARE(m_sync->blobFetchesInFlight(), 1);
        QVERIFY(m_sync->blobFetchBytesHeld() < m_sync->blobFetchBytes);

        m_service->closeOpenAnswers();
        settle();
        QCOMPARE(storedPath(heldId), std::nullopt);
        QCOMPARE(m_sync->blobFetchBytesHeld(), 0);
    }

    // A row already pointing at an existing file downloads nothing; one
    // whose file is gone is fetched again.
    void alreadyStored()
    {
        QDir().mkpath(VoicePersistence::audioDirectory());
        QFile kept(QDir(VoicePersistence::audioDirectory()).filePath(QStringLiteral("x.m4a")));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("kept");
        kept.close();
        insert({row(QStringLiteral("x"), QStringLiteral("voice"), QStringLiteral("audio"), QStringLiteral("x.m4a")),
                row(QStringLiteral("y"), QStringLiteral("voice"), QStringLiteral("audio"), QStringLiteral("y.m4a"))});
        offer(QStringLiteral("ENV-X"), wavBytes());
        offer(QStringLiteral("ENV-Y"), wavBytes());

        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-X"), received(QStringLiteral("x"), QStringLiteral("audio")), 0);
        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-Y"), received(QStringLiteral("y"), QStringLiteral("audio")), 0);
        settle();

        QCOMPARE(blobDownloads(QStringLiteral("ENV-X")), 0);
        QCOMPARE(blobDownloads(QStringLiteral("ENV-Y")), 1);
        QCOMPARE(storedPath(QStringLiteral("y")), QStringLiteral("y.wav"));
    }

    // An image row that names a file outside the images folder (a page or
    // another device set the path) holds no file of ours: its blob is
    // fetched and stored under the id's own name, and the row then points
    // there, never at the outside file.
    void imageNamingAnOutsideFileIsFetched()
    {
        QTemporaryDir elsewhere;
        QFile outside(elsewhere.filePath(QStringLiteral("id_ed25519")));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.write("PRIVATE-KEY-MARKER");
        outside.close();
        const QString id = QStringLiteral("5A1B7C3D-2E4F-4A6B-8C9D-0E1F2A3B4C5D");
        insert({row(id, QStringLiteral("image"), QStringLiteral("image"), outside.fileName())});
        offer(QStringLiteral("ENV-I"), pngBytes());

        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-I"), received(id, QStringLiteral("image")), 0);
        settle();

        QCOMPARE(blobDownloads(QStringLiteral("ENV-I")), 1);
        QCOMPARE(storedPath(id), QDir(ClipboardPersistence::imagesDirectory()).filePath(id + QStringLiteral(".png")));
    }

    // Each download holds a whole blob: never more than four at once, the
    // rest wait their turn and all end stored.
    void atMostFourDownloadsAtOnce()
    {
        constexpr int kFetches = 10;
        m_service->holdMailboxBlobDownloads();
        std::vector<EventRecord> rows;
        for (int n = 0; n < kFetches; ++n)
            rows.push_back(row(QStringLiteral("a%1").arg(n), QStringLiteral("voice"), QStringLiteral("audio")));
        insert(rows);
        for (int n = 0; n < kFetches; ++n)
            offer(QStringLiteral("ENV-%1").arg(n), wavBytes());

        for (int n = 0; n < kFetches; ++n)
            m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-%1").arg(n),
                                      received(QStringLiteral("a%1").arg(n), QStringLiteral("audio")), 0);
        qsizetype most = 0;
        int rounds = 0;
        while (m_sync->blobFetchesInFlight() > 0 && rounds < 3 * kFetches) {
            // Every running fetch has reached the service, however late a busy
            // machine starts the ones that took a released one's place.
            QTRY_VERIFY(m_service->heldMailboxBlobDownloads()
                        >= std::min<qsizetype>(SyncService::maxConcurrentBlobDownloads, m_sync->blobFetchesInFlight()));
            QCoreApplication::processEvents();
            most = std::max(most, m_service->heldMailboxBlobDownloads());
            m_service->releaseMailboxBlobDownloads();
            ++rounds;
        }
        settle();

        QCOMPARE(most, qsizetype(SyncService::maxConcurrentBlobDownloads));
        QCOMPARE(entries(VoicePersistence::audioDirectory()).size(), kFetches);
    }

    // A blob over the byte limit is refused with the failure line and
    // leaves no file; a plain download stops at the limit too.
    void byteLimit()
    {
        APIClient::shared().maxDownloadBytes = 1024;
        insert({row(QStringLiteral("big"), QStringLiteral("voice"), QStringLiteral("audio"))});
        offer(QStringLiteral("ENV-B"), wavBytes() + QByteArray(4096, 'w'));
        LogMark log;

        m_sync->fetchEnvelopeBlob(QStringLiteral("ENV-B"), received(QStringLiteral("big"), QStringLiteral("audio")), 0);
        settle();

        QVERIFY2(log.messages().contains(QStringLiteral(
                     "[Sync] Blob fetch failed for big: The download is larger than 1024 bytes and was stopped")),
                 qPrintable(log.messages().join('\n')));
        QCOMPARE(entries(VoicePersistence::audioDirectory()), QStringList());
        QCOMPARE(storedPath(QStringLiteral("big")), std::nullopt);

        m_service->setResponse(QStringLiteral("/files/big"),
                               {.contentType = "application/octet-stream", .body = QByteArray(4096, 'b')});
        m_service->setResponse(QStringLiteral("/files/small"),
                               {.contentType = "application/octet-stream", .body = QByteArray(1024, 's')});
        QCOMPARE(failureOf(APIClient::shared().download(m_service->url(QStringLiteral("/files/big")).toString())),
                 QStringLiteral("NetworkError %1").arg(int(QNetworkReply::UnknownContentError)));
        QCOMPARE(failureOf(APIClient::shared().download(m_service->url(QStringLiteral("/files/small")).toString())),
                 QString());
    }

    // The repair asks for live clipboard images and recordings whose file
    // is missing or that never got one, in requests of at most 500 ids
    // under lower-case ids, and completes with the number asked for.
    void mediaRepair_data()
    {
        QTest::addColumn<int>("missing");
        QTest::addColumn<int>("recordings"); // of them
        QTest::addColumn<QList<int>>("chunks");
        QTest::newRow("none") << 0 << 0 << QList<int>{};
        QTest::newRow("some") << 3 << 0 << QList<int>{3};
        QTest::newRow("recordings") << 2 << 2 << QList<int>{2};
        QTest::newRow("three requests") << 1203 << 3 << QList<int>{500, 500, 203};
    }
    void mediaRepair()
    {
        QFETCH(int, missing);
        QFETCH(int, recordings);
        QFETCH(QList<int>, chunks);
        const QString present = ClipboardPersistence::saveImageToFile(QImage::fromData(pngBytes()), QUuid::createUuid());
        QVERIFY(QDir().mkpath(VoicePersistence::audioDirectory()));
        QFile heard(QDir(VoicePersistence::audioDirectory()).filePath(QStringLiteral("heard.m4a")));
        QVERIFY(heard.open(QIODevice::WriteOnly));
        heard.write("audio");
        heard.close();
        std::vector<EventRecord> rows{row(QStringLiteral("has-file"), QStringLiteral("image"), QStringLiteral("image"), present),
                                      row(QStringLiteral("heard"), QStringLiteral("recording"), QStringLiteral("audio"),
                                          QStringLiteral("heard.m4a")),
                                      row(QStringLiteral("text"), QStringLiteral("text"), QStringLiteral("text"))};
        for (const QString& contentType : {QStringLiteral("image"), QStringLiteral("audio")}) {
            EventRecord deleted = row(QStringLiteral("deleted-") + contentType,
                                      contentType == u"audio" ? QStringLiteral("recording") : QStringLiteral("image"),
                                      contentType);
            deleted.isDeleted = true;
            rows.push_back(deleted);
        }
        QStringList expected;
        for (int n = 0; n < missing; ++n) {
            const QString id = QStringLiteral("m%1").arg(n, 4, 10, QLatin1Char('0'));
            const bool recording = n < recordings;
            const QString name = id + (recording ? QStringLiteral(".m4a") : QStringLiteral(".png"));
            // Every other one received without a path.
            rows.push_back(row(id, recording ? QStringLiteral("recording") : QStringLiteral("image"),
                               recording ? QStringLiteral("audio") : QStringLiteral("image"),
                               n % 2 ? std::nullopt
                                     : std::optional<QString>(recording ? name : QStringLiteral("/nowhere/") + name),
                               n));
            expected << id;
        }
        insert(rows);
        LogMark log;

        std::optional<int> asked;
        m_sync->requestMissingMedia([&](int requested) { asked = requested; });
        QTRY_VERIFY_WITH_TIMEOUT(asked.has_value(), 20000);

        QCOMPARE(*asked, missing);
        QStringList sent;
        QList<int> sizes;
        for (const QJsonObject& body : recorded(QStringLiteral("media_request"))) {
            const QString id = body[u"id"].toString();
            QCOMPARE(id, id.toLower());
            QVERIFY(!QUuid::fromString(id).isNull());
            QCOMPARE(body[u"recipient_device_id"].toString(), QStringLiteral("*"));
            QCOMPARE(body[u"payload"][u"requester_device_id"].toString(), kSelf);
            const QJsonArray ids = body[u"payload"][u"event_ids"].toArray();
            sizes << int(ids.size());
            for (const QJsonValue& value : ids)
                sent << value.toString();
        }
        QCOMPARE(sizes, chunks);
        std::sort(sent.begin(), sent.end());
        QCOMPARE(sent, expected);
        const QString line = QStringLiteral("[Media] Requesting %1 missing blobs from peers and vault").arg(missing);
        QCOMPARE(log.messages().count(line), missing ? 1 : 0);
    }

    // A request names at most 200 ids served, however many it asked; this
    // device's own request is not served; what is held with a file goes out
    // as an envelope and its blob, sealed while the account seals.
    void mediaRequest_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::newRow("plain") << false;
        QTest::newRow("sealed") << true;
    }
    void mediaRequest()
    {
        QFETCH(bool, sealed);
        keys(sealed);
        const QByteArray png = pngBytes(qRgb(1, 2, 3));
        const QString path = ClipboardPersistence::saveImageToFile(QImage::fromData(png), QUuid::createUuid());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        insert({row(QStringLiteral("held"), QStringLiteral("image"), QStringLiteral("image"), path),
                row(QStringLiteral("no-file"), QStringLiteral("image"), QStringLiteral("image"), QStringLiteral("/nowhere.png")),
                row(QStringLiteral("late"), QStringLiteral("image"), QStringLiteral("image"), path)});
        QStringList asked{QStringLiteral("held"), QStringLiteral("no-file"), QStringLiteral("unknown")};
        for (int n = asked.size(); n < 100'000; ++n)
            asked << QStringLiteral("x%1").arg(n);
        asked[250] = QStringLiteral("late"); // beyond the 200 served
        LogMark log;

        offMainThread([&] {
            m_sync->serveMediaRequest(kSelf, asked);
            m_sync->serveMediaRequest(kRequester, asked);
        });

        const QList<QJsonObject> envelopes = recorded(QStringLiteral("event_upsert"));
        const int served = int(envelopes.size());
        QVERIFY(served <= 1);
        QCOMPARE(log.messages().filter(QStringLiteral("[Sync] Media request")),
                 (QStringList{QStringLiteral("[Sync] Media request from mac-R capped: 100000 asked, 200 served"),
                              QStringLiteral("[Sync] Media request served: %1 of 200 to mac-R").arg(served)}));
        QCOMPARE(served, 1);
        const QJsonObject body = envelopes.first();
        QCOMPARE(body[u"recipient_device_id"].toString(), kRequester);
        QCOMPARE(body[u"payload"][u"id"].toString(), QStringLiteral("held"));
        QVERIFY(body[u"payload"][u"blob_follows"].toBool());
        const QByteArray blob = *m_service->mailboxBlob(body[u"id"].toString());
        if (sealed) {
            QVERIFY(!blob.contains(stored));
            QCOMPARE(m_keys->openBlob(blob), std::optional<QByteArray>(stored));
        } else {
            QCOMPARE(blob, stored);
        }
    }

    // The engine answers the media half of a bootstrap itself: the 500
    // newest media rows at most, with a line when it capped; nothing and no
    // line when there is no media.
    void bootstrapMedia_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("none") << 0 << QStringList{};
        QTest::newRow("some") << 3 << QStringList{QStringLiteral("[Sync] Bootstrap media served: 0 blobs to mac-R")};
        QTest::newRow("capped") << 501
                                << QStringList{QStringLiteral("[Sync] Bootstrap media capped at 500 newest; older media not re-sent"),
                                               QStringLiteral("[Sync] Bootstrap media served: 0 blobs to mac-R")};
    }
    void bootstrapMedia()
    {
        QFETCH(int, rows);
        QFETCH(QStringList, lines);
        std::vector<EventRecord> events;
        for (int n = 0; n < rows; ++n)
            events.push_back(row(QStringLiteral("b%1").arg(n), QStringLiteral("image"), QStringLiteral("image"),
                                 QStringLiteral("/nowhere/b.png"), n));
        insert(events);
        LogMark log;

        offMainThread([&] { m_sync->serveBootstrapBlobs(kRequester, {}, std::nullopt); });

        QCOMPARE(log.messages().filter(QStringLiteral("[Sync] Bootstrap media")), lines);
    }

    // The bootstrap request goes to every other device as a bulk post of
    // one envelope carrying this device's watermarks.
    void bootstrapRequest()
    {
        EventRecord first = row(QStringLiteral("w1"), QStringLiteral("text"), QStringLiteral("text"));
        first.originSeq = 7;
        insert({first});
        LogMark log;

        offMainThread([&] { m_sync->requestBootstrap(); });

        QCOMPARE(m_service->requests(QStringLiteral("/api/mailbox/envelopes/bulk/")).size(), 1);
        const QList<QJsonObject> requests = recorded(QStringLiteral("bootstrap_request"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first()[u"channel"].toString(), QStringLiteral("*"));
        QCOMPARE(requests.first()[u"recipient_device_id"].toString(), QStringLiteral("*"));
        QCOMPARE(requests.first()[u"payload"].toObject(),
                 (QJsonObject{{"requester_device_id", kSelf}, {"watermarks", QJsonObject{{"mac-A", 7}}}}));
        QVERIFY(log.messages().contains(QStringLiteral("[Sync] Bootstrap requested with 1 watermarks")));
    }
};

ZX_TEST_MAIN(TestSyncMedia)
#include "TestSyncMedia.moc"
