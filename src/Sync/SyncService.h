#pragma once

#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Keys/E2EEManager.h"
#include "Platform/Dispatch.h"
#include "Service/SyncEvent.h"
#include "Service/SyncEventPayload.h"
#include "Service/WebSocketClientDelegate.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QFile;

// The sync engine: keeps the local event table and operation log in step
// with the user's other devices through the relay mailbox, the channel
// socket and the content key. Its fields live on the main thread; network
// and disk work runs off it and hands results back.
class FieldSealer;
struct MailboxEnvelope;
class SyncApplication;
class VoiceRecording;
class WebSocketClient;

class SyncService : public QObject, public WebSocketClientDelegate {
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

    // ---- Life cycle (SyncServiceLifeCycle.cpp) ---------------------------
    // Starts syncing when a server and a session exist; main thread. Runs
    // again in full when called while started (but observes once).
    void start();
    // Disconnects the socket, drops the poll timer, publishes idle. Any thread.
    void stop();
    // Opens rows stored sealed whose key is now held; returns at once.
    void unlockLockedRows();
    // The account page's full re-push: marks every live row unsynced, then
    // pushes; main thread, returns at once.
    void performInitialSync();
    // Why a key rotation ended; the texts are the user's.
    enum class RotationError { e2eeDisabled, nothingToWrapFor, disabled };
    static QString rotationErrorText(RotationError error);
    // Rotation is not built: it changes nothing and always ends with
    // `disabled`, handed to `failure` on the main queue.
    void rotateKey(std::function<void(RotationError)> failure);
    // Sends {"type": "device_status", "status": status} on the channel.
    void sendDeviceStatus(const QString& status);
    QString syncCompletionSummary() const { return m_syncCompletionSummary; }
    static constexpr const char* lastSyncKey = "SyncLastSyncedAt";
    static constexpr const char* pendingBlobEnvelopesKey = "SyncPendingBlobEnvelopes";
    // The owed blobs as loaded from the settings at creation; main thread.
    const QHash<QString, QString>& pendingBlobEnvelopes() const { return m_pendingBlobEnvelopes; }
    // Unlock passes started so far (start, the ring observer, direct calls).
    int unlockPassCount() const { return m_unlockPasses.load(); }

    // After this machine's identity key was replaced and the device id
    // rotated: main thread. Signed out it does nothing; signed in it logs
    // and has the channel socket rejoin under the new id.
    void reconnectForNewDeviceId();

    // The channel socket; created with the engine as its delegate.
    WebSocketClient& webSocket();

    // What the engine reaches of the higher subsystems (clipboard history,
    // voice library, plug-ins, remote calls). Installed at launch; tests
    // install their own. Never null: a default does nothing.
    static void setApplication(SyncApplication* application);
    static SyncApplication& application();

    // ---- Poll timer (SyncServicePoll.cpp) --------------------------------
    static constexpr double initialPollDelay = 30.0;
    static constexpr double maxPollDelay = 300.0;
    static constexpr double connectedPollInterval = 120.0;
    // Shortened by tests (multiplies every poll delay); main thread.
    double pollTimeScale = 1.0;
    // Arms the one-shot poll of pollDelay seconds; main thread.
    void schedulePollTimer();
    // Replaces the poll with the 120 s repeating one of a connected socket.
    void scheduleConnectedPollTimer();
    void cancelPollTimer();
    bool isPollTimerArmed() const;
    bool isPollTimerRepeating() const;
    // The delay of the next one-shot poll, seconds; main thread.
    double pollDelay() const { return m_pollDelay; }

