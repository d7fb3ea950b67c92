#include "ClipboardManagerFixture.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseManager.h"
#include "Database/JSONMigration.h"
#include "Shell/LegacyStoreDecoders.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <condition_variable>
#include <thread>

// The launch's clean-up of image files and the import of older JSON stores
// start side by side. The older store's image entries name files that are
// already in the images folder; their rows arrive only as the import writes
// them, so a clean-up that does not wait for the import would take them.
// Real shared database, real images folder, the real decoders held at the
// start of the clipboard history's decoding so the import is surely under way.

namespace {

constexpr int kImportedImages = 30;

QString imageName(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1.png").arg(n, 12, 10, QLatin1Char('0'));
}

QString idOf(const QString& fileName)
{
    return fileName.chopped(4);
}

void writeOldFile(const QString& path)
{
    QVERIFY(TestFiles::write(path, "png"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-600), QFileDevice::FileModificationTime));
}

// Holds the import inside its first decoding until the test lets it go.
struct ImportHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    bool hasEntered()
    {
        std::lock_guard lock(mutex);
        return entered;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    JSONMigrationDecoders decoders()
    {
        JSONMigrationDecoders held = LegacyStoreDecoders::make();
        const auto decode = held.clipboardItems;
        held.clipboardItems = [this, decode](const QByteArray& bytes, QString* reason) {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
            lock.unlock();
            return decode(bytes, reason);
        };
        return held;
    }
};

} // namespace

class TestImageCleanupDuringImport : public QObject {
    Q_OBJECT

    DatabasePool& pool() { return DatabaseManager::shared().dbPool(); }
    QString images() const { return ClipboardPersistence::imagesDirectory(); }

private slots:
    void initTestCase() { QVERIFY(!DatabaseManager::shared().initError()); }

    void init()
    {
        // Each case imports the same ids again.
        pool().write([](Database& db) {
            db.execute(QStringLiteral("DELETE FROM clipboardItem"));
            db.execute(QStringLiteral("DELETE FROM event"));
        });
        QDir(images()).removeRecursively();
        QFile::remove(JSONMigration::filePath(JSONMigration::clipboardHistoryFileName) + ".bak");
        UserDefaults::shared().remove(JSONMigration::completionKey);
    }

    // One image event already stored, an older history whose image entries
    // have their files, and a file no row will ever name: the clean-up
    // waits for the import, every imported picture remains and only the
    // stray file goes.
    void importedPicturesRemain_data()
    {
        QTest::addColumn<bool>("asAtLaunch");
        QTest::newRow("import running on its own thread") << false;
        QTest::newRow("import handed to the background queue, not yet started") << true;
    }
    void importedPicturesRemain()
    {
        QFETCH(bool, asAtLaunch);
        QVERIFY(QDir().mkpath(images()));
        const QString storedName = imageName(0);
        writeOldFile(images() + '/' + storedName);
        pool().write([&](Database& db) {
            db.execute("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, contentType, contentPath, "
                       "metadata, createdAt, updatedAt) VALUES (?, 'clipboard.items', 'image', 'mac-A', 'clipboard', "
                       "'image', ?, '{}', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')",
                       {idOf(storedName), images() + '/' + storedName});
        });
        QJsonArray history;
        QStringList imported;
        for (int n = 1; n <= kImportedImages; ++n) {
            const QString name = imageName(n);
            writeOldFile(images() + '/' + name);
            imported << name;
            history.append(QJsonObject{{"id", idOf(name)},
                                       {"contentData", QString::fromLatin1((images() + '/' + name).toUtf8().toBase64())},
                                       {"typeRawValue", "image"},
                                       {"timestamp", "2023-06-01T10:00:00Z"}});
        }
        const QString stray = imageName(999);
        writeOldFile(images() + '/' + stray);
        QVERIFY(TestFiles::write(JSONMigration::filePath(JSONMigration::clipboardHistoryFileName),
                                 QJsonDocument(history).toJson(QJsonDocument::Compact)));

        ImportHold hold;
        std::atomic<bool> importEnded = false;
        std::thread importer;
        if (asAtLaunch) {
            JSONMigration::migrateInBackground(hold.decoders(), [&] { importEnded = true; });
        } else {
            importer = std::thread([&] { JSONMigration::migrateIfNeeded(hold.decoders(), [&] { importEnded = true; }); });
            QTRY_VERIFY(hold.hasEntered());
        }

        FakePasteboard pasteboard;
        RecordingEffects effects;
        auto manager = std::make_unique<ClipboardManager>(pool(), pasteboard, effects);
        // Whatever the manager queued at once has run before the import goes on.
        manager->drainWrites();
        QTRY_VERIFY(hold.hasEntered());
        hold.release();
        if (importer.joinable())
            importer.join();
        QTRY_VERIFY(importEnded);

        // The clean-up ran once the import had ended: the stray file is gone.
        QTRY_VERIFY(!QFileInfo::exists(images() + '/' + stray));
        manager->drainWrites();
        QStringList missing;
        const QStringList kept = QStringList(imported) << storedName;
        for (const QString& name : kept)
            if (!QFileInfo::exists(images() + '/' + name))
                missing << name;
        QVERIFY2(missing.isEmpty(), qPrintable("deleted: " + missing.join(", ")));
        const qint64 rows = pool().read([](Database& db) {
            return db.fetchValue("SELECT COUNT(*) FROM event WHERE channel = 'clipboard.items' AND type = 'image' "
                                 "AND contentPath IS NOT NULL")
                .toLongLong();
        });
        QCOMPARE(rows, qint64(kImportedImages + 1));
        manager.reset();
    }
};

ZX_TEST_MAIN(TestImageCleanupDuringImport)
#include "TestImageCleanupDuringImport.moc"
