#include "SyncService.h"

#include "Database/DatabaseError.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"
#include "SyncQueue.h"

#include <QJsonArray>
#include <QLocale>
#include <QNetworkInformation>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>

// The mailbox pull: fetches what the relay holds for this device after the
// stored cursor, applies it by kind, and moves, stores and acknowledges the
// cursor. The page loop runs off the main thread; the engine's fields are
// touched on the main thread only.

namespace {

std::optional<qint64> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::floor(number) || std::fabs(number) >= 9007199254740992.0)
        return std::nullopt;
    return qint64(number);
}

std::optional<QString> textOf(const QJsonObject& object, QStringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

bool isTrue(const QJsonValue& value)
{
    return value.isBool() && value.toBool();
}

QString describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const APIError& error) {
        return error.errorDescription();
    } catch (const DatabaseError& error) {
        return error.localizedDescription();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

qint64 storedInteger(const char* key)
{
    return UserDefaults::shared().optionalInteger(QLatin1String(key)).value_or(0);
}

void storeInteger(const char* key, qint64 value)
{
    UserDefaults::shared().set(QLatin1String(key), value);
}

// A blob the page owes, fetched once the page is stored.
struct OwedBlob {
    QString envelopeId;
    SyncEvent event;
    int retries = 0;
};

// What one page gives: the events to store in order (with the seq of the
// record that brought each) and the blobs to fetch afterwards, a batch at a
// time; and the first record of the page that failed.
struct Page {
    std::vector<SyncEvent> events;
    std::vector<std::optional<qint64>> eventSeqs;
    std::vector<OwedBlob> blobs;
    qint64 batchBytes = 0;
    std::optional<qint64> failedSeq;

    void noteFailure(std::optional<qint64> seq)
    {
        if (seq && (!failedSeq || *seq < *failedSeq))
            failedSeq = seq;
    }
};

// Pulls of every engine run here, one after another.
SerialQueue& pullQueue()
{
    static auto* queue = new SerialQueue(QStringLiteral("zephraxis.sync.pull"));
    return *queue;
}

// The system says this machine has no way out: disconnected, or only the
// local link or site.
bool systemReportsNoInternet()
{
    if (!Dispatch::isMainThread())
        return false;
    if (!QNetworkInformation::instance())
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    const QNetworkInformation* information = QNetworkInformation::instance();
    if (!information)
        return false;
    switch (information->reachability()) {
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
        return true;
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Unknown:
        break;
    }
    return false;
}

} // namespace

bool SyncService::isServerUnreachable(const std::exception_ptr& error)
{
    return isServerUnreachable(error, systemReportsNoInternet());
}

