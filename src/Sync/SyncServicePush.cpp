/*
 * Drains unsynced rows in passes, one push at a time. The main thread owns the single-flight flags
 * and hands a PushContext to a background worker, which reads a page, builds envelopes, posts them
 * in chunks, uploads blobs for the accepted ones and then marks rows synced. The order matters: a
 * blob is uploaded against an envelope ID the relay already holds, and a row whose blob did not go
 * through is excluded from marking. Blobs still owed are remembered in m_pendingBlobEnvelopes, so
 * a later pass sends the blob without a second envelope. A missing sealing key stops the push
 * before any row is read and shows as a held state until a key is back.
 */
#include "SyncService.h"
#include "Database/DatabaseError.h"
#include "Keys/E2EEFieldSealer.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/AuthManager.h"
#include "Service/EventConversion.h"
#include "Service/MailboxEnvelope.h"
#include "Service/SyncConfiguration.h"
#include "VoiceCapture/VoicePersistence.h"

#include <QDir>
#include <QFile>
#include <QUuid>

// Sending the unsynced events to the user's other devices through the relay
// mailbox: envelopes in bulk, media as the envelopes' blobs, and the mark of
// what the relay took.

namespace {

const QString kEventUpsert = QStringLiteral("event_upsert");

// A deleted image or recording does not count as media, so its envelope goes out without a blob
// and is not held back while the relay's storage is full.
bool isMediaRow(const EventRecord& row)
{
    return !row.isDeleted && (row.type == QStringLiteral("image") || row.contentType == QStringLiteral("audio"));
}

// A page of unsynced rows with `updatedAt` as stored when read, so the mark
// can leave rows rewritten since.
struct Page {
    std::vector<EventRecord> rows;
    QHash<QString, QVariant> storedUpdatedAt;
};

// Rows and stamps are fetched inside one read block so that they belong together. The early return
// on an empty page also avoids building a query with an empty IN list.
Page readPage(DatabasePool& db, int limit)
{
    return db.read([limit](Database& connection) {
        Page page;
        page.rows = EventRecord::fetchUnsynced(connection, limit);
        if (page.rows.empty())
            return page;
        QStringList marks;
        QVariantList ids;
        for (const EventRecord& row : page.rows) {
            marks << QStringLiteral("?");
            ids << row.id;
        }
        const auto stamps = connection.fetchAll(
            QStringLiteral("SELECT id, updatedAt FROM event WHERE id IN (") + marks.join(u',') + u')', ids);
        for (const Row& stamp : stamps)
            page.storedUpdatedAt.insert(stamp.text(QStringLiteral("id")), stamp.value(QStringLiteral("updatedAt")));
        return page;
    });
}

// Marks the rows synced whose `updatedAt` is still the one read: a row
// rewritten after the read (copied back, sealed again) carries a change the
// relay has not seen. Returns how many were marked.
qint64 markSynced(DatabasePool& db, const QStringList& ids, const QHash<QString, QVariant>& storedUpdatedAt)
{
    QStringList terms;
    QVariantList arguments;
    for (const QString& id : ids) {
        // IS matches NULL with NULL where = would not, so a row whose updatedAt was NULL when read
        // can still be marked. If a row was read with stamp T1 and rewritten to T2 during the
        // push, its term no longer matches and it stays unsynced for a later pass.
        terms << QStringLiteral("(id = ? AND updatedAt IS ?)");
        arguments << id << storedUpdatedAt.value(id);
    }
    return db.write([&](Database& connection) {
        connection.execute(QStringLiteral("UPDATE event SET synced = 1 WHERE ") + terms.join(QStringLiteral(" OR ")),
                           arguments);
        return connection.changesCount();
    });
}

QString newEnvelopeID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

void SyncService::pushUnsyncedItems()
{
    // Without a session there is no mailbox to push to; the unsynced rows
    // stay for the first push after sign-in.
    if (SyncConfiguration::serverURL().isEmpty() || !AuthManager::shared().accessToken())
        return;
    if (!Dispatch::isMainThread()) {
        // The single-flight flag is the main thread's.
        Dispatch::async(this, [this] { pushUnsyncedItems(); });
        return;
    }
    // Rows that live only in the stand-in database stay there.
    if (!pushDatabase && pauseWhileOnFallback())
        return;
    if (m_isPushingUnsynced) {
        // Rows written after the running push read its last page would
        // otherwise wait for the next change.
        m_pushRequestedWhilePushing = true;
        return;
    }
    m_isPushingUnsynced = true;
    // Built here on the main thread and copied into the worker's lambda, so the whole push works
    // with the same database, keys and audio directory.
    const PushContext context = pushContext();
    Dispatch::globalAsync([this, context] {
        runPush(context);
        endPush();
    });
}

SyncService::PushContext SyncService::pushContext() const
{
    return {pushDatabase ? *pushDatabase : DatabaseManager::shared().dbPool(),
            pushKeys ? *pushKeys : E2EEManager::shared(),
            pushAudioDirectory.isEmpty() ? VoicePersistence::audioDirectory() : pushAudioDirectory};
}

// Goes back to the main thread, where both flags are read and written. They are cleared before
// pushUnsyncedItems is called again; otherwise that call would find a push running and merely set
// the request flag once more.
void SyncService::endPush()
{
    Dispatch::async(this, [this] {
        m_isPushingUnsynced = false;
        if (m_pushRequestedWhilePushing) {
            m_pushRequestedWhilePushing = false;
            pushUnsyncedItems();
        }
    });
}

void SyncService::runPush(const PushContext& context)
{
    // An account that seals never sends its content in the clear, a
    // password-key account whose key is not here included: its rows wait
    // until a key is held.
    if (context.keys.isSealingKeyMissing()) {
        holdPushForKey();
        return;
    }
    releasePushHold();
    // A failed pass returns without pushing the ops. Reaching the last page, or using up the
    // allowed passes, still goes on to them.
    for (int pass = 0; pass < maxPushPasses; ++pass) {
        const PassEnd end = pushEventPass(pass, context);
        if (end == PassEnd::failed)
            return;
        if (end == PassEnd::last)
            break;
    }
    pushUnsyncedOps(context);
}

SyncService::PassEnd SyncService::pushEventPass(int pass, const PushContext& context)
{
    Page page;
    try {
        page = readPage(context.db, pushPageSize);
    } catch (const std::exception&) {
        LOG("[Sync] Push unsynced items deferred (server unreachable)");
        return PassEnd::failed;
    }
    if (page.rows.empty())
        return PassEnd::last;
    LOG(QStringLiteral("pushUnsyncedItems: %1 unsynced events (pass %2)").arg(page.rows.size()).arg(pass + 1));

    // Media held back while the relay's storage is full; the pause simply
    // stops holding once its time has passed.
    const bool quotaPaused = m_blobQuotaBlockedUntil && *m_blobQuotaBlockedUntil > pushNow();
    QSet<QString> heldBack;
    // The pointers refer to elements of page.rows, so that vector must not be changed while this
    // map is in use. A media row without a file gets into neither collection: its envelope is sent
    // without a blob and can be marked on that alone.
    QHash<QString, const EventRecord*> blobCandidates;
    for (const EventRecord& row : page.rows) {
        if (!isMediaRow(row))
            continue;
        if (quotaPaused)
            heldBack.insert(row.id);
        else if (hasMediaFile(row, context.audioDir))
            blobCandidates.insert(row.id, &row);
    }

    E2EEFieldSealer sealer(context.keys);
    QHash<QString, QString> envelopeOf;
    QList<std::pair<QString, QString>> blobOf; // event id, envelope id; page order
    QSet<QString> accepted;
    // Rows that must stay unsynced whatever the relay accepted. Held-back rows start the set, and
    // failed or postponed blobs join it below.
    QSet<QString> excluded = heldBack;
    QList<MailboxEnvelope> envelopes;
    QStringList pageIDs;
    for (const EventRecord& row : page.rows) {
        pageIDs << row.id;
        if (heldBack.contains(row.id))
            continue;
        const bool blobFollows = blobCandidates.contains(row.id);
        if (const auto owed = m_pendingBlobEnvelopes.constFind(row.id);
            blobFollows && owed != m_pendingBlobEnvelopes.cend()) {
            // The relay holds this event's envelope already; only its blob
            // is owed.
            envelopeOf.insert(row.id, *owed);
            blobOf.append({row.id, *owed});
            // Counts as accepted without being posted in this pass, because the blob loop skips
            // envelopes that are not in this set.
            accepted.insert(*owed);
            continue;
        }
        std::optional<QJsonObject> payload;
        if (const auto wire = EventConversion::makeSyncEventPayload(row, sealer))
            payload = eventPayloadDictionary(*wire);
        if (!payload) {
            LOG(QStringLiteral("[Sync] Cannot serialize event %1 (%2); it stays unsynced").arg(row.id, row.channel));
            continue;
        }
        const QString envelopeID = newEnvelopeID();
        envelopeOf.insert(row.id, envelopeID);
        if (blobFollows) {
            blobOf.append({row.id, envelopeID});
            payload->insert(QStringLiteral("blob_follows"), true);
        }
        envelopes.append(MailboxEnvelope{envelopeID, kEventUpsert, row.channel, *payload, QStringLiteral("*")});
    }

    // The failure callback returns true, so one failed chunk does not stop the ones after it.
    // Envelopes of a failed chunk never reach the accepted set, and their blobs are therefore not
    // attempted.
    postEnvelopeChunks(
        envelopes,
        [&](const QSet<QString>& taken, qint64 queued, qsizetype size,
            const QList<std::pair<QString, QString>>& rejected) {
            accepted.unite(taken);
            if (queued < size)
                LOG(QStringLiteral("[Sync] Relay took %1 of %2 envelopes").arg(queued).arg(size));
            for (const auto& [envelopeID, error] : rejected) {
                // Finds the event by value, as the map runs from event to envelope; the question
                // mark stands in when the relay names an ID that is not in this page.
                const QString eventID = envelopeOf.key(envelopeID, QStringLiteral("?"));
                LOG(QStringLiteral("[Sync] Relay rejected envelope for event %1: %2").arg(eventID, error));
            }
        },
        [](const QString& error) {
            LOG(QStringLiteral("[Sync] Mailbox bulk failed: ") + error);
            return true;
        });

    bool quotaHit = false;
    for (const auto& [eventID, envelopeID] : std::as_const(blobOf)) {
        if (!accepted.contains(envelopeID))
            continue;
        // After the relay has reported full storage, the remaining accepted envelopes are recorded
        // as owed without trying an upload. With blobs A, B and C, where B gets the 413, A is
        // done, B is recorded in the catch block and C here.
        if (quotaHit) {
            m_pendingBlobEnvelopes.insert(eventID, envelopeID);
            storePendingBlobEnvelopes();
            excluded.insert(eventID);
            continue;
        }
        // The lookup cannot yield null, because an event enters blobOf only when blobCandidates
        // contains it.
        const std::optional<QByteArray> bytes = sealedBytes(*blobCandidates.value(eventID), context.audioDir, context.keys);
        if (!bytes) {
            excluded.insert(eventID);
            continue;
        }
        try {
            APIClient::awaitResult(APIClient::shared().uploadEnvelopeBlob(*bytes, envelopeID));
            // The stored map is rewritten only if this blob was owed from before; a first-time
            // upload leaves nothing to clear.
            if (m_pendingBlobEnvelopes.remove(eventID))
                storePendingBlobEnvelopes();
        } catch (const std::exception& error) {
            m_pendingBlobEnvelopes.insert(eventID, envelopeID);
            storePendingBlobEnvelopes();
            excluded.insert(eventID);
            const auto* api = dynamic_cast<const APIError*>(&error);
            // Status 413 alone starts the pause, which makes later passes hold back every media
            // row until it has run out. Other errors affect just this blob, and the loop moves on
            // to the next.
            if (api && api->kind() == APIError::Kind::serverError && api->status() == 413) {
                m_blobQuotaBlockedUntil = pushNow() + blobQuotaPause;
                quotaHit = true;
                LOG(QStringLiteral("[Sync] Relay storage quota is full: media uploads paused for an hour; %1 row(s) wait")
                        .arg(blobOf.size()));
            } else {
                LOG(QStringLiteral("[Sync] Blob upload failed for %1: %2").arg(eventID, pushErrorText(error)));
            }
        }
    }

    const QStringList toMark = acceptedIDs(pageIDs, envelopeOf, accepted, excluded);
    qint64 marked = 0;
    if (!toMark.isEmpty()) {
        try {
            marked = markSynced(context.db, toMark, page.storedUpdatedAt);
        } catch (const std::exception&) {
            LOG("[Sync] Push unsynced items deferred (server unreachable)");
            return PassEnd::failed;
        }
    }
    LOG(QStringLiteral("Pushed %1/%2 unsynced events (%3 file errors)")
            .arg(marked)
            .arg(page.rows.size())
            .arg(excluded.size()));
    // A short page means no further rows were waiting when it was read. When nothing was marked,
    // the next read would bring the same rows again, so the loop ends here instead of repeating
    // them.
    if (qsizetype(page.rows.size()) < pushPageSize || marked == 0)
        return PassEnd::last;
    return PassEnd::more;
}

// Holding and releasing both recognise the held state by comparing with this value, so it must
// come out equal on every call.
SyncService::State SyncService::pushHeldState()
{
    return {State::Kind::error, QString::fromLatin1(pushHeldMessage)};
}

void SyncService::holdPushForKey()
{
    // Once per hold, not once per push: every copy asks for a push.
    if (!m_pushHeldForKey.exchange(true))
        LOG("[Sync] Push held: the content key is unreadable on this computer");
    Dispatch::async(this, [this] {
        // Without this check a repeated hold would save the held state as the one to return to,
        // and releasing would then restore the error.
        if (m_state == pushHeldState())
            return;
        m_stateBeforeHold = m_state;
        publishState(pushHeldState(), m_syncProgress);
    });
}

void SyncService::releasePushHold()
{
    if (!m_pushHeldForKey.exchange(false))
        return;
    Dispatch::async(this, [this] {
        // If another state has been published since the hold, it is newer than the saved one and
        // is left in place.
        if (m_state == pushHeldState())
            publishState(m_stateBeforeHold, m_syncProgress);
    });
}

void SyncService::storePendingBlobEnvelopes() const
{
    // The whole map is written each time, so an entry removed in memory is absent from the stored
    // copy too.
    QVariantMap map;
    for (auto entry = m_pendingBlobEnvelopes.cbegin(); entry != m_pendingBlobEnvelopes.cend(); ++entry)
        map.insert(entry.key(), entry.value());
    UserDefaults::shared().set(QString::fromLatin1(pendingBlobEnvelopesKey), map);
}

// Calls taken once for each chunk that was posted, and failed when a chunk throws; failed decides
// whether to go on (true) or stop (false). An empty list makes no request. The last chunk may be
// shorter: if the limit were 100, 250 envelopes would go as 100, 100 and 50.
void SyncService::postEnvelopeChunks(const QList<MailboxEnvelope>& envelopes, const ChunkTaken& taken,
                                     const std::function<bool(const QString& error)>& failed) const
{
    for (qsizetype start = 0; start < envelopes.size(); start += bulkChunkLimit) {
        const QList<MailboxEnvelope> chunk = envelopes.mid(start, bulkChunkLimit);
        try {
            const auto result = APIClient::awaitResult(APIClient::shared().postEnvelopesBulk(chunk));
            taken(APIClient::acceptedEnvelopeIDs(chunk, result.queued, result.accepted), result.queued, chunk.size(),
                  result.rejected);
        } catch (const std::exception& error) {
            if (!failed(pushErrorText(error)))
                return;
        }
    }
}

// Tries the known error types first for their own descriptions. The pointer form of dynamic_cast
// gives null on a mismatch, so any other exception falls through to its what() text.
QString SyncService::pushErrorText(const std::exception& error)
{
    if (const auto* api = dynamic_cast<const APIError*>(&error))
        return api->errorDescription();
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->localizedDescription();
    return QString::fromUtf8(error.what());
}

// Returns the bytes to upload, sealed or plain, or nothing when the file cannot be opened, is
// empty or cannot be sealed. The caller then keeps the row unsynced.
std::optional<QByteArray> SyncService::sealedBytes(const EventRecord& event, const QString& audioDir,
                                                   E2EEManager& keys)
{
    const std::unique_ptr<QFile> file = openMediaFile(event, audioDir);
    if (!file)
        return std::nullopt;
    const QByteArray bytes = file->readAll();
    if (bytes.isEmpty())
        return std::nullopt;
    // An account that seals never sends media plain, with or without the
    // key at hand (as the op push's patches).
    if (!keys.isEnabled() && keys.keyVersion() < 2)
        return bytes;
    std::optional<QByteArray> sealed;
    if (const auto key = keys.sealingKey())
        sealed = E2EEManager::encrypt(bytes, *key);
    if (!sealed)
        LOG(QStringLiteral("[Sync] Skipping %1: media seal failed, staying unsynced").arg(event.id));
    return sealed;
}