    // ---- Channel and identity proof (SyncServiceConnection.cpp) ----------
    static constexpr int identityChallengeWaitMs = 5'000;
    static constexpr int identityProofWaitMs = 120'000;
    // Shortened by tests; main thread.
    int identityChallengeWaitIntervalMs = identityChallengeWaitMs;
    int identityProofWaitIntervalMs = identityProofWaitMs;
    void webSocketDidConnect() override;
    void webSocketDidDisconnect(const QString& error) override;
    void webSocketDidReceiveIdentityChallenge(const QString& nonceB64) override;
    void webSocketDidVerifyIdentity(const QString& deviceId) override;
    void webSocketDidReceiveMailboxNew() override;
    // Joins the current connection once: device topic, bus, clipboard items
    // subscription (once per process), device hello, pending remote calls.
    void finishSocketJoin();
    void sendDeviceHello();
    // The message identity proof signs (label, purpose, user id, device id,
    // transcript of nonce, device id and both public keys).
    static QByteArray identityProofMessage(qint64 userId, const QString& deviceId, const QByteArray& nonce,
                                           const QByteArray& ed25519PublicKey, const QByteArray& x25519PublicKey);
    // The pretty host name, else the host name, else "Computer".
    static QString deviceName();
    // The same over a given machine-info file (where the pretty name is
    // kept) and host name.
    static QString deviceName(const QString& machineInfo, const QString& hostName);
    static constexpr const char* machineInfoPath = "/etc/machine-info";
    // A challenge's nonce is exactly this long; others are ignored.
    static constexpr int identityNonceSize = 32;
    static constexpr int identityProtocolVersion = 3;
    bool isIdentityConfirmed() const { return m_identityConfirmed; }
    // Whether a challenge wait or a proof wait is running; main thread.
    bool isIdentityFallbackArmed() const { return m_identityFallback && m_identityFallback->isActive(); }

    // ---- Push (SyncServicePush.cpp, SyncServiceOpPush.cpp) ---------------
    static constexpr int pushPageSize = 200;
    static constexpr int maxPushPasses = 200;
    static constexpr int bulkChunkSize = 100;
    static constexpr std::chrono::seconds blobQuotaPause{3600};
    // Starts one push of the unsynced events, then the ops, when a server and
    // a session exist and the database is not the stand-in (see
    // pausedOnFallbackMessage); any thread. A push asked for while one runs runs
    // once more after it. An account that seals but holds no sealing key
    // here sends nothing: the state is then the error below, logged once,
    // until a push goes out again.
    void pushUnsyncedItems();
    static constexpr const char* pushHeldMessage = "The content key is not available on this computer; changes wait";
    bool isPushingUnsynced() const { return m_isPushingUnsynced; }
    // The op push; blocks on the network, never on the main thread.
    void pushUnsyncedOps();
    // The blob of a media row, sealed whenever the account seals; nothing
    // when the file is gone or will not seal (logged).
    static std::optional<QByteArray> sealedBytes(const EventRecord& event, const QString& audioDir,
                                                 E2EEManager& keys = E2EEManager::shared());
    // Shortened by tests; main thread, between pushes.
    int bulkChunkLimit = bulkChunkSize;
    // Where the push reads and marks, whose keys seal it and where the
    // recordings live: the shared ones while unset (tests set their own).
    // Main thread, between pushes.
    DatabasePool* pushDatabase = nullptr;
    E2EEManager* pushKeys = nullptr;
    QString pushAudioDirectory;
    // A monotonic "now" for the quota pause, so a wall clock set back or
    // forward neither lengthens nor ends it. Tests set it.
    std::function<std::chrono::steady_clock::time_point()> pushNow = [] { return std::chrono::steady_clock::now(); };

    // ---- Pull (SyncServicePull.cpp) ---------------------------------------
    static constexpr int maxFetchesPerPull = 100;
    // The relay answers every envelope after the cursor at once; the client
    // reads the answer envelope by envelope (APIClient::fetchPendingEnvelopes).
    // An envelope that alone is over the cap on one (APIClient::maxJSONBytes)
    // is skipped by its seq, logged and counted in the state's error. The
    // page's events are stored in batches of about this many bytes of
    // envelopes, so a long page is not held whole.
    static constexpr qint64 pullBatchBytes = 8ll * 1024 * 1024;
    static constexpr int maxApplyBlockPulls = 5;
    static constexpr std::chrono::seconds staleCursorBootstrapInterval{3600};
    static constexpr const char* mailboxCursorKey = "SyncMailboxCursor";
    static constexpr const char* applyBlockSeqKey = "SyncApplyBlockSeq";
    static constexpr const char* applyBlockCountKey = "SyncApplyBlockCount";
    static constexpr const char* staleCursorBootstrapKey = "StaleCursorBootstrapAt";
    // The pull; any thread, returns at once. A pull asked for while one runs
    // runs once more after it. `completion`, when given, runs on the main
    // thread when this request's pull (or the one it joined) ended.
    void performIncrementalSync(std::function<void()> completion = {});
    bool isSyncing() const { return m_isSyncing; }
    // While the database is a stand-in that the next launch does not keep
    // (the temporary fallback), nothing is pulled, stored as a cursor,
    // acknowledged or pushed: what arrived would be acknowledged into a store
    // that is thrown away, and what the session made there would reach the
    // other devices under this device's sequence numbers, which the real
    // database gives out again. The state is this error meanwhile; the first
    // pull on the real database resumes.
    static constexpr const char* pausedOnFallbackMessage =
        "Sync is paused: the database could not be opened, so nothing received or changed now would be kept";
    bool isPausedOnFallback() const { return m_pausedOnFallback.load(); }
    // Envelopes skipped since launch because each alone was over the cap on
    // one envelope; main thread.
    int skippedOversizedEnvelopes() const { return m_skippedEnvelopes; }
    // The state's text while that count is not 0.
    static QString skippedEnvelopesMessage(int skipped, qint64 capBytes);
    // Envelopes skipped since launch because they could not be read as a
    // change, even leniently; main thread. Shown as those over the cap are.
    int skippedUnreadableEnvelopes() const { return m_unreadableEnvelopes; }
    static QString unreadableEnvelopesMessage(int skipped);

