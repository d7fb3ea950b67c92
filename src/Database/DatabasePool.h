#pragma once

#include "Database.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

class SerialQueue;

struct DatabaseConfiguration {
    // How long an access waits for a lock held by another connection before
    // failing with SQLITE_BUSY; nothing fails at once.
    std::optional<double> busyTimeoutSeconds;
    int maximumReaderCount = 5;
    bool foreignKeysEnabled = true;
};

// Something that re-reads the database after commits (see observe()).
class DatabaseObservationBase {
public:
    virtual ~DatabaseObservationBase() = default;
    virtual void databaseDidCommit(const QSet<QString>& changedTables) = 0;
    // The pool now stands on another file: everything may have changed.
    virtual void databaseDidMove() = 0;
};
using DatabaseObservationHandle = std::shared_ptr<DatabaseObservationBase>;

// The one pool of connections to a database file: a single writer and up to
// `maximumReaderCount` readers, in write-ahead-log mode so reads run beside
// the writer on a consistent snapshot. Accesses must not be nested: a
// closure that already holds a Database passes it on instead of asking the
// pool again (a nested access throws instead of deadlocking).
class DatabasePool {
public:
    // Opens the file (created when missing) and sets up WAL; throws
    // DatabaseError, for example when the file is not a database.
    // ":memory:" gives one private in-memory database behind one connection.
    explicit DatabasePool(const QString& path, const DatabaseConfiguration& configuration = {});
    ~DatabasePool();

    // The file the pool stands on now (see moveTo).
    QString path() const;
    // How many times the pool has moved to another file: what was written
    // before a change of it may not be in the file the pool stands on now.
    quint64 moveCount() const;
    const DatabaseConfiguration& configuration() const { return m_configuration; }

    // Called once, outside any access, with the first error that shows the
    // file damaged (see DatabaseError::isDamage), also when the access's own
    // closure caught it: on the thread of the access that met it, or, when
    // that is the main thread, on one of the pool's own threads, so that the
    // window never waits for what the handler does (a salvage may take
    // seconds). The access then fails with its error as before.
    void setDamageHandler(std::function<void(const DatabaseError&)> handler);

    // Puts the pool on another file, keeping this object for every part that
    // holds it: waits for the accesses under way, closes every connection
    // without checkpointing (the old file and its write-ahead log stay as
    // they are), calls `whileClosed` with the old path, opens `path`
    // (a database in memory when that fails) and runs `prepare` on it before
    // any other access may start. Every observation then fetches anew.
    void moveTo(const QString& path, const std::function<void(const QString& previousPath)>& whileClosed = {},
                const std::function<void(DatabasePool&)>& prepare = {});
    // The same, with `whileClosed` naming the file to open once it has
    // seen the old one closed (where depends on what it did with it).
    void moveTo(const std::function<QString(const QString& previousPath)>& whileClosed,
                const std::function<void(DatabasePool&)>& prepare = {});

    // Runs the closure in a read transaction and returns its value.
    template <class F>
    auto read(F&& body) -> std::invoke_result_t<F, Database&>
    {
        return access<F>(std::forward<F>(body), AccessKind::Read);
    }

    // Runs the closure in one write transaction: committed when it returns,
    // rolled back when it throws (and the error rethrown).
    template <class F>
    auto write(F&& body) -> std::invoke_result_t<F, Database&>
    {
        return access<F>(std::forward<F>(body), AccessKind::Write);
    }

    // write(), and once more when it failed because the file was found
    // damaged and the pool has since moved to another file (the new
    // database made from the damaged one's rows): what met the damage is
    // stored there instead of lost. Waits for the damage handler first,
    // except on the main thread. Only for closures that may run twice:
    // nothing of a try that failed may stay outside the database.
    template <class F>
    auto writeAgainAfterRecovery(F&& body) -> std::invoke_result_t<F, Database&>
    {
        const quint64 moves = moveCount();
        try {
            return write(body);
        } catch (const DatabaseError& error) {
            if (!error.isDamage())
                throw;
            waitWhileDamageIsHandled();
            if (moveCount() == moves)
                throw;
        }
        return write(body);
    }

    // The writer connection without a transaction (migrations, VACUUM).
    template <class F>
    auto writeWithoutTransaction(F&& body) -> std::invoke_result_t<F, Database&>
    {
        return access<F>(std::forward<F>(body), AccessKind::WriteNoTransaction);
    }

    // Awaitable variants, run on the pool's own threads.
    template <class F>
    auto readAsync(F body) -> QFuture<std::invoke_result_t<F, Database&>>
    {
        return QtConcurrent::run(m_asyncThreads.get(), [this, body = std::move(body)]() mutable { return read(body); });
    }
    template <class F>
    auto writeAsync(F body) -> QFuture<std::invoke_result_t<F, Database&>>
    {
        return QtConcurrent::run(m_asyncThreads.get(), [this, body = std::move(body)]() mutable { return write(body); });
    }

