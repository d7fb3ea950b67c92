/*
 * Sends the stored operations to the relay one at a time, in stored order. processNext() claims
 * the queue and starts a background task that picks a row, sends it and hands the outcome to
 * finish(), whose main-thread step frees the queue and then goes on, arms a retry or pauses. The
 * claim, pause flag, failure count and retry delay are shared between threads under m_lock, while
 * the retry timer is handled on the main thread. The claim must be held until the row has been
 * dealt with, or the same row could be sent twice.
 */
#include "SyncQueue.h"

#include "Database/AnyCodable.h"
#include "Database/DatabaseManager.h"
#include "Keys/E2EEManager.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NetworkError.h"
#include "Platform/UUIDString.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/ServerDate.h"
#include "Service/SyncConfiguration.h"
#include "SyncQueueError.h"

#include <QJsonValue>
#include <QTimer>
#include <algorithm>

namespace {

// Also used as the channel of deletes and blobs, which are not sent on a channel chosen by item
// type.
const QString kEveryDevice = QStringLiteral("*");

// Where an item of the older store goes on the wire, by its type.
struct ItemMapping {
    QString channel;
    QString type;
    QString sourcePlugin;
    QString contentType;
};

ItemMapping mappingFor(const QString& itemType)
{
    if (itemType == u"voice")
        return {QStringLiteral("voice.items"), QStringLiteral("recording"), QStringLiteral("voice"),
                QStringLiteral("audio")};
    if (itemType == u"note")
        return {QStringLiteral("notes.items"), QStringLiteral("note"), QStringLiteral("notes"), QStringLiteral("text")};
    // Every other type goes to the clipboard channel under its own name: "link" would travel as
    // type "link" with content type "text".
    return {QStringLiteral("clipboard.items"), itemType, QStringLiteral("clipboard"), QStringLiteral("text")};
}

MailboxEnvelope envelopeToAll(const QString& kind, const QString& channel, const QJsonObject& payload)
{
    // The id is new on each call, so a retried operation goes out in a new envelope.
    return {UUIDString::newString(), kind, channel, payload, kEveryDevice};
}

// The relay will never take these, so retrying would only hold up the rows
// behind them.
bool isUnrecoverable(const APIError& error)
{
    // Other statuses, such as 401 or 500, count as ordinary failures and keep their row for a
    // retry.
    return error.kind() == APIError::Kind::serverError && (error.status() == 400 || error.status() == 404);
}

} // namespace

SyncQueue& SyncQueue::shared()
{
    static SyncQueue* queue = new SyncQueue(DatabaseManager::shared().dbPool(), E2EEManager::shared());
    return *queue;
}

SyncQueue::SyncQueue(DatabasePool& db, E2EEManager& keys) : m_db(db), m_keys(keys) {}

// Steps queued for the main thread are disarmed first, because a task still finishing may queue
// more of them during the wait. The wait itself is needed because background tasks use this object
// through a plain pointer.
SyncQueue::~SyncQueue()
{
    m_alive.reset();
    std::unique_lock lock(m_lock);
    m_tasksEnded.wait(lock, [this] { return m_tasksRunning == 0; });
}

void SyncQueue::processNext()
{
    {
        // The checks and the claim share one lock, so two callers cannot both start a task.
        std::lock_guard lock(m_lock);
        if (m_isPaused || m_isProcessing)
            return;
        // Without a server or a token nothing is claimed and no retry is armed; a later call has
        // to start the queue.
        if (SyncConfiguration::serverURL().isEmpty() || !AuthManager::shared().accessToken())
            return;
        m_isProcessing = true;
        // Counted before the dispatch, so the destructor also waits for a task that has not begun
        // to run.
        ++m_tasksRunning;
    }
    Dispatch::globalAsync([this] {
        if (const auto next = nextOperation()) {
            finish(next->first, next->second, send(next->first));
        } else {
            // Nothing to send: the claim is released here, as finish() is not called, and the
            // queue rests until the next processNext().
            std::lock_guard lock(m_lock);
            m_isProcessing = false;
        }
        // Must stay the last use of this object in the task, since the destructor may go on as
        // soon as the count reaches zero.
        taskEnded();
    });
}

// An operation already being sent is not interrupted; its outcome is still handled, but
// processNext() then starts no other.
void SyncQueue::pause()
{
    {
        std::lock_guard lock(m_lock);
        m_isPaused = true;
    }
    stopRetryTimer();
}

