/*
 * Starts and stops the sync engine and runs the database work tied to it. Starting needs a server
 * address and an access token; it opens the socket, pulls, then pushes, while key loading and the
 * opening of locked rows go to background threads. Results that touch the engine return to the
 * main thread through a guarded pointer, because the engine may be gone by then. A full re-push
 * only marks rows as unsynced and leaves the sending to the normal push.
 */
#include "SyncService.h"

#include "Database/DatabaseError.h"
#include "Keys/DeviceIdentity.h"
#include "Keys/DeviceWrapKey.h"
#include "Keys/KeyVaultMigration.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Service/AuthManager.h"
#include "Service/StayReachable.h"
#include "Service/SyncConfiguration.h"
#include "Service/WebSocketClient.h"
#include "SyncQueue.h"

#include <QPointer>

namespace {

const QString kRingGrewNotification = QStringLiteral("E2EERingGrew");

// The pointer form of the cast yields null for other exception types instead of throwing, so they
// fall through to what().
QString descriptionOf(const std::exception& error)
{
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->localizedDescription();
    return QString::fromUtf8(error.what());
}

} // namespace

// Checked at the start and again once the first pull ends, as the token may have been removed in
// between.
bool SyncService::startGuardHolds()
{
    return !SyncConfiguration::serverURL().isEmpty() && AuthManager::shared().accessToken().has_value();
}

void SyncService::start()
{
    if (!startGuardHolds()) {
        LOG("SyncService: not configured, skipping start");
        return;
    }
    LOG("SyncService: starting...");

    // Keys whose last load failed are asked for again at once.
    DeviceIdentity::shared().resetBackoffStamp();
    DeviceWrapKey::shared().resetBackoffStamp();

    webSocket().connect();
    SyncQueue::shared().processNext();

    QPointer<SyncService> self(this);
    // The push waits for the pull to finish, so local rows go out after the remote changes have
    // been asked for.
    performIncrementalSync([self] {
        if (self && startGuardHolds())
            self->pushUnsyncedItems();
    });

    StayReachable& reachable = StayReachable::shared();
    // Set before start() below, so the callback is in place for the first status.
    reachable.setSendStatus([self](const QString& status) {
        if (self)
            self->sendDeviceStatus(status);
    });
    reachable.start();

    // A static function that holds no engine pointer, so it may outlast the engine.
    Dispatch::globalAsync(&SyncService::warmKeys);

    // Observed once for the life of the engine; stop() leaves it in place.
    if (!m_ringGrewObserved) {
        m_ringGrewObserved = true;
        NotificationCenter::shared().addObserver(kRingGrewNotification, [self](const QVariantMap&) {
            if (self)
                self->unlockLockedRows();
        });
    }

    // Rows may be locked under a key the ring already holds, for which no notification would come;
    // later keys are handled by the observer above.
    unlockLockedRows();
    schedulePollTimer();
}

void SyncService::warmKeys()
{
    // Loads the keys off the main thread so later requests find them cached;
    // whatever fails is loaded again where it is needed. Key errors are not
    // std::exceptions, and one escaping a pool thread ends the process.
    const auto dropErrors = [](auto&& load) {
        try {
            load();
        } catch (...) {
        }
    };
    // Each step is wrapped on its own, so one failure does not skip the rest. The migration goes
    // first, so the loads after it see its result.
    dropErrors([] { KeyVaultMigration::shared().runIfNeeded(); });
    dropErrors([] { E2EEManager::shared().loadRing(); });
    dropErrors([] { DeviceIdentity::shared().signingKey(); });
    dropErrors([] { DeviceIdentity::shared().agreementKey(); });
}

void SyncService::stop()
{
    // Called from another thread, this only queues the stop and returns; the engine may still be
    // running when the caller goes on.
    if (!Dispatch::isMainThread()) {
        QPointer<SyncService> self(this);
        Dispatch::mainAsync([self] {
            if (self)
                self->stop();
        });
        return;
    }
    LOG("SyncService: stopping...");
    m_pushHeldForKey = false;
    webSocket().disconnect();
    cancelPollTimer();
    // Passes the current progress text back in, so stopping changes the state but keeps that text.
    publishState(State{}, m_syncProgress);
}

void SyncService::unlockLockedRows()
{
    // Counts the passes asked for, not those that finished or opened something.
    ++m_unlockPasses;
    Dispatch::globalAsync(&SyncService::runUnlockPass);
}

