#include "SyncService.h"

#include "Clipboard/ClipboardItem.h"
#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Clipboard/ImageFileDecoder.h"
#include "Database/DatabaseError.h"
#include "Database/RecordMapping.h"
#include "Keys/E2EEFieldSealer.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/BusClient.h"
#include "Service/EventConversion.h"
#include "Service/ServerDate.h"
#include "Service/SyncConfiguration.h"
#include "Service/WebSocketClient.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QImage>
#include <atomic>

// Changes that arrive from the user's other devices (pulled pages, channel
// events, clipboard items on the bus) and the small messages this device
// sends about its own changes.

namespace {

QString describe(const std::exception& error)
{
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->localizedDescription();
    return QString::fromUtf8(error.what());
}

QString textOf(const QJsonObject& object, QStringView key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

// One received event written over what is stored: the stored row keeps its
// id, its file unless the event brings one (a deletion drops it), its
// creation order and its sequence number; operations recorded for the
// event apply again on top.
void storeReceivedEvent(Database& db, EventRecord row)
{
    if (const std::optional<EventRecord> stored = EventRecord::fetchById(db, row.id)) {
        row.id = stored->id;
        if (row.isDeleted)
            row.contentPath.reset();
        else if (!row.contentPath)
            row.contentPath = stored->contentPath;
        row.createdMs = stored->createdMs;
        row.originSeq = stored->originSeq;
        Records::update(db, row);
    } else {
        Records::insert(db, row);
    }
    db.execute(QStringLiteral("UPDATE event SET synced = 1 WHERE id = ?"), {row.id});
    EventOpRecord::replayOps(row.id, db);
}

} // namespace

void SyncService::scheduleHistoryReload()
{
    // A reload asked for while one waits to start is served by it: it reads
    // the table after this request's change landed.
    static std::atomic<bool> waiting{false};
    if (waiting.exchange(true))
        return;
    // The manager is made on the main thread; its reload reads the table off
    // it, one at a time, so a later reload never ends before an earlier one.
    Dispatch::mainAsync([] {
        ClipboardManager& history = ClipboardManager::shared();
        static SerialQueue reloads(QStringLiteral("zephraxis.sync.historyReload"));
        reloads.async([&history] {
            waiting = false;
            history.loadFromDatabase();
        });
    });
}

std::vector<size_t> SyncService::storeReceivedEvents(const std::vector<SyncEvent>& events)
{
    const QString deviceID = SyncConfiguration::deviceID();
    DatabasePool& pool = DatabaseManager::shared().dbPool();
    std::vector<size_t> failed;
    // Positions in `events` and their rows, written together.
    std::vector<std::pair<size_t, EventRecord>> batch;
    const auto writeBatch = [&] {
        std::vector<std::optional<QString>> errors(batch.size());
        try {
            pool.write([&](Database& db) {
                for (size_t i = 0; i < batch.size(); ++i) {
                    db.execute(QStringLiteral("SAVEPOINT receivedEvent"));
                    try {
                        storeReceivedEvent(db, batch[i].second);
                    } catch (const std::exception& error) {
                        errors[i] = describe(error);
                        db.execute(QStringLiteral("ROLLBACK TO SAVEPOINT receivedEvent"));
                    }
                    db.execute(QStringLiteral("RELEASE SAVEPOINT receivedEvent"));
                }
            });
        } catch (const std::exception& error) {
            // Nothing of the batch was kept.
            for (std::optional<QString>& stored : errors)
                if (!stored)
                    stored = describe(error);
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            const size_t index = batch[i].first;
            const SyncEvent& event = events[index];
            if (errors[i]) {
                LOG(QStringLiteral("Failed to apply remote event ") + event.id + QStringLiteral(": ") + *errors[i]);
                failed.push_back(index);
                continue;
            }
            if (event.isDeleted) {
                LOG(QStringLiteral("Applied remote event delete: ") + event.id);
                continue;
            }
            if (event.channel == EventRecord::clipboardChannel && event.type == u"image" && event.fileUrl
                && !event.fileUrl->isEmpty())
                Dispatch::globalAsync([event] { downloadRemoteImage(event); });
            LOG(QStringLiteral("Applied remote event: %1 (%2/%3)").arg(event.id, event.channel, event.type));
        }
        batch.clear();
    };
    for (size_t index = 0; index < events.size(); ++index) {
        const SyncEvent& event = events[index];
        if (event.sourceDevice == deviceID)
            continue;
        EventRecord row = EventConversion::makeEventRecord(event, E2EEFieldSealer::shared());
        row.synced = true;
        batch.emplace_back(index, std::move(row));
        if (batch.size() == receivedEventsPerTransaction)
            writeBatch();
    }
    writeBatch();
    return failed;
}

void SyncService::downloadRemoteImage(const SyncEvent& event)
{
    const auto failed = [&](const QString& error) {
        LOG(QStringLiteral("Failed to download remote image ") + event.id + QStringLiteral(": ") + error);
    };
    if (isRefusedMedia(event.id)) {
        LOG(QStringLiteral("Remote image %1 was refused for its size before; not downloaded again").arg(event.id));
        return;
    }
    QByteArray bytes;
    try {
        bytes = APIClient::awaitResult(APIClient::shared().download(*event.fileUrl));
    } catch (const APIError& error) {
        failed(error.errorDescription());
        return;
    } catch (const std::exception& error) {
        failed(describe(error));
        return;
    }
    E2EEManager& keys = E2EEManager::shared();
    if (event.encrypted && keys.isEnabled()) {
        std::optional<QByteArray> opened = keys.openBlob(bytes);
        if (!opened) {
            LOG(QStringLiteral("E2EE: failed to decrypt image ") + event.id);
            return;
        }
        bytes = std::move(*opened);
    }
    // Only a plain raster picture, checked for what its decode really takes
    // first (the process's allocation limit is lifted for the clipboard);
    // its bytes stay in the decode budget until its file is written.
    bool tooLarge = false;
    ImageDecodeBudget::Permit decoding;
    const QImage image = ImageFileDecoder::decodeData(std::exchange(bytes, QByteArray()),
                                                      QStringLiteral("Remote image ") + event.id, &tooLarge, &decoding);
    if (tooLarge)
        rememberRefusedMedia(event.id);
    if (image.isNull())
        return;
    const QUuid fileId = UUIDString::parse(event.id).value_or(QUuid::createUuid());
    try {
        const QString path = ClipboardPersistence::saveImageToFile(image, fileId);
        DatabaseManager::shared().dbPool().write([&](Database& db) {
            if (const std::optional<EventRecord> stored = EventRecord::fetchById(db, event.id))
                db.execute(QStringLiteral("UPDATE event SET contentPath = ? WHERE id = ?"), {path, stored->id});
        });
    } catch (const std::exception& error) {
        failed(describe(error));
        return;
    }
    scheduleHistoryReload();
    LOG(QStringLiteral("Downloaded remote image: ") + event.id);
}

void SyncService::applyRemoteEventChanges(std::vector<SyncEvent> events, std::function<void(bool)> done)
{
    m_applyQueue->async([events = std::move(events), done = std::move(done)] {
        const bool allStored = storeReceivedEvents(events).empty();
        scheduleHistoryReload();
        if (done)
            Dispatch::mainAsync([done, allStored] { done(allStored); });
    });
}

void SyncService::webSocketDidReceiveEventChange(const QString& action, const SyncEvent& event)
{
    if (event.sourceDevice == SyncConfiguration::deviceID())
        return;
    LOG(QStringLiteral("SyncService: received real-time event ") + action + QStringLiteral(" for ") + event.id);
    applyRemoteEventChanges({event});
}

void SyncService::webSocketDidReceiveClaudeUpdate(const QJsonObject& message)
{
    const QString sessionId = textOf(message, u"sessionId");
    const QString action = textOf(message, u"action");
    const QString source = textOf(message, u"source_device");
    LOG(QStringLiteral("SyncService: received claude_update from %1: %2 session=%3").arg(source, action, sessionId));
    NotificationCenter::shared().post(QStringLiteral("ClaudeDataDidChange"),
                                      {{QStringLiteral("action"), action}, {QStringLiteral("sessionId"), sessionId}});
}

void SyncService::handleClipboardBusMessage(const QJsonObject& message)
{
    const QJsonValue payloadValue = message.value(u"payload");
    if (!payloadValue.isObject())
        return;
    const QJsonObject payload = payloadValue.toObject();
    const QJsonValue idValue = payload.value(u"id");
    const QJsonValue contentValue = payload.value(u"content");
    if (!idValue.isString() || !contentValue.isString())
        return;
    const QString wireId = idValue.toString();
    const std::optional<QUuid> id = UUIDString::parse(wireId);
    if (!id)
        return;
    QString content = contentValue.toString();
    if (content.startsWith(u"e2ee:")) {
        if (const std::optional<QString> opened = E2EEManager::shared().decryptString(content))
            content = *opened;
    }
    const QString typeText = textOf(payload, u"type");
    ClipboardItemType type = ClipboardItemType::text;
    if (typeText == u"url")
        type = ClipboardItemType::url;
    else if (typeText == u"rtf")
        type = ClipboardItemType::rtf;
    else if (typeText == u"image")
        type = ClipboardItemType::image;
    const QDateTime time = parseServerDate(textOf(payload, u"created_at")).value_or(Clock::now());

    const auto item = ClipboardItem::make(*id, type, content, time);
    ClipboardManager& history = ClipboardManager::shared();
    // Pushed back, the item would overwrite the sender's row everywhere. The
    // sender's own push carries it, so it is stored as synced, in the write
    // that stores it: a push between two writes would send it.
    history.mergeFromCloud(item, false, wireId, true);
}

void SyncService::publishVoiceTranscription(const VoiceRecording& recording, E2EEManager& keys)
{
    schedulePush();
    // Made on the temporary stand-in, the recording is not kept: it goes to
    // no other device, as its push does not.
    if (isOnStandIn(DatabaseManager::shared().dbPool()))
        return;
    // encryptString seals whenever a key is held and gives nothing when the
    // account seals without one here: never plain once the account seals.
    const std::optional<QString> transcript = keys.encryptString(recording.transcription);
    if (!transcript) {
        LOG(QStringLiteral("[Sync] Voice transcript not broadcast: it cannot be sealed on this device"));
        return;
    }
    const QJsonObject payload{
        {QStringLiteral("id"), UUIDString::string(recording.id)},
        {QStringLiteral("duration"), recording.duration},
        {QStringLiteral("transcription"), *transcript},
        {QStringLiteral("created_at"), ServerDate::format(recording.timestamp)},
    };
    BusClient::shared().publish({
        {QStringLiteral("id"), UUIDString::newString()},
        {QStringLiteral("to"), QStringLiteral("broadcast")},
        {QStringLiteral("plugin"), QStringLiteral("voice")},
        {QStringLiteral("kind"), QStringLiteral("data")},
        {QStringLiteral("topic"), QStringLiteral("items")},
        {QStringLiteral("payload"), payload},
        {QStringLiteral("ts"), ServerDate::format(Clock::now())},
        {QStringLiteral("persist"), false},
        {QStringLiteral("encrypted"), false},
    });
}

void SyncService::broadcastClaudeUpdate(const QString& action, const QString& sessionId)
{
    webSocket().send({
        {QStringLiteral("type"), QStringLiteral("claude_update")},
        {QStringLiteral("action"), action},
        {QStringLiteral("sessionId"), sessionId},
        {QStringLiteral("source_device"), SyncConfiguration::deviceID()},
    });
    LOG(QStringLiteral("SyncService: broadcast claude_update action=") + action + QStringLiteral(" session=") + sessionId);
}