    // Connection refused, a transfer time-out, or host not found / network
    // unreachable while the system reports no internet.
    static bool isServerUnreachable(const std::exception_ptr& error);
    // The same with the system's report given: true when it says there is
    // no internet (the one-argument form asks QNetworkInformation; main
    // thread).
    static bool isServerUnreachable(const std::exception_ptr& error, bool systemReportsNoInternet);
    // How long a pull runs before the state shows "syncing"; shortened by
    // tests; main thread.
    static constexpr int syncingStateDelayMs = 400;
    int syncingStateDelayIntervalMs = syncingStateDelayMs;
    // Starts a blob fetch a pull owes, after the page's events are stored:
    // fetchEnvelopeBlob unless set (tests look on here). Runs on the pull's
    // thread.
    std::function<void(const QString& envelopeId, const SyncEvent& event, int retries)> startBlobFetch;

    // ---- Received changes and broadcasts (SyncServiceRealtime.cpp) --------
    // Stores received events in order on the serial apply worker (events of
    // this device skipped), then refreshes the history; `done` runs on the
    // main thread with whether every write succeeded.
    void applyRemoteEventChanges(std::vector<SyncEvent> events, std::function<void(bool allStored)> done = {});
    void webSocketDidReceiveEventChange(const QString& action, const SyncEvent& event) override;
    void webSocketDidReceiveClaudeUpdate(const QJsonObject& message) override;
    void handleClipboardBusMessage(const QJsonObject& message);
    // The transcript goes sealed whenever the account seals; a transcript
    // that must be sealed and will not seal is not broadcast (logged).
    void publishVoiceTranscription(const VoiceRecording& recording, E2EEManager& keys = E2EEManager::shared());
    void broadcastClaudeUpdate(const QString& action, const QString& sessionId);

