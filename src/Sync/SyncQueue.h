#pragma once

#include "Database/SyncItemPayload.h"
#include "Database/SyncOperation.h"
#include "Database/SyncOperationRecord.h"
#include "Service/MailboxEnvelope.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class DatabasePool;
class E2EEManager;
class QTimer;

// Drains the operations imported from the older JSON store (the
// `syncOperation` rows) to the relay mailbox, oldest first, one at a time.
// Each is sent as one envelope to every device of the account; the row and
// its file copy go once the relay took it (or refused it for good). Other
// failures retry after a delay that doubles, and the third in a row pauses
// the queue until resume(). Nothing adds rows at run time, so once the
// imported ones are gone the queue stays idle.
//
// processNext, pause and resume may be called from any thread. Sending runs
// on the global pool; the finishing steps and the retry timer run on the
// main thread.
class SyncQueue {
public:
    using SyncOperation = ::SyncOperation;

    // The first retry waits this long; each failure doubles the wait up to
    // the cap, and this many failures in a row pause the queue.
    static constexpr qint64 defaultRetryDelayMs = 10'000;
    static constexpr qint64 maximumRetryDelayMs = 300'000;
    static constexpr int failuresBeforePause = 3;

    // Over the application's database and content key.
    static SyncQueue& shared();

    SyncQueue(DatabasePool& db, E2EEManager& keys);
    // Waits for a send in flight; its finishing steps are dropped.
    ~SyncQueue();
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;

    // Starts sending the oldest operation unless one is in flight, the queue
    // is paused, or no server or access token is configured; returns at once.
    void processNext();
    // Stops the queue, its pending retry included, until resume().
    void pause();
    // Unpauses, forgets the failures and the grown delay, and goes on.
    void resume();
    // Arms the one-shot retry after the current delay and doubles the delay.
    void scheduleRetry();

    // The first retry delay; tests shorten it before the queue runs.
    std::atomic<qint64> initialRetryDelayMs{defaultRetryDelayMs};

    bool isPaused() const;
    bool isProcessing() const;
    int consecutiveFailures() const;
    // The delay the next armed retry will wait.
    qint64 retryDelayMs() const;
    // Whether a retry is armed; main thread.
    bool isRetryArmed() const;

private:
    enum class Outcome { done, unrecoverable, failure };
    struct Sent {
        Outcome outcome = Outcome::done;
        QString description;
    };

    // The oldest operation that can be rebuilt; rows that cannot are left
    // where they are, logged once each.
    std::optional<std::pair<SyncOperation, SyncOperationRecord>> nextOperation();
    Sent send(const SyncOperation& operation);
    void sendOperation(const SyncOperation& operation);
    // Whether this account's content leaves sealed.
    bool accountSeals();
    QByteArray seal(QByteArrayView plain);
    QJsonObject eventObject(const SyncOperation& operation, const SyncItemPayload& item, bool sealed);
    void finish(const SyncOperation& operation, const SyncOperationRecord& row, const Sent& sent);
    void removeRow(const SyncOperationRecord& row);
    // Runs `step` on the main thread unless the queue is gone by then.
    void onMainThread(std::function<void()> step);
    void stopRetryTimer();
    void taskEnded();

    DatabasePool& m_db;
    E2EEManager& m_keys;

    // `lock`: the flags, the counters, the rows already reported unreadable
    // and the count of sends in flight.
    mutable std::mutex m_lock;
    std::condition_variable m_tasksEnded;
    bool m_isProcessing = false;
    bool m_isPaused = false;
    // None: the initial delay.
    std::optional<qint64> m_retryDelayMs;
    int m_consecutiveFailures = 0;
    QSet<QString> m_reportedUnreadable;
    int m_tasksRunning = 0;

    // Main thread only.
    std::unique_ptr<QTimer> m_retryTimer;
    // Dropped first in the destructor: finishing steps queued for the main
    // thread hold it weakly and do nothing once it is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    const std::weak_ptr<int> m_watch{m_alive};
};
