#include "SyncService.h"

#include "Clipboard/ClipboardPersistence.h"
#include "Clipboard/ImageFileDecoder.h"
#include "Database/DatabaseError.h"
#include "Logging/Logger.h"
#include "Platform/ByteBudget.h"
#include "Platform/Dispatch.h"
#include "Platform/FileSystemError.h"
#include "Platform/NetworkError.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/SyncConfiguration.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <deque>
#include <utility>

// Fetching the media blob of a received event: a few downloads at a time,
// retried with doubling waits, opened with the content key and stored as the
// event's file.

static_assert(SyncService::maxBlobBytes == APIClient::defaultMaxDownloadBytes);

namespace {

// The wait after failed attempt n is 2^n times the base; beyond this the
// doubling would overflow the delay.
constexpr int kMaxBlobRetries = 20;

} // namespace

QString SyncService::mediaErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const APIError& api) {
        return api.errorDescription();
    } catch (const DatabaseError& database) {
        return database.localizedDescription();
    } catch (const NetworkError& network) {
        return network.localizedDescription();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

namespace {

void logFailure(const QString& eventId, const QString& error)
{
    LOG(QStringLiteral("[Sync] Blob fetch failed for %1: %2").arg(eventId, error));
}

// Writes through a temporary file renamed into place, so that a cut-off
// write never leaves a file the already-stored check would take as whole.
void writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(file.errorString(), path);
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(reason, path);
    }
    if (!file.commit())
        throw FileSystemError(file.errorString(), path);
}

} // namespace

// One fetch with everything it needs, so that it never reaches into the
// engine that started it.
struct SyncService::BlobFetch {
    QString envelopeId;
    SyncEvent event;
    int limit = 0;
    int attempt = 0;
    int baseDelayMs = 1000;
    // The fetches' byte budget (the pool's, which outlives every fetch)
    // and its size.
    ByteBudget* budget = nullptr;
    qint64 budgetBytes = 0;
    DatabasePool* db = nullptr;
    E2EEManager* keys = nullptr;
    std::function<void()> reloadHistory;
};

struct SyncService::BlobFetchPool {
    ByteBudget bytes;
    std::mutex lock;
    std::deque<BlobFetch> waiting;
    int running = 0;
    std::atomic<int> inFlight{0};
};

namespace {

// The row's media file is there already, found as a push or a media
// request would find it: a path of another kind names no file of ours.
bool isAlreadyStored(DatabasePool& db, const QString& eventId)
{
    std::optional<EventRecord> row;
    try {
        row = db.read([&](Database& connection) { return EventRecord::fetchById(connection, eventId); });
    } catch (const std::exception&) {
        return false;
    }
    return row && SyncService::hasMediaFile(*row, VoicePersistence::audioDirectory());
}

// The path to record for the stored bytes; throws when they cannot be kept.
// Takes the bytes over so that an image's are freed once decoded, before
// its file form is made.
std::optional<QString> storeMedia(const SyncEvent& event, QByteArray bytes, DatabasePool& db)
{
    if (event.contentType == u"audio") {
        const QString folder = VoicePersistence::audioDirectory();
        if (!QDir().mkpath(folder))
            throw FileSystemError(QStringLiteral("The audio folder cannot be created"), folder);
        // The id comes from another device: one that is not a plain name
        // would place the file outside the folder.
        const QString stem = VoicePersistence::isPlainFileName(event.id) ? event.id : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString name = stem + u'.' + VoicePersistence::audioFileExtension(bytes);
        writeAtomically(QDir(folder).filePath(name), bytes);
        return name;
    }
    // Only a plain raster picture, checked for what its decode really takes
    // first: the process's image allocation limit is lifted for the
    // clipboard, so it alone would let a hostile header ask for gigabytes.
    // Its bytes stay in the decode budget until its file is written.
    bool tooLarge = false;
    ImageDecodeBudget::Permit decoding;
    const QImage image = ImageFileDecoder::decodeData(std::exchange(bytes, QByteArray()),
                                                      QStringLiteral("[Sync] Blob for ") + event.id, &tooLarge, &decoding);
    if (tooLarge) {
        SyncService::rememberRefusedMedia(event.id, db);
        return std::nullopt;
    }
    if (image.isNull()) {
        LOG(QStringLiteral("[Sync] Blob for %1 is not an image").arg(event.id));
        return std::nullopt;
    }
    QUuid uuid = QUuid::fromString(event.id);
    if (uuid.isNull())
        uuid = QUuid::createUuid();
    try {
        return ClipboardPersistence::saveImageToFile(image, uuid);
    } catch (const ClipboardPersistenceError& error) {
        if (error.code() != ClipboardPersistenceError::imageTooLarge)
            throw;
        // Its PNG form here is what is over the limit: it would be so again.
        LOG(QStringLiteral("[Sync] Blob for %1 is larger than %2 bytes as PNG; not kept")
                .arg(event.id)
                .arg(ClipboardPersistence::maxImageBytes));
        SyncService::rememberRefusedMedia(event.id, db);
        return std::nullopt;
    }
}

} // namespace

