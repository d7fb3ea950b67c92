// The sync side of the history: items another device broadcast, stored here
// without being announced again, and the re-sealing of stored texts after the
// account password (and with it the password key) changed.

#include "ClipboardManager.h"

#include "Clipboard/ClipboardManagerSupport.h"
#include "Clipboard/ContentSealer.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecureBytes.h"
#include "Platform/UUIDString.h"

#include <QStringDecoder>
#include <algorithm>
#include <openssl/crypto.h>
#include <vector>

using namespace ClipboardManagerSupport;

namespace {

// Texts sealed under the password key; re-sealed texts take the next prefix.
// A password changed twice finds the first change's texts under that prefix,
// still under the key being replaced, so both are re-sealed.
const QString passwordKeyPrefix = QStringLiteral("e2ee:v1:");
const QString resealedPrefix = QStringLiteral("e2ee:v2:");

// Which prefix `text` carries, when it is one the re-sealing takes.
std::optional<QString> resealablePrefix(const QString& text)
{
    for (const QString& prefix : {passwordKeyPrefix, resealedPrefix})
        if (text.startsWith(prefix))
            return prefix;
    return std::nullopt;
}
const QString sealedMetadataKey = QStringLiteral("_encrypted");

// Whether the bytes are well-formed UTF-8. Decoded into a buffer that is
// wiped afterwards: the bytes are content that was sealed at rest.
bool isUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    std::vector<QChar> buffer(size_t(decoder.requiredSpace(bytes.size())));
    const QChar* end = decoder.appendToBuffer(buffer.data(), bytes);
    OPENSSL_cleanse(buffer.data(), size_t(end - buffer.data()) * sizeof(QChar));
    return !decoder.hasError();
}

// The "e2ee:v1:" or "e2ee:v2:" text opened with `oldKey` and its text sealed
// again with `newKey` as an "e2ee:v2:" text; nothing when the base64, the box
// or the UTF-8 is bad or sealing fails.
std::optional<QString> reseal(const QString& sealed, const SecureBytes& oldKey, const SecureBytes& newKey)
{
    const std::optional<QString> prefix = resealablePrefix(sealed);
    if (!prefix)
        return std::nullopt;
    const std::optional<QByteArray> box = Base64::decode(QStringView(sealed).mid(prefix->size()));
    if (!box)
        return std::nullopt;
    std::optional<QByteArray> plaintext = ContentSealer::decrypt(*box, oldKey);
    if (!plaintext)
        return std::nullopt;
    std::optional<QByteArray> resealed;
    if (isUtf8(*plaintext))
        resealed = ContentSealer::encrypt(*plaintext, newKey);
    SecureBytes::wipe(*plaintext);
    if (!resealed)
        return std::nullopt;
    return resealedPrefix + Base64::encode(*resealed);
}

} // namespace

void ClipboardManager::mergeFromCloud(const ClipboardItemPtr& item, bool isFavorite,
                                      const std::optional<QString>& wireId, bool synced)
{
    if (!item)
        return;
    const auto sameId = [&](const ClipboardItemPtr& entry) { return entry->id == item->id; };
    {
        std::lock_guard guard(stateMutex);
        clipboardHistory.erase(std::remove_if(clipboardHistory.begin(), clipboardHistory.end(), sameId),
                               clipboardHistory.end());
        favorites.erase(std::remove_if(favorites.begin(), favorites.end(), sameId), favorites.end());
        favoriteIds.remove(item->id);
        clipboardHistory.insert(clipboardHistory.begin(), item);
        if (clipboardHistory.size() > size_t(maxHistorySize))
            clipboardHistory.resize(size_t(maxHistorySize));
        if (isFavorite) {
            favorites.insert(favorites.begin(), item);
            favoriteIds.insert(item->id);
        }
    }

    // Stored as an event of this device, not yet synced: the sync engine's
    // next push sends it like any copy made here.
    EventRecord record = fromClipboardItem(*item, isFavorite, effects.deviceID());
    if (wireId)
        record.id = *wireId;
    try {
        db.write([&](Database& connection) {
            upsertClipboardEvent(connection, record, item->idString());
            if (synced)
                connection.execute(QStringLiteral("UPDATE event SET synced = 1 WHERE id IN (?, ?)"),
                                   {record.id, item->idString()});
        });
        m_diskFullWarning.copyStored(false);
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Failed to save merged item to event table: ") + describe(error));
        storeFailed(DiskFullWarning::Write::row, error);
    }

    tellDelegate(0);
    NotificationCenter::shared().post(favoritesUpdatedNotification);
    LOG(QStringLiteral("Merged item from cloud: ") + item->idString());
}

ClipboardManager::ReEncryptionCounts ClipboardManager::reEncryptAllEvents(const SecureBytes& oldKey,
                                                                          const SecureBytes& newKey)
{
    const ReEncryptionCounts counts = db.write([&](Database& connection) {
        ReEncryptionCounts pass;
        std::vector<EventRecord> rows = Records::fetchAll<EventRecord>(connection);
        pass.processed = qint64(rows.size());
        for (EventRecord& row : rows) {
            bool changed = false;
            if (row.content && resealablePrefix(*row.content)) {
                if (std::optional<QString> resealed = reseal(*row.content, oldKey, newKey)) {
                    row.content = std::move(*resealed);
                    changed = true;
                } else if (row.content->startsWith(passwordKeyPrefix)) {
                    // A re-sealed text that does not open may already be
                    // under the new key; only password-key texts are lost.
                    ++pass.skipped;
                    LOG(QStringLiteral("[ReEncrypt] Skipped content for ") + row.id
                        + QStringLiteral(" \u2014 decrypt failed"));
                }
            }
            QJsonObject metadata = row.metadataObject();
            const QJsonValue sealedMetadata = metadata.value(sealedMetadataKey);
            if (sealedMetadata.isString() && resealablePrefix(sealedMetadata.toString())) {
                if (std::optional<QString> resealed = reseal(sealedMetadata.toString(), oldKey, newKey)) {
                    metadata.insert(sealedMetadataKey, *resealed);
                    row.metadata = compactJSON(metadata);
                    changed = true;
                } else if (sealedMetadata.toString().startsWith(passwordKeyPrefix)) {
                    // Not counted: the counts speak of content. The line tells
                    // which rows still need the old key.
                    LOG(QStringLiteral("[ReEncrypt] Metadata left under the old key for ") + row.id);
                }
            }
            if (!changed)
                continue;
            row.updatedAt = Clock::now();
            row.synced = false;
            Records::update(connection, row);
            ++pass.reEncrypted;
        }
        return pass;
    });
    LOG(QStringLiteral("[ReEncrypt] Processed %1, re-encrypted %2, skipped %3")
            .arg(counts.processed)
            .arg(counts.reEncrypted)
            .arg(counts.skipped));
    return counts;
}
