#include "DatabasePool.h"

#include "Database/BeforeCommit.h"

#include "Platform/Dispatch.h"

#include <QPointer>
#include <QScopeGuard>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <sqlite3.h>
#include <vector>

namespace {
// What the write-ahead log is cut back to after a checkpoint.
constexpr qint64 writeAheadLogSizeLimitBytes = 4 * 1024 * 1024;

// The pools this thread is inside an access of; a second access to the same
// pool would wait for itself.
thread_local std::vector<const DatabasePool*> t_activePools;
// The pool this thread is moving to another file; its own accesses while
// preparing the new file go ahead of the others.
thread_local const DatabasePool* t_movingPool = nullptr;

struct ActiveAccess {
    explicit ActiveAccess(const DatabasePool* pool)
    {
        for (const auto* active : t_activePools)
            if (active == pool)
                throw DatabaseError(SQLITE_MISUSE, QStringLiteral("Database accesses are not reentrant"));
        t_activePools.push_back(pool);
        m_pool = pool;
    }
    ~ActiveAccess() { std::erase(t_activePools, m_pool); }
    const DatabasePool* m_pool = nullptr;
};
} // namespace

struct DatabasePool::Impl {
    // Shared by every access, held alone while the pool moves to another file.
    std::shared_mutex fileLock;
    // Held by a move from before it waits for the file lock: accesses that
    // keep overlapping would otherwise keep a move waiting forever.
    std::timed_mutex moveGate;
    mutable std::mutex pathMutex;
    quint64 moves = 0; // under pathMutex
    std::mutex damageMutex;
    std::function<void(const DatabaseError&)> damageHandler;
    // From when the handler is taken until it has returned; under damageMutex.
    bool handlingDamage = false;
    std::condition_variable damageHandled;

    bool inMemory = false;
    std::unique_ptr<Database> writer;
    std::mutex writerMutex;

    std::mutex readersMutex;
    std::condition_variable readerAvailable;
    std::vector<std::unique_ptr<Database>> readers;
    std::vector<Database*> idleReaders;

    // What waits for the move under way; all under moveMutex.
    std::mutex moveMutex;
    bool moving = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> afterMove;
    // Writes of writeSoon queued and not yet run.
    int queuedWrites = 0;
    std::unique_ptr<SerialQueue> writeQueue;

    std::mutex observationsMutex;
    std::vector<std::weak_ptr<DatabaseObservationBase>> observations;
    std::unique_ptr<SerialQueue> observationQueue;
};

DatabasePool::DatabasePool(const QString& path, const DatabaseConfiguration& configuration)
    : m_path(path), m_configuration(configuration), d(std::make_unique<Impl>())
{
    openWriter(path);
    d->observationQueue = std::make_unique<SerialQueue>(QStringLiteral("database.observation"));
    d->writeQueue = std::make_unique<SerialQueue>(QStringLiteral("database.queuedWrites"));
    m_asyncThreads = std::make_unique<QThreadPool>();
    m_asyncThreads->setMaxThreadCount(qMax(2, m_configuration.maximumReaderCount + 1));
}

DatabasePool::~DatabasePool()
{
    m_asyncThreads->waitForDone();
    // Queued writes are stored, not dropped; they notify observations.
    d->writeQueue.reset();
    d->observationQueue.reset();
}

QString DatabasePool::path() const
{
    std::lock_guard lock(d->pathMutex);
    return m_path;
}

quint64 DatabasePool::moveCount() const
{
    std::lock_guard lock(d->pathMutex);
    return d->moves;
}

void DatabasePool::openWriter(const QString& path)
{
    {
        std::lock_guard lock(d->pathMutex);
        m_path = path;
    }
    d->inMemory = path == QLatin1String(":memory:");
    d->writer.reset();
    auto writer = std::make_unique<Database>(path, Database::Mode::ReadWrite);
    configure(*writer, true);
    d->writer = std::move(writer);
}

