#pragma once

#include "Keys/MigrationOutcome.h"
#include "Keys/VerificationMarkers.h"
#include "Platform/VaultItem.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class PresenceProbe;
class RawKeychain;

// Moves the items older versions kept in the login store into the vault:
// each copy is read back before the item's verified marker is set, and the
// login store's copy is never deleted. Passes run in the background: at
// launch, when the login session becomes active again, the screens wake or
// the screen is unlocked, and when the application becomes active. A pass
// runs only while the user is present, at most once per
// `minimumPassInterval`, never on the main thread, and not once every
// catalogued item is settled or the vault has refused this process.
class KeyVaultMigration : public std::enable_shared_from_this<KeyVaultMigration> {
public:
    static KeyVaultMigration& shared();

    static constexpr qint64 minimumPassSeconds = 60;

    // The services in the order a pass walks them.
    static const QStringList& services();
    // The accounts the application knows per service, with the class of the
    // service's items.
    struct CataloguedService {
        QStringList accounts;
        KeyClass cls = KeyClass::shared;
    };
    static const QHash<QString, CataloguedService>& catalogue();

    // Over the installed login and vault stores, the standard user
    // defaults, the login session and the clock. Observed passes hold the
    // instance weakly: own it by a shared pointer.
    KeyVaultMigration();
    // Not owned: the stores and the probe outlive the migration.
    KeyVaultMigration(RawKeychain& legacy, RawKeychain& vault, VerificationMarkers markers,
                      const PresenceProbe& presence, std::function<QDateTime()> now);
    ~KeyVaultMigration();
    KeyVaultMigration(const KeyVaultMigration&) = delete;
    KeyVaultMigration& operator=(const KeyVaultMigration&) = delete;

    // One pass when allowed; true when a pass ran (also when it stopped
    // early), false when it was skipped (main thread, another pass under
    // way, finished, vault refused, too soon, user away).
    bool runIfNeeded();
    // From now on starts a pass, off the main thread, on each session,
    // wake, unlock and application activation event, and keeps
    // `SessionPresence::appActive` current. A second call does nothing.
    // Main thread.
    void startObserving();

    // Moves one item.
    MigrationOutcome migrate(const QString& service, const QString& account);
    // Whether every catalogued item is marked verified or held by neither
    // store (listed extras do not count).
    bool allSettled();

    bool isFinished() const { return m_finished.load(); }
    bool isObserving() const { return m_observing; }
    // The start of the last pass that got past the presence check.
    std::optional<QDateTime> lastRun() const;

    // Shortened by tests; set before the first pass.
    qint64 minimumPassInterval = minimumPassSeconds;

private:
    void runInBackground();

    RawKeychain& m_legacy;
    RawKeychain& m_vault;
    VerificationMarkers m_markers;
    const PresenceProbe& m_presence;
    std::function<QDateTime()> m_now;
    std::mutex m_runLock;
    bool m_observing = false;
    // Written under the run lock; its own lock lets it be read during a pass.
    mutable std::mutex m_lastRunLock;
    std::optional<QDateTime> m_lastRun;
    std::atomic_bool m_finished{false};
    QList<QMetaObject::Connection> m_connections;
};
