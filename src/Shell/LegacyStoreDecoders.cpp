/*
 * Turns the JSON of three older stores into the entries and records that the import takes. Each
 * decoder parses the bytes, converts every element and returns the whole list, or returns nothing
 * and leaves a reason in the error string. The two that work on a QJsonArray share one parsing
 * step, while clipboard items are parsed by their own type. The caller must pass a valid error
 * pointer, since failures write through it unchecked.
 */
#include "LegacyStoreDecoders.h"

#include "Clipboard/SerializableClipboardItem.h"
#include "Platform/UUIDString.h"
#include "Sync/SyncQueue.h"
#include "VoiceCapture/SerializableVoiceRecording.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Tells broken JSON from valid JSON of the wrong shape: {"a":1} parses but is refused because its
// top level is an object. The error string is left alone on success.
std::optional<QJsonArray> parseArray(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = parseError.errorString();
        return std::nullopt;
    }
    if (!document.isArray()) {
        *error = QStringLiteral("the top level is not an array");
        return std::nullopt;
    }
    return document.array();
}

std::optional<std::vector<JSONMigrationDecoders::ClipboardEntry>> decodeClipboardItems(const QByteArray& json,
                                                                                       QString* error)
{
    const auto items = SerializableClipboardItem::decodeArray(json, error);
    if (!items)
        return std::nullopt;
    std::vector<JSONMigrationDecoders::ClipboardEntry> entries;
    entries.reserve(size_t(items->size()));
    for (const SerializableClipboardItem& item : *items)
        entries.push_back({UUIDString::string(item.id), item.contentData, item.typeRawValue, item.timestamp, item.name});
    return entries;
}

std::optional<std::vector<VoiceRecord>> decodeVoiceRecordings(const QByteArray& json, QString* error)
{
    const auto array = parseArray(json, error);
    if (!array)
        return std::nullopt;
    const auto recordings = SerializableVoiceRecording::decodeArray(*array, SerializableVoiceRecording::iso8601Date);
    if (!recordings) {
        *error = QStringLiteral("a recording could not be decoded");
        return std::nullopt;
    }
    std::vector<VoiceRecord> records;
    records.reserve(recordings->size());
    for (const SerializableVoiceRecording& recording : *recordings) {
        VoiceRecord record;
        record.id = recording.id;
        record.transcription = recording.transcription;
        record.audioFileName = recording.audioFileName;
        record.duration = recording.duration;
        record.timestamp = recording.timestamp;
        // The flag may be absent from the stored data, which then counts as not a favourite.
        record.isFavorite = recording.isFavorite.value_or(false);
        // The decoded recording supplies no mode here, so every imported row gets the same one.
        record.recordingMode = QStringLiteral("mic");
        records.push_back(std::move(record));
    }
    return records;
}

// All or nothing: in an array of three whose second element is a number, the message names "entry
// 1", as the index counts from zero, and the first entry is dropped too. An empty array gives an
// empty list, not a failure.
std::optional<std::vector<JSONMigrationDecoders::SyncEntry>> decodeSyncOperations(const QByteArray& json,
                                                                                  QString* error)
{
    using Operation = SyncQueue::SyncOperation;
    const auto array = parseArray(json, error);
    if (!array)
        return std::nullopt;
    std::vector<JSONMigrationDecoders::SyncEntry> entries;
    for (qsizetype i = 0; i < array->size(); ++i) {
        const QJsonValue value = array->at(i);
        std::optional<Operation> operation;
        if (value.isObject())
            operation = Operation::fromJson(value.toObject(), &Operation::dateFromReferenceSeconds);
        if (!operation) {
            *error = QStringLiteral("entry %1 could not be decoded").arg(i);
            return std::nullopt;
        }
        // The import writes the bytes' file copy itself, so the row is built
        // without them.
        std::optional<QByteArray> bytes = std::move(operation->imageData);
        // Moving the bytes out leaves the optional still holding a moved-from value, so without
        // this reset the row would be built as if it had an image.
        operation->imageData.reset();
        entries.push_back({SyncOperationRecord(*operation), std::move(bytes)});
    }
    return entries;
}

} // namespace

// The decoders are plain functions without state, so the returned struct can be copied and kept
// freely.
JSONMigrationDecoders LegacyStoreDecoders::make()
{
    JSONMigrationDecoders decoders;
    decoders.clipboardItems = decodeClipboardItems;
    decoders.voiceRecordings = decodeVoiceRecordings;
    decoders.syncOperations = decodeSyncOperations;
    return decoders;
}
