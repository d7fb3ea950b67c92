/*
 * Builds a peer's clipboard events and loads them into the relay. Each event is sealed, wrapped in
 * an envelope and sent over HTTP in batches. The fields are read when post() runs, so they must be
 * set before it; with count at 0 it sends nothing.
 */
#pragma once

#include "AccountKeys.h"
#include "BenchSupport.h"
#include "Keys/E2EEFieldSealer.h"
#include "RelayProcess.h"
#include "Service/EventConversion.h"
#include "Sync/SyncService.h"

#include <QJsonArray>
#include <QJsonDocument>

// In the relay's process: a peer's clipboard texts, sealed with the
// account's content key as its push seals them, posted in bulk as it posts
// them.
struct PeerTexts {
    QString peer;
    QByteArray contentKey;
    int count = 0;
    int textSize = 0;
    // Envelopes per request: a count of 250 with 100 here gives requests of 100, 100 and 50. Left
    // at 0 it never matches the size of a batch, so all envelopes go in one request at the last
    // event.
    int batchSize = 0;
    QJsonObject metadata;

    void post(FakeService& relay, const QString& token) const
    {
        E2EEFieldSealer sealer(accountKeys(contentKey));
        // A fixed start, one second apart per event, keeps the times the same from run to run.
        const QDateTime base(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
        QJsonArray batch;
        for (int i = 0; i < count; ++i) {
            EventRecord event = clipboardTextEvent(everydayText(i, textSize), base.addSecs(i), metadata);
            event.sourceDevice = peer;
            const auto wire = EventConversion::makeSyncEventPayload(event, sealer);
            // A failed conversion also leaves this empty, so the one check below covers both steps
            // before wire is dereferenced.
            const auto payload = wire ? SyncService::eventPayloadDictionary(*wire) : std::nullopt;
            if (!payload)
                qFatal("a fixture event did not seal");
            batch.append(QJsonObject{{"id", UUIDString::newString()},
                                     {"kind", "event_upsert"},
                                     {"channel", EventRecord::clipboardChannel},
                                     {"recipient_device_id", "*"},
                                     {"sender_device_id", peer},
                                     {"client_created_at", wire->createdAt},
                                     {"payload", *payload}});
            if (batch.size() == batchSize || i == count - 1) {
                RelayProcess::post(relay.url(QStringLiteral("/api/mailbox/envelopes/bulk/")), token, "application/json",
                                   QJsonDocument(QJsonObject{{"envelopes", batch}}).toJson(QJsonDocument::Compact));
                batch = {};
            }
        }
    }
};
