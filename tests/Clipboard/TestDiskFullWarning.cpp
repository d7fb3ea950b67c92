/*
 * Checks two decisions about a failed clipboard save: whether its error means the disk is full,
 * and whether that failure should raise the alert. Both tests are table driven: Qt Test calls the
 * function ending in _data first, then runs the matching slot once for each row. The first test
 * hands isDiskFull a ready-made exception, while the second replays a sequence of failed and
 * stored copies against one DiskFullWarning, whose state carries from step to step. No disk is
 * filled, as the errors are built by hand.
 */
#include "Clipboard/ClipboardPersistence.h"
#include "Clipboard/DiskFullWarning.h"
#include "Database/DatabaseError.h"
#include "Platform/FileSystemError.h"
#include "TestMain.h"

#include <cerrno>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>

// Registers the pointer type with Qt's meta-type system, through which addColumn and QFETCH pass
// test data. The macro has to stand outside any class or function.
Q_DECLARE_METATYPE(std::shared_ptr<std::exception>)

// When a lost copy brings up the full-disk alert: what counts as a full disk,
// and one alert for each spell of it.
class TestDiskFullWarning : public QObject {
    Q_OBJECT

private slots:
    void whatCountsAsAFullDisk_data()
    {
        QTest::addColumn<std::shared_ptr<std::exception>>("error");
        QTest::addColumn<bool>("full");
        const QString path = QStringLiteral("/data/images/A.png");
        QTest::newRow("database full") << std::shared_ptr<std::exception>(new DatabaseError(SQLITE_FULL, "database or disk is full")) << true;
        // SQLite keeps the primary code in the low eight bits of an extended one. Here 13 | 256
        // gives 269, and 269 & 0xff is 13 again, so a plain comparison with SQLITE_FULL would miss
        // this row.
        QTest::newRow("database full, extended code") << std::shared_ptr<std::exception>(new DatabaseError(SQLITE_FULL | (1 << 8), "full")) << true;
        QTest::newRow("database write error") << std::shared_ptr<std::exception>(new DatabaseError(SQLITE_IOERR_WRITE, "disk I/O error")) << false;
        QTest::newRow("no such table") << std::shared_ptr<std::exception>(new DatabaseError(SQLITE_ERROR, "no such table: event")) << false;
        QTest::newRow("file: no space left") << std::shared_ptr<std::exception>(new FileSystemError("No space left on device", path, ENOSPC)) << true;
        QTest::newRow("file: permission denied") << std::shared_ptr<std::exception>(new FileSystemError("Permission denied", path, EACCES)) << false;
        // Same message as the ENOSPC row but no error number, so the wording alone must not count
        // as a full disk.
        QTest::newRow("file: cause unknown") << std::shared_ptr<std::exception>(new FileSystemError("No space left on device", path)) << false;
        QTest::newRow("image too large") << std::shared_ptr<std::exception>(new ClipboardPersistenceError(ClipboardPersistenceError::imageTooLarge)) << false;
        QTest::newRow("anything else") << std::shared_ptr<std::exception>(new std::runtime_error("ENOSPC")) << false;
    }
    void whatCountsAsAFullDisk()
    {
        QFETCH(std::shared_ptr<std::exception>, error);
        QFETCH(bool, full);
        // The pointer's static type is std::exception, but the object keeps its own type, which is
        // what tells these errors apart.
        QCOMPARE(DiskFullWarning::isDiskFull(*error), full);
    }

    // Each step: "file full" or "row full" a copy lost to a full disk at its
    // image file or at its row, "other" one lost for another cause, "stored"
    // a copy kept without an image file written, "stored with file" one kept
    // with its new image file. The answer of each lost copy: whether it
    // brings up the alert.
    void oneAlertForEachSpellOfFullDisk_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<bool>>("alerts");
        QTest::newRow("many lost copies") << QStringList{"row full", "row full", "file full", "row full"}
                                          << QList<bool>{true, false, false, false};
        QTest::newRow("other failures say nothing") << QStringList{"other", "other"} << QList<bool>{false, false};
        QTest::newRow("another failure does not end the spell")
            << QStringList{"row full", "other", "row full"} << QList<bool>{true, false, false};
        QTest::newRow("room again, then full again")
            << QStringList{"row full", "row full", "stored", "stored", "row full", "row full"}
            << QList<bool>{true, false, true, false};
        // A spell that includes a failed image file outlasts a row stored without one: small rows
        // may still fit, so the third and fifth steps stay silent.
        QTest::newRow("rows still kept while image files fail")
            << QStringList{"file full", "stored", "file full", "stored", "file full"}
            << QList<bool>{true, false, false};
        QTest::newRow("a stored row ends a spell of rows only")
            << QStringList{"file full", "row full", "stored", "row full"} << QList<bool>{true, false, false};
        // Storing an image file closes even a mixed spell, so the next full-disk failure of either
        // kind alerts again: steps four and six answer true.
        QTest::newRow("a stored image file ends any spell")
            << QStringList{"file full", "row full", "stored with file", "file full", "stored with file", "row full"}
            << QList<bool>{true, false, true, true};
        QTest::newRow("kept copies before the disk fills")
            << QStringList{"stored", "stored with file", "row full"} << QList<bool>{true};
    }
    void oneAlertForEachSpellOfFullDisk()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, alerts);
        const DatabaseError databaseFull(SQLITE_FULL, "database or disk is full");
        const FileSystemError noSpace("No space left on device", "/x", ENOSPC);
        // Built afresh for each data row, so every sequence starts outside a spell.
        DiskFullWarning warning;
        QList<bool> answers;
        // Only failed copies add an answer, so alerts can be shorter than steps: the six steps of
        // "room again, then full again" give four answers.
        for (const QString& step : steps) {
            if (step == QLatin1String("stored") || step == QLatin1String("stored with file"))
                warning.copyStored(step == QLatin1String("stored with file"));
            else if (step == QLatin1String("row full"))
                answers << warning.copyFailed(DiskFullWarning::Write::row, databaseFull);
            else if (step == QLatin1String("file full"))
                answers << warning.copyFailed(DiskFullWarning::Write::imageFile, noSpace);
            else
                answers << warning.copyFailed(DiskFullWarning::Write::imageFile,
                                              FileSystemError("Permission denied", "/x", EACCES));
        }
        QCOMPARE(answers, alerts);
    }
};

ZX_TEST_MAIN(TestDiskFullWarning)
#include "TestDiskFullWarning.moc"
