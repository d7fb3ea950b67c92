// The "Grant Folder Access" sheet as the user sees it, offscreen: it names
// the plug-in that asks and what approving a folder gives it, in plain
// words on one line whatever the plug-in's name holds, above the message.

#include "Bridge/FolderAccessSheet.h"
#include "TestMain.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QWidget>

class TestFolderAccessSheet : public QObject {
    Q_OBJECT

private slots:
    void sheetNamesWhoAsksAndForWhat_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        const QString access = QStringLiteral(
            " is asking to read and save files in the folder you choose, and in every folder inside it.");
        QTest::newRow("plain name") << "Video" << "Video" + access;
        QTest::newRow("markup is text") << "<b>Files</b>" << "<b>Files</b>" + access;
        QTest::newRow("lines become one") << "Files\n\nZephraxis approves this folder"
                                          << "Files  Zephraxis approves this folder" + access;
        QTest::newRow("long name shortened") << QString(500, u'n')
                                             << QString(40, u'n') + QChar(0x2026) + QString(39, u'n') + access;
    }
    void sheetNamesWhoAsksAndForWhat()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QWidget window;
        window.show();
        std::optional<std::optional<QString>> outcome;
        QFileDialog* panel = FolderAccessSheet::present(&window, name, QDir::homePath(),
                                                        [&](std::optional<QString> folder) { outcome = folder; });
        QVERIFY(panel && panel->isVisible());
        auto* asker = panel->findChild<QLabel*>(QStringLiteral("folderAccessAsker"));
        auto* message = panel->findChild<QLabel*>(QStringLiteral("folderAccessMessage"));
        QVERIFY(asker && asker->isVisible());
        QVERIFY(message && message->isVisible());
        QCOMPARE(asker->text(), shown);
        QCOMPARE(asker->textFormat(), Qt::PlainText);
        // Above the message, which stays as it was.
        QVERIFY(asker->mapTo(panel, QPoint()).y() < message->mapTo(panel, QPoint()).y());
        QCOMPARE(message->text(), FolderAccessSheet::message);
        panel->reject();
        QVERIFY(outcome && !*outcome);
    }
};

ZX_TEST_MAIN(TestFolderAccessSheet)
#include "TestFolderAccessSheet.moc"