    // ---- Media (SyncServiceMedia.cpp, SyncServiceMediaExchange.cpp) -------
    static constexpr int maxConcurrentBlobDownloads = 4;
    static constexpr qint64 maxBlobBytes = 512ll * 1024 * 1024;
    static constexpr int mediaRequestIdLimit = 500;
    static constexpr int mediaRequestServeLimit = 200;
    // Attempts after the first for a blob a pulled envelope announces,
    // whether the relay holds it already or it follows.
    static constexpr int blobFetchRetries = 4;
    // Shortened by tests: the first wait between blob fetch attempts.
    int blobRetryBaseDelayMs = 1000;
    // Downloads the envelope's blob, opens it and stores the event's media
    // file; any thread, returns at once; never throws. At most
    // maxConcurrentBlobDownloads run at once, the rest wait their turn; a
    // wait before another attempt holds no download slot.
    void fetchEnvelopeBlob(const QString& envelopeId, const SyncEvent& event, int retries);
    // Asks the other devices for the whole history; blocks on the network.
    void requestBootstrap();
    // Asks the other devices for the files of clipboard pictures and of
    // recordings missing here and completes, on the main thread, with the
    // number asked for.
    void requestMissingMedia(std::function<void(int requested)> completion);
    // Blocks on the network: never on the main thread.
    void serveMediaRequest(const QString& to, const QStringList& eventIds);
    int sendMediaEnvelopes(const std::vector<EventRecord>& events, const QString& to);
    // Fetches asked for and not yet ended: queued, downloading, or waiting
    // to try again. Any thread.
    int blobFetchesInFlight() const;
    // What the blob fetches hold together. A fetch holds twice its blob's
    // length (the bytes off the network beside the copy they are read into,
    // the sealed blob beside its opened form), asked for before it downloads
    // and kept until the blob is stored; it waits its turn while they do not
    // fit. Twice maxBlobBytes: the largest blob goes alone, smaller ones side
    // by side, where four of the largest at once would hold 4 GiB. The
    // blob's length cannot be trusted to its answer's head, so a fetch first
    // holds twice blobLengthGuess, which covers a clipboard's pictures and
    // recordings, and reads up to that guess; a longer blob is asked for
    // again for twice what arrived (no more than it announced), and so on:
    // a relay that announces much and sends little holds only what its
    // bytes so far warrant. Tests lower it.
    static constexpr qint64 defaultBlobFetchBytes = 2 * maxBlobBytes;
    static constexpr qint64 blobLengthGuess = 32ll * 1024 * 1024;
    qint64 blobFetchBytes = defaultBlobFetchBytes;
    // Bytes the blob fetches hold now. Any thread.
    qint64 blobFetchBytesHeld() const;
    // Events whose picture was refused for its size: the size its header
    // declares, or its PNG form here over the image file limit.
    // Such a picture is refused again wherever it comes from, so it is
    // recorded (in the database's `refusedMedia`, by lower-case id, beside
    // the rows) rather than left looking missing: neither a later pull nor
    // the media repair of each launch fetches it again. A refusal costs one
    // insert, and a session on the temporary stand-in neither reads nor
    // changes the real database's list. At most maxRefusedMedia are kept,
    // the oldest going first: a device of this application never captures
    // such a picture, so only a broken or hostile peer comes near it, and a
    // refusal that fell out is only asked for and refused once more.
    static constexpr int maxRefusedMedia = 10'000;
    static bool isRefusedMedia(const QString& eventId, DatabasePool& db = DatabaseManager::shared().dbPool());
    static void rememberRefusedMedia(const QString& eventId, DatabasePool& db = DatabaseManager::shared().dbPool());
    // Where earlier versions kept the list (an array of ids in the
    // settings). It is moved into the database at the first use on a real
    // database, then removed.
    static constexpr const char* refusedMediaKey = "SyncRefusedMedia";
    // Whether `db` stands on the temporary fallback (a file or memory),
    // which the next launch does not keep.
    static bool isOnStandIn(const DatabasePool& db);
    // Where the media code reads rows and keys; tests set their own, kept
    // alive while fetches run. Null: the shared ones. Set before use.
    DatabasePool* mediaDatabase = nullptr;
    E2EEManager* mediaKeys = nullptr;
    // Runs on the main thread after a blob was stored: reloads the clipboard
    // history. Tests set their own.
    std::function<void()> reloadHistory;

    // ---- Remote calls (SyncServiceRPC.cpp) --------------------------------
    // The outcome of one remote call as its reply reports it.
    struct RPCResult {
        std::optional<QJsonValue> value;
        std::optional<QString> error;
        qint64 durationMs = 0;
    };
    // A message of the channel's remote calls; only "rpc_request" is acted
    // on. Main thread.
    void webSocketDidReceiveRPC(const QJsonObject& message) override;
    // Checks one request and routes it by plug-in id through the installed
    // application. A malformed request is logged and never answered; any
    // other is answered once, whenever its handler replies. Main thread.
    void handleRPCRequest(const QJsonObject& request);
    // Reads the calls that waited on the service; any thread, returns at once.
    void fetchPendingRPCs();
    // One "rpc_stream" message of a call, the entries over its own keys. Any
    // thread.
    void sendRPCStream(const QString& rpcId, const QJsonObject& entries);
    // The monotonic clock a call's duration is measured with; tests set it
    // on the main thread before the call arrives.
    std::function<std::chrono::steady_clock::time_point()> rpcNow = [] { return std::chrono::steady_clock::now(); };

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
    // The event's media file opened for reading: an image's only when its
    // content path names a file of the images folder (links resolved), a
    // recording in `audioDir` under the file name that ends its content
    // path. Null for any other path or event: a page or another device may
    // have set the path, and no other file may leave the machine as media.
    static std::unique_ptr<QFile> openMediaFile(const EventRecord& event, const QString& audioDir);
    // Whether the event has a non-empty media file, found as above.
    static bool hasMediaFile(const EventRecord& event, const QString& audioDir);

    // ---- Serving history to a new device --------------------------------
    // Per source device, the highest `originSeq` held from it. Entries
    // below 1 filter nothing.
    using Watermarks = QHash<QString, qint64>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    static constexpr int bootstrapPageSize = 200;
    // A "bootstrap_page" envelope holds events of at most this share of the
    // cap on one answer (APIClient::maxJSONBytes): the requester's pull takes
    // in one envelope at the least, and the envelope's own fields and the
    // relay's writing of it come on top of the events.
    static constexpr int bootstrapEnvelopeCapShare = 2;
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
    QString m_syncCompletionSummary;