    // Value observation: runs `fetch` now and again after every commit that
    // changed a table it read; each value that differs from the one before
    // (the first included) reaches `onChange` on the main thread. Errors go
    // to `onError`. Dropping the returned handle stops the observation.
    template <class T>
    DatabaseObservationHandle observe(std::function<T(Database&)> fetch, std::function<void(const T&)> onChange,
                                      std::function<void(const DatabaseError&)> onError = {});

    // How long an access on the main thread waits for a move to another
    // file (see moveTo) before it fails as busy, with movingErrorCode.
    static constexpr int mainThreadMoveWaitMs = 250;
    // SQLite's busy code, extended so that the callers can tell a move from
    // another connection's lock.
    static constexpr int movingErrorCode = 5 | (64 << 8);
    // Whether the access failed because the pool was moving to another file:
    // nothing of it ran, and it may be tried again once the move has ended
    // (see afterMove).
    static bool isMoving(const DatabaseError& error) { return error.resultCode() == movingErrorCode; }
    static bool isMoving(const std::exception& error);

    // Whether a move to another file holds the pool now.
    bool isMovingNow() const;

    // Runs `work` on the main thread once no move holds the pool: when the
    // move under way has ended, or soon when none is. Dropped when `context`
    // (an object of the main thread) is gone. For a list whose load met a
    // move: it keeps what it showed and loads again then.
    void afterMove(QObject* context, std::function<void()> work);

    // A write for the main thread that never waits for a move: it runs at
    // once, as write() does, unless a move holds the pool or writes queued
    // this way still wait; then it runs after them, in the order given, on
    // the pool's own queue once the move has ended. So what the user does
    // meanwhile is stored then instead of failing as busy. `done`, when
    // given, hears whether it committed (null) or the error it failed with:
    // at once when the write ran at once, else later on the main thread
    // (dropped when `context`, an object of the main thread, is gone; the
    // write still runs). The closure must own what it uses.
    void writeSoon(QObject* context, std::function<void(Database&)> body,
                   std::function<void(std::exception_ptr failure)> done = {});
    // Runs `work` at once when no write of writeSoon waits, else on the main
    // thread once those queued so far have run (unless `context` is gone).
    void afterQueuedWrites(QObject* context, std::function<void()> work);

    // Waits until pending observation fetches have run (tests).
    void drainObservations();

    enum class AccessKind { Read, Write, WriteNoTransaction };

private:
    template <class F>
    auto access(F&& body, AccessKind kind) -> std::invoke_result_t<F, Database&>
    {
        using R = std::invoke_result_t<F, Database&>;
        if constexpr (std::is_void_v<R>) {
            run(kind, [&](Database& db) { body(db); }, nullptr);
        } else {
            std::optional<R> result;
            run(kind, [&](Database& db) { result.emplace(body(db)); }, nullptr);
            return std::move(*result);
        }
    }

public:
    // Non-template core of every access; `readTables`, when given, receives
    // the tables the closure read.
    void run(AccessKind kind, const std::function<void(Database&)>& body, QSet<QString>* readTables);
    void scheduleObservation(std::function<void()> work);
    void addObservation(const std::weak_ptr<DatabaseObservationBase>& observation);

private:
    void runOnFile(AccessKind kind, const std::function<void(Database&)>& body, QSet<QString>* readTables,
                   std::optional<DatabaseError>& damage);
    void reportDamage(const DatabaseError& error);
    void waitWhileDamageIsHandled();
    // Hands what waited for the move to the main thread.
    void moveEnded();
    // Runs `work` on the main thread unless `context` is gone by then.
    static void runOnMainThread(const QPointer<QObject>& context, std::function<void()> work);
    void openWriter(const QString& path);
    Database& acquireReader();
    void releaseReader(Database& reader);
    void configure(Database& db, bool writer);
    void notifyCommit(const QSet<QString>& changedTables);
    std::vector<std::shared_ptr<DatabaseObservationBase>> liveObservations();

    struct Impl;
    QString m_path;
    DatabaseConfiguration m_configuration;
    std::unique_ptr<Impl> d;
    std::unique_ptr<QThreadPool> m_asyncThreads;
};

template <class T>
class DatabaseObservation;

#include "DatabaseObservation.h"

template <class T>
DatabaseObservationHandle DatabasePool::observe(std::function<T(Database&)> fetch, std::function<void(const T&)> onChange,
                                                std::function<void(const DatabaseError&)> onError)
{
    auto observation = std::make_shared<DatabaseObservation<T>>(this, std::move(fetch), std::move(onChange), std::move(onError));
    addObservation(observation);
    observation->start();
    // The handle cancels when dropped: its owner may be gone before the
    // observation is, which a fetch under way keeps alive.
    return DatabaseObservationHandle(observation.get(),
                                     [observation](DatabaseObservationBase*) { observation->cancel(); });
}
