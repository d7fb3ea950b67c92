/*
 * Maps event rows to sync payloads and back, with a FieldSealer deciding by its key state what is
 * sealed or opened. Both directions let WireEventFields::copyUnchanged fill in its fields and then
 * set the ones that need converting. No state is kept between calls. Failing to seal yields no
 * payload at all, whereas failing to open leaves the sealed text in the row.
 */
#include "EventConversion.h"

#include "FieldSealer.h"
#include "Platform/Clock.h"
#include "ServerDate.h"
#include "WireEventFields.h"

#include <QJsonDocument>

namespace {

const QLatin1StringView kSealedPrefix("e2ee:v");

// Booleans become the integers 1 and 0, at every depth.
QVariant numericBooleans(const QVariant& value)
{
    // Works on copies, so the caller's value stays as it was. {"a":true,"b":[false,"x"]} becomes
    // {"a":1,"b":[0,"x"]}; types other than bool, map and list pass through untouched.
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return QVariant(qint64(value.toBool() ? 1 : 0));
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = numericBooleans(it.value());
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& element : list)
            element = numericBooleans(element);
        return list;
    }
    default:
        return value;
    }
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

bool EventConversion::isSealed(const std::optional<QString>& text)
{
    return text && text->startsWith(kSealedPrefix);
}

std::optional<SyncEventPayload> EventConversion::makeSyncEventPayload(const EventRecord& row, FieldSealer& sealer)
{
    const QJsonObject metadata = row.metadataObject();

    SyncEventPayload payload;
    WireEventFields::copyUnchanged(row, payload);
    payload.createdAt = ServerDate::format(row.createdAt);

    if (sealer.isEnabled()) {
        // Text that already bears the prefix is passed on as it is; sealing it again would wrap it
        // twice, and one opening would then yield sealed text.
        if (row.content && !isSealed(row.content)) {
            payload.content = sealer.sealText(*row.content);
            if (!payload.content)
                return std::nullopt;
        } else {
            payload.content = row.content;
        }
        const std::optional<QString> sealedMetadata = sealer.sealJSON(metadata);
        if (!sealedMetadata)
            return std::nullopt;
        payload.metadata.insert(encryptedMetadataKey, AnyCodable(*sealedMetadata));
        payload.encrypted = true;
        return payload;
    }

    if (sealer.keyVersion() >= 2)
        return std::nullopt;
    payload.content = row.content;
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        payload.metadata.insert(it.key(), AnyCodable(numericBooleans(AnyCodable::fromJson(it.value()).value)));
    payload.encrypted = false;
    return payload;
}

EventRecord EventConversion::makeEventRecord(const SyncEvent& event, FieldSealer& sealer)
{
    EventRecord row;
    WireEventFields::copyUnchanged(event, row);
    row.createdAt = parseServerDate(event.createdAt).value_or(Clock::now());
    // Falls back to row.createdAt, so it has to come after the line that sets it.
    row.updatedAt = parseServerDate(event.updatedAt).value_or(row.createdAt);

    row.content = event.content;
    row.metadata = compactJson(AnyCodable::mapToJson(event.metadata));
    bool metadataSealed = false;
    if (event.encrypted && sealer.isEnabled()) {
        if (event.content) {
            // On failure row.content keeps the sealed text assigned above.
            if (std::optional<QString> opened = sealer.decryptString(*event.content))
                row.content = std::move(opened);
        }
        const auto sealedEntry = event.metadata.constFind(encryptedMetadataKey);
        if (sealedEntry != event.metadata.constEnd()) {
            const QVariant& sealedValue = sealedEntry.value().value;
            if (sealedValue.metaType().id() != QMetaType::QString) {
                row.metadata = QStringLiteral("{}");
            } else if (const std::optional<QJsonObject> opened = sealer.openJSON(sealedValue.toString())) {
                row.metadata = compactJson(*opened);
            } else {
                // Rebuilt with the sealed entry alone: other keys that came beside it are dropped,
                // and the text can still be opened later.
                row.metadata = compactJson({{encryptedMetadataKey, sealedValue.toString()}});
                metadataSealed = true;
            }
        }
        // Metadata without "_encrypted" was sent in plain: kept as received.
    }

    // Derived from what the row now holds instead of from event.encrypted: a flagged event whose
    // content and metadata both opened is normally stored as not encrypted.
    row.encrypted = isSealed(row.content) || metadataSealed;
    row.createdMs = row.createdAt.toMSecsSinceEpoch();
    // Counts the UTF-8 bytes of the content as stored, opened or sealed, so "é" gives 2.
    row.sizeBytes = row.content ? row.content->toUtf8().size() : 0;
    row.synced = true;
    row.hasPayload = true;
    row.originSeq = 0;
    row.contentPath.reset();
    return row;
}
