#pragma once

// Calling one namespace of the plug-in bridge the way its entries do, and
// the event rows the calls work on, in the application's own (temporary,
// migrated) database.

#include "Bridge/PluginBridge.h"
#include "Database/Database.h"
#include "Database/DatabaseDate.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordMapping.h"
#include "Database/Row.h"
#include "Platform/UUIDString.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <functional>

namespace StoredEvents {

struct Answer {
    std::optional<QString> error;
    std::optional<QJsonValue> result;
    int replies = 0;

    QJsonObject object() const { return result ? result->toObject() : QJsonObject(); }
    QJsonArray array() const { return result ? result->toArray() : QJsonArray(); }
};

// Runs `handle` with a reply that records what it is told; a namespace
// answers exactly once, before the call returns.
inline Answer answerOf(const std::function<void(const PluginBridge::Completion&)>& handle)
{
    Answer answer;
    handle([&answer](std::optional<QString> error, std::optional<QJsonValue> result) {
        ++answer.replies;
        answer.error = std::move(error);
        answer.result = std::move(result);
    });
    return answer;
}

inline DatabasePool& pool()
{
    return DatabaseManager::shared().dbPool();
}

inline void clearEvents()
{
    pool().write([](Database& db) {
        db.execute(QStringLiteral("DELETE FROM eventOp"));
        db.execute(QStringLiteral("DELETE FROM event"));
    });
}

// A stored event; `at` is both its creation and last change time.
inline EventRecord storeEvent(const QString& channel, const std::optional<QString>& content,
                              const QJsonObject& metadata = {}, const QString& at = QStringLiteral("2025-03-01 09:15:00.000"),
                              bool deleted = false)
{
    EventRecord event;
    event.id = UUIDString::newString();
    event.channel = channel;
    event.type = QStringLiteral("item");
    event.sourceDevice = QStringLiteral("mac-test");
    event.content = content;
    event.metadata = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    event.createdAt = DatabaseDate::fromText(at);
    event.updatedAt = event.createdAt;
    event.createdMs = event.createdAt.toMSecsSinceEpoch();
    event.isDeleted = deleted;
    pool().write([&](Database& db) { Records::insert(db, event); });
    return event;
}

inline std::optional<EventRecord> storedEvent(const QString& id)
{
    return pool().read([&](Database& db) { return EventRecord::fetchOneByKey(db, id); });
}

} // namespace StoredEvents
