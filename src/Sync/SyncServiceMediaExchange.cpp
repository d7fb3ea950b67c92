/*
 * Exchanges history and media with the other devices through the relay. Two methods ask: one posts
 * this device's watermarks so that peers can fill in the history, the other looks for rows whose
 * file cannot be opened and posts their ids in batches. The two serving methods pick event rows
 * for one asker and hand them to sendMediaEnvelopes, which posts an event envelope and then its
 * sealed blob. Relay calls are waited for, so the thread that runs them blocks until the answer or
 * the error comes. Failures are logged and end or skip the work; none is thrown on to the caller
 * by the posting code.
 */
#include "SyncService.h"

#include "Keys/E2EEFieldSealer.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Service/APIClient.h"
#include "Service/EventConversion.h"
#include "Service/MailboxEnvelope.h"
#include "Service/SyncConfiguration.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QUuid>

// Asking the other devices for the history or for missing media files, and
// answering their media requests and bootstraps with envelopes and blobs.

namespace {

QString newEnvelopeId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

// Posts one request to all devices and returns without waiting for their answers, which arrive
// later as mailbox records of a pull. runPull calls this on the pull queue through withEngine once
// it finds the cursor stale, so the wait for the relay also holds the context's lock.
void SyncService::requestBootstrap()
{
    Watermarks watermarks;
    try {
        // Without watermarks no request goes out: an empty set would be indistinguishable from a
        // device that has nothing yet.
        watermarks = localWatermarks(mediaPool());
    } catch (const std::exception& error) {
        LOG(QStringLiteral("[Sync] Could not read watermarks: ") + mediaErrorText(std::current_exception()));
        return;
    }
    QJsonObject marks;
    for (auto entry = watermarks.begin(); entry != watermarks.end(); ++entry)
        marks.insert(entry.key(), entry.value());
    // The first "*" stands in the channel's place and the last in the recipient's. The requester's
    // id is in the payload because runPull reads it there, both to address the answer and to
    // ignore the request when it comes back to its sender.
    const MailboxEnvelope request{newEnvelopeId(), QStringLiteral("bootstrap_request"), QStringLiteral("*"),
                                  QJsonObject{{QStringLiteral("requester_device_id"), SyncConfiguration::deviceID()},
                                              {QStringLiteral("watermarks"), marks}},
                                  QStringLiteral("*")};
    try {
        APIClient::awaitResult(APIClient::shared().postEnvelopesBulk({request}));
    } catch (const std::exception& error) {
        LOG(QStringLiteral("[Sync] Bootstrap request failed: ") + mediaErrorText(std::current_exception()));
        return;
    }
    LOG(QStringLiteral("[Sync] Bootstrap requested with %1 watermarks").arg(watermarks.size()));
}

// Scans and posts on a background thread; the completion, if given, runs on the main thread. It
// gets the number of files found missing, or 0 when the scan was not done, failed or found
// nothing.
void SyncService::requestMissingMedia(std::function<void(int requested)> completion)
{
    // The background work captures the pool and not the engine, so it touches no engine field. The
    // pool itself must outlive the work.
    DatabasePool* db = &mediaPool();
    Dispatch::globalAsync([db, completion = std::move(completion)] {
        // Holds the completion by reference, which is valid only inside this background block; the
        // inner lambda therefore takes a copy to carry to the main thread.
        const auto finish = [&completion](int requested) {
            if (completion)
                Dispatch::mainAsync([completion, requested] { completion(requested); });
        };
        // What the stand-in lacks is no loss, and asking peers for it would
        // have them send to a store the next launch does not keep.
        if (isOnStandIn(*db)) {
            LOG(QStringLiteral("[Media] No repair while the database is a temporary stand-in"));
            finish(0);
            return;
        }
        // Comes before the query because that query leaves out the ids listed in refusedMedia.
        adoptRefusedMediaSetting(*db);
        QStringList missing;
        try {
            // Clipboard pictures and recordings, as the other devices serve
            // them. Received ones whose blob never arrived have no path
            // yet: they are missing too. A picture refused for its size
            // would be refused again.
            const auto rows = db->read([](Database& connection) {
                // Ids are lowered before the comparison, so a refusedMedia entry takes effect only
                // if it is stored in lower case.
                return connection.fetchAll(QStringLiteral(
                    "SELECT id, type, contentType, contentPath FROM event "
                    "WHERE ((channel = 'clipboard.items' AND type = 'image') OR contentType = 'audio') "
                    "AND isDeleted = 0 AND lower(id) NOT IN (SELECT eventId FROM refusedMedia)"));
            });
            const QString audioDir = VoicePersistence::audioDirectory();
            for (const Row& row : rows) {
                // Only the fields openMediaFile reads are filled in. If it comes to need another
                // one, the query above must select it too.
                EventRecord media;
                media.type = row.text(QStringLiteral("type"));
                media.contentType = row.text(QStringLiteral("contentType"));
                // A null path stays unset rather than becoming empty text; openMediaFile then
                // returns nothing and the row counts as missing.
                if (!row.isNull(QStringLiteral("contentPath")))
                    media.contentPath = row.text(QStringLiteral("contentPath"));
                // Found as a push or a media request finds it: a path
                // outside our folders names no file of ours.
                if (!openMediaFile(media, audioDir))
                    missing << row.text(QStringLiteral("id"));
            }
        } catch (const std::exception& error) {
            LOG(QStringLiteral("[Media] Could not read image rows: ") + mediaErrorText(std::current_exception()));
            finish(0);
            return;
        }
        if (missing.isEmpty()) {
            finish(0);
            return;
        }
        LOG(QStringLiteral("[Media] Requesting %1 missing blobs from peers and vault").arg(missing.size()));
        // Splits the ids so that no request names more than mediaRequestIdLimit. If the limit were
        // 100, 250 ids would go out as 100, 100 and 50, since mid() stops at the end of the list.
        for (qsizetype start = 0; start < missing.size(); start += mediaRequestIdLimit) {
            const MailboxEnvelope request{
                QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(), QStringLiteral("media_request"),
                QStringLiteral("*"),
                QJsonObject{{QStringLiteral("requester_device_id"), SyncConfiguration::deviceID()},
                            {QStringLiteral("event_ids"), QJsonArray::fromStringList(missing.mid(start, mediaRequestIdLimit))}},
                QStringLiteral("*")};
            try {
                APIClient::awaitResult(APIClient::shared().postEnvelope(request));
            } catch (const std::exception& error) {
                LOG(QStringLiteral("[Media] media_request publish failed: ") + mediaErrorText(std::current_exception()));
                // Later batches are not tried after a failure. The completion still reports the
                // full number missing, not the number posted.
                break;
            }
        }
        finish(int(missing.size()));
    });
}

// Answers one device's request for named events. runPull starts it on a background thread inside
// withEngine, whose lock keeps the engine from being released until the serving ends.
void SyncService::serveMediaRequest(const QString& to, const QStringList& eventIds)
{
    // Our own request came back through the relay: nothing to serve.
    if (to.isEmpty() || to == SyncConfiguration::deviceID())
        return;
    // The stand-in holds this session's rows only; the asker would take
    // their absence for the history's.
    if (isOnStandIn(mediaPool())) {
        LOG(QStringLiteral("[Sync] Media request from %1 not served: the database is a temporary stand-in").arg(to));
        return;
    }
    // Over the limit, the first ids in the asker's order are kept and the rest are dropped from
    // this answer.
    QStringList kept = eventIds;
    if (kept.size() > mediaRequestServeLimit) {
        LOG(QStringLiteral("[Sync] Media request from %1 capped: %2 asked, %3 served")
                .arg(to)
                .arg(kept.size())
                .arg(mediaRequestServeLimit));
        kept = kept.mid(0, mediaRequestServeLimit);
    }
    std::vector<EventRecord> rows;
    try {
        rows = requestedMediaEvents(kept, mediaPool());
    } catch (const std::exception& error) {
        LOG(QStringLiteral("[Sync] Media request read failed: ") + mediaErrorText(std::current_exception()));
        return;
    }
    // The count sent can be lower than the count asked for: rows not returned by the read, events
    // without a usable file, and failed seals or uploads all reduce it.
    const int sent = sendMediaEnvelopes(rows, to);
    LOG(QStringLiteral("[Sync] Media request served: %1 of %2 to %3").arg(sent).arg(kept.size()).arg(to));
}

// Sends the media that goes with a bootstrap, chosen by the asker's watermarks and the optional
// since value.
void SyncService::serveBootstrapMedia(const QString& to, const Watermarks& watermarks,
                                      const std::optional<QString>& since)
{
    if (isOnStandIn(mediaPool())) {
        LOG(QStringLiteral("[Sync] Bootstrap media for %1 not sent: the database is a temporary stand-in").arg(to));
        return;
    }
    std::vector<EventRecord> rows;
    try {
        rows = bootstrapMediaEvents(since, watermarks, bootstrapMediaCap, mediaPool());
    } catch (const std::exception& error) {
        LOG(QStringLiteral("[Sync] Bootstrap media read failed: ") + mediaErrorText(std::current_exception()));
        return;
    }
    if (rows.empty())
        return;
    // This branch needs a read that can return more rows than the cap. Cutting the tail keeps the
    // newest only while bootstrapMediaEvents returns the newest first.
    if (qsizetype(rows.size()) > bootstrapMediaCap) {
        LOG(QStringLiteral("[Sync] Bootstrap media capped at %1 newest; older media not re-sent").arg(bootstrapMediaCap));
        rows.resize(bootstrapMediaCap);
    }
    const int sent = sendMediaEnvelopes(rows, to);
    LOG(QStringLiteral("[Sync] Bootstrap media served: %1 blobs to %2").arg(sent).arg(to));
}

// Sends each event with its file to one device and returns how many had both envelope and blob
// accepted. One event's failure does not stop the ones after it.
int SyncService::sendMediaEnvelopes(const std::vector<EventRecord>& events, const QString& to)
{
    const QString audioDir = VoicePersistence::audioDirectory();
    E2EEManager& keys = mediaKeyManager();
    E2EEFieldSealer sealer(keys);
    int sent = 0;
    for (const EventRecord& event : events) {
        // Checked before sealing so that an empty result from sealedBytes can be read as a failed
        // seal and not as a missing file.
        if (!hasMediaFile(event, audioDir))
            continue;
        const std::optional<QByteArray> blob = sealedBytes(event, audioDir, keys);
        if (!blob) {
            // The file is there, so the seal failed: never sent in the clear.
            LOG(QStringLiteral("[Sync] Refusing to send %1 unencrypted - seal failed").arg(event.id));
            continue;
        }
        const auto payload = EventConversion::makeSyncEventPayload(event, sealer);
        if (!payload)
            continue;
        auto object = eventPayloadDictionary(*payload);
        if (!object)
            continue;
        // Tells the receiver to fetch a blob: its pull queues a download when this flag or the
        // relay's has_blob is true and the envelope came from another device.
        object->insert(QStringLiteral("blob_follows"), true);
        const MailboxEnvelope envelope{newEnvelopeId(), QStringLiteral("event_upsert"), event.channel, *object, to};
        // The envelope goes first because the upload refers to its id. If the upload then fails,
        // the envelope has already been posted, but the event is not counted as sent.
        try {
            APIClient::awaitResult(APIClient::shared().postEnvelope(envelope));
            APIClient::awaitResult(APIClient::shared().uploadEnvelopeBlob(*blob, envelope.id));
        } catch (const std::exception& error) {
            LOG(QStringLiteral("[Sync] Media envelope failed for %1: %2").arg(event.id, mediaErrorText(std::current_exception())));
            continue;
        }
        ++sent;
    }
    return sent;
}
