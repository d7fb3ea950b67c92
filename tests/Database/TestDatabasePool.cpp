#include "Database/DatabasePool.h"
#include "Database/RecordMapping.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QSignalSpy>
#include <QThread>
#include <atomic>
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

    void observationReportsErrors()
    {
        QStringList errors;
        auto handle = m_pool->observe<int>([](Database& db) { return db.fetchValue("SELECT * FROM missing").toInt(); },
                                           [](const int&) {}, [&](const DatabaseError& e) { errors << e.message(); });
        QTRY_COMPARE(errors.size(), 1);
        QVERIFY(errors.first().contains("no such table"));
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
};

ZX_TEST_MAIN(TestDatabasePool)
#include "TestDatabasePool.moc"
