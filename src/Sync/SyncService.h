#pragma once

#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Keys/E2EEManager.h"
#include "Service/SyncEvent.h"
#include "Service/SyncEventPayload.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// The sync engine. Changes made on this machine ask it for a push; pushes are
// debounced so that a burst of changes leaves in one go. The engine is not
// started yet (no account session), so a push finds nothing to send.
class FieldSealer;

class SyncService : public QObject {
    Q_OBJECT
public:
    static SyncService& shared();

    // What the engine is doing, as the title bar shows it. An error may carry
    // a message for the log; the capsule shows "Error" either way.
    struct State {
        enum class Kind { idle, syncing, connected, offline, error };
        Kind kind = Kind::idle;
        QString message;
        bool operator==(const State&) const = default;
    };

    // Posted after every publishState, on the main thread.
    static constexpr const char* stateDidChangeNotification = "SyncServiceStateDidChange";

    SyncService();
    ~SyncService() override;

    // Main thread. Idle with no progress text until the engine reports.
    State state() const { return m_state; }
    QString syncProgress() const { return m_syncProgress; }

    // The engine's setter: applies the state and progress text on the main
    // thread (called elsewhere it hands itself there) and then posts
    // stateDidChangeNotification, so an observer reads the new values.
    void publishState(State state, QString syncProgress = {});

    // Restarts the one-shot push timer on the main thread; called on any
    // other thread it hands itself to the main queue. Calls within the
    // debounce interval lead to one push. Never fails towards the caller.
    void schedulePush();

    // Starts syncing for a signed-in session. The engine (channel, queue,
    // pulls) is not part of this build, so this only logs that it is not
    // available; the launch reaches it only once somebody can sign in.
    void start();
    // Ends syncing (sign-out, an expired session); main thread. Nothing is
    // started in this build, so there is nothing to stop.
    void stop();

    // After this machine's identity key was replaced and the device id
    // rotated: main thread. Signed out it does nothing; signed in it logs
    // and has the channel socket rejoin under the new id (no channel socket
    // exists in this build yet, so only the log line is written).
    void reconnectForNewDeviceId();

    // Asks the other devices for image files missing here and completes, on
    // the main thread, with the number asked for. Without the engine nobody
    // is asked: always 0.
    void requestMissingMedia(std::function<void(int requested)> completion);

    // ---- Envelope payloads and received operations ----------------------
    // None of these throws; each takes the content key manager (and the
    // database where it writes) so tests can use their own.

    // An "event_upsert" payload as a received event: sealed "content" and
    // "_encrypted" metadata opened while a key is held, anything that does
    // not open kept as received. Nothing when the object does not decode.
    static std::optional<SyncEvent> decodeRemoteEvent(const QJsonObject& payload,
                                                      E2EEManager& keys = E2EEManager::shared());
    // Stores an "op_upsert" payload as a synced operation and applies it to
    // its event. A record without its ids or with an unknown kind counts as
    // handled (true) so it never holds the mailbox cursor; false only when
    // the write failed.
    static bool applyRemoteOp(const QJsonObject& payload, E2EEManager& keys = E2EEManager::shared(),
                              DatabasePool& db = DatabaseManager::shared().dbPool());
    // The content and metadata text of a row stored sealed, opened now; or
    // nothing when a sealed field still does not open or nothing was sealed.
    static std::optional<std::pair<std::optional<QString>, QString>>
    openLockedFields(const std::optional<QString>& content, const QString& metadata,
                     E2EEManager& keys = E2EEManager::shared());
    // The "event_upsert" payload of an event; "updated_at" mirrors
    // "created_at" (peers read both).
    static std::optional<QJsonObject> eventPayloadDictionary(const SyncEventPayload& payload);
    // The six-key base of an "op_upsert" payload, without the patch.
    static QJsonObject opEnvelopePayload(const EventOpRecord& op);
    // The whole "op_upsert" payload: the patch plain, or sealed as
    // "patch_encrypted" whenever the account seals (a key held, or key
    // version 2 or more); neither for an empty patch. Nothing when sealing
    // is due and fails: the operation stays unsynced for a later push.
    static std::optional<QJsonObject> opEnvelopePayloadWithPatch(const EventOpRecord& op,
                                                                 E2EEManager& keys = E2EEManager::shared());
    // Of `rowIDs`, in their order, those whose envelope the relay accepted,
    // less `excluding` (rows whose blob is still owed).
    static QStringList acceptedIDs(const QStringList& rowIDs, const QHash<QString, QString>& envelopeIDs,
                                   const QSet<QString>& accepted, const QSet<QString>& excluding);
    // Whether the event has a non-empty media file: an image at its content
    // path, a recording in `audioDir` under the file name ending its content
    // path (never a name that leaves the folder).
    static bool hasMediaFile(const EventRecord& event, const QString& audioDir);

