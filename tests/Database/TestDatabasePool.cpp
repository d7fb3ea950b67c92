#include "DamagedDatabases.h"
#include "HeldMove.h"
#include "Database/DatabasePool.h"
#include "Database/RecordMapping.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTimer>
#include <sqlite3.h>
#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

struct Note {
    QString id;
    QString title;
    qint64 rank = 0;

    static QString databaseTableName() { return QStringLiteral("note"); }
    static QStringList primaryKeyColumns() { return {QStringLiteral("id")}; }
    QVariantMap encode() const { return {{"id", id}, {"title", title}, {"rank", rank}}; }
    static Note decode(const Row& row) { return {row.text("id"), row.text("title"), row.integer("rank")}; }
};

} // namespace

class TestDatabasePool : public QObject {
    Q_OBJECT

    std::unique_ptr<DatabasePool> m_pool;

private slots:
    void init()
    {
        m_pool = TestDatabase::emptyPool(QStringLiteral("pool"));
        m_pool->write([](Database& db) {
            db.execute("CREATE TABLE note (id TEXT NOT NULL PRIMARY KEY, title TEXT NOT NULL, rank INTEGER NOT NULL DEFAULT 0)");
            db.execute("CREATE TABLE other (x INTEGER)");
        });
    }
    void cleanup() { m_pool.reset(); }

