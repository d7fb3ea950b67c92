#include "JSONMigration.h"

#include "ClipboardRecord.h"
#include "DatabaseError.h"
#include "DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/RegularFileReader.h"
#include "Platform/UserDefaults.h"
#include "RecordMapping.h"
#include "SyncOperationRecord.h"
#include "VoiceRecord.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStringDecoder>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The imported rows arrive after the schema's one-time copy of the older
// tables into `event` has run, so each step copies its own rows with the
// same statement, one id at a time. INSERT OR IGNORE never overwrites an
// event that already exists.
const QString kCopyClipboardItemToEvent = QStringLiteral(
    "    INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, author, contentType, content, contentPath, metadata, createdAt, updatedAt, isDeleted, synced)\n"
    "    SELECT id, 'clipboard.items', type, '', 'clipboard', 'system', 'text', contentText, imagePath,\n"
    "    json_object('isFavorite', json(CASE WHEN isFavorite THEN 'true' ELSE 'false' END),\n"
    "                 'imageHash', COALESCE(imageHash, ''), 'name', COALESCE(name, '')),\n"
    "    timestamp, timestamp, 0, 0\n"
    "    FROM clipboardItem\n"
    "    WHERE id = ?");

const QString kCopyVoiceRecordingToEvent = QStringLiteral(
    "    INSERT OR IGNORE INTO event (id, channel, type, sourceDevice, sourcePlugin, author, contentType, content, contentPath, metadata, createdAt, updatedAt, isDeleted, synced)\n"
    "    SELECT id, 'voice.items', 'recording', '', 'voice', 'system', 'audio', transcription, audioFileName,\n"
    "    json_object('isFavorite', json(CASE WHEN isFavorite THEN 'true' ELSE 'false' END),\n"
    "                 'duration', duration, 'recordingMode', recordingMode,\n"
    "                 'systemAudioFileName', COALESCE(systemAudioFileName, '')),\n"
    "    timestamp, timestamp, 0, 0\n"
    "    FROM voiceRecording\n"
    "    WHERE id = ?");

// A favourite whose event was copied from the older table earlier (by the
// history step, an earlier run, or the schema's copy) becomes a favourite
// there too. Events of this or other devices (non-empty source) are the
// user's own and are left alone.
const QString kMarkCopiedEventFavorite = QStringLiteral(
    "UPDATE event SET metadata = json_set(metadata, '$.isFavorite', json('true'))\n"
    "WHERE id = ? AND channel = 'clipboard.items' AND sourceDevice = ''");

// The whole store, or nothing when there is no file. Only a regular file up
// to the cap is read; anything else in a store's place is left untouched.
std::optional<QByteArray> readStoreFile(const QString& path)
{
    RegularFileReader::Result file = RegularFileReader::read(path, JSONMigration::maximumStoreFileSize);
    switch (file.status) {
    case RegularFileReader::Status::Read:
        return std::move(file.bytes);
    case RegularFileReader::Status::Missing:
        return std::nullopt;
    case RegularFileReader::Status::NotRegular:
        throw JSONMigrationError(path + ": not a regular file; left untouched");
    case RegularFileReader::Status::TooLarge:
        throw JSONMigrationError(path + QStringLiteral(": %1 bytes, more than the %2 an older store can hold; left untouched")
                                            .arg(file.size)
                                            .arg(JSONMigration::maximumStoreFileSize));
    case RegularFileReader::Status::GrewTooLarge:
        throw JSONMigrationError(path + ": grew past the size an older store can hold; left untouched");
    case RegularFileReader::Status::Failed:
        break;
    }
    throw JSONMigrationError(path + ": " + file.error);
}

// A path an older store names, kept only when it lies inside the
// application folder; others would point the history at any file.
std::optional<QString> pathInsideApplicationFolder(const std::optional<QString>& path)
{
    if (!path)
        return std::nullopt;
    const QString folder = QDir::cleanPath(AppPaths::applicationSupportDirectory()) + '/';
    const QString cleaned = QDir::cleanPath(*path);
    if (QDir::isAbsolutePath(*path) && cleaned.startsWith(folder) && !path->contains(QChar(0)))
        return cleaned;
    LOG("Import: dropped a path outside the application folder: " + *path);
    return std::nullopt;
}