// Opens rows stored while their key was missing. The ids are read first and each row is then
// checked again in its own write, so overlapping passes do not rewrite a row twice.
void SyncService::runUnlockPass()
{
    E2EEManager& keys = E2EEManager::shared();
    if (!keys.isEnabled())
        return;
    DatabasePool& db = DatabaseManager::shared().dbPool();

    QStringList ids;
    try {
        ids = db.read([](Database& database) {
            QStringList found;
            for (const Row& row : database.fetchAll(QStringLiteral("SELECT id FROM event WHERE encrypted = 1")))
                found << row.text(QStringLiteral("id"));
            return found;
        });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("[E2EE] unlock pass failed: ") + descriptionOf(error));
        return;
    }

    int opened = 0;
    for (const QString& id : std::as_const(ids)) {
        try {
            // One transaction per row, so other writers interleave; a row
            // rewritten meanwhile no longer matches `encrypted = 1`.
            const bool rewritten = db.write([&](Database& database) {
                const std::optional<Row> row = database.fetchOne(
                    QStringLiteral("SELECT content, metadata FROM event WHERE id = ? AND encrypted = 1"), {id});
                if (!row)
                    return false;
                const std::optional<QString> metadata = row->optionalText(QStringLiteral("metadata"));
                const auto fields = openLockedFields(row->optionalText(QStringLiteral("content")),
                                                     metadata.value_or(QStringLiteral("{}")), keys);
                // Fields that do not open leave the row untouched and still marked as encrypted,
                // so a later pass can try it again.
                if (!fields)
                    return false;
                // Missing content is bound as a null value, not as an empty string.
                const QVariant content = fields->first ? QVariant(*fields->first) : QVariant();
                // The opened fields and the cleared flag go in one statement, so no reader sees
                // plain content still marked as locked.
                database.execute(
                    QStringLiteral("UPDATE event SET content = ?, metadata = ?, encrypted = 0 WHERE id = ?"),
                    {content, fields->second, id});
                return true;
            });
            if (rewritten)
                ++opened;
        } catch (const std::exception& error) {
            LOG(QStringLiteral("[E2EE] unlock pass failed: ") + descriptionOf(error));
            return;
        }
    }

    if (opened == 0)
        return;
    LOG(QStringLiteral("[E2EE] unlock pass opened %1 locked row(s)").arg(opened));
    scheduleHistoryReload();
}

void SyncService::performInitialSync()
{
    // A second request during a run is dropped. Both the failure and the success path must clear
    // the flag, or no later run could start.
    if (m_isSyncing)
        return;
    m_isSyncing = true;
    m_syncCompletionSummary.clear();
    publishState(State{State::Kind::syncing, {}}, QString());
    const auto startedAt = std::chrono::steady_clock::now();

    QPointer<SyncService> self(this);
    Dispatch::globalAsync([self, startedAt] {
        qint64 count = 0;
        try {
            count = DatabaseManager::shared().dbPool().write([](Database& database) {
                // Deleted rows are not marked again, but the count below covers every unsynced
                // row: 10 live rows and 2 deletions still waiting give 12.
                database.execute(QStringLiteral("UPDATE event SET synced = 0 WHERE isDeleted = 0"));
                return database.fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE synced = 0")).toLongLong();
            });
        } catch (const std::exception& error) {
            // Copied to a string now, because the exception is gone by the time the main thread
            // runs the step.
            const QString description = descriptionOf(error);
            LOG(QStringLiteral("Re-push failed: ") + description);
            Dispatch::mainAsync([self, description] {
                if (!self)
                    return;
                self->m_isSyncing = false;
                self->publishState(State{State::Kind::error, description}, self->m_syncProgress);
            });
            return;
        }

        const QString progress = QString::number(count) + QStringLiteral(" events queued");
        LOG(QStringLiteral("Re-push queued: %1 events").arg(count));
        // Measures the marking and counting only, not the upload; 2.34 seconds shows as "2.3s".
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
        const QString summary =
            QString::asprintf("Queued %lld events in %.1fs", static_cast<long long>(count), seconds);
        // The Z in the pattern is a literal character, so the time has to be converted to UTC
        // first.
        UserDefaults::shared().set(QString::fromLatin1(lastSyncKey),
                                   Clock::now().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")));

        Dispatch::mainAsync([self, progress, summary] {
            if (!self)
                return;
            self->m_isSyncing = false;
            self->m_syncCompletionSummary = summary;
            self->publishState(State{State::Kind::connected, {}}, progress);
            // The shared engine is never destroyed; a test's engine outlives
            // the global pool's work (the tests wait for it).
            SyncService* engine = self.data();
            Dispatch::globalAsync([engine] { engine->pushUnsyncedItems(); });
        });
    });
}

void SyncService::sendDeviceStatus(const QString& status)
{
    webSocket().send(QJsonObject{{QStringLiteral("type"), QStringLiteral("device_status")},
                                 {QStringLiteral("status"), status}});
}

// The device id is read anew during each handshake, so reopening the socket is enough to announce
// the new one. Without a token nothing is closed or opened.
void SyncService::reconnectForNewDeviceId()
{
    if (!AuthManager::shared().accessToken())
        return;
    LOG("SyncService: reconnecting under the new device id");
    webSocket().disconnect();
    webSocket().connect();
}

QString SyncService::rotationErrorText(RotationError error)
{
    switch (error) {
    case RotationError::e2eeDisabled:
        return QStringLiteral("Encryption is not enabled on this device.");
    case RotationError::nothingToWrapFor:
        return QStringLiteral("No devices have published a key to wrap for.");
    // Leaves the switch for the text below, which also serves any value outside the enumeration.
    case RotationError::disabled:
        break;
    }
    return QStringLiteral("Key rotation is not available in this build.");
}

// Starts no rotation: it reports "disabled" each time, through the main queue. The callback is
// called unchecked, so it must not be empty.
void SyncService::rotateKey(std::function<void(RotationError)> failure)
{
    Dispatch::mainAsync([failure = std::move(failure)] { failure(RotationError::disabled); });
}
