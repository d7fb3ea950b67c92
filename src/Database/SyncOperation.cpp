/*
 * Reads one queued operation from JSON and translates its action to and from the stored word.
 * fromJson checks the fields one after another and gives up at the first bad one, so a caller gets
 * a complete operation or nothing. How the date is written is left to the reader function passed
 * in, for which dateFromReferenceSeconds is one candidate.
 */
#include "SyncOperation.h"

#include "Platform/Base64.h"
#include "Platform/UUIDString.h"

#include <QTimeZone>
#include <cmath>

namespace {

using Operation = SyncOperation;

// True means acceptable, not found: a missing or null value returns true and leaves `out`
// untouched. Only a value of another kind, such as a number, returns false.
bool readOptionalText(const QJsonObject& object, const QString& key, std::optional<QString>& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// A missing key needs no check of its own: its value is undefined, which is not a string either.
std::optional<QUuid> readUuid(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return UUIDString::parse(value.toString());
}

} // namespace

// The inverse of rawValue(). A new action needs its word in both, or an operation written with it
// could not be read back.
std::optional<Operation::Action> Operation::actionFromRawValue(const QString& rawValue)
{
    if (rawValue == QLatin1String("create"))
        return Action::Create;
    if (rawValue == QLatin1String("update"))
        return Action::Update;
    if (rawValue == QLatin1String("delete"))
        return Action::Delete;
    if (rawValue == QLatin1String("uploadFile"))
        return Action::UploadFile;
    return std::nullopt;
}

QString Operation::rawValue(Action action)
{
    // With no default case, a compiler can warn when an action is added without a word here. The
    // return below covers a value outside the enum.
    switch (action) {
    case Action::Create:
        return QStringLiteral("create");
    case Action::Update:
        return QStringLiteral("update");
    case Action::Delete:
        return QStringLiteral("delete");
    case Action::UploadFile:
        return QStringLiteral("uploadFile");
    }
    return {};
}

std::optional<QDateTime> Operation::dateFromReferenceSeconds(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double seconds = value.toDouble();
    // Infinity and NaN have no integer to round to, so they are refused before llround.
    if (!std::isfinite(seconds))
        return std::nullopt;
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    // Rounds to whole milliseconds: 86400.5 becomes 86400500 ms, which is 2001-01-02 00:00:00.500
    // UTC. Negative numbers give dates before 2001.
    return reference.addMSecs(qint64(std::llround(seconds * 1000.0)));
}

std::optional<Operation> Operation::fromJson(const QJsonObject& object, const DateReader& readDate)
{
    Operation operation;

    const auto id = readUuid(object, QStringLiteral("id"));
    if (!id)
        return std::nullopt;
    operation.id = *id;

    const QJsonValue action = object.value(QLatin1String("action"));
    if (!action.isString())
        return std::nullopt;
    const auto parsedAction = actionFromRawValue(action.toString());
    if (!parsedAction)
        return std::nullopt;
    operation.action = *parsedAction;

    const auto itemId = readUuid(object, QStringLiteral("itemId"));
    if (!itemId)
        return std::nullopt;
    operation.itemId = *itemId;

    const QJsonValue payload = object.value(QLatin1String("payload"));
    if (!payload.isUndefined() && !payload.isNull()) {
        if (!payload.isObject())
            return std::nullopt;
        // A payload that is present but unreadable fails the whole operation here;
        // SyncOperationRecord::toSyncOperation is more lenient and merely leaves it absent.
        operation.payload = SyncItemPayload::fromJson(payload.toObject());
        if (!operation.payload)
            return std::nullopt;
    }

    const QJsonValue imageData = object.value(QLatin1String("imageData"));
    if (!imageData.isUndefined() && !imageData.isNull()) {
        if (!imageData.isString())
            return std::nullopt;
        operation.imageData = Base64::decode(imageData.toString());
        if (!operation.imageData)
            return std::nullopt;
    }

    if (!readOptionalText(object, QStringLiteral("filename"), operation.filename) ||
        !readOptionalText(object, QStringLiteral("mimeType"), operation.mimeType))
        return std::nullopt;

    const QJsonValue createdAt = object.value(QLatin1String("createdAt"));
    // Calling an empty std::function would throw, so a missing reader counts as a failure. A null
    // date is not undefined and goes on to the reader, which decides; dateFromReferenceSeconds
    // refuses it as not a number.
    if (createdAt.isUndefined() || !readDate)
        return std::nullopt;
    const auto date = readDate(createdAt);
    if (!date)
        return std::nullopt;
    operation.createdAt = *date;
    return operation;
}