bool SyncService::isOnStandIn(const DatabasePool& db)
{
    // By its path, so that asking about another pool never opens the
    // application's database.
    const QString path = db.path();
    return path == DatabaseManager::fallbackDatabasePath() || path == u":memory:";
}

void SyncService::adoptRefusedMediaSetting(DatabasePool& db)
{
    const QString key = QLatin1String(refusedMediaKey);
    if (!UserDefaults::shared().contains(key) || isOnStandIn(db))
        return;
    const std::lock_guard lock(refusedMediaLock());
    const std::optional<QVariantList> ids = UserDefaults::shared().array(key);
    if (!ids) {
        UserDefaults::shared().remove(key);
        return;
    }
    try {
        db.write([&](Database& connection) {
            for (const QVariant& id : *ids)
                connection.execute(QStringLiteral("INSERT OR IGNORE INTO refusedMedia (eventId) VALUES (?)"),
                                   {id.toString().toLower()});
            keepRefusedMediaBound(connection);
        });
    } catch (const std::exception&) {
        // Kept in the setting; the next use tries again.
        LOG(QStringLiteral("[Sync] Could not move the refused pictures into the database: ")
            + mediaErrorText(std::current_exception()));
        return;
    }
    UserDefaults::shared().remove(key);
    LOG(QStringLiteral("[Sync] Moved %1 refused picture(s) from the settings into the database").arg(ids->size()));
}

void SyncService::keepRefusedMediaBound(Database& connection)
{
    // The order numbers are distinct, so at most the bound lie within it of
    // the newest.
    connection.execute(
        QStringLiteral("DELETE FROM refusedMedia WHERE seq <= (SELECT MAX(seq) FROM refusedMedia) - ?"),
        {qint64(maxRefusedMedia)});
}

bool SyncService::isRefusedMedia(const QString& eventId, DatabasePool& db)
{
    adoptRefusedMediaSetting(db);
    try {
        return db.read([&](Database& connection) {
            return connection
                .fetchValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM refusedMedia WHERE eventId = ?)"),
                            {eventId.toLower()})
                .toBool();
        });
    } catch (const std::exception&) {
        // Unreadable, it is fetched; a picture over the cap is refused again.
        return false;
    }
}

void SyncService::rememberRefusedMedia(const QString& eventId, DatabasePool& db)
{
    adoptRefusedMediaSetting(db);
    try {
        db.write([&](Database& connection) {
            connection.execute(QStringLiteral("INSERT OR IGNORE INTO refusedMedia (eventId) VALUES (?)"),
                               {eventId.toLower()});
            if (connection.changesCount() > 0)
                keepRefusedMediaBound(connection);
        });
    } catch (const std::exception&) {
        LOG(QStringLiteral("[Sync] Could not record the refusal of %1: %2")
                .arg(eventId, mediaErrorText(std::current_exception())));
    }
}

std::mutex& SyncService::refusedMediaLock()
{
    static std::mutex lock;
    return lock;
}

namespace {

// The blob, downloaded once `held` holds twice its length in the fetches'
// budget. The length is guessed first, and an attempt reads up to it
// whatever the head announces: a longer blob is asked for again at twice
// what arrived (or what its head announced, when less). So a fetch never
// holds more than four times what its relay sent the attempt before, and a
// relay that announces much and sends little holds up no other fetch.
QByteArray downloadBlob(const QString& envelopeId, ByteBudget& budget, qint64 budgetBytes, ByteBudget::Permit& held)
{
    APIClient& api = APIClient::shared();
    const qint64 most = api.maxDownloadBytes.load();
    qint64 length = std::min(SyncService::blobLengthGuess, most);
    for (;;) {
        held.release();
        held = budget.acquire(2 * length, budgetBytes);
        try {
            return APIClient::awaitResult(
                api.downloadEnvelopeBlob(envelopeId, SyncConfiguration::deviceID(), length));
        } catch (const NetworkError& cut) {
            const qint64 announced = cut.announcedBytes();
            if (cut.code() != APIError::answerTooLargeCode || length >= most || announced > most)
                throw;
            // `length` bytes arrived. None announced (chunked), or more sent
            // than announced: twice as many.
            const qint64 doubled = std::min(2 * length, most);
            length = announced > length ? std::min(announced, doubled) : doubled;
        }
    }
}

} // namespace