void SyncQueue::resume()
{
    {
        std::lock_guard lock(m_lock);
        m_isPaused = false;
        // Forgets the earlier failures, so the next one waits the initial delay again and the
        // count towards a pause starts from zero.
        m_retryDelayMs.reset();
        m_consecutiveFailures = 0;
    }
    // Does nothing if a task is still running; that task's own finish carries the queue on.
    processNext();
}

void SyncQueue::scheduleRetry()
{
    // A QTimer must be started and stopped in the thread it lives in, so the whole step moves to
    // the main thread.
    if (!Dispatch::isMainThread()) {
        onMainThread([this] { scheduleRetry(); });
        return;
    }
    qint64 delay = 0;
    {
        std::lock_guard lock(m_lock);
        // Uses the stored delay and stores its double, up to the maximum. From an initial 1000 the
        // waits would be 1000, 2000, 4000 and so on until the cap.
        delay = m_retryDelayMs.value_or(initialRetryDelayMs.load());
        m_retryDelayMs = std::min(delay * 2, maximumRetryDelayMs);
    }
    if (!m_retryTimer) {
        m_retryTimer = std::make_unique<QTimer>();
        m_retryTimer->setSingleShot(true);
        // A coarse timer may fire a little early; the delay is a promise to
        // the relay.
        m_retryTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_retryTimer.get(), &QTimer::timeout, [this] { processNext(); });
    }
    m_retryTimer->start(int(delay));
}

bool SyncQueue::isPaused() const
{
    std::lock_guard lock(m_lock);
    return m_isPaused;
}

bool SyncQueue::isProcessing() const
{
    std::lock_guard lock(m_lock);
    return m_isProcessing;
}

int SyncQueue::consecutiveFailures() const
{
    std::lock_guard lock(m_lock);
    return m_consecutiveFailures;
}

qint64 SyncQueue::retryDelayMs() const
{
    std::lock_guard lock(m_lock);
    // This is the wait the next failure will get; while a retry is pending it has already been
    // doubled from the one now running, up to the maximum.
    return m_retryDelayMs.value_or(initialRetryDelayMs.load());
}

bool SyncQueue::isRetryArmed() const
{
    // The timer is not covered by m_lock, so this belongs on the main thread, where the timer is
    // made, started and stopped.
    return m_retryTimer && m_retryTimer->isActive();
}

// Returns the first row that can be rebuilt, together with the row itself, because removeRow()
// needs the stored key and not only the operation.
std::optional<std::pair<SyncQueue::SyncOperation, SyncOperationRecord>> SyncQueue::nextOperation()
{
    std::vector<SyncOperationRecord> rows;
    try {
        rows = m_db.read([](Database& db) { return SyncOperationRecord::fetchAllOrdered(db); });
    } catch (...) {
        return std::nullopt;
    }
    // A row that cannot be rebuilt would stop the queue for good if it
    // stayed at the head; it is kept (nothing here can repair it) and the
    // rows behind it go first.
    for (const SyncOperationRecord& row : rows) {
        if (auto operation = row.toSyncOperation())
            return std::pair{std::move(*operation), row};
        bool firstTime = false;
        {
            std::lock_guard lock(m_lock);
            // Each pass starts from the head and meets the same unreadable rows again, so the ids
            // are remembered and each is logged once.
            firstTime = !m_reportedUnreadable.contains(row.id);
            m_reportedUnreadable.insert(row.id);
        }
        if (firstTime)
            LOG(QStringLiteral("SyncQueue: skipping operation %1 (action \"%2\"), which cannot be read").arg(row.id, row.action));
    }
    return std::nullopt;
}

// Turns every exception into an outcome, so that none leaves the background task and finish()
// always gets to release the claim. Only an APIError can make an operation unrecoverable; the rest
// keep the row.
SyncQueue::Sent SyncQueue::send(const SyncOperation& operation)
{
    try {
        sendOperation(operation);
        return {Outcome::done, {}};
    } catch (const APIError& error) {
        return {isUnrecoverable(error) ? Outcome::unrecoverable : Outcome::failure, error.errorDescription()};
    } catch (const SyncQueueError& error) {
        return {Outcome::failure, error.description()};
    } catch (const NetworkError& error) {
        return {Outcome::failure, error.localizedDescription()};
    } catch (const std::exception& error) {
        return {Outcome::failure, QString::fromUtf8(error.what())};
    } catch (...) {
        return {Outcome::failure, QStringLiteral("unknown error")};
    }
}

