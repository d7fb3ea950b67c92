#include "JSONMigration.h"

#include "ClipboardRecord.h"
#include "DatabaseError.h"
#include "DatabaseManager.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "RecordMapping.h"
#include "SyncOperationRecord.h"
#include "VoiceRecord.h"
#include "Clipboard/SerializableClipboardItem.h"
#include "VoiceLibrary/SerializableVoiceRecording.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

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

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw JSONMigrationError(file.fileName() + ": " + file.errorString());
    return file.readAll();
}

QJsonArray decodeArray(const QString& path, const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw JSONMigrationError(path + ": " + error.errorString());
    if (!document.isArray())
        throw JSONMigrationError(path + ": the top level is not an array");
    return document.array();
}

// The bytes as UTF-8 text; nothing when they are not valid UTF-8.
std::optional<QString> utf8Text(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The row an older clipboard entry becomes, or nothing for a type the
// clipboard does not know.
std::optional<ClipboardRecord> clipboardRecord(const SerializableClipboardItem& item, bool isFavorite)
{
    ClipboardRecord record;
    record.id = UUIDString::string(item.id);
    record.type = item.typeRawValue;
    record.name = item.name;
    record.timestamp = item.timestamp;
    record.isFavorite = isFavorite;
    if (item.typeRawValue == QLatin1String("text") || item.typeRawValue == QLatin1String("url") ||
        item.typeRawValue == QLatin1String("rtf"))
        record.contentText = utf8Text(item.contentData);
    else if (item.typeRawValue == QLatin1String("image"))
        record.imagePath = utf8Text(item.contentData);
    else
        return std::nullopt;
    return record;
}


QList<SerializableClipboardItem> decodeClipboardFile(const QString& path, const QByteArray& bytes)
{
    QString reason;
    auto items = SerializableClipboardItem::decodeArray(bytes, &reason);
    if (!items)
        throw JSONMigrationError(path + ": " + reason);
    return *items;
}

// The common frame of a step: nothing to do without the file; otherwise
// decode it whole, store it in one transaction, and only then rename it.
template <class Decode, class Store>
void runStep(const QString& fileName, const QString& noun, Decode decode, Store store)
{
    const QString path = JSONMigration::filePath(fileName);
    if (!QFile::exists(path))
        return;
    const QByteArray bytes = readFile(path);
    const auto entries = decode(path, bytes);
    store(entries);
    // A name already taken (an earlier ".bak") leaves the file where it is.
    QFile::rename(path, path + QStringLiteral(".bak"));
    LOG("Migrated " + QString::number(entries.size()) + noun);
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

void JSONMigration::migrateIfNeeded(std::function<void()> completion)
{
    DatabasePool& pool = DatabaseManager::shared().dbPool();
    try {
        migrateClipboardHistory(pool);
        migrateFavorites(pool);
        migrateVoiceRecordings(pool);
        migrateSyncQueue(pool);
        UserDefaults::shared().set(completionKey, true);
        LOG("JSON SQLite migration complete");
    } catch (const DatabaseError& error) {
        LOG("JSON SQLite migration failed: " + error.localizedDescription());
    } catch (const JSONMigrationError& error) {
        LOG("JSON SQLite migration failed: " + error.localizedDescription());
    } catch (const std::exception& error) {
        LOG("JSON SQLite migration failed: " + QString::fromUtf8(error.what()));
    }
    if (completion)
        Dispatch::mainAsync(std::move(completion));
}

void JSONMigration::migrateClipboardHistory(DatabasePool& pool)
{
    runStep(clipboardHistoryFileName, QStringLiteral(" clipboard items"), decodeClipboardFile,
            [&](const QList<SerializableClipboardItem>& items) {
                pool.write([&](Database& db) {
                    for (const SerializableClipboardItem& item : items) {
                        const auto record = clipboardRecord(item, false);
                        if (!record)
                            continue;
                        Records::insert(db, *record, QStringLiteral("IGNORE"));
                        db.execute(kCopyClipboardItemToEvent, {record->id});
                    }
                });
            });
}

void JSONMigration::migrateFavorites(DatabasePool& pool)
{
    runStep(favoritesFileName, QStringLiteral(" favorites"), decodeClipboardFile,
            [&](const QList<SerializableClipboardItem>& items) {
                pool.write([&](Database& db) {
                    for (const SerializableClipboardItem& item : items) {
                        const QString id = UUIDString::string(item.id);
                        if (auto stored = Records::fetchOne<ClipboardRecord>(db, QStringLiteral("id = ?"), {id})) {
                            stored->isFavorite = true;
                            Records::update(db, *stored);
                        } else {
                            const auto record = clipboardRecord(item, true);
                            if (!record)
                                continue;
                            Records::insert(db, *record);
                        }
                        db.execute(kCopyClipboardItemToEvent, {id});
                        db.execute(kMarkCopiedEventFavorite, {id});
                    }
                });
            });
}

void JSONMigration::migrateVoiceRecordings(DatabasePool& pool)
{
    runStep(voiceRecordingsFileName, QStringLiteral(" voice recordings"),
            [](const QString& path, const QByteArray& bytes) {
                const QJsonArray array = decodeArray(path, bytes);
                auto recordings = SerializableVoiceRecording::decodeArray(array, SerializableVoiceRecording::iso8601Date);
                if (!recordings)
                    throw JSONMigrationError(path + ": a recording could not be decoded");
                return *recordings;
            },
            [&](const std::vector<SerializableVoiceRecording>& recordings) {
                pool.write([&](Database& db) {
                    for (const SerializableVoiceRecording& recording : recordings) {
                        VoiceRecord record;
                        record.id = recording.id;
                        record.transcription = recording.transcription;
                        record.audioFileName = recording.audioFileName;
                        record.duration = recording.duration;
                        record.timestamp = recording.timestamp;
                        record.isFavorite = recording.isFavorite.value_or(false);
                        record.recordingMode = QStringLiteral("mic");
                        Records::insert(db, record, QStringLiteral("IGNORE"));
                        db.execute(kCopyVoiceRecordingToEvent, {record.id});
                    }
                });
            });
}

void JSONMigration::migrateSyncQueue(DatabasePool& pool)
{
    using Operation = SyncOperation;
    runStep(syncQueueFileName, QStringLiteral(" sync operations"),
            [](const QString& path, const QByteArray& bytes) {
                std::vector<Operation> operations;
                const QJsonArray array = decodeArray(path, bytes);
                for (qsizetype i = 0; i < array.size(); ++i) {
                    const QJsonValue entry = array.at(i);
                    std::optional<Operation> operation;
                    if (entry.isObject())
                        operation = Operation::fromJson(entry.toObject(), &Operation::dateFromReferenceSeconds);
                    if (!operation)
                        throw JSONMigrationError(path + QStringLiteral(": entry %1 could not be decoded").arg(i));
                    operations.push_back(std::move(*operation));
                }
                return operations;
            },
            [&](const std::vector<Operation>& operations) {
                pool.write([&](Database& db) {
                    for (const Operation& operation : operations)
                        Records::insert(db, SyncOperationRecord(operation), QStringLiteral("IGNORE"));
                });
            });
}