bool SyncService::runBlobFetch(const BlobFetch& fetch)
{
    const QString& eventId = fetch.event.id;
    if (fetch.attempt == 0 && isRefusedMedia(eventId, *fetch.db)) {
        LOG(QStringLiteral("[Sync] Blob for %1 was refused for its size before; not fetched again").arg(eventId));
        return false;
    }
    if (fetch.attempt == 0 && isAlreadyStored(*fetch.db, eventId))
        return false;

    // Kept until the blob is stored: its bytes live as long.
    ByteBudget::Permit held;
    QByteArray bytes;
    try {
        bytes = downloadBlob(fetch.envelopeId, *fetch.budget, fetch.budgetBytes, held);
    } catch (...) {
        if (fetch.attempt >= fetch.limit) {
            logFailure(eventId, mediaErrorText(std::current_exception()));
            return false;
        }
        return true;
    }

    if (fetch.event.encrypted) {
        if (fetch.keys->isEnabled()) {
            const auto opened = fetch.keys->openBlob(bytes);
            if (!opened) {
                // Bytes a relay or proxy cut or spoilt on the way open no
                // better than none: asked for again like a failed download.
                if (fetch.attempt < fetch.limit)
                    return true;
                LOG(QStringLiteral("[Sync] Could not decrypt blob for %1").arg(eventId));
                return false;
            }
            bytes = *opened;
        } else if (fetch.event.contentType == u"audio") {
            // Any bytes make a recording file: sealed ones kept as they are
            // would pass for the recording from then on.
            LOG(QStringLiteral("[Sync] Could not decrypt blob for %1").arg(eventId));
            return false;
        }
    }

    std::optional<QString> path;
    try {
        path = storeMedia(fetch.event, std::move(bytes), *fetch.db);
        if (!path)
            return false;
        fetch.db->write([&](Database& connection) {
            connection.execute(QStringLiteral("UPDATE event SET contentPath = ? WHERE id = ?"), {*path, eventId});
        });
    } catch (...) {
        logFailure(eventId, mediaErrorText(std::current_exception()));
        return false;
    }

    Dispatch::mainAsync([reload = fetch.reloadHistory, eventId] {
        if (reload)
            reload();
        LOG(QStringLiteral("[Sync] Stored blob for %1").arg(eventId));
    });
    return false;
}

// Gives its slot up once none waits.
void SyncService::drainBlobFetches(const std::shared_ptr<BlobFetchPool>& pool, BlobFetch fetch)
{
    for (;;) {
        if (runBlobFetch(fetch)) {
            // The wait holds no slot and no thread: a timer on the main
            // thread queues the next attempt.
            const int delayMs = fetch.baseDelayMs << fetch.attempt;
            ++fetch.attempt;
            Dispatch::mainAsync([pool, fetch, delayMs] {
                QTimer::singleShot(delayMs, QCoreApplication::instance(), [pool, fetch] { submitBlobFetch(pool, fetch); });
            });
        } else {
            --pool->inFlight;
        }
        std::lock_guard lock(pool->lock);
        if (pool->waiting.empty()) {
            --pool->running;
            return;
        }
        fetch = std::move(pool->waiting.front());
        pool->waiting.pop_front();
    }
}

void SyncService::submitBlobFetch(const std::shared_ptr<BlobFetchPool>& pool, BlobFetch fetch)
{
    {
        std::lock_guard lock(pool->lock);
        if (pool->running >= maxConcurrentBlobDownloads) {
            pool->waiting.push_back(std::move(fetch));
            return;
        }
        ++pool->running;
    }
    Dispatch::globalAsync([pool, fetch = std::move(fetch)] { drainBlobFetches(pool, fetch); });
}

std::shared_ptr<SyncService::BlobFetchPool> SyncService::makeBlobFetchPool()
{
    return std::make_shared<BlobFetchPool>();
}

bool SyncService::installMediaHooks()
{
    serveBootstrapBlobs = [this](const QString& to, const Watermarks& watermarks, const std::optional<QString>& since) {
        serveBootstrapMedia(to, watermarks, since);
    };
    reloadHistory = [] { scheduleHistoryReload(); };
    return true;
}

DatabasePool& SyncService::mediaPool() const
{
    return mediaDatabase ? *mediaDatabase : DatabaseManager::shared().dbPool();
}

E2EEManager& SyncService::mediaKeyManager() const
{
    return mediaKeys ? *mediaKeys : E2EEManager::shared();
}

int SyncService::blobFetchesInFlight() const
{
    return m_blobFetches->inFlight.load();
}

qint64 SyncService::blobFetchBytesHeld() const
{
    return m_blobFetches->bytes.heldBytes();
}

void SyncService::fetchEnvelopeBlob(const QString& envelopeId, const SyncEvent& event, int retries)
{
    BlobFetch fetch{envelopeId,
                    event,
                    std::clamp(retries, 0, kMaxBlobRetries),
                    0,
                    blobRetryBaseDelayMs,
                    &m_blobFetches->bytes,
                    blobFetchBytes,
                    &mediaPool(),
                    &mediaKeyManager(),
                    reloadHistory};
    ++m_blobFetches->inFlight;
    submitBlobFetch(m_blobFetches, std::move(fetch));
}
