/*
 * Converts events and operations between their stored form and the form the relay carries, and
 * finds the local file behind a media event. On the way in, sealed fields are opened where the key
 * allows; what stays sealed in an event can be opened later by openLockedFields. On the way out,
 * an operation's patch is sealed or the operation is withheld. The helpers keep no state of their
 * own and work on the keys, database or folder passed to them.
 */
#include "SyncService.h"

#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseError.h"
#include "Database/JSONFieldReader.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Service/ServerDate.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

// Marks sealed text whatever version number follows the "v".
const QString kSealedPrefix = QStringLiteral("e2ee:v");
const QString kEncryptedKey = QStringLiteral("_encrypted");

QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A text value of the object, or nothing when absent or of another type.
std::optional<QString> textOf(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

} // namespace

// Opens what it can in a copy of the payload and then parses it. An empty result comes from
// SyncEvent::fromJson alone; a field that will not open does not reject the event.
std::optional<SyncEvent> SyncService::decodeRemoteEvent(const QJsonObject& payload, E2EEManager& keys)
{
    QJsonObject event = payload;
    if (keys.isEnabled()) {
        if (const std::optional<QString> content = textOf(event, QStringLiteral("content"))) {
            // Content sealed under a key this device lacks stays sealed; the
            // unlock pass opens it once the key arrives.
            if (const std::optional<QString> opened = keys.decryptString(*content))
                event.insert(QStringLiteral("content"), *opened);
        }
        // Sealed metadata is an object holding its ciphertext under kEncryptedKey. Opening it
        // replaces the whole object; if that fails the wrapper stays, which is the form
        // openLockedFields looks for.
        const QJsonValue metadata = event.value(QStringLiteral("metadata"));
        if (metadata.isObject()) {
            if (const std::optional<QString> sealed = textOf(metadata.toObject(), kEncryptedKey)) {
                if (const std::optional<QString> opened = keys.decryptString(*sealed)) {
                    if (const std::optional<QJsonObject> object = JSONFieldReader::parseObject(opened->toUtf8()))
                        event.insert(QStringLiteral("metadata"), *object);
                }
            }
        }
    }
    return SyncEvent::fromJson(event);
}

// Returns true when the record is dealt with, applied or dropped, and false when the database
// write failed. On false runPull holds the cursor before the record for a limited number of pulls:
// a failure at seq 42 leaves the cursor no further than 41, so the record is fetched again.
bool SyncService::applyRemoteOp(const QJsonObject& payload, E2EEManager& keys, DatabasePool& db)
{
    const std::optional<QString> id = textOf(payload, QStringLiteral("id"));
    const std::optional<QString> eventId = textOf(payload, QStringLiteral("event_id"));
    const std::optional<QString> kind = textOf(payload, QStringLiteral("kind"));
    // Handled by dropping it: a record that can never apply must not hold
    // the mailbox cursor.
    if (!id || !eventId || !kind || EventOpRecord::kindCaseIndex(*kind) > 3)
        return true;

    const QJsonValue plainPatch = payload.value(QStringLiteral("patch"));
    // A sealed patch that opens and parses replaces the plain one entirely; the two are not
    // merged.
    QJsonObject patch = plainPatch.isObject() ? plainPatch.toObject() : QJsonObject();
    // Opened whether or not this device seals: a peer at a later key version
    // sends only the sealed form.
    if (const std::optional<QString> sealed = textOf(payload, QStringLiteral("patch_encrypted"))) {
        if (const std::optional<QString> opened = keys.decryptString(*sealed)) {
            if (const std::optional<QJsonObject> object = JSONFieldReader::parseObject(opened->toUtf8()))
                patch = *object;
        }
    }

    EventOpRecord op;
    op.id = *id;
    op.eventId = *eventId;
    op.channel = textOf(payload, QStringLiteral("channel")).value_or(QStringLiteral("*"));
    op.kind = *kind;
    // An empty patch leaves the payload unset, matching opEnvelopePayloadWithPatch, which sends no
    // patch field for either case.
    if (!patch.isEmpty())
        op.payload = compactText(patch);
    op.originDevice = textOf(payload, QStringLiteral("origin_device")).value_or(QString());
    const std::optional<QString> createdText = textOf(payload, QStringLiteral("created_at"));
    const std::optional<QDateTime> created = createdText ? parseServerDate(*createdText) : std::nullopt;
    // A missing or unreadable date falls back to this device's current time.
    op.createdAt = created.value_or(Clock::now());
    // Came from the relay, so it must not be picked up by pushUnsyncedOps and sent back.
    op.synced = true;

    try {
        db.write([&](Database& database) { EventOpRecord::recordAndApply(op, database); });
    } catch (const DatabaseError& error) {
        LOG(QStringLiteral("[Sync] Failed to apply op ") + op.id + QStringLiteral(": ") + error.localizedDescription());
        return false;
    }
    return true;
}

