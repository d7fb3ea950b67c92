#pragma once

// What the assistant's remote-call tests start from: the process's handler
// storing into a migrated temporary database and working folders of its
// own, and reporting through a sync engine connected to the fake service,
// whose channel records every "claude_update" and "rpc:stream" it sends.

#include "Bridge/RPCHandler.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "FakeService.h"
#include "FakeServiceChannel.h"
#include "Platform/UserDefaults.h"
#include "Service/WebSocketClient.h"
#include "ServiceTestSetup.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>
#include <QTest>
#include <memory>

class AssistantHandlerFixture {
public:
    static inline const QString ownDevice = QStringLiteral("mac-ASSIST01");

    // One call's answer as the reply closure received it.
    struct Answer {
        int calls = 0;
        std::optional<QJsonValue> result;
        std::optional<QString> error;
    };

    std::unique_ptr<FakeService> service;
    std::unique_ptr<SyncService> engine;
    std::unique_ptr<DatabasePool> db;
    std::unique_ptr<QTemporaryDir> folder;

    RPCHandler& handler() { return RPCHandler::shared(); }
    QString workspacesRoot() const { return folder->path() + QStringLiteral("/claude_workspaces"); }

    bool setUp()
    {
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), ownDevice);
        service = ServiceTestSetup::startSignedIn(42);
        service->setJSON(QStringLiteral("/api/rpc/pending/"), "[]");
        engine = std::make_unique<SyncService>();
        engine->webSocket().connect();
        if (!QTest::qWaitFor([&] { return engine->webSocket().state() == WebSocketClient::State::connected; },
                                ZX_TRY_TIMEOUT_MS))
            return false;
        db = TestDatabase::migratedPool(QStringLiteral("assistant"));
        folder = std::make_unique<QTemporaryDir>();
        handler().database = db.get();
        handler().syncService = engine.get();
        handler().workspacesRoot = workspacesRoot();
        handler().queryTimeoutMs = RPCHandler::queryTimeoutSeconds * 1000;
        return true;
    }

    void tearDown()
    {
        handler().database = nullptr;
        handler().syncService = nullptr;
        handler().workspacesRoot.clear();
        engine.reset();
        ServiceTestSetup::stopService(service);
        db.reset();
        folder.reset();
    }

    // Calls a method; the answer fills in whenever the reply comes.
    std::shared_ptr<Answer> call(const QString& method, const QJsonObject& args = {},
                                 const QString& requestId = QStringLiteral("call-1"))
    {
        auto answer = std::make_shared<Answer>();
        handler().handle(requestId, method, args, [answer](std::optional<QJsonValue> result, std::optional<QString> error) {
            ++answer->calls;
            answer->result = std::move(result);
            answer->error = std::move(error);
        });
        return answer;
    }

    // A new session through the handler; its id.
    QString createSession(const QJsonObject& args = {})
    {
        const auto answer = call(QStringLiteral("createSession"), args);
        return answer->result ? answer->result->toObject().value(QStringLiteral("id")).toString() : QString();
    }

    // {"action", "sessionId"} of every assistant update on the channel.
    QList<QJsonObject> updates() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& payload : service->channel().payloads(QStringLiteral("claude_update")))
            found << QJsonObject{{"action", payload.value("action")}, {"sessionId", payload.value("sessionId")}};
        return found;
    }

    std::optional<EventRecord> row(const QString& id)
    {
        return db->read([&](Database& connection) { return EventRecord::fetchOneByKey(connection, id); });
    }

    // Every row of the channel, deleted ones included, oldest first.
    std::vector<EventRecord> rows(const QString& channel)
    {
        return db->read([&](Database& connection) {
            return Records::fetchAll<EventRecord>(connection, QStringLiteral("channel = ?"), {channel},
                                                  QStringLiteral("createdAt ASC, rowid ASC"));
        });
    }

    // A row of another channel, stored as its writer would.
    EventRecord insertEvent(const QString& channel, const QString& metadata = QStringLiteral("{}"))
    {
        EventRecord event;
        event.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        event.channel = channel;
        event.type = QStringLiteral("text");
        event.sourceDevice = ownDevice;
        event.sourcePlugin = QStringLiteral("clipboard");
        event.content = QStringLiteral("copied text");
        event.metadata = metadata;
        event.createdAt = QDateTime::currentDateTimeUtc();
        event.updatedAt = event.createdAt;
        db->write([&](Database& connection) { Records::insert(connection, event); });
        return event;
    }
};
