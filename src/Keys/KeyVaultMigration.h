#pragma once

#include <QDateTime>
#include <QMetaObject>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// Moves secrets that older versions kept elsewhere into the key vault, in
// passes run in the background: at launch, when the login session becomes
// active again and when the screen is unlocked. A pass runs at most once per
// `minimumPassInterval`, never on the main thread, and not once the
// migration has finished (every item settled).
//
// This build keeps no secrets in any keychain yet, so no item exists in an
// older place: a pass finds every item settled and finishes.
class KeyVaultMigration : public std::enable_shared_from_this<KeyVaultMigration> {
public:
    static KeyVaultMigration& shared();

    static constexpr qint64 minimumPassSeconds = 60;

    // Observed passes hold the instance weakly: own it by a shared pointer.
    KeyVaultMigration();
    virtual ~KeyVaultMigration();
    KeyVaultMigration(const KeyVaultMigration&) = delete;
    KeyVaultMigration& operator=(const KeyVaultMigration&) = delete;

    // One pass when allowed; true when a pass ran, false when it was
    // skipped (main thread, another pass under way, finished, too soon).
    bool runIfNeeded();
    // From now on runs a pass, off the main thread, whenever the login
    // session becomes active again or the screen is unlocked. A second call
    // does nothing. Main thread.
    void startObserving();

    bool isFinished() const { return m_finished.load(); }
    bool isObserving() const { return m_observing; }
    int passCount() const { return m_passCount.load(); }

    // Shortened by tests; set before the first pass.
    qint64 minimumPassInterval = minimumPassSeconds;

protected:
    // Whether every item the application knows is settled: verified in the
    // vault or held nowhere. Nothing is held anywhere in this build.
    virtual bool allSettled() const;

private:
    void runInBackground();

    std::mutex m_runLock;
    std::optional<QDateTime> m_lastRun;
    std::atomic_bool m_finished{false};
    std::atomic_int m_passCount{0};
    bool m_observing = false;
    QMetaObject::Connection m_sessionConnection;
    QMetaObject::Connection m_unlockConnection;
};