// An audio file name, resolved in the application's audio folder: a plain
// name stays there, anything with a separator could leave it.
std::optional<QString> plainFileName(const std::optional<QString>& name)
{
    if (!name)
        return std::nullopt;
    if (!name->contains('/') && !name->contains(QChar(0)) && *name != QLatin1String(".") &&
        *name != QLatin1String(".."))
        return name;
    LOG("Import: dropped an audio file name that leaves the application folder: " + *name);
    return std::nullopt;
}

// The bytes as UTF-8 text; what is not valid UTF-8 becomes replacement
// characters, so such an entry still shows what can be read of it.
QString utf8Text(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder(bytes);
}

// The row an older clipboard entry becomes, or nothing for a type the
// clipboard does not know.
std::optional<ClipboardRecord> clipboardRecord(const JSONMigrationDecoders::ClipboardEntry& entry, bool isFavorite)
{
    ClipboardRecord record;
    record.id = entry.id;
    record.type = entry.typeRawValue;
    record.name = entry.name;
    record.timestamp = entry.timestamp;
    record.isFavorite = isFavorite;
    if (entry.typeRawValue == QLatin1String("text") || entry.typeRawValue == QLatin1String("url") ||
        entry.typeRawValue == QLatin1String("rtf"))
        record.contentText = utf8Text(entry.contentData);
    else if (entry.typeRawValue == QLatin1String("image"))
        record.imagePath = pathInsideApplicationFolder(utf8Text(entry.contentData));
    else
        return std::nullopt;
    return record;
}

// Writes an operation's bytes to its copy in the sync_files folder without
// following a link: a link there could aim the write at any file. Other
// write failures are ignored, as the row names the copy either way.
void writeSyncFileCopy(const QString& folder, const QString& fileName, const QByteArray& bytes)
{
    const QByteArray folderName = QFile::encodeName(folder);
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST)
        return;
    const int dir = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            throw JSONMigrationError(folder + ": not a folder (a link?); nothing written through it");
        return;
    }
    const auto closeFolder = qScopeGuard([dir] { ::close(dir); });
    const int fd = ::openat(dir, QFile::encodeName(fileName).constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            throw JSONMigrationError(folder + '/' + fileName + ": a link; nothing written through it");
        return;
    }
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw JSONMigrationError(folder + '/' + fileName + ": not a regular file; nothing written");
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        written += put;
    }
}

template <class T>
std::vector<T> decodeStore(const QString& path, const QByteArray& bytes, const JSONMigrationDecoders::Decoder<T>& decode)
{
    if (!decode)
        throw JSONMigrationError(path + ": no decoder for this store");
    QString reason;
    auto entries = decode(bytes, &reason);
    if (!entries)
        throw JSONMigrationError(path + ": " + reason);
    return std::move(*entries);
}

// The common frame of a step: nothing to do without the file; otherwise
// decode it whole, store it in one transaction, and only then rename it.
template <class T, class Store>
void runStep(const QString& fileName, const QString& noun, const JSONMigrationDecoders::Decoder<T>& decode, Store store)
{
    const QString path = JSONMigration::filePath(fileName);
    const std::optional<QByteArray> bytes = readStoreFile(path);
    if (!bytes)
        return;
    const std::vector<T> entries = decodeStore(path, *bytes, decode);
    store(entries);
    // A name already taken (an earlier ".bak") leaves the file where it is.
    QFile::rename(path, path + QStringLiteral(".bak"));
    LOG("Migrated " + QString::number(entries.size()) + noun);
}

// Imports under way, and the work waiting for the last of them to end.
struct ImportGate {
    std::mutex mutex;
    int running = 0;
    std::vector<std::function<void()>> waiting;
};

ImportGate& importGate()
{
    static ImportGate* gate = new ImportGate;
    return *gate;
}

void beginImport()
{
    std::lock_guard lock(importGate().mutex);
    ++importGate().running;
}

void endImport()
{
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(importGate().mutex);
        if (--importGate().running == 0)
            ready.swap(importGate().waiting);
    }
    for (const auto& work : ready)
        work();
}

} // namespace

JSONMigrationError::JSONMigrationError(QString description)
    : m_description(std::move(description)), m_what(m_description.toUtf8())
{
}

QString JSONMigration::filePath(const QString& fileName)
{
    return AppPaths::applicationSupportDirectory() + '/' + fileName;
}