void DatabasePool::configure(Database& db, bool writer)
{
    const int busyMs = m_configuration.busyTimeoutSeconds ? int(*m_configuration.busyTimeoutSeconds * 1000) : 0;
    sqlite3_busy_timeout(db.handle(), busyMs);
    db.execute(m_configuration.foreignKeysEnabled ? QStringLiteral("PRAGMA foreign_keys = ON")
                                                  : QStringLiteral("PRAGMA foreign_keys = OFF"));
    if (writer) {
        // What the user deletes is gone from the file too: freed space is
        // overwritten with zeros instead of keeping the old text readable
        // to anyone who opens the file.
        db.execute(QStringLiteral("PRAGMA secure_delete = ON"));
        // Reading the journal mode also proves the file is a database.
        if (!d->inMemory) {
            const QString mode = db.fetchValue(QStringLiteral("PRAGMA journal_mode = WAL")).toString();
            if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
                throw DatabaseError(SQLITE_ERROR, QStringLiteral("could not enable write-ahead logging (journal mode %1)").arg(mode));
            db.execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
            // A large transaction (an import, a bootstrap) grows the log to
            // its size, and SQLite keeps that size on disk for good; once the
            // log has been checkpointed, the next write cuts it back to this.
            db.execute(QStringLiteral("PRAGMA journal_size_limit = %1").arg(writeAheadLogSizeLimitBytes));
            // Large trigger-firing transactions otherwise spill their
            // statement journals to temporary files.
            db.execute(QStringLiteral("PRAGMA temp_store = MEMORY"));
        }
    } else {
        db.execute(QStringLiteral("PRAGMA query_only = 1"));
    }
}

Database& DatabasePool::acquireReader()
{
    std::unique_lock lock(d->readersMutex);
    for (;;) {
        if (!d->idleReaders.empty()) {
            Database* reader = d->idleReaders.back();
            d->idleReaders.pop_back();
            return *reader;
        }
        if (int(d->readers.size()) < qMax(1, m_configuration.maximumReaderCount)) {
            auto reader = std::make_unique<Database>(m_path, Database::Mode::ReadOnly);
            configure(*reader, false);
            d->readers.push_back(std::move(reader));
            return *d->readers.back();
        }
        d->readerAvailable.wait(lock);
    }
}

void DatabasePool::releaseReader(Database& reader)
{
    {
        std::lock_guard lock(d->readersMutex);
        d->idleReaders.push_back(&reader);
    }
    d->readerAvailable.notify_one();
}

void DatabasePool::run(AccessKind kind, const std::function<void(Database&)>& body, QSet<QString>* readTables)
{
    std::optional<DatabaseError> damage;
    try {
        runOnFile(kind, body, readTables, damage);
    } catch (const DatabaseError& error) {
        if (!damage && error.isDamage())
            damage = error;
        if (damage)
            reportDamage(*damage);
        throw;
    }
    if (damage)
        reportDamage(*damage);
}