    // ---- Engine fields; main thread unless said -------------------------
    std::unique_ptr<WebSocketClient> m_webSocket;
    bool m_busSubscribed = false;
    std::unique_ptr<QTimer> m_pollTimer;
    double m_pollDelay = initialPollDelay;
    int m_consecutiveFailures = 0;
    bool m_isSyncing = false;
    bool m_syncRequestedWhileBusy = false;
    bool m_identityConfirmed = false;
    std::unique_ptr<QTimer> m_identityFallback;
    bool m_ringGrewObserved = false;
    bool m_isPushingUnsynced = false;
    bool m_pushRequestedWhilePushing = false;
    // Written only by the push task; loaded from the settings at creation.
    QHash<QString, QString> m_pendingBlobEnvelopes;
    std::optional<SteadyTime> m_blobQuotaBlockedUntil;
    // Set by the push task while it holds for want of a sealing key; the
    // state the hold's error replaced comes back when it ends (main thread).
    std::atomic<bool> m_pushHeldForKey{false};
    State m_stateBeforeHold;

    // ---- Life cycle and poll, private -----------------------------------
    // A server address and an access token: what start() and its push need.
    static bool startGuardHolds();
    static void runUnlockPass();
    static void warmKeys();
    void pollTimerFired();
    void armPollTimer(double seconds, bool repeating);
    std::atomic<int> m_unlockPasses{0};

    // ---- Channel and identity, private ----------------------------------
    // The "device_hello" message; reads the keychain, so off the main thread.
    static QJsonObject deviceHelloMessage(const QStringList& installedPluginIds);
    // Replaces the armed fallback: `intervalMs` later, unless joined by
    // then, logs `logLine` and joins unproven.
    void armIdentityFallback(int intervalMs, const QString& logLine);
    void cancelIdentityFallback();

    // ---- Push, private ----------------------------------------------------
    // What one push works with, read on the main thread as it starts.
    struct PushContext {
        DatabasePool& db;
        E2EEManager& keys;
        QString audioDir;
    };
    enum class PassEnd { more, last, failed };
    // The push's work off the main thread: the passes, then the ops.
    void runPush(const PushContext& context);
    PassEnd pushEventPass(int pass, const PushContext& context);
    void pushUnsyncedOps(const PushContext& context);
    // The push found no sealing key: logs the first time, shows the error.
    void holdPushForKey();
    static State pushHeldState();
    // A push goes out again: an error shown for the hold gives way.
    void releasePushHold();
    PushContext pushContext() const;
    // Clears the single-flight flag on the main thread, and starts the push
    // asked for meanwhile.
    void endPush();
    // m_pendingBlobEnvelopes into the settings.
    void storePendingBlobEnvelopes() const;
    // Posts the envelopes in chunks of bulkChunkLimit, one after another, and
    // hands each answer to `taken` with the ids the relay took. A failed
    // chunk goes to `failed`; false from it stops the later chunks.
    using ChunkTaken = std::function<void(const QSet<QString>& accepted, qint64 queued, qsizetype size,
                                          const QList<std::pair<QString, QString>>& rejected)>;
    void postEnvelopeChunks(const QList<MailboxEnvelope>& envelopes, const ChunkTaken& taken,
                            const std::function<bool(const QString& error)>& failed) const;
    static QString pushErrorText(const std::exception& error);