void JSONMigration::migrateIfNeeded(const JSONMigrationDecoders& decoders, std::function<void()> completion)
{
    beginImport();
    const auto ended = qScopeGuard(endImport);
    DatabasePool& pool = DatabaseManager::shared().dbPool();
    // Each file on its own: a bad one must not keep the others out.
    bool allSucceeded = true;
    for (auto step : {&migrateClipboardHistory, &migrateFavorites, &migrateVoiceRecordings, &migrateSyncQueue}) {
        try {
            step(pool, decoders);
        } catch (const DatabaseError& error) {
            allSucceeded = false;
            LOG("JSON SQLite migration failed: " + error.localizedDescription());
        } catch (const JSONMigrationError& error) {
            allSucceeded = false;
            LOG("JSON SQLite migration failed: " + error.localizedDescription());
        } catch (const std::exception& error) {
            allSucceeded = false;
            LOG("JSON SQLite migration failed: " + QString::fromUtf8(error.what()));
        }
    }
    if (allSucceeded) {
        UserDefaults::shared().set(completionKey, true);
        LOG("JSON SQLite migration complete");
    }
    if (completion)
        Dispatch::mainAsync(std::move(completion));
}

void JSONMigration::migrateInBackground(const JSONMigrationDecoders& decoders, std::function<void()> completion)
{
    beginImport();
    Dispatch::globalAsync([decoders, completion = std::move(completion)]() mutable {
        const auto ended = qScopeGuard(endImport);
        migrateIfNeeded(decoders, std::move(completion));
    });
}

void JSONMigration::afterImports(std::function<void()> work)
{
    {
        std::lock_guard lock(importGate().mutex);
        if (importGate().running > 0) {
            importGate().waiting.push_back(std::move(work));
            return;
        }
    }
    work();
}

void JSONMigration::migrateClipboardHistory(DatabasePool& pool, const JSONMigrationDecoders& decoders)
{
    runStep(clipboardHistoryFileName, QStringLiteral(" clipboard items"), decoders.clipboardItems,
            [&](const std::vector<JSONMigrationDecoders::ClipboardEntry>& items) {
                pool.write([&](Database& db) {
                    for (const auto& item : items) {
                        const auto record = clipboardRecord(item, false);
                        if (!record)
                            continue;
                        Records::insert(db, *record, QStringLiteral("IGNORE"));
                        db.execute(kCopyClipboardItemToEvent, {record->id});
                    }
                });
            });
}

void JSONMigration::migrateFavorites(DatabasePool& pool, const JSONMigrationDecoders& decoders)
{
    runStep(favoritesFileName, QStringLiteral(" favorites"), decoders.clipboardItems,
            [&](const std::vector<JSONMigrationDecoders::ClipboardEntry>& items) {
                pool.write([&](Database& db) {
                    for (const auto& item : items) {
                        if (auto stored = Records::fetchOne<ClipboardRecord>(db, QStringLiteral("id = ?"), {item.id})) {
                            stored->isFavorite = true;
                            Records::update(db, *stored);
                        } else {
                            const auto record = clipboardRecord(item, true);
                            if (!record)
                                continue;
                            Records::insert(db, *record);
                        }
                        db.execute(kCopyClipboardItemToEvent, {item.id});
                        db.execute(kMarkCopiedEventFavorite, {item.id});
                    }
                });
            });
}

void JSONMigration::migrateVoiceRecordings(DatabasePool& pool, const JSONMigrationDecoders& decoders)
{
    runStep(voiceRecordingsFileName, QStringLiteral(" voice recordings"), decoders.voiceRecordings,
            [&](const std::vector<VoiceRecord>& recordings) {
                pool.write([&](Database& db) {
                    for (VoiceRecord record : recordings) {
                        record.audioFileName = plainFileName(record.audioFileName);
                        Records::insert(db, record, QStringLiteral("IGNORE"));
                        db.execute(kCopyVoiceRecordingToEvent, {record.id});
                    }
                });
            });
}

void JSONMigration::migrateSyncQueue(DatabasePool& pool, const JSONMigrationDecoders& decoders)
{
    runStep(syncQueueFileName, QStringLiteral(" sync operations"), decoders.syncOperations,
            [&](const std::vector<JSONMigrationDecoders::SyncEntry>& operations) {
                pool.write([&](Database& db) {
                    const QString folder = SyncOperationRecord::syncFilesDirectory();
                    for (const auto& operation : operations) {
                        SyncOperationRecord record = operation.record;
                        if (operation.bytes && !operation.bytes->isEmpty()) {
                            writeSyncFileCopy(folder, record.id, *operation.bytes);
                            record.filePath = QDir(folder).absoluteFilePath(record.id);
                        }
                        Records::insert(db, record, QStringLiteral("IGNORE"));
                    }
                });
            });
}