// Blocks its background thread until the relay has answered. Returning normally counts as sent,
// and the row is then removed.
void SyncQueue::sendOperation(const SyncOperation& operation)
{
    // Checked before anything is posted; the throw becomes an ordinary failure, so the operation
    // stays stored until the key is available.
    if (m_keys.isContentKeyLocked())
        throw SyncQueueError(SyncQueueError::Kind::contentKeyLocked);

    APIClient& client = APIClient::shared();
    switch (operation.action) {
    case SyncOperation::Action::Create:
    case SyncOperation::Action::Update: {
        // With no payload there is nothing to post, and the early return lets the row be removed
        // as done. An upload without data ends the same way.
        if (!operation.payload)
            return;
        const SyncItemPayload& item = *operation.payload;
        const QJsonObject event = eventObject(operation, item, accountSeals());
        APIClient::awaitResult(client.postEnvelope(
            envelopeToAll(QStringLiteral("event_upsert"), mappingFor(item.type).channel, event)));
        return;
    }
    case SyncOperation::Action::Delete:
        APIClient::awaitResult(client.postEnvelope(envelopeToAll(
            QStringLiteral("event_delete"), kEveryDevice, {{QStringLiteral("id"), UUIDString::string(operation.itemId)}})));
        return;
    case SyncOperation::Action::UploadFile: {
        if (!operation.imageData)
            return;
        QByteArray bytes = *operation.imageData;
        QString mimeType = operation.mimeType.value_or(QStringLiteral("image/png"));
        if (accountSeals()) {
            bytes = seal(bytes);
            // Sealed bytes are no longer an image, so the stored type would misdescribe them.
            mimeType = QStringLiteral("application/octet-stream");
        }
        const QString filename = operation.filename.value_or(UUIDString::string(operation.itemId) + QStringLiteral(".png"));
        const MailboxEnvelope blob = envelopeToAll(
            QStringLiteral("blob"), kEveryDevice,
            {{QStringLiteral("filename"), filename}, {QStringLiteral("mime_type"), mimeType}});
        // The envelope goes first and the bytes follow under its id. If the upload fails, the
        // retry repeats both steps with a new envelope.
        APIClient::awaitResult(client.postEnvelope(blob));
        APIClient::awaitResult(client.uploadEnvelopeBlob(bytes, blob.id));
        return;
    }
    }
}

// Key version 2 with no key held still gives true; seal() then throws, and the content waits
// instead of going out plain.
bool SyncQueue::accountSeals()
{
    // Plain only while no key is held and the account never moved to a
    // device key: peers of a sealing account must never see plain content.
    return m_keys.isEnabled() || m_keys.keyVersion() >= 2;
}

// Gives back sealed bytes or throws, so a caller cannot send the plain input by overlooking a
// failure.
QByteArray SyncQueue::seal(QByteArrayView plain)
{
    const std::optional<SecureBytes> key = m_keys.sealingKey();
    if (!key)
        throw SyncQueueError(SyncQueueError::Kind::sealFailed);
    const std::optional<QByteArray> box = E2EEManager::encrypt(plain, *key);
    if (!box)
        throw SyncQueueError(SyncQueueError::Kind::sealFailed);
    return *box;
}

