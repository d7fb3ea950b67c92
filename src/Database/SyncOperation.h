#pragma once

#include "SyncItemPayload.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

// One operation of the older sync queue: what the import of older JSON
// stores reads from "sync_queue.json", what a `syncOperation` row stands
// for, and what the sync queue (SyncQueue::SyncOperation) later sends.
struct SyncOperation {
    enum class Action { Create, Update, Delete, UploadFile };

    // Exact, case-sensitive match of "create", "update", "delete",
    // "uploadFile".
    static std::optional<Action> actionFromRawValue(const QString& rawValue);
    static QString rawValue(Action action);

    // Reads a date value in the form the caller's file uses; nothing
    // when the value is not such a date.
    using DateReader = std::function<std::optional<QDateTime>(const QJsonValue&)>;
    // Dates as a number of seconds since 2001-01-01 00:00:00 UTC.
    static std::optional<QDateTime> dateFromReferenceSeconds(const QJsonValue& value);

    // Fails on a missing required key, a UUID that does not parse, an
    // unknown action, Base64 that does not decode or a value of the
    // wrong kind. Optional keys may be missing or null.
    static std::optional<SyncOperation> fromJson(const QJsonObject& object, const DateReader& readDate);

    QUuid id;
    Action action = Action::Create;
    QUuid itemId;
    std::optional<SyncItemPayload> payload;
    std::optional<QByteArray> imageData;
    std::optional<QString> filename;
    std::optional<QString> mimeType;
    QDateTime createdAt;
};