bool SyncService::isServerUnreachable(const std::exception_ptr& error, bool noInternet)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const APIError& failure) {
        if (failure.kind() != APIError::Kind::networkError || !failure.networkCode())
            return false;
        switch (*failure.networkCode()) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::TimeoutError:
            return true;
        // Qt has no "not connected" code of its own: a name that will not
        // resolve or a dropped link count only while the system agrees.
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
            return noInternet;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

void SyncService::performIncrementalSync(std::function<void()> completion)
{
    if (!Dispatch::isMainThread()) {
        QPointer<SyncService> self(this);
        Dispatch::mainAsync([self, completion = std::move(completion)]() mutable {
            if (self)
                self->performIncrementalSync(std::move(completion));
        });
        return;
    }
    if (SyncConfiguration::serverURL().isEmpty() || !AuthManager::shared().accessToken()) {
        if (completion)
            Dispatch::async(this, std::move(completion)); // dropped with the engine
        return;
    }
    if (completion)
        m_pullCompletions.push_back(std::move(completion));
    if (m_isSyncing) {
        m_syncRequestedWhileBusy = true;
        return;
    }
    if (pauseWhileOnFallback()) {
        for (auto& done : std::exchange(m_pullCompletions, {}))
            Dispatch::async(this, std::move(done));
        return;
    }
    m_isSyncing = true;
    const quint64 generation = ++m_pullGeneration;
    if (m_state.kind != State::Kind::offline) {
        // A QTimer runs on the monotonic clock: a wall clock set back or
        // forward neither hides nor hastens the state.
        QTimer::singleShot(syncingStateDelayIntervalMs, this, [this, generation] {
            if (m_isSyncing && m_pullGeneration == generation && m_state.kind != State::Kind::offline)
                publishState({State::Kind::syncing, {}});
        });
    }
    std::shared_ptr<PullContext> context = m_pullContext.context;
    {
        std::lock_guard guard(context->lock);
        context->engine = this;
        context->applyQueue = m_applyQueue;
        context->startBlobFetch = startBlobFetch;
    }
    QPointer<SyncService> self(this);
    // On a thread of its own, not the global pool: a pull waiting on the
    // network never holds up work that waits for the pool to go idle.
    pullQueue().async([self, context] {
        const PullOutcome outcome = runPull(context);
        Dispatch::mainAsync([self, outcome] {
            if (self)
                self->finishPull(outcome);
        });
    });
}

SyncService::State SyncService::pausedOnFallbackState()
{
    return {State::Kind::error, QString::fromLatin1(pausedOnFallbackMessage)};
}

bool SyncService::pauseWhileOnFallback()
{
    DatabaseManager& database = DatabaseManager::shared();
    if (!database.isOnFallback()) {
        if (m_pausedOnFallback.exchange(false))
            LOG(QStringLiteral("[Sync] The database is open again; sync resumes"));
        return false;
    }
    if (!m_pausedOnFallback.exchange(true))
        LOG(QStringLiteral("[Sync] Paused: the database is a stand-in at %1 that the next launch does not keep; "
                           "nothing is pulled, acknowledged or pushed until the database opens")
                .arg(database.dbPool().path()));
    if (m_state != pausedOnFallbackState())
        publishState(pausedOnFallbackState(), m_syncProgress);
    return true;
}

QString SyncService::skippedEnvelopesMessage(int skipped, qint64 capBytes)
{
    return QStringLiteral("%1 change(s) from other devices were skipped: each was larger than the %2 one change "
                          "may bring")
        .arg(skipped)
        .arg(QLocale::c().formattedDataSize(capBytes, 0));
}

QString SyncService::unreadableEnvelopesMessage(int skipped)
{
    return QStringLiteral("%1 change(s) from other devices were skipped: each could not be read").arg(skipped);
}

void SyncService::PullContext::withEngine(const std::function<void(SyncService&)>& work)
{
    std::lock_guard guard(lock);
    if (engine)
        work(*engine);
}

SyncService::PullContextRelease::~PullContextRelease()
{
    std::lock_guard guard(context->lock);
    context->engine = nullptr;
}

SyncService::PullOutcome SyncService::runPull(const std::shared_ptr<PullContext>& context)
{
    const QString deviceID = SyncConfiguration::deviceID();
    const auto isThisDevice = [&](const std::optional<QString>& device) { return device && *device == deviceID; };
    PullOutcome outcome;
    // What was stored before the database changed files may not be in the
    // file it stands on now: such a page leaves the cursor where it was.
    const DatabasePool& store = DatabaseManager::shared().dbPool();
    const quint64 storeMoves = store.moveCount();
    const auto storeMoved = [&] {
        if (store.moveCount() == storeMoves)
            return false;
        LOG(QStringLiteral("[Sync] The database changed files while the mailbox was read; the cursor stays at %1")
                .arg(storedInteger(mailboxCursorKey)));
        outcome.storeMoved = true;
        return true;
    };
    // Reads one record of a page by its kind: its events join the page,
    // its requests are served on their own. False when the record is passed
    // over as malformed.
    const auto readRecord = [&](const QJsonObject& record, std::optional<qint64> seq, Page& page) {
        const QJsonValue payloadValue = record.value(u"payload");
        if (!payloadValue.isObject())
            return false;
        const QJsonObject payload = payloadValue.toObject();
        const QString kind = textOf(record, u"kind").value_or(QStringLiteral("event_upsert"));

        if (kind == u"event_upsert") {
            const std::optional<SyncEvent> event = decodeRemoteEvent(payload);
            if (!event)
                return false;
            page.events.push_back(*event);
            page.eventSeqs.push_back(seq);
            const std::optional<QString> envelopeId = textOf(record, u"id");
            // A blob the relay says it holds may still fail on the way (an
            // error, a body cut short): it is retried as one that follows.
            if ((isTrue(record.value(u"has_blob")) || isTrue(payload.value(u"blob_follows"))) && envelopeId
                && !isThisDevice(textOf(record, u"sender_device_id")))
                page.blobs.push_back({*envelopeId, *event, blobFetchRetries});
        } else if (kind == u"op_upsert") {
            if (!applyRemoteOp(payload))
                page.noteFailure(seq);
        } else if (kind == u"bootstrap_request") {
            const std::optional<QString> requester = textOf(payload, u"requester_device_id");
            if (!requester || requester->isEmpty())
                return false;
            if (isThisDevice(requester))
                return true;
            const Watermarks watermarks = bootstrapWatermarks(payload.value(u"watermarks"));
            const std::optional<QString> since = textOf(payload, u"since");
            Dispatch::globalAsync([context, to = *requester, watermarks, since] {
                context->withEngine([&](SyncService& engine) { engine.serveBootstrap(to, watermarks, since); });
            });
        } else if (kind == u"media_request") {
            const std::optional<QString> requester = textOf(payload, u"requester_device_id");
            const QJsonValue idsValue = payload.value(u"event_ids");
            if (!requester || requester->isEmpty() || !idsValue.isArray())
                return false;
            if (isThisDevice(requester))
                return true;
            QStringList ids;
            bool allText = true;
            for (const QJsonValue& id : idsValue.toArray()) {
                if (!id.isString()) {
                    allText = false;
                    break;
                }
                ids << id.toString();
            }
            if (!allText)
                return false;
            // The media serving caps the list; it gets it whole.
            Dispatch::globalAsync([context, to = *requester, ids] {
                context->withEngine([&](SyncService& engine) { engine.serveMediaRequest(to, ids); });
            });
        } else if (kind == u"bootstrap_page") {
            const QJsonValue eventsValue = payload.value(u"events");
            if (!eventsValue.isArray())
                return false;
            const QJsonArray events = eventsValue.toArray();
            if (!std::all_of(events.begin(), events.end(), [](const QJsonValue& v) { return v.isObject(); }))
                return false;
            for (const QJsonValue& element : events) {
                if (const std::optional<SyncEvent> event = decodeRemoteEvent(element.toObject())) {
                    page.events.push_back(*event);
                    page.eventSeqs.push_back(seq);
                }
            }
        }
        // "event_delete" and "blob" come only from the legacy queue.
        return true;
    };

    qint64 cursor = storedInteger(mailboxCursorKey);
    int fetches = 0;
    bool stale = false;
    bool lastPageStale = false;

    const auto checkStaleCursor = [&] {
        const double now = double(Clock::now().toMSecsSinceEpoch()) / 1000.0;
        const double last =
            UserDefaults::shared().optionalDouble(QLatin1String(staleCursorBootstrapKey)).value_or(0.0);
        // A stamp ahead of now (a clock set back since) counts as long past.
        if (last > now || now - last > double(staleCursorBootstrapInterval.count())) {
            UserDefaults::shared().set(QLatin1String(staleCursorBootstrapKey), now);
            LOG(QStringLiteral("[Sync] Cursor fell behind the log TTL \u2014 requesting full bootstrap"));
            context->withEngine([](SyncService& engine) { engine.requestBootstrap(); });
        } else {
            LOG(QStringLiteral("[Sync] Cursor stale; bootstrap already requested recently"));
        }
    };
    // A pull that fails after a stale page moved the cursor still asks: the
    // cursor is stored past what the relay dropped, so no later pull sees it
    // stale.
    const auto failedEnd = [&] {
        if (stale)
            checkStaleCursor();
        return outcome;
    };

    for (;;) {
        const bool firstFetch = fetches == 0;
        APIClient::MailboxPendingResult result;
        try {
            // Only the first fetch's cursor can lie before the relay's log:
            // every later one is where an answer of this pull ended.
            result = APIClient::awaitResult(APIClient::shared().fetchPendingEnvelopes(deviceID, cursor, firstFetch));
        } catch (...) {
            outcome.failure = std::current_exception();
            return failedEnd();
        }
        outcome.relayAnswered = true;
        Page page;
        // Stores what the page brought so far, then starts its blobs; false
        // when the database changed files meanwhile.
        const auto storeBatch = [&] {
            // The store ends before the cursor step: a write that failed
            // holds the cursor as a failed operation does.
            std::vector<size_t> failed;
            context->applyQueue->sync([&] { failed = storeReceivedEvents(page.events); });
            for (const size_t index : failed)
                page.noteFailure(page.eventSeqs[index]);
            scheduleHistoryReload();
            if (storeMoved())
                return false;
            // Only now: a fast download must find the row it completes.
            for (const OwedBlob& blob : page.blobs) {
                if (context->startBlobFetch)
                    context->startBlobFetch(blob.envelopeId, blob.event, blob.retries);
                else
                    context->withEngine([&](SyncService& engine) {
                        engine.fetchEnvelopeBlob(blob.envelopeId, blob.event, blob.retries);
                    });
            }
            page.events.clear();
            page.eventSeqs.clear();
            page.blobs.clear();
            page.batchBytes = 0;
            return true;
        };
        // For an answer cut short: the seq of the last envelope, while every
        // one so far named a place after the one before.
        std::optional<qint64> lastSeq;
        bool inOrder = true;
        if (result.count > 0) {
            LOG(QStringLiteral("Mailbox log: %1 records after seq %2").arg(result.count).arg(cursor));
            qsizetype read = 0;
            while (const std::optional<MailboxPendingRecord> next = result.next()) {
                ++read;
                const QJsonObject& record = next->envelope;
                const std::optional<qint64> seq =
                    next->oversized || next->unreadable ? next->seq : wholeNumber(record.value(u"seq"));
                inOrder = inOrder && seq && *seq > lastSeq.value_or(cursor);
                if (inOrder)
                    lastSeq = seq;
                const QString seqText = seq ? QString::number(*seq) : QStringLiteral("(none)");
                if (next->oversized) {
                    LOG(QStringLiteral("[Sync] Skipped the mailbox envelope seq %1: its %2 bytes are over the "
                                       "%3-byte cap on one envelope - lost to this device")
                            .arg(seqText)
                            .arg(next->bytes)
                            .arg(APIClient::shared().maxJSONBytes.load()));
                    ++outcome.skipped;
                    continue;
                }
                // What needed a lenient read is never passed over unseen:
                // it is taken, or counted and shown as skipped.
                const bool taken = !next->unreadable && readRecord(record, seq, page);
                if (next->unreadable || (next->readLeniently && !taken)) {
                    LOG(QStringLiteral("[Sync] Skipped the mailbox envelope seq %1: its %2 bytes could not be read "
                                       "as a change - lost to this device")
                            .arg(seqText)
                            .arg(next->bytes));
                    ++outcome.unreadable;
                } else if (next->readLeniently) {
                    LOG(QStringLiteral("[Sync] The mailbox envelope seq %1 was read with bytes that are no UTF-8 "
                                       "replaced and numbers out of range left out")
                            .arg(seqText));
                }
                page.batchBytes += next->bytes;
                if (page.batchBytes >= pullBatchBytes && !storeBatch())
                    return failedEnd();
            }
            if (!storeBatch())
                return failedEnd();
            if (read < result.count) {
                // The spool could not be read back: nothing past what was read is taken as read.
                outcome.failure = std::make_exception_ptr(APIError::networkError(
                    QStringLiteral("The mailbox answer after seq %1 could not be read back from the temporary folder")
                        .arg(cursor)));
                return failedEnd();
            }
        }

        // What the relay wrote after a cut is read on while the records
        // before it are stored.
        result.awaitStaleFlag();
        bool pageStale = result.cursorStale;
        if (!result.cursorStaleKnown && firstFetch && !result.damage) {
            // The next fetch starts inside the log whatever this one's
            // cursor was: what the relay dropped before it would be asked for
            // by nobody.
            LOG(QStringLiteral("[Sync] The mailbox answer after seq %1 ended before it said whether the cursor is "
                               "stale; taken as stale")
                    .arg(cursor));
            pageStale = true;
        }
        lastPageStale = pageStale;
        if (result.trailingBytes)
            LOG(QStringLiteral("[Sync] The mailbox answer after seq %1 was followed by bytes that are no part of it; "
                               "they were passed over")
                    .arg(cursor));
        // An answer unreadable from some byte on, or broken off there: what
        // came whole before is stored and the cursor moved past it, and the
        // pull fails where all can see it. A break is the transfer's, after
        // the relay answered: never taken for a relay out of reach.
        std::exception_ptr damaged;
        if (result.damage && result.brokeOff)
            damaged = std::make_exception_ptr(APIError::networkError(
                QStringLiteral("The mailbox answer after seq %1 broke off: %2").arg(cursor).arg(*result.damage)));
        else if (result.damage)
            damaged = std::make_exception_ptr(APIError::decodingError(
                QStringLiteral("The mailbox answer after seq %1 could not be read: %2")
                    .arg(cursor)
                    .arg(*result.damage)));
        // Where the answer ends: next_after, or for an answer cut short at
        // the spool's cap or damaged the last envelope that came whole.
        qint64 answerEnd = result.nextAfter;
        if (damaged && (!inOrder || !lastSeq)) {
            outcome.failure = damaged;
            return failedEnd();
        }
        if (result.cutShort || damaged) {
            if (!inOrder || !lastSeq) {
                outcome.failure = std::make_exception_ptr(APIError::networkError(
                    QStringLiteral("The mailbox answer after seq %1 is larger than %2 bytes, and its envelopes do "
                                   "not name their places in order")
                        .arg(cursor)
                        .arg(APIClient::shared().maxPendingSpoolBytes.load())));
                return failedEnd();
            }
            answerEnd = *lastSeq;
        }
        qint64 newCursor = answerEnd;
        bool held = false;
        if (!page.failedSeq) {
            if (storedInteger(applyBlockSeqKey) != 0) {
                storeInteger(applyBlockSeqKey, 0);
                storeInteger(applyBlockCountKey, 0);
            }
        } else {
            const qint64 failedSeq = *page.failedSeq;
            const qint64 attempts =
                failedSeq == storedInteger(applyBlockSeqKey) ? storedInteger(applyBlockCountKey) + 1 : 1;
            storeInteger(applyBlockSeqKey, failedSeq);
            storeInteger(applyBlockCountKey, attempts);
            if (attempts > maxApplyBlockPulls) {
                LOG(QStringLiteral("[Sync] Skipping seq %1 after %2 failed attempts - lost to this device")
                        .arg(failedSeq)
                        .arg(attempts));
            } else {
                newCursor = std::min(failedSeq - 1, answerEnd);
                held = true;
                LOG(QStringLiteral("[Sync] Holding cursor at %1: seq %2 failed to apply (attempt %3/%4)")
                        .arg(newCursor)
                        .arg(failedSeq)
                        .arg(attempts)
                        .arg(maxApplyBlockPulls));
            }
        }

        if (storeMoved())
            return failedEnd();
        // The cursor never moves back, whatever the relay names.
        if (cursor >= newCursor) {
            if (damaged) {
                outcome.failure = damaged;
                return failedEnd();
            }
            break;
        }
        storeInteger(mailboxCursorKey, newCursor);
        try {
            APIClient::awaitResult(APIClient::shared().ackMailboxCursor(deviceID, newCursor));
        } catch (...) {
            // Stored here already; the next acknowledged cursor covers it.
        }
        if (damaged) {
            // Moved inside the log: what the relay dropped before the cursor
            // would be asked for by nobody later.
            stale = stale || pageStale || (firstFetch && !result.cursorStaleKnown);
            outcome.failure = damaged;
            return failedEnd();
        }
        if (held)
            break;
        stale = stale || pageStale;
        cursor = newCursor;
        if (++fetches >= maxFetchesPerPull)
            break;
    }

    if (lastPageStale || stale)
        checkStaleCursor();
    return outcome;
}

void SyncService::finishPull(const PullOutcome& outcome)
{
    m_isSyncing = false;
    m_skippedEnvelopes += outcome.skipped;
    m_unreadableEnvelopes += outcome.unreadable;
    const std::exception_ptr failure = outcome.failure;
    if (failure) {
        ++m_consecutiveFailures;
        if (isServerUnreachable(failure)) {
            if (m_state.kind != State::Kind::offline) {
                LOG(QStringLiteral("[Sync] Server offline \u2014 pausing sync"));
                publishState({State::Kind::offline, {}});
                SyncQueue::shared().pause();
            }
        } else if (m_state.kind != State::Kind::offline || outcome.relayAnswered) {
            // The relay answered this pull: it is not out of reach, whatever
            // else failed.
            if (m_state.kind == State::Kind::offline) {
                LOG(QStringLiteral("[Sync] Server online \u2014 resuming sync"));
                SyncQueue::shared().resume();
            }
            const QString description = describe(failure);
            LOG(QStringLiteral("[Sync] Drain failed: ") + description);
            publishState({State::Kind::error, description});
        }
        // No re-run: the next pull that succeeds runs once more.
        for (auto& completion : std::exchange(m_pullCompletions, {}))
            completion();
        return;
    }

    if (outcome.storeMoved && pauseWhileOnFallback()) {
        m_syncRequestedWhileBusy = false;
        for (auto& completion : std::exchange(m_pullCompletions, {}))
            completion();
        return;
    }
    // A page the move left unacknowledged comes again at once.
    const bool runAgain = std::exchange(m_syncRequestedWhileBusy, false) || outcome.storeMoved;
    if (m_state.kind == State::Kind::offline) {
        LOG(QStringLiteral("[Sync] Server online \u2014 resuming sync"));
        SyncQueue::shared().resume();
    }
    auto completions = std::exchange(m_pullCompletions, {});
    auto connected = [this, completions = std::move(completions)] {
        m_consecutiveFailures = 0;
        m_pollDelay = initialPollDelay;
        publishState({State::Kind::connected, {}});
        for (const auto& completion : completions)
            completion();
    };
    if (runAgain)
        performIncrementalSync(std::move(connected));
    else
        connected();
}