    // ---- Serving history to a new device --------------------------------
    // Per source device, the highest `originSeq` held from it. Entries
    // below 1 filter nothing.
    using Watermarks = QHash<QString, qint64>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    static constexpr int bootstrapPageSize = 200;
    static constexpr int bootstrapMediaCap = 500;
    static constexpr std::chrono::seconds bootstrapServeInterval{600};
    // Shortened by tests.
    int bootstrapPageLimit = bootstrapPageSize;
    // A monotonic "now" for the repeat check, so a wall clock set back or
    // forward neither blocks a requester nor lets it in early. Tests set it.
    std::function<SteadyTime()> bootstrapNow = [] { return std::chrono::steady_clock::now(); };
    // The media half of a serve, run after the last page went out and
    // awaited. It is filled in by the media serving; until then it does
    // nothing.
    std::function<void(const QString& to, const Watermarks& watermarks, const std::optional<QString>& since)>
        serveBootstrapBlobs = [](const QString&, const Watermarks&, const std::optional<QString>&) {};

    // The "watermarks" of a request: entries whose value is not a whole
    // number are left out one by one; anything but an object is empty.
    static Watermarks bootstrapWatermarks(const QJsonValue& value);
    // This device's watermarks, for its own bootstrap request. Throws the
    // database error.
    static Watermarks localWatermarks(DatabasePool& db = DatabaseManager::shared().dbPool());
    // One page of the history in (createdAt, id) order, less what the
    // watermarks cover; "since" bounds live rows only (deleted rows always
    // go), and only when it parses as a service date. Throws the database
    // error.
    static std::vector<EventRecord> bootstrapEventsPage(const std::optional<QString>& since,
                                                        const Watermarks& watermarks, int limit, int offset,
                                                        DatabasePool& db = DatabaseManager::shared().dbPool());
    // Live images and recordings, newest first, at most cap + 1 so the
    // caller can tell it capped. Throws the database error.
    static std::vector<EventRecord> bootstrapMediaEvents(const std::optional<QString>& since,
                                                         const Watermarks& watermarks, int cap,
                                                         DatabasePool& db = DatabaseManager::shared().dbPool());
    // The live rows among the ids, in no particular order. Throws the
    // database error.
    static std::vector<EventRecord> requestedMediaEvents(const QStringList& ids,
                                                         DatabasePool& db = DatabaseManager::shared().dbPool());
    // Sends the history to a requester in "bootstrap_page" envelopes and
    // then runs serveBootstrapBlobs. Blocks on the network: never on the
    // main thread. A requester served within the interval, or this device
    // itself, is not served. Never throws; each outcome is logged.
    void serveBootstrap(const QString& to, const Watermarks& watermarks, const std::optional<QString>& since);
    void serveBootstrap(const QString& to, const Watermarks& watermarks, const std::optional<QString>& since,
                        DatabasePool& db, FieldSealer& sealer);

    // Pushes that the debounce timer has fired so far.
    int firedPushCount() const { return m_firedPushes.load(); }
    // Whether a push waits for its debounce interval to pass; main thread.
    bool isPushScheduled() const { return m_pushTimer && m_pushTimer->isActive(); }

    static constexpr int pushDebounceMs = 500;
    // Shortened by tests; main thread.
    int pushDebounceIntervalMs = pushDebounceMs;

private:
    void pushUnsynced();

    // Created on the main thread at the first schedulePush.
    std::unique_ptr<QTimer> m_pushTimer;
    std::atomic<int> m_firedPushes{0};
    State m_state;
    QString m_syncProgress;

    // When the last serve to each requester began; entries are overwritten,
    // never removed.
    QHash<QString, SteadyTime> recentBootstrapServes;
    std::mutex bootstrapServeLock;
};