// Opens the sealed content and metadata of a stored event together or not at all. An empty result
// means either that nothing was sealed or that a sealed part would not open, so the caller has
// nothing to write in both cases.
std::optional<std::pair<std::optional<QString>, QString>>
SyncService::openLockedFields(const std::optional<QString>& content, const QString& metadata, E2EEManager& keys)
{
    std::optional<QString> newContent = content;
    bool contentChanged = false;
    if (content && content->startsWith(kSealedPrefix)) {
        const std::optional<QString> opened = keys.decryptString(*content);
        // Getting the same text back counts as not opened; otherwise the still sealed content
        // would be reported as a change.
        if (!opened || *opened == *content)
            return std::nullopt;
        newContent = opened;
        contentChanged = true;
    }

    QString newMetadata = metadata;
    bool metadataChanged = false;
    // Metadata that is no JSON object, or has no sealed text under kEncryptedKey, is passed
    // through unchanged and does not prevent the content from being opened.
    if (const std::optional<QJsonObject> object = JSONFieldReader::parseObject(metadata.toUtf8())) {
        const std::optional<QString> sealed = textOf(*object, kEncryptedKey);
        if (sealed && sealed->startsWith(kSealedPrefix)) {
            const std::optional<QJsonObject> opened = keys.openJSON(*sealed);
            if (!opened)
                return std::nullopt;
            newMetadata = compactText(*opened);
            metadataChanged = true;
        }
    }

    if (!contentChanged && !metadataChanged)
        return std::nullopt;
    return std::pair{newContent, newMetadata};
}

// Makes updated_at equal to created_at, whatever the payload held: created 10:00 and updated 10:05
// goes out as 10:00 for both. Without created_at, updated_at is removed as well.
std::optional<QJsonObject> SyncService::eventPayloadDictionary(const SyncEventPayload& payload)
{
    QJsonObject object = payload.toJson();
    const QString createdKey = QStringLiteral("created_at");
    const QString updatedKey = QStringLiteral("updated_at");
    if (object.contains(createdKey))
        object.insert(updatedKey, object.value(createdKey));
    else
        object.remove(updatedKey);
    return object;
}

// The fields every operation envelope carries. The patch is left out here because it may need
// sealing, which opEnvelopePayloadWithPatch takes care of.
QJsonObject SyncService::opEnvelopePayload(const EventOpRecord& op)
{
    return {{QStringLiteral("id"), op.id},
            {QStringLiteral("event_id"), op.eventId},
            {QStringLiteral("channel"), op.channel},
            {QStringLiteral("kind"), op.kind},
            {QStringLiteral("origin_device"), op.originDevice},
            {QStringLiteral("created_at"), ServerDate::format(op.createdAt)}};
}

// An empty result has one meaning: the patch had to be sealed and could not be. An operation
// without a patch still gives a payload, as delete-like operations need no more than the common
// fields.
std::optional<QJsonObject> SyncService::opEnvelopePayloadWithPatch(const EventOpRecord& op, E2EEManager& keys)
{
    QJsonObject payload = opEnvelopePayload(op);
    // A stored payload that does not parse as an object is treated like an absent one.
    const QJsonObject patch = op.payload ? JSONFieldReader::parseObject(op.payload->toUtf8()).value_or(QJsonObject()) : QJsonObject();
    if (patch.isEmpty())
        return payload;
    // A key version above 1 requires sealing even where it is switched off on this device: at
    // version 2 with isEnabled() false the patch still goes out only as patch_encrypted.
    if (keys.isEnabled() || keys.keyVersion() > 1) {
        const std::optional<QString> sealed = keys.sealJSON(patch);
        if (!sealed)
            return std::nullopt;
        payload.insert(QStringLiteral("patch_encrypted"), *sealed);
    } else {
        payload.insert(QStringLiteral("patch"), patch);
    }
    return payload;
}

// Maps accepted envelopes back to row ids, in the order of rowIDs. For rows a, b and c with
// envelopes A and B, accepted {A, B} and b excluded, the result is a alone: c never had an
// envelope.
QStringList SyncService::acceptedIDs(const QStringList& rowIDs, const QHash<QString, QString>& envelopeIDs,
                                     const QSet<QString>& accepted, const QSet<QString>& excluding)
{
    QStringList ids;
    for (const QString& rowID : rowIDs) {
        const auto envelope = envelopeIDs.constFind(rowID);
        if (envelope != envelopeIDs.cend() && accepted.contains(*envelope) && !excluding.contains(rowID))
            ids << rowID;
    }
    return ids;
}

// Returns the file opened for reading, or null when the event names no file that can be opened
// here. Having the open handle as the result means the check and the later read use the same file.
// An image is left to ClipboardPersistence; anything else must have the audio content type.
std::unique_ptr<QFile> SyncService::openMediaFile(const EventRecord& event, const QString& audioDir)
{
    if (event.type == QStringLiteral("image") && event.contentPath)
        return ClipboardPersistence::openImageFile(event.contentPath);
    if (event.contentType != QStringLiteral("audio") || !event.contentPath)
        return nullptr;
    // The path may come from another device, where the recording lived in
    // that device's audio folder: the file name that ends it is looked up
    // in this one, and nowhere else ("..", "." and a trailing "/" name none).
    const QString name = event.contentPath->mid(event.contentPath->lastIndexOf(u'/') + 1);
    // For "/old/place/rec.wav" the name is "rec.wav". A path without a slash is taken whole, as
    // lastIndexOf gives -1 and the cut starts at 0.
    if (!VoicePersistence::isPlainFileName(name))
        return nullptr;
    auto file = std::make_unique<QFile>(QDir(audioDir).filePath(name));
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    return file;
}

// Stricter than openMediaFile: a file that opens but is empty has nothing to send. The handle is
// closed again on return.
bool SyncService::hasMediaFile(const EventRecord& event, const QString& audioDir)
{
    const std::unique_ptr<QFile> file = openMediaFile(event, audioDir);
    return file && file->size() > 0;
}