QJsonObject SyncQueue::eventObject(const SyncOperation& operation, const SyncItemPayload& item, bool sealed)
{
    const ItemMapping mapping = mappingFor(item.type);

    // Content that cannot be sealed fails the operation rather than going
    // out as null: peers would store the item without its text.
    QJsonValue content = QJsonValue::Null;
    // An item without text is sent with null content, even when the event is marked as encrypted.
    if (item.contentText)
        content = sealed ? m_keys.ciphertextPrefix() + Base64::encode(seal(item.contentText->toUtf8()))
                         : *item.contentText;

    QJsonValue metadata = AnyCodable::mapToJson(item.metadata);
    if (sealed) {
        // The whole metadata object becomes one sealed string under a single key, so its field
        // names are hidden as well as its values.
        const std::optional<QString> sealedMetadata = m_keys.sealJSON(metadata.toObject());
        if (!sealedMetadata)
            throw SyncQueueError(SyncQueueError::Kind::sealFailed);
        metadata = QJsonObject{{QStringLiteral("_encrypted"), *sealedMetadata}};
    }

    return {
        {QStringLiteral("id"), UUIDString::string(operation.itemId)},
        {QStringLiteral("channel"), mapping.channel},
        {QStringLiteral("type"), mapping.type},
        {QStringLiteral("source_device"), SyncConfiguration::deviceID()},
        {QStringLiteral("source_plugin"), mapping.sourcePlugin},
        {QStringLiteral("author"), QStringLiteral("system")},
        {QStringLiteral("content_type"), mapping.contentType},
        {QStringLiteral("content"), content},
        {QStringLiteral("metadata"), metadata},
        {QStringLiteral("is_deleted"), item.isDeleted},
        {QStringLiteral("encrypted"), sealed},
        {QStringLiteral("created_at"), item.createdAt.value_or(ServerDate::format(Clock::now()))},
    };
}

// Runs on the background thread, but the claim is released in the main-thread step, after the row
// has been handled.
void SyncQueue::finish(const SyncOperation& operation, const SyncOperationRecord& row, const Sent& sent)
{
    switch (sent.outcome) {
    case Outcome::done:
        // Removed before the claim is released; otherwise the next task could read this row again
        // and send it twice.
        removeRow(row);
        onMainThread([this] {
            {
                std::lock_guard lock(m_lock);
                m_consecutiveFailures = 0;
                m_retryDelayMs.reset();
                m_isProcessing = false;
            }
            processNext();
        });
        return;
    case Outcome::unrecoverable:
        LOG(QStringLiteral("SyncQueue: dropping unrecoverable operation %1 for %2: %3")
                .arg(SyncOperation::rawValue(operation.action), UUIDString::string(operation.itemId), sent.description));
        removeRow(row);
        // Goes straight on to the next row but, unlike a success, leaves the failure count and the
        // retry delay as they were.
        onMainThread([this] {
            {
                std::lock_guard lock(m_lock);
                m_isProcessing = false;
            }
            processNext();
        });
        return;
    case Outcome::failure: {
        int failures = 0;
        {
            std::lock_guard lock(m_lock);
            failures = ++m_consecutiveFailures;
        }
        // Logs failures 1, 10, 20 and so on, so a long outage does not fill the log.
        if (failures < 2 || failures % 10 == 0)
            LOG(QStringLiteral("SyncQueue: operation failed (%1x): %2").arg(failures).arg(sent.description));
        onMainThread([this, failures] {
            int sinceSuccess = 0;
            {
                std::lock_guard lock(m_lock);
                m_isProcessing = false;
                // Read again because resume() may have zeroed the count since this failure was
                // recorded; the queue then retries instead of pausing.
                sinceSuccess = m_consecutiveFailures;
            }
            if (sinceSuccess < failuresBeforePause) {
                scheduleRetry();
            } else {
                LOG(QStringLiteral("SyncQueue: paused after %1 failures, will resume on reconnect").arg(failures));
                pause();
            }
        });
        return;
    }
    }
}

void SyncQueue::removeRow(const SyncOperationRecord& row)
{
    // By the row's own key: the operation's id in the import's upper-case
    // form. A failed delete only means the operation goes again later.
    try {
        m_db.write([&](Database& db) {
            db.execute(QStringLiteral("DELETE FROM syncOperation WHERE id = ?"), {row.id});
        });
    } catch (...) {
    }
    row.removeFileCopy();
}

// Steps capture a plain pointer to the queue, so every one has to pass through here, where it is
// skipped once the queue is being destroyed.
void SyncQueue::onMainThread(std::function<void()> step)
{
    Dispatch::mainAsync([alive = m_watch, step = std::move(step)] {
        if (alive.lock())
            step();
    });
}

void SyncQueue::stopRetryTimer()
{
    if (!Dispatch::isMainThread()) {
        // A paused queue ignores the timer meanwhile.
        onMainThread([this] { stopRetryTimer(); });
        return;
    }
    if (m_retryTimer)
        m_retryTimer->stop();
}

void SyncQueue::taskEnded()
{
    // Notified under the lock: the destructor may be waiting to free it.
    std::lock_guard lock(m_lock);
    --m_tasksRunning;
    m_tasksEnded.notify_all();
}
