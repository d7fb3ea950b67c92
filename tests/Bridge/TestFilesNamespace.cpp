#include "Bridge/PreviewFolder.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

// The files namespace over the file index and the preview folder.
class TestFilesNamespace : public QObject {
    Q_OBJECT

private slots:
    void previewNames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("lowerCase");
        QTest::addColumn<QString>("name");
        QTest::newRow("case kept") << "/a/Report.PDF" << false << "preview.PDF";
        QTest::newRow("lower-cased") << "/a/Clip.MOV" << true << "preview.mov";
        QTest::newRow("last extension") << "/a/x.tar.gz" << false << "preview.gz";
        QTest::newRow("none") << "/a/README" << false << "preview";
        QTest::newRow("leading dot") << "/a/.profile" << false << "preview";
        QTest::newRow("trailing dot") << "/a/name." << false << "preview";
        QTest::newRow("dot in folder") << "/a.b/name" << false << "preview";
    }
    void previewNames()
    {
        QFETCH(QString, source);
        QFETCH(bool, lowerCase);
        QFETCH(QString, name);
        QCOMPARE(PreviewFolder::previewName(source, lowerCase), name);
    }

    // A reset empties the folder; a link put in its place is removed, not
    // followed, so what it points to keeps every file.
    void resetRemovesOnlyTheLink()
    {
        QTemporaryDir root;
        const QString folderPath = root.filePath(QStringLiteral("files/.preview"));
        PreviewFolder folder(folderPath);
        QCOMPARE(folder.reset(), std::nullopt);
        QVERIFY(TestFiles::write(folderPath + QStringLiteral("/old"), "old"));
        QCOMPARE(folder.reset(), std::nullopt);
        QVERIFY(QDir(folderPath).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

        const QString target = root.filePath(QStringLiteral("precious"));
        QVERIFY(QDir().mkpath(target));
        QVERIFY(TestFiles::write(target + QStringLiteral("/keep"), "keep"));
        QVERIFY(QDir(folderPath).removeRecursively());
        QVERIFY(QFile::link(target, folderPath));
        QCOMPARE(folder.reset(), std::nullopt);
        QCOMPARE(TestFiles::read(target + QStringLiteral("/keep")), QByteArray("keep"));
        QVERIFY(QFileInfo(folderPath).isDir());
        QVERIFY(!QFileInfo(folderPath).isSymLink());
    }

    void resetReportsAFolderThatCannotBeMade()
    {
        QTemporaryDir root;
        QVERIFY(TestFiles::write(root.filePath(QStringLiteral("plain")), "x"));
        const std::optional<QString> error = PreviewFolder(root.filePath(QStringLiteral("plain/.preview"))).reset();
        QVERIFY(error);
        QCOMPARE(*error, qt_error_string(ENOTDIR));
    }

    void placeCopiesOrLinksRegularFiles_data()
    {
        QTest::addColumn<int>("placement");
        QTest::addColumn<bool>("sameInode");
        QTest::newRow("copy") << int(PreviewFolder::Placement::copy) << false;
        QTest::newRow("link first") << int(PreviewFolder::Placement::linkFirst) << true;
    }
    void placeCopiesOrLinksRegularFiles()
    {
        QFETCH(int, placement);
        QFETCH(bool, sameInode);
        QTemporaryDir root;
        const QString source = root.filePath(QStringLiteral("Report.PDF"));
        QByteArray bytes(3 << 20, 'p'); // over one buffer of the copy
        bytes[bytes.size() - 1] = 'z';
        QVERIFY(TestFiles::write(source, bytes));
        PreviewFolder folder(root.filePath(QStringLiteral(".preview")));
        QCOMPARE(folder.reset(), std::nullopt);
        QCOMPARE(folder.place(source, QStringLiteral("preview.PDF"), PreviewFolder::Placement(placement)), std::nullopt);
        const QString placed = folder.path() + QStringLiteral("/preview.PDF");
        QCOMPARE(TestFiles::read(placed), bytes);
        struct stat a {}, b {};
        QCOMPARE(::stat(QFile::encodeName(source).constData(), &a), 0);
        QCOMPARE(::stat(QFile::encodeName(placed).constData(), &b), 0);
        QCOMPARE(a.st_ino == b.st_ino, sameInode);
    }

    // Reading a FIFO would wait for a writer, /dev/zero never ends, a folder
    // has no bytes: all refused at once.
    void placeRefusesOtherKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("device") << "device";
        QTest::newRow("folder") << "folder";
        QTest::newRow("missing") << "missing";
    }
    void placeRefusesOtherKinds()
    {
        QFETCH(QString, kind);
        QTemporaryDir root;
        QString source = root.filePath(kind);
        if (kind == u"fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0644), 0);
        else if (kind == u"device")
            source = QStringLiteral("/dev/zero");
        else if (kind == u"folder")
            QVERIFY(QDir().mkpath(source));
        PreviewFolder folder(root.filePath(QStringLiteral(".preview")));
        QCOMPARE(folder.reset(), std::nullopt);
        for (const auto placement : {PreviewFolder::Placement::copy, PreviewFolder::Placement::linkFirst}) {
            const std::optional<QString> error = folder.place(source, QStringLiteral("preview"), placement);
            QVERIFY(error);
            QCOMPARE(*error, kind == u"missing" ? qt_error_string(ENOENT) : QStringLiteral("Not a regular file"));
            QVERIFY(!QFileInfo::exists(folder.path() + QStringLiteral("/preview")));
        }
    }
};

ZX_TEST_MAIN(TestFilesNamespace)
#include "TestFilesNamespace.moc"
