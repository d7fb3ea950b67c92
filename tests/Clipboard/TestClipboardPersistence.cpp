/*
 * Exercises saving clipboard images to disk, cleaning up image files that nothing refers to, and
 * decoding the older JSON form of clipboard items. The file tests share one images folder on disk,
 * which init() clears before each test, and one growing log, of which some tests read only the
 * part written after they began. Clean-up is driven in two ways: with a ready-made set of paths
 * and a cut-off time, and with a database pool from which the paths are read. Since recent files
 * are spared, tests backdate a file when its age must not be what saves it.
 */
#include "Clipboard/ClipboardPersistence.h"
#include "Clipboard/SerializableClipboardItem.h"
#include "Database/DatabasePool.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/FileSystemError.h"
#include "TestDatabase.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

// The format is set explicitly and every pixel is filled, because a new QImage starts with
// uninitialised memory.
QImage picture(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The file name of the nth image this application would write.
QString imageName(int n)
{
    // The number is padded to 12 decimal digits to complete the last UUID group, so 4 gives
    // "00000000-0000-4000-8000-000000000004.png". With no letters in the name, the upper-case rule
    // for image names is met whatever n is.
    return QStringLiteral("00000000-0000-4000-8000-%1.png").arg(n, 12, 10, QLatin1Char('0'));
}

// Moves a file's modification time, which clean-up compares with its cut-off. A failed QVERIFY
// here marks the test as failed but returns only from this helper, so the calling test carries on.
void setModified(const QString& path, const QDateTime& when)
{
    // The file must be open before its time can be set, and ReadWrite opens it without truncating
    // the content.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
}

// Noise that does not compress, sized so that its PNG form is a little under
// `target`, then topped up to exactly `target` bytes with uncompressed text
// chunks (each adds 13 + key length + value length bytes).
QImage imageWithPngSize(qint64 target)
{
    // A raw PNG row takes 4 bytes a pixel plus one filter byte, here 1600 * 4 + 1 = 6401. For a
    // target of 10,485,760 the first height is (10,485,760 - 30,000) / 6401 = 1633 rows; the
    // 30,000 bytes held back leave room for the PNG's own overhead.
    const int width = 1600;
    int height = int((target - 30'000) / (width * 4 + 1));
    QImage image;
    qint64 gap = 0;
    do {
        image = QImage(width, height--, QImage::Format_ARGB32);
        // The generator is seeded afresh on each pass with a fixed number, so the noise and the
        // resulting size are the same on every run.
        QRandomGenerator noise(20240611);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
            for (int x = 0; x < width; ++x)
                line[x] = noise.generate();
        }
        // The gap is measured on the real encoding, not estimated. If it is under 30 bytes, or
        // negative, the next pass has one row fewer, which frees roughly 6401 bytes.
        gap = target - ClipboardPersistence::pngData(image)->size();
    } while (gap < 30);
    // Each key carries its index because setText() replaces the value of a key that already
    // exists; a repeated key would add no new chunk and the total would fall short.
    for (int index = 0; gap > 0; ++index) {
        // A chunk is never under 30 bytes, so the last one must not be left with a smaller rest.
        // With a gap of 140, taking 130 would strand 10; instead 140 - 30 = 110 is taken and the
        // final chunk is exactly 30.
        const qint64 chunk = gap <= 130 ? gap : std::min<qint64>(130, gap - 30);
        // Values up to 39 characters are stored uncompressed.
        const int valueLength = int(std::min<qint64>(38, chunk - 20));
        // The 13 bytes are length, type and checksum at 4 each, plus the zero byte between key and
        // value. A 130-byte chunk gives a value of 38 and a key of 79, the longest keyword PNG
        // allows; a 30-byte chunk gives 10 and 7.
        const int keyLength = int(chunk - 13 - valueLength);
        QString key = QStringLiteral("k%1").arg(index);
        key += QString(keyLength - key.size(), u'k');
        image.setText(key, QString(valueLength, u'v'));
        gap -= chunk;
    }
    return image;
}

} // namespace

// Qt Test runs each private slot as a test, except init(), which it calls before every test and
// data row, and the slot ending in "_data", which supplies rows to its namesake.
class TestClipboardPersistence : public QObject {
    Q_OBJECT

    QString images() const { return ClipboardPersistence::imagesDirectory(); }

private slots:
    void init()
    {
        // A link left by a failed test is removed itself, never followed.
        if (QFileInfo(images()).isSymLink())
            QFile::remove(images());
        // After a link has been dealt with, the path may still be a folder or, after
        // folderThatCannotBeMadeIsAFileSystemError(), a plain file. removeRecursively() clears the
        // first and the remove() below it the second.
        QDir(images()).removeRecursively();
        QFile::remove(images());
    }

    void imagesFolderIsInsideTheApplicationFolder()
    {
        QCOMPARE(images(), AppPaths::applicationSupportDirectory() + "/images");
        // init() deletes this folder with all its content, so it has to lie under the test root.
        QVERIFY(images().startsWith(TestEnvironment::root()));
        QVERIFY(!QFileInfo::exists(images())); // asking does not create it
    }

    void saveWritesOncePerId()
    {
        const QUuid id = QUuid::createUuid();
        const QImage red = picture(20, 10, Qt::red);
        const QString path = ClipboardPersistence::saveImageToFile(red, id);

        // QUuid::toString() gives lower-case letters, hence toUpper(). The clean-up test relies on
        // the same rule: a lower-case UUID name there counts as the user's file.
        QCOMPARE(path, QDir(images()).absoluteFilePath(id.toString(QUuid::WithoutBraces).toUpper() + ".png"));
        QVERIFY(QFileInfo(path).isAbsolute());
        QCOMPARE(TestFiles::read(path), *ClipboardPersistence::pngData(red));
        QImage back(path);
        QCOMPARE(back.size(), QSize(20, 10));
        QCOMPARE(QColor(back.pixel(5, 5)), QColor(Qt::red));
        QVERIFY(TestFiles::logText().contains(QString("Saved image file: %1 (%2 bytes)")
                                       .arg(QFileInfo(path).fileName())
                                       .arg(TestFiles::read(path).size())
                                       .toUtf8()));

        // A second save under the same id, even of another picture, keeps the
        // first file untouched and gives the same path.
        const QDateTime written = QDateTime::currentDateTime().addSecs(-3600);
        // The file is dated an hour back so that a rewrite would show as a newer time, even if the
        // bytes came out the same.
        setModified(path, written);
        QCOMPARE(ClipboardPersistence::saveImageToFile(picture(50, 50, Qt::blue), id), path);
        QCOMPARE(QImage(path).size(), QSize(20, 10));
        QCOMPARE(QFileInfo(path).lastModified(), written);
        // Even an image with no PNG form is not looked at once the file exists.
        QCOMPARE(ClipboardPersistence::saveImageToFile(QImage(), id), path);

        // Hidden files are listed too, so a temporary file with a dotted name would also be
        // counted.
        QCOMPARE(QDir(images()).entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary left behind
    }

    void imageWithoutPngFormIsInvalid()
    {
        const QUuid id = QUuid::createUuid();
        QCOMPARE(ClipboardPersistence::pngData(QImage()), std::nullopt);
        try {
            // The id is new, so no existing file can answer the call early and the image really
            // has to be encoded.
            ClipboardPersistence::saveImageToFile(QImage(), id);
            QFAIL("no error");
        } catch (const ClipboardPersistenceError& error) {
            QCOMPARE(error.code(), ClipboardPersistenceError::invalidContent);
        }
        QVERIFY(QFileInfo(images()).isDir()); // the folder is made before the check
        QVERIFY(QDir(images()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void sizeLimitIsTenMebibytes()
    {
        // The limit is inclusive: an encoding of exactly 10 * 1024 * 1024 = 10,485,760 bytes is
        // still saved.
        QImage image = imageWithPngSize(ClipboardPersistence::maxImageBytes);
        QCOMPARE(qint64(ClipboardPersistence::pngData(image)->size()), qint64(10'485'760));

        QString path;
        try {
            path = ClipboardPersistence::saveImageToFile(image, QUuid::createUuid());
        } catch (const ClipboardPersistenceError& error) {
            QFAIL(error.what());
        }
        QCOMPARE(QFileInfo(path).size(), qint64(10'485'760));

        // One byte more: refused, nothing written.
        const QString lastKey = image.textKeys().constLast();
        // Helper values have at most 38 characters, so one more makes at most 39, which is still
        // stored uncompressed. The PNG therefore grows by exactly one byte, whichever key comes
        // last.
        image.setText(lastKey, image.text(lastKey) + "v");
        QCOMPARE(qint64(ClipboardPersistence::pngData(image)->size()), qint64(10'485'761));
        // A fresh id is essential here: under the first id the save would return the existing path
        // without looking at the image.
        const QUuid tooLarge = QUuid::createUuid();
        try {
            ClipboardPersistence::saveImageToFile(image, tooLarge);
            QFAIL("no error");
        } catch (const ClipboardPersistenceError& error) {
            QCOMPARE(error.code(), ClipboardPersistenceError::imageTooLarge);
        }
        // The name is compared as well as the count, so the refused image can have left neither
        // its own file nor a temporary one.
        QCOMPARE(QDir(images()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(path).fileName()});
    }

    void folderThatCannotBeMadeIsAFileSystemError()
    {
        QVERIFY(QDir().mkpath(AppPaths::applicationSupportDirectory()));
        // A plain file takes the folder's place, so the folder cannot be created. Its parent is
        // made first because writing the file needs it.
        QVERIFY(TestFiles::write(images(), "not a folder"));
        try {
            ClipboardPersistence::saveImageToFile(picture(2, 2, Qt::red), QUuid::createUuid());
            QFAIL("no error");
        } catch (const FileSystemError& error) {
            QCOMPARE(error.path(), images());
        }
        QCOMPARE(TestFiles::read(images()), QByteArray("not a folder"));
    }

    // The clean-up removes only image files this application wrote ("<UUID>.png",
    // regular files) that no stored path names (by last component only) and
    // that were written before the paths were read. Anything else in the
    // folder is the user's: other files, hidden ones, folders and links stay.
    void cleanupRemovesOnlyOrphans()
    {
        QVERIFY(QDir().mkpath(images()));
        const QString keptAbsolute = imageName(1), keptElsewhere = imageName(2), keptRelative = imageName(3),
                      orphan = imageName(4), newSinceQuery = imageName(5), writtenAtQuery = imageName(6),
                      lowerCase = QStringLiteral("abcdef00-0000-4000-8000-000000000007.png");
        const QStringList ours = {keptAbsolute, keptElsewhere, keptRelative, orphan, newSinceQuery, writtenAtQuery};
        // Each name misses the pattern in one way: not an image, no UUID, hidden, lower-case
        // letters, or an extra suffix after ".png".
        const QStringList theirs = {"notes.txt", "ORPHAN.png", ".hidden", lowerCase, imageName(8) + ".bak"};
        for (const QString& name : ours + theirs)
            QVERIFY(TestFiles::write(images() + "/" + name, "x"));
        // A folder may bear a perfectly valid image name. It must stay, along with the file inside
        // it.
        QVERIFY(QDir().mkpath(images() + "/" + imageName(9) + "/inner"));
        QVERIFY(TestFiles::write(images() + "/" + imageName(9) + "/inner/file.png", "x"));
        // The paths were read after all of the above was written, except two
        // files saved while the clean-up ran.
        const QDateTime queryBegan = QDateTime::currentDateTime().addSecs(2);
        setModified(images() + "/" + newSinceQuery, queryBegan.addSecs(5));
        // A time equal to the cut-off counts as not older, so this file stays although no stored
        // path names it.
        setModified(images() + "/" + writtenAtQuery, queryBegan);

        // A link named like an image file, to something outside: both stay.
        QTemporaryDir outside;
        QVERIFY(TestFiles::write(outside.filePath("precious.png"), "keep me"));
        QVERIFY(QFile::link(outside.filePath("precious.png"), images() + "/" + imageName(10)));

        // The entries cover a full path, a path in another folder and a bare name, all matched by
        // last component. The last one names a file that does not exist, as when a stored image
        // has already gone.
        const QSet<QString> keep = {
            images() + "/" + keptAbsolute,
            "/some/other/folder/" + keptElsewhere,
            keptRelative,
            images() + "/" + imageName(11),
        };
        ClipboardPersistence::cleanupOrphanedImages(keep, queryBegan);

        QStringList left = QDir(images()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        left.sort();
        // Of everything created above, only the orphan may be missing. Both lists are sorted the
        // same way, so the folder's listing order does not matter.
        QStringList expected = ours + theirs + QStringList{imageName(9), imageName(10)};
        expected.removeOne(orphan);
        expected.sort();
        QCOMPARE(left, expected);
        QCOMPARE(TestFiles::read(outside.filePath("precious.png")), QByteArray("keep me"));
        QVERIFY(QFileInfo::exists(images() + "/" + imageName(9) + "/inner/file.png"));
        const QByteArray log = TestFiles::logText();
        QVERIFY(log.contains("Cleaned up orphaned image: " + orphan.toUtf8()));
        QVERIFY(!log.contains("Cleaned up orphaned image: " + newSinceQuery.toUtf8()));
        QVERIFY(!log.contains("Cleaned up orphaned image: notes.txt"));
    }

    // Users move the images folder to another disk and leave a link in its
    // place; the clean-up must work through that link and never touch what
    // else lives on the other side. Saving through the link works too.
    void linkedImagesFolderKeepsTheUsersFiles()
    {
        QTemporaryDir pictures;
        // The link's parent folder must exist before the link can be made; init() clears only the
        // images path itself.
        QVERIFY(QDir().mkpath(QFileInfo(images()).path()));
        QVERIFY(QFile::link(pictures.path(), images()));
        QVERIFY(TestFiles::write(pictures.filePath("canary.jpg"), "holiday"));
        QVERIFY(QDir().mkpath(pictures.filePath("canary folder/deeper")));
        // A valid image name in a subfolder, named by no row, shows that clean-up does not descend
        // into folders.
        QVERIFY(TestFiles::write(pictures.filePath("canary folder/deeper/") + imageName(1), "nested"));
        const QString orphan = imageName(2);
        QVERIFY(TestFiles::write(pictures.filePath(orphan), "x"));
        setModified(pictures.filePath(orphan), QDateTime::currentDateTime().addSecs(-600));
        const QString stored = ClipboardPersistence::saveImageToFile(picture(4, 4, Qt::red), QUuid::createUuid());
        QVERIFY(QFileInfo::exists(pictures.filePath(QFileInfo(stored).fileName())));
        // The saved file is made as old as the orphan, so only its database row can protect it,
        // not its age.
        setModified(stored, QDateTime::currentDateTime().addSecs(-600));

        DatabasePool pool(TestDatabase::newPath(QStringLiteral("linked")));
        pool.write([&](Database& db) {
            db.execute("CREATE TABLE event (id TEXT PRIMARY KEY, channel TEXT NOT NULL, contentPath TEXT)");
            db.execute("INSERT INTO event VALUES ('1', 'clipboard.items', ?)", {stored});
        });
        // This form takes the paths to keep from the event table, where the one row names the
        // saved file.
        ClipboardPersistence::cleanupOrphanedImages(pool);

        QVERIFY(QFileInfo(images()).isSymLink());
        QCOMPARE(TestFiles::read(pictures.filePath("canary.jpg")), QByteArray("holiday"));
        QCOMPARE(TestFiles::read(pictures.filePath("canary folder/deeper/") + imageName(1)), QByteArray("nested"));
        QVERIFY(QFileInfo::exists(stored));
        QVERIFY(!QFileInfo::exists(pictures.filePath(orphan)));
        // The marker that tells the file system's time leaves nothing behind.
        QStringList left = QDir(pictures.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        left.sort();
        QStringList expected = {"canary folder", "canary.jpg", QFileInfo(stored).fileName()};
        expected.sort();
        QCOMPARE(left, expected);
        // The link goes before the temporary folder it points to is destroyed. QFile::remove()
        // deletes the link and leaves its target alone.
        QFile::remove(images());
    }

    void cleanupRefusesAnEmptyKeepSet()
    {
        QVERIFY(QDir().mkpath(images()));
        QVERIFY(TestFiles::write(images() + "/A.png", "x"));
        setModified(images() + "/A.png", QDateTime::currentDateTime().addSecs(-600));
        // The log keeps growing across tests, so its length is noted and only the text after that
        // point is searched.
        const qsizetype logBefore = TestFiles::logText().size();

        ClipboardPersistence::cleanupOrphanedImages({}, QDateTime::currentDateTime());

        QVERIFY(QFileInfo::exists(images() + "/A.png"));
        QVERIFY(TestFiles::logText().mid(logBefore).contains(
            "Skipping image cleanup: valid set is empty (refusing to delete all)"));
    }

    void cleanupWithoutFolderDoesNothing()
    {
        const qsizetype logBefore = TestFiles::logText().size();
        // With an empty set and no folder, not even the refusal message is logged, so a missing
        // folder is handled ahead of the empty-set check. The second call shows the same for a set
        // with an entry.
        ClipboardPersistence::cleanupOrphanedImages({}, QDateTime::currentDateTime());
        ClipboardPersistence::cleanupOrphanedImages({"/x/A.png"});
        QVERIFY(!QFileInfo::exists(images()));
        QCOMPARE(TestFiles::logText().size(), logBefore); // silent: nothing to list
    }

    void cleanupFromTheStore()
    {
        DatabasePool pool(TestDatabase::newPath(QStringLiteral("store")));
        pool.write([](Database& db) {
            db.execute("CREATE TABLE event (id TEXT PRIMARY KEY, channel TEXT NOT NULL, contentPath TEXT, "
                       "isDeleted INTEGER NOT NULL DEFAULT 0)");
        });
        QVERIFY(QDir().mkpath(images()));
        // All four files are ten minutes old, so which of them stay depends on the table alone.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-600);
        const QString live = imageName(1), softDeleted = imageName(2), voice = imageName(3), orphan = imageName(4);
        for (const QString& name : {live, softDeleted, voice, orphan}) {
            QVERIFY(TestFiles::write(images() + "/" + name, "x"));
            setModified(images() + "/" + name, old);
        }
        // An empty store refuses: nothing goes.
        ClipboardPersistence::cleanupOrphanedImages(pool);
        QCOMPARE(QDir(images()).entryList(QDir::Files).size(), 4);

        pool.write([&](Database& db) {
            const QString insert = "INSERT INTO event (id, channel, contentPath, isDeleted) VALUES (?, ?, ?, ?)";
            db.execute(insert, {"1", "clipboard.items", images() + "/" + live, 0});
            // A soft-deleted row still protects its file.
            db.execute(insert, {"2", "clipboard.items", images() + "/" + softDeleted, 1});
            // A row without a path must neither stop the clean-up nor protect anything.
            db.execute(insert, {"3", "clipboard.items", QVariant(), 0});
            // This row names an existing file, but on another channel. Only "clipboard.items" rows
            // protect images, so the file is removed just like the orphan.
            db.execute(insert, {"4", "voice.items", voice, 0});
        });
        ClipboardPersistence::cleanupOrphanedImages(pool);
        QStringList left = QDir(images()).entryList(QDir::Files);
        left.sort();
        QStringList expected = {live, softDeleted};
        expected.sort();
        QCOMPARE(left, expected);
    }

    void failedQueryDeletesNothing()
    {
        // Without the table the query fails. The call must still return normally and report the
        // failure in the log, as nothing here catches an exception.
        DatabasePool pool(TestDatabase::newPath(QStringLiteral("empty"))); // no event table
        QVERIFY(QDir().mkpath(images()));
        QVERIFY(TestFiles::write(images() + "/A.png", "x"));
        setModified(images() + "/A.png", QDateTime::currentDateTime().addSecs(-600));
        const qsizetype logBefore = TestFiles::logText().size();

        ClipboardPersistence::cleanupOrphanedImages(pool);

        QVERIFY(QFileInfo::exists(images() + "/A.png"));
        QVERIFY(TestFiles::logText().mid(logBefore).contains("Failed to query image paths for cleanup: "));
    }

    void olderJsonDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<int>("count");

        const QByteArray good = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","contentData":"aGVsbG8=",)"
                                R"("typeRawValue":"text","timestamp":"2024-03-01T10:20:30Z"})";
        auto array = [](const QByteArray& items) { return "[" + items + "]"; };
        // Works on a copy and replaces every match, so the text to be replaced must occur only
        // once in the good item. "}" does, which makes it the place to append further keys.
        auto with = [&](const QByteArray& from, const QByteArray& to) {
            QByteArray changed = good;
            return changed.replace(from, to);
        };
        QTest::newRow("empty array") << QByteArray("[]") << true << 0;
        QTest::newRow("one item") << array(good) << true << 1;
        QTest::newRow("name present") << array(with("}", R"(,"name":"Label"})")) << true << 1;
        QTest::newRow("name null") << array(with("}", R"(,"name":null})")) << true << 1;
        QTest::newRow("unknown keys ignored") << array(with("}", R"(,"isFavorite":true,"extra":[1]})")) << true << 1;
        // UUIDs compare by value, so this row passes the same id check as the upper-case ones.
        QTest::newRow("lower-case id") << array(with("0F8FAD5B-D9CB-469F-A165-70867728950E",
                                                     "0f8fad5b-d9cb-469f-a165-70867728950e"))
                                       << true << 1;
        QTest::newRow("unknown type still decodes") << array(with("\"text\"", "\"file\"")) << true << 1;
        QTest::newRow("zone offset") << array(with("Z\"", "+02:00\"")) << true << 1;
        QTest::newRow("fractional seconds") << array(with("30Z", "30.250Z")) << true << 1;

        // The first entry is valid, yet nothing is returned: one bad entry rejects the whole array
        // instead of being skipped.
        QTest::newRow("missing timestamp fails the array")
            << array(good + "," + with(R"(,"timestamp":"2024-03-01T10:20:30Z")", "")) << false << 0;
        QTest::newRow("missing id") << array(with(R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)", "")) << false << 0;
        QTest::newRow("id not a UUID") << array(with("0F8FAD5B-D9CB-469F-A165-70867728950E", "not-a-uuid")) << false
                                       << 0;
        // QUuid's own parser accepts braces, so the decoder has to be stricter than a plain
        // QUuid::fromString().
        QTest::newRow("id in braces") << array(with("\"0F8FAD5B-D9CB-469F-A165-70867728950E\"",
                                                    "\"{0F8FAD5B-D9CB-469F-A165-70867728950E}\""))
                                      << false << 0;
        QTest::newRow("content not base64") << array(with("aGVsbG8=", "***")) << false << 0;
        QTest::newRow("content a number") << array(with("\"aGVsbG8=\"", "5")) << false << 0;
        QTest::newRow("type a number") << array(with("\"text\"", "1")) << false << 0;
        QTest::newRow("timestamp a number") << array(with("\"2024-03-01T10:20:30Z\"", "730000000")) << false << 0;
        QTest::newRow("timestamp not a date") << array(with("2024-03-01T10:20:30Z", "yesterday")) << false << 0;
        // A time without "Z" or an offset does not fix an instant, so it is refused rather than
        // read as local time.
        QTest::newRow("timestamp without zone") << array(with("30Z", "30")) << false << 0;
        QTest::newRow("name a number") << array(with("}", R"(,"name":3})")) << false << 0;
        QTest::newRow("entry not an object") << array(good + ",\"text\"") << false << 0;
        QTest::newRow("top level an object") << good << false << 0;
        QTest::newRow("not JSON") << QByteArray("[{") << false << 0;
    }

    void olderJsonDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(int, count);
        QString error;
        const auto items = SerializableClipboardItem::decodeArray(json, &error);
        QCOMPARE(items.has_value(), decodes);
        if (!decodes) {
            // A failed decode has to explain itself through the error argument; the row's count is
            // not used in this case.
            QVERIFY(!error.isEmpty());
            return;
        }
        QCOMPARE(items->size(), count);
        // The rows that decode vary neither the id's value nor the content, so one check fits them
        // all. "aGVsbG8=" is Base64 for "hello", and for the empty array the loop does not run.
        for (const SerializableClipboardItem& item : *items) {
            QCOMPARE(item.id, QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")));
            QCOMPARE(item.contentData, QByteArray("hello"));
        }
    }

    void olderJsonFields()
    {
        const QByteArray json = R"([
            {"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","contentData":"L3RtcC9hLnBuZw==",
             "typeRawValue":"image","timestamp":"2024-03-01T10:20:30Z","name":"Plan"},
            {"id":"1F8FAD5B-D9CB-469F-A165-70867728950E","contentData":"w6lsw6h2ZQ==",
             "typeRawValue":"rtf","timestamp":"2024-03-01T12:20:30+02:00","name":null}])";
        // The error argument is optional and left out here.
        const auto items = SerializableClipboardItem::decodeArray(json);
        QVERIFY(items);
        QCOMPARE(items->size(), 2);
        const SerializableClipboardItem& image = items->at(0);
        QCOMPARE(image.typeRawValue, QString("image"));
        // In this image item the content is the UTF-8 text of a file path, not picture data.
        QCOMPARE(QString::fromUtf8(image.contentData), QString("/tmp/a.png"));
        QCOMPARE(image.name, std::optional<QString>("Plan"));
        QCOMPARE(image.timestamp, QDateTime(QDate(2024, 3, 1), QTime(10, 20, 30), Qt::UTC));
        const SerializableClipboardItem& rich = items->at(1);
        QCOMPARE(QString::fromUtf8(rich.contentData), QString::fromUtf8("\u00e9l\u00e8ve"));
        QCOMPARE(rich.name, std::nullopt);
        // 12:20:30 at +02:00 is 10:20:30 UTC, and QDateTime compares instants rather than clock
        // readings.
        QCOMPARE(rich.timestamp, image.timestamp); // same instant in another zone

        // Writing gives the same five keys back, "name" only when there is one.
        const QJsonObject written = image.toJson();
        QCOMPARE(written.keys().size(), 5);
        QCOMPARE(written.value("id").toString(), QString("0F8FAD5B-D9CB-469F-A165-70867728950E"));
        QCOMPARE(written.value("timestamp").toString(), QString("2024-03-01T10:20:30Z"));
        // A null name is read as no name and written back as a missing key, not as null.
        QVERIFY(!rich.toJson().contains("name"));
        // Decoding the written form again checks that both items survive the round trip, including
        // the one whose "name" key was dropped.
        const auto again = SerializableClipboardItem::decodeArray(
            QJsonDocument(QJsonArray{image.toJson(), rich.toJson()}).toJson());
        QVERIFY(again);
        QCOMPARE(again->at(0).contentData, image.contentData);
        QCOMPARE(again->at(0).name, image.name);
        QCOMPARE(again->at(1).timestamp, rich.timestamp);
    }
};

// Because the Q_OBJECT class is defined in a .cpp file, the code moc generates for it has to be
// included at the end, after the class.
ZX_TEST_MAIN(TestClipboardPersistence)
#include "TestClipboardPersistence.moc"
