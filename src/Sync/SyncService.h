#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>

// The sync engine. Changes made on this machine ask it for a push; pushes are
// debounced so that a burst of changes leaves in one go. The engine is not
// started yet (no account session), so a push finds nothing to send.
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
};