void DatabasePool::runOnFile(AccessKind kind, const std::function<void(Database&)>& body, QSet<QString>* readTables,
                             std::optional<DatabaseError>& damage)
{
    ActiveAccess guard(this);
    std::shared_lock fileLock(d->fileLock, std::defer_lock);
    if (t_movingPool != this) {
        if (Dispatch::isMainThread()) {
            // The window does not wait for a move: the salvage of a damaged
            // file runs inside one and may take many seconds. The gate held,
            // no move holds the file lock, so taking it does not wait.
            std::unique_lock gate(d->moveGate, std::defer_lock);
            if (!gate.try_lock_for(std::chrono::milliseconds(mainThreadMoveWaitMs)))
                throw DatabaseError(movingErrorCode,
                                    QStringLiteral("the database is being replaced by a new one made from its "
                                                   "readable rows; try again in a moment"));
            fileLock.lock();
        } else {
            { std::lock_guard gate(d->moveGate); }
            fileLock.lock();
        }
    }

    // In memory there is one connection; reads share it with the writer.
    if (kind == AccessKind::Read && !d->inMemory) {
        Database& reader = acquireReader();
        reader.setTracksReadTables(readTables != nullptr);
        try {
            reader.execute(QStringLiteral("BEGIN DEFERRED"));
            body(reader);
            reader.execute(QStringLiteral("COMMIT"));
        } catch (...) {
            if (reader.isInTransaction())
                reader.execute(QStringLiteral("ROLLBACK"));
            reader.setTracksReadTables(false);
            damage = reader.takeDamage();
            releaseReader(reader);
            throw;
        }
        if (readTables)
            *readTables = reader.takeReadTables();
        reader.setTracksReadTables(false);
        damage = reader.takeDamage();
        releaseReader(reader);
        return;
    }

    QSet<QString> changed;
    {
        std::lock_guard lock(d->writerMutex);
        Database& db = *d->writer;
        db.takeChangedTables();
        db.setTracksReadTables(readTables != nullptr);
        const bool transaction = kind != AccessKind::WriteNoTransaction;
        try {
            if (transaction)
                db.execute(kind == AccessKind::Read ? QStringLiteral("BEGIN DEFERRED") : QStringLiteral("BEGIN IMMEDIATE"));
            body(db);
            BeforeCommit::run(db);
            if (transaction)
                db.execute(QStringLiteral("COMMIT"));
        } catch (...) {
            BeforeCommit::drop(db);
            if (db.isInTransaction())
                db.execute(QStringLiteral("ROLLBACK"));
            db.takeChangedTables();
            db.setTracksReadTables(false);
            damage = db.takeDamage();
            throw;
        }
        if (readTables)
            *readTables = db.takeReadTables();
        db.setTracksReadTables(false);
        changed = db.takeChangedTables();
        damage = db.takeDamage();
    }
    if (!changed.isEmpty())
        notifyCommit(changed);
}

void DatabasePool::setDamageHandler(std::function<void(const DatabaseError&)> handler)
{
    std::lock_guard lock(d->damageMutex);
    d->damageHandler = std::move(handler);
}

void DatabasePool::reportDamage(const DatabaseError& error)
{
    std::function<void(const DatabaseError&)> handler;
    {
        std::lock_guard lock(d->damageMutex);
        handler = std::exchange(d->damageHandler, nullptr);
        if (!handler)
            return;
        d->handlingDamage = true;
    }
    auto handle = [this, handler = std::move(handler), error] {
        const auto done = qScopeGuard([this] {
            {
                std::lock_guard lock(d->damageMutex);
                d->handlingDamage = false;
            }
            d->damageHandled.notify_all();
        });
        handler(error);
    };
    // The destructor waits for the pool's threads, and with them for this.
    if (Dispatch::isMainThread())
        m_asyncThreads->start(std::move(handle));
    else
        handle();
}

void DatabasePool::waitWhileDamageIsHandled()
{
    if (Dispatch::isMainThread())
        return;
    std::unique_lock lock(d->damageMutex);
    d->damageHandled.wait(lock, [this] { return !d->handlingDamage; });
}

void DatabasePool::moveTo(const QString& path, const std::function<void(const QString&)>& whileClosed,
                          const std::function<void(DatabasePool&)>& prepare)
{
    moveTo(
        [&](const QString& previous) {
            if (whileClosed)
                whileClosed(previous);
            return path;
        },
        prepare);
}

void DatabasePool::moveTo(const std::function<QString(const QString&)>& whileClosed,
                          const std::function<void(DatabasePool&)>& prepare)
{
    const auto ended = qScopeGuard([this] { moveEnded(); });
    {
        std::lock_guard gate(d->moveGate);
        {
            std::lock_guard lock(d->moveMutex);
            d->moving = true;
        }
        std::unique_lock exclusive(d->fileLock);
        const QString previous = this->path();
        {
            std::lock_guard lock(d->pathMutex);
            ++d->moves;
        }
        {
            std::lock_guard lock(d->readersMutex);
            for (const auto& reader : d->readers)
                reader->setCheckpointsOnClose(false);
            d->idleReaders.clear();
            d->readers.clear();
        }
        d->writer->setCheckpointsOnClose(false);
        d->writer.reset();
        const QString path = whileClosed(previous);
        try {
            openWriter(path);
        } catch (const DatabaseError&) {
            // The pool always stands on a database; one in memory opens.
            openWriter(QStringLiteral(":memory:"));
        }
        if (prepare) {
            t_movingPool = this;
            const auto done = qScopeGuard([] { t_movingPool = nullptr; });
            prepare(*this);
        }
    }
    for (const auto& observation : liveObservations())
        observation->databaseDidMove();
}

