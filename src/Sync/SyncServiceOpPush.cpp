/*
 * Pushes locally recorded operations to all devices and marks as synced those the relay accepted.
 * A page of unsynced records is read, each is turned into an envelope under a fresh id, and the
 * envelopes go out in chunks. The relay answers by envelope id, so a map from operation to
 * envelope leads back to the rows to mark. Whatever is not marked stays unsynced and is picked up
 * by a later push.
 */
#include "SyncService.h"
#include "Logging/Logger.h"
#include "Service/APIClient.h"
#include "Service/MailboxEnvelope.h"

#include <QUuid>

// Sending the unsynced operations (delete, undelete, metadata and content
// changes) after the events of the same push.

void SyncService::pushUnsyncedOps()
{
    pushUnsyncedOps(pushContext());
}

void SyncService::pushUnsyncedOps(const PushContext& context)
{
    std::vector<EventOpRecord> ops;
    try {
        // One call handles a single page; operations beyond pushPageSize wait for another push.
        ops = context.db.read([](Database& db) { return EventOpRecord::fetchUnsynced(db, pushPageSize); });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("[Sync] Op push deferred: ") + pushErrorText(error));
        return;
    }
    if (ops.empty())
        return;
    // Holds the whole page, including operations without a patch, until the key can be read again.
    if (context.keys.isSealingKeyMissing()) {
        LOG("[Sync] Op push held: the content key is unreadable on this computer");
        return;
    }

    // Has entries only for operations that got an envelope, which is how acceptedIDs passes over
    // those that could not be sealed.
    QHash<QString, QString> envelopeOf;
    QList<MailboxEnvelope> envelopes;
    QStringList opIDs;
    for (const EventOpRecord& op : ops) {
        opIDs << op.id;
        // A patch that must be sealed and cannot be stays for a later push.
        const std::optional<QJsonObject> payload = opEnvelopePayloadWithPatch(op, context.keys);
        if (!payload)
            continue;
        // Made anew on each attempt. The operation's own id travels in the payload and stays the
        // same when it is sent again.
        const QString envelopeID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        envelopeOf.insert(op.id, envelopeID);
        envelopes.append(MailboxEnvelope{envelopeID, QStringLiteral("op_upsert"), op.channel, *payload,
                                         QStringLiteral("*")});
    }
    if (envelopes.isEmpty())
        return;

    QSet<QString> accepted;
    bool chunkFailed = false;
    // The callbacks write to locals by reference and chunkFailed is read right after the call, so
    // the posting has to be finished when this returns.
    postEnvelopeChunks(
        envelopes,
        [&accepted](const QSet<QString>& taken, qint64, qsizetype, const QList<std::pair<QString, QString>>& rejected) {
            accepted.unite(taken);
            for (const auto& [envelopeID, error] : rejected)
                LOG(QStringLiteral("[Sync] Relay rejected op envelope %1: %2").arg(envelopeID, error));
        },
        [&chunkFailed](const QString& error) {
            // Nothing is marked then, not even the chunks taken before: the
            // ops go out again, whole, with the next push.
            LOG(QStringLiteral("[Sync] Op push deferred: ") + error);
            chunkFailed = true;
            return false;
        });
    if (chunkFailed)
        return;

    // With three operations, one unsealed, one rejected and one accepted, only the last is marked
    // and the log below says 1/3.
    const QStringList toMark = acceptedIDs(opIDs, envelopeOf, accepted, {});
    if (!toMark.isEmpty()) {
        try {
            context.db.write([&toMark](Database& db) { EventOpRecord::markSynced(toMark, db); });
        } catch (const std::exception& error) {
            // The relay has these operations already, but their rows remain unsynced, so they go
            // out again in new envelopes.
            LOG(QStringLiteral("[Sync] Op push deferred: ") + pushErrorText(error));
            return;
        }
    }
    LOG(QStringLiteral("[Sync] Pushed %1/%2 op record(s)").arg(toMark.size()).arg(ops.size()));
}