    // ---- Pull, private ----------------------------------------------------
    // What a running pull reaches of the engine. A pull may still wait on
    // the network when its engine goes: it then calls into nothing.
    struct PullContext {
        std::mutex lock;
        SyncService* engine = nullptr; // null once the engine is gone; under `lock`
        std::shared_ptr<SerialQueue> applyQueue;
        std::function<void(const QString&, const SyncEvent&, int)> startBlobFetch;
        // Runs `work` with the engine while it exists.
        void withEngine(const std::function<void(SyncService&)>& work);
    };
    // Clears the context's engine as the engine goes, after any call a pull
    // makes into it has returned.
    struct PullContextRelease {
        std::shared_ptr<PullContext> context = std::make_shared<PullContext>();
        ~PullContextRelease();
    };
    PullContextRelease m_pullContext;
    // How a pull's page loop ended: the fetch failure, or nothing when it
    // ended normally; the envelopes it skipped for their size, and those it
    // could not read; whether the database changed files under it (its last
    // page then left the cursor where it was).
    struct PullOutcome {
        std::exception_ptr failure;
        int skipped = 0;
        int unreadable = 0;
        bool storeMoved = false;
        // An answer of the relay was read, whole or not.
        bool relayAnswered = false;
    };
    // The page loop of one pull; blocks on the network, never on the main
    // thread.
    static PullOutcome runPull(const std::shared_ptr<PullContext>& context);
    // The success or failure step, on the main thread.
    void finishPull(const PullOutcome& outcome);
    // Whether the database is the stand-in; if so the pause begins (logged
    // once, shown as the state), else a pause ends. Main thread.
    bool pauseWhileOnFallback();
    static State pausedOnFallbackState();
    std::atomic<bool> m_pausedOnFallback{false};
    int m_skippedEnvelopes = 0;
    int m_unreadableEnvelopes = 0;
    // Completions of the requests that the running pull (or its re-run) serves.
    std::vector<std::function<void()>> m_pullCompletions;
    // Tells a late "syncing" timer of an earlier pull from the running one.
    quint64 m_pullGeneration = 0;

    // ---- Received changes, private ----------------------------------------
    // Stores the events in order (this device's skipped), each under a
    // savepoint of its own, so one that fails is undone alone, in
    // transactions of up to receivedEventsPerTransaction: a commit per event
    // made a 10,000-event page take seconds, the full-text index being
    // flushed each time. The positions of those whose write failed. Runs on
    // the apply worker only.
    static constexpr size_t receivedEventsPerTransaction = 200;
    static std::vector<size_t> storeReceivedEvents(const std::vector<SyncEvent>& events);
    // Has the clipboard history rebuilt from the table, later and off the
    // GUI thread (a rebuild of a long history reads for tens of
    // milliseconds).
    static void scheduleHistoryReload();
    // Fetches the file of a received clipboard image and points its row at
    // it; blocks on the network, never on the main thread.
    static void downloadRemoteImage(const SyncEvent& event);
    // The one worker that writes received events, so they land in the order
    // they arrived and never on the GUI thread.
    std::shared_ptr<SerialQueue> m_applyQueue = std::make_shared<SerialQueue>(QStringLiteral("zephraxis.sync.apply"));

    // ---- Media, private ---------------------------------------------------
    struct BlobFetchPool;
    struct BlobFetch;
    static std::shared_ptr<BlobFetchPool> makeBlobFetchPool();
    // One attempt; true when it failed and may be tried again.
    static bool runBlobFetch(const BlobFetch& fetch);
    // Queues the fetch, or starts it when a download slot is free.
    static void submitBlobFetch(const std::shared_ptr<BlobFetchPool>& pool, BlobFetch fetch);
    // Runs fetches on one pool thread until none waits.
    static void drainBlobFetches(const std::shared_ptr<BlobFetchPool>& pool, BlobFetch fetch);
    // Fills serveBootstrapBlobs and reloadHistory; run once at creation.
    bool installMediaHooks();
    // Guards the move of the refused ids out of the settings.
    static std::mutex& refusedMediaLock();
    // Moves the ids of refusedMediaKey into `db` once, unless it is the
    // stand-in.
    static void adoptRefusedMediaSetting(DatabasePool& db);
    // Drops the oldest refusals past maxRefusedMedia; inside a write.
    static void keepRefusedMediaBound(Database& connection);
    void serveBootstrapMedia(const QString& to, const Watermarks& watermarks, const std::optional<QString>& since);
    DatabasePool& mediaPool() const;
    E2EEManager& mediaKeyManager() const;
    // The text a media log line shows for a failure.
    static QString mediaErrorText(const std::exception_ptr& error);
    // Queued, running and waiting fetches; shared with the fetches so that
    // one still running never reaches into a destroyed engine.
    std::shared_ptr<BlobFetchPool> m_blobFetches = makeBlobFetchPool();
    bool m_mediaHooksInstalled = installMediaHooks();

    // ---- Remote calls, private --------------------------------------------
    // Puts one reply on the channel and logs it. Main thread.
    void sendRPCResponse(const QString& rpcId, const QString& sourceDevice, const RPCResult& result);

    // When the last serve to each requester began; entries are overwritten,
    // never removed.
    QHash<QString, SteadyTime> recentBootstrapServes;
    std::mutex bootstrapServeLock;
};