void DatabasePool::moveEnded()
{
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;
    {
        std::lock_guard lock(d->moveMutex);
        d->moving = false;
        waiting.swap(d->afterMove);
    }
    for (auto& [context, work] : waiting)
        runOnMainThread(context, std::move(work));
}

void DatabasePool::runOnMainThread(const QPointer<QObject>& context, std::function<void()> work)
{
    // The context is asked whether it still exists on its own thread only.
    Dispatch::mainAsync([context, work = std::move(work)] {
        if (context)
            work();
    });
}

bool DatabasePool::isMoving(const std::exception& error)
{
    const auto* database = dynamic_cast<const DatabaseError*>(&error);
    return database && isMoving(*database);
}

bool DatabasePool::isMovingNow() const
{
    std::lock_guard lock(d->moveMutex);
    return d->moving;
}

void DatabasePool::afterMove(QObject* context, std::function<void()> work)
{
    {
        std::lock_guard lock(d->moveMutex);
        if (d->moving) {
            d->afterMove.emplace_back(context, std::move(work));
            return;
        }
    }
    runOnMainThread(context, std::move(work));
}

void DatabasePool::writeSoon(QObject* context, std::function<void(Database&)> body,
                             std::function<void(std::exception_ptr)> done)
{
    bool queue = false;
    {
        std::lock_guard lock(d->moveMutex);
        queue = d->moving || d->queuedWrites > 0;
    }
    if (!queue) {
        std::exception_ptr failure;
        try {
            write(body);
        } catch (const DatabaseError& error) {
            // A move began meanwhile; the closure did not run.
            queue = isMoving(error);
            if (!queue)
                failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!queue) {
            if (done)
                done(failure);
            return;
        }
    }
    {
        std::lock_guard lock(d->moveMutex);
        ++d->queuedWrites;
    }
    QPointer<QObject> receiver(context);
    d->writeQueue->async([this, receiver, body = std::move(body), done = std::move(done)] {
        std::exception_ptr failure;
        try {
            // Off the main thread: this waits for the move.
            write(body);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(d->moveMutex);
            --d->queuedWrites;
        }
        if (done)
            runOnMainThread(receiver, [done, failure] { done(failure); });
    });
}

void DatabasePool::afterQueuedWrites(QObject* context, std::function<void()> work)
{
    {
        std::lock_guard lock(d->moveMutex);
        if (d->queuedWrites > 0) {
            QPointer<QObject> receiver(context);
            d->writeQueue->async([receiver, work = std::move(work)] { runOnMainThread(receiver, work); });
            return;
        }
    }
    work();
}

void DatabasePool::addObservation(const std::weak_ptr<DatabaseObservationBase>& observation)
{
    std::lock_guard lock(d->observationsMutex);
    std::erase_if(d->observations, [](const auto& weak) { return weak.expired(); });
    d->observations.push_back(observation);
}

void DatabasePool::scheduleObservation(std::function<void()> work)
{
    d->observationQueue->async(std::move(work));
}

void DatabasePool::drainObservations()
{
    d->observationQueue->drain();
}

std::vector<std::shared_ptr<DatabaseObservationBase>> DatabasePool::liveObservations()
{
    std::vector<std::shared_ptr<DatabaseObservationBase>> live;
    std::lock_guard lock(d->observationsMutex);
    for (const auto& weak : d->observations)
        if (auto observation = weak.lock())
            live.push_back(observation);
    return live;
}

void DatabasePool::notifyCommit(const QSet<QString>& changedTables)
{
    for (const auto& observation : liveObservations())
        observation->databaseDidCommit(changedTables);
}