    void valuesRoundTripThroughBoundArguments()
    {
        m_pool->write([](Database& db) {
            db.execute("CREATE TABLE kinds (a, b, c, d, e)");
            db.execute("INSERT INTO kinds VALUES (?, ?, ?, ?, ?)",
                       {QVariant(), qint64(1) << 40, 2.5, QString("it's \"quoted\"; DROP TABLE note"), QByteArray("\x00\x01", 2)});
        });
        const Row row = *m_pool->read([](Database& db) { return db.fetchOne("SELECT * FROM kinds"); });
        QVERIFY(row.isNull("a"));
        QCOMPARE(row.integer("b"), qint64(1) << 40);
        QCOMPARE(row.real("c"), 2.5);
        QCOMPARE(row.text("d"), QString("it's \"quoted\"; DROP TABLE note"));
        QCOMPARE(row.value("e").toByteArray(), QByteArray("\x00\x01", 2));
        QVERIFY(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").isValid(); }));
    }

    void failingWriteRollsBackEverything()
    {
        QVERIFY_THROWS_EXCEPTION(DatabaseError, m_pool->write([](Database& db) {
            db.execute("INSERT INTO note (id, title) VALUES ('a', 'first')");
            db.execute("INSERT INTO note (id, title) VALUES ('a', 'duplicate key')");
        }));
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); }), 0);

        // A C++ exception from the closure rolls back just the same.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, m_pool->write([](Database& db) {
            db.execute("INSERT INTO note (id, title) VALUES ('b', 'x')");
            throw std::runtime_error("closure failed");
        }));
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); }), 0);
    }

    void readDuringOpenWriteSeesOldSnapshot()
    {
        m_pool->write([](Database& db) { db.execute("INSERT INTO note (id, title) VALUES ('a', 'before')"); });

        std::atomic_bool inserted = false;
        std::atomic_bool readDone = false;
        std::thread writer([&] {
            m_pool->write([&](Database& db) {
                db.execute("INSERT INTO note (id, title) VALUES ('b', 'during')");
                inserted = true;
                while (!readDone)
                    std::this_thread::yield();
            });
        });
        while (!inserted)
            std::this_thread::yield();
        const int seen = m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); });
        readDone = true;
        writer.join();
        QCOMPARE(seen, 1);
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); }), 2);
    }

    void nestedAccessThrowsInsteadOfDeadlocking()
    {
        QVERIFY_THROWS_EXCEPTION(DatabaseError, m_pool->read([&](Database&) { m_pool->write([](Database&) {}); }));
        // The pool is still usable afterwards.
        m_pool->write([](Database& db) { db.execute("INSERT INTO other VALUES (1)"); });
    }

    void awaitableAccessesCarryValuesAndErrors()
    {
        QFuture<int> inserted = m_pool->writeAsync([](Database& db) {
            db.execute("INSERT INTO note (id, title) VALUES ('a', 'async')");
            return int(db.changesCount());
        });
        QCOMPARE(inserted.result(), 1);
        QFuture<QString> title = m_pool->readAsync([](Database& db) { return db.fetchValue("SELECT title FROM note").toString(); });
        QCOMPARE(title.result(), QString("async"));
        QFuture<int> failing = m_pool->readAsync([](Database& db) { return db.fetchValue("SELECT nope FROM note").toInt(); });
        QVERIFY_THROWS_EXCEPTION(DatabaseError, failing.waitForFinished());
    }

    void recordMappingCoversFetchSaveAndDelete()
    {
        m_pool->write([](Database& db) {
            Records::insert(db, Note{"a", "alpha", 2});
            Records::insert(db, Note{"b", "beta", 1});
            Records::save(db, Note{"a", "alpha 2", 3});  // update
            Records::save(db, Note{"c", "gamma", 0});    // insert
            QVERIFY(Records::deleteRecord(db, Note{"b", {}, 0}));
            QVERIFY(!Records::update(db, Note{"zzz", "missing", 0}));
        });
        m_pool->read([](Database& db) {
            const auto all = Records::fetchAll<Note>(db, {}, {}, "rank DESC");
            QCOMPARE(int(all.size()), 2);
            QCOMPARE(all[0].title, QString("alpha 2"));
            QCOMPARE(Records::fetchCount<Note>(db, "rank > ?", {0}), qint64(1));
            QVERIFY(!Records::fetchOne<Note>(db, "id = ?", {"b"}));
            QCOMPARE(Records::fetchOne<Note>(db, "id = ?", {"c"})->title, QString("gamma"));
        });
    }

    void observationDeliversChangesOnMainThreadAndDropsRepeats()
    {
        QList<int> values;
        bool allOnMain = true;
        std::atomic<int> fetches = 0;
        auto handle = m_pool->observe<int>(
            [&](Database& db) {
                ++fetches;
                return db.fetchValue("SELECT COUNT(*) FROM note").toInt();
            },
            [&](const int& value) {
                allOnMain = allOnMain && QThread::currentThread() == qApp->thread();
                values << value;
            });
        QTRY_COMPARE(values, QList<int>{0});
        const auto writeAndSettle = [&](const char* sql) {
            m_pool->write([&](Database& db) { db.execute(sql); });
            m_pool->drainObservations();
            TestEnvironment::drainMainQueue();
        };

        writeAndSettle("INSERT INTO note (id, title) VALUES ('a', 'x')");
        QCOMPARE(values, (QList<int>{0, 1}));
        QCOMPARE(fetches.load(), 2);

        // Same count after the change: fetched again, the value dropped.
        writeAndSettle("UPDATE note SET title = 'y'");
        QCOMPARE(values, (QList<int>{0, 1}));
        QCOMPARE(fetches.load(), 3);

        // A table it never read: not fetched again at all.
        writeAndSettle("INSERT INTO other VALUES (1)");
        QCOMPARE(fetches.load(), 3);

        writeAndSettle("INSERT INTO note (id, title) VALUES ('b', 'x')");
        QCOMPARE(values, (QList<int>{0, 1, 2}));
        QCOMPARE(fetches.load(), 4);
        QVERIFY(allOnMain);

        // Dropping the handle stops it.
        handle.reset();
        m_pool->write([](Database& db) { db.execute("INSERT INTO note (id, title) VALUES ('c', 'x')"); });
        m_pool->drainObservations();
        TestEnvironment::drainMainQueue();
        QCOMPARE(values, (QList<int>{0, 1, 2}));
    }

    // The owner of a handle frees what its callbacks use once it drops the
    // handle, while a value fetched before may still wait on the main queue
    // and a later fetch still holds the observation.
    void nothingIsDeliveredAfterTheHandleIsDropped()
    {
        std::atomic<int> fetches = 0;
        std::mutex gate;
        std::unique_lock held(gate);
        QList<int> values;
        auto handle = m_pool->observe<int>(
            [&](Database& db) {
                if (++fetches >= 3)
                    std::lock_guard wait(gate);
                return db.fetchValue("SELECT COUNT(*) FROM note").toInt();
            },
            [&](const int& value) { values << value; });
        QTRY_COMPARE(values, QList<int>{0});

        // Waits without running the main queue, so the second value stays
        // queued there.
        const auto waitForFetches = [&](int count) {
            const QDeadlineTimer deadline(60000);
            while (fetches.load() < count && !deadline.hasExpired())
                QThread::yieldCurrentThread();
            return fetches.load() >= count;
        };
        m_pool->write([](Database& db) { db.execute("INSERT INTO note (id, title) VALUES ('a', 'x')"); });
        QVERIFY(waitForFetches(2));
        m_pool->write([](Database& db) { db.execute("INSERT INTO note (id, title) VALUES ('b', 'x')"); });
        QVERIFY(waitForFetches(3)); // the second fetch has delivered; the third one waits

        handle.reset();
        TestEnvironment::drainMainQueue();
        held.unlock();
        m_pool->drainObservations();
        TestEnvironment::drainMainQueue();
        QCOMPARE(values, QList<int>{0});
    }

    void observationReportsErrors()
    {
        QStringList errors;
        auto handle = m_pool->observe<int>([](Database& db) { return db.fetchValue("SELECT * FROM missing").toInt(); },
                                           [](const int&) {}, [&](const DatabaseError& e) { errors << e.message(); });
        QTRY_COMPARE(errors.size(), 1);
        QVERIFY(errors.first().contains("no such table"));
    }

    // A file whose page of notes was overwritten: the handler hears of it
    // once, on the thread of the access that met it, or off the main thread
    // when that met it (the window never waits for what the handler does),
    // and the access fails with its error as before.
    void damageReachesTheHandlerOnce_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("onMainThread");
        for (const bool main : {true, false}) {
            QTest::addRow("met by a read %s", main ? "on the main thread" : "on another thread") << "SELECT title FROM note" << main;
            QTest::addRow("met by a write %s", main ? "on the main thread" : "on another thread")
                << "UPDATE note SET rank = rank + 1" << main;
        }
    }
    void damageReachesTheHandlerOnce()
    {
        QFETCH(QString, sql);
        QFETCH(bool, onMainThread);
        const QString path = m_pool->path();
        m_pool->write([](Database& db) {
            for (int i = 0; i < 300; ++i)
                db.execute("INSERT INTO note (id, title) VALUES (?, ?)", {QString::number(i), QString(500, QChar(u'a' + i % 26))});
        });
        m_pool.reset();
        QVERIFY(DamagedDatabases::damagePage(path, DamagedDatabases::leafPages(path, "note")) > 0);
        m_pool = std::make_unique<DatabasePool>(path);

        std::mutex heard;
        QList<int> codes;
        QList<QThread*> threads;
        m_pool->setDamageHandler([&](const DatabaseError& error) {
            std::lock_guard lock(heard);
            codes << error.primaryResultCode();
            threads << QThread::currentThread();
        });
        QThread* accessThread = nullptr;
        const auto meet = [&] {
            accessThread = QThread::currentThread();
            for (int round = 0; round < 2; ++round) {
                QVERIFY_THROWS_EXCEPTION(DatabaseError, sql.startsWith("SELECT")
                                                            ? m_pool->read([&](Database& db) { db.fetchAll(sql); })
                                                            : m_pool->write([&](Database& db) { db.execute(sql); }));
            }
        };
        if (onMainThread) {
            meet();
        } else {
            std::thread other(meet);
            other.join();
        }
        QTRY_VERIFY([&] {
            std::lock_guard lock(heard);
            return !codes.isEmpty();
        }());
        TestEnvironment::drainMainQueue();
        std::lock_guard lock(heard);
        QCOMPARE(codes, QList<int>{SQLITE_CORRUPT});
        if (onMainThread)
            QVERIFY(threads.first() != qApp->thread());
        else
            QCOMPARE(threads.first(), accessThread);
    }

    // Moving to another file closes the old one without copying its log in:
    // both stay as they were, and observations read the new file.
    void moveLeavesTheOldFileAsItWas()
    {
        const QString path = m_pool->path();
        m_pool->write([](Database& db) { db.execute("INSERT INTO note (id, title) VALUES ('a', 'x'), ('b', 'y')"); });
        QList<int> values;
        auto handle = m_pool->observe<int>([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); },
                                           [&](const int& value) { values << value; });
        QTRY_COMPARE(values, QList<int>{2});
        const QMap<QString, QByteArray> before = DamagedDatabases::contents(path);
        QVERIFY(before.value("-wal").size() > 0);

        const QString other = TestDatabase::newPath(QStringLiteral("moved"));
        QString closed;
        QMap<QString, QByteArray> whileClosed;
        m_pool->moveTo(
            other,
            [&](const QString& previous) {
                closed = previous;
                whileClosed = DamagedDatabases::contents(previous);
            },
            [](DatabasePool& pool) { pool.write([](Database& db) { db.execute("CREATE TABLE note (id TEXT, title TEXT)"); }); });
        QCOMPARE(closed, path);
        QCOMPARE(whileClosed, before);
        QCOMPARE(DamagedDatabases::contents(path), before);
        QCOMPARE(m_pool->path(), other);
        QTRY_COMPARE(values, (QList<int>{2, 0}));
        m_pool->write([](Database& db) { db.execute("INSERT INTO note (id, title) VALUES ('c', 'z')"); });
        QTRY_COMPARE(values, (QList<int>{2, 0, 1}));
    }

    // While the pool moves to another file (a salvage of a damaged one runs
    // inside the move, for seconds), an access from the main thread fails at
    // once as busy instead of holding the window; another thread waits and
    // reads the new file.
    void mainThreadDoesNotWaitForAMove()
    {
        std::atomic_bool closed = false;
        std::atomic_bool release = false;
        const QString other = TestDatabase::newPath(QStringLiteral("moving"));
        std::thread mover([&] {
            m_pool->moveTo(
                other,
                [&](const QString&) {
                    closed = true;
                    while (!release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                },
                [](DatabasePool& pool) { pool.write([](Database& db) { db.execute("CREATE TABLE note (id TEXT, title TEXT)"); }); });
        });
        // The move ends on its own after a while, also if the read below waited for it.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            release = true;
        });
        QTRY_VERIFY(closed);
        std::atomic_int count = -1;
        std::thread reader([&] { count = m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); }); });
        QElapsedTimer waited;
        waited.start();
        int code = SQLITE_OK;
        try {
            m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); });
        } catch (const DatabaseError& error) {
            code = error.primaryResultCode();
        }
        const qint64 waitedMs = waited.elapsed();
        releaser.join();
        mover.join();
        reader.join();
        QCOMPARE(code, SQLITE_BUSY);
        QVERIFY2(waitedMs < 2000, qPrintable(QString::number(waitedMs)));
        QCOMPARE(count.load(), 0);
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); }), 0);
    }

    // What the main thread writes while a move holds the pool (a salvage,
    // for seconds) is queued instead of failing as busy and stored in order
    // once the move has ended; the main loop keeps turning meanwhile, and
    // what waited for the move hears of its end. A write when no move is
    // under way runs at once, as before.
    void mainThreadWritesDuringAMoveAreStoredAfterIt()
    {
        QStringList answers;
        const auto answer = [&answers](const QString& name) {
            return [&answers, name](std::exception_ptr failure) { answers << name + (failure ? " failed" : " done"); };
        };
        const auto insert = [](const QString& id) {
            return [id](Database& db) { db.execute("INSERT INTO note (id, title) VALUES (?, 'x')", {id}); };
        };
        m_pool->writeSoon(this, insert("before"), answer("before"));
        QCOMPARE(answers, QStringList{"before done"});

        HeldMove move(*m_pool);
        QVERIFY(move.waitUntilHeld());
        // A read from the main thread meets the move and says so.
        int code = SQLITE_OK;
        try {
            m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); });
        } catch (const DatabaseError& error) {
            code = error.primaryResultCode();
            QVERIFY(DatabasePool::isMoving(error));
        }
        QCOMPARE(code, SQLITE_BUSY);
        bool reloaded = false;
        m_pool->afterMove(this, [&] { reloaded = true; });
        m_pool->writeSoon(this, insert("first"), answer("first"));
        m_pool->writeSoon(this, insert("second"), answer("second"));
        // Queued behind "second": the same id again fails there, alone.
        m_pool->writeSoon(this, insert("second"), answer("again"));
        bool guardReset = false;
        m_pool->afterQueuedWrites(this, [&] { guardReset = true; });
        bool fired = false;
        QTimer::singleShot(0, this, [&] { fired = true; });
        QTRY_VERIFY(fired);
        QCOMPARE(answers, QStringList{"before done"});
        QVERIFY(!reloaded);
        QVERIFY(!guardReset);

        move.release();
        QVERIFY(!move.releasedByWatchdog());
        QTRY_COMPARE(answers, (QStringList{"before done", "first done", "second done", "again failed"}));
        QTRY_VERIFY(reloaded);
        QTRY_VERIFY(guardReset);
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT group_concat(id, ',') FROM (SELECT id FROM note ORDER BY rowid)").toString(); }),
                 QStringLiteral("before,first,second"));
        // Nothing waits now: at once again.
        m_pool->writeSoon(this, insert("after"), answer("after"));
        QCOMPARE(answers.last(), QStringLiteral("after done"));
    }

    void manyConcurrentReadersAndWriters()
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([this, t] {
                for (int i = 0; i < 50; ++i) {
                    m_pool->write([&](Database& db) {
                        db.execute("INSERT INTO note (id, title) VALUES (?, 'x')", {QString("%1-%2").arg(t).arg(i)});
                    });
                    m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note"); });
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); }), 400);
    }

    // A large transaction (an import, a bootstrap, a rebuild) grows the
    // write-ahead log to its size; once it is checkpointed, the next write
    // starts the log over and cuts the file back, instead of keeping the
    // high-water mark on disk for good.
    void writeAheadLogShrinksAfterALargeWrite()
    {
        const QString wal = m_pool->path() + "-wal";
        const QString block(1000, u'x');
        m_pool->write([&](Database& db) {
            for (int i = 0; i < 24'000; ++i)
                db.execute("INSERT INTO note (id, title) VALUES (?, ?)", {QString::number(i), block});
        });
        QVERIFY2(QFileInfo(wal).size() > 16 * 1024 * 1024, qPrintable(QString::number(QFileInfo(wal).size())));
        // The commit's own checkpoint can only be partial while a reader still
        // stands on an older snapshot; a few small writes later it is done.
        for (int i = 0; i < 3; ++i)
            m_pool->write([&](Database& db) { db.execute("INSERT INTO note (id, title) VALUES (?, 'small')", {"s" + QString::number(i)}); });
        QVERIFY2(QFileInfo(wal).size() <= 4 * 1024 * 1024, qPrintable(QString::number(QFileInfo(wal).size())));
        QCOMPARE(m_pool->read([](Database& db) { return db.fetchValue("SELECT COUNT(*) FROM note").toInt(); }), 24'003);
    }
};

ZX_TEST_MAIN(TestDatabasePool)
#include "TestDatabasePool.moc"
