/*
 * Drives sharing and picture saving with the outside world replaced: a recording provider plays
 * the services, and alerts and the save dialog get scripted answers. A share turns an item into a
 * ShareItem, asks the provider for services, lists them in a ShareMenu and ends with shareEnded
 * after a choice or a dismissal. Meanwhile the main window drops from floating to normal and
 * returns, which the recorded levels show. Spies and scripted answers must be in place before the
 * call that triggers them. The text file, the image saver and the desktop's own provider are also
 * tested directly.
 */
#include "Kit/ClipboardImageSaver.h"
#include "Kit/ClipboardSharing.h"
#include "Kit/DefaultShareServiceProvider.h"
#include "Kit/ShareMenu.h"
#include "Kit/SharedTextFile.h"
#include "LargeLaneHolder.h"
#include "ModalRuns.h"
#include "RecordingWindowLevel.h"
#include "ScriptedAlerts.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestMain.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QImageReader>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <sys/stat.h>

// The optional name is a test data column, and QVariant can only carry it once the type is
// declared.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Offers two services and records what it was asked.
class RecordingShareServiceProvider : public ShareServiceProvider {
public:
    QList<Service> servicesFor(const ShareItem& item) const override
    {
        askedFor << item;
        return {{QStringLiteral("first"), QStringLiteral("First Service"), {}},
                {QStringLiteral("second"), QStringLiteral("Second Service"), {}}};
    }
    bool perform(const QString& id, const ShareItem& item, QString* error) override
    {
        performed << qMakePair(id, item);
        // The error text is written only for a refusal and only when the caller passed a place for
        // it; the return value alone reports the outcome.
        if (fail && error)
            *error = QStringLiteral("refused");
        return !fail;
    }

    // Mutable because servicesFor is const but still has to record each request.
    mutable QList<ShareItem> askedFor;
    QList<QPair<QString, ShareItem>> performed;
    bool fail = false;
};

// Without a second argument the item stays unnamed, which differs from an item with an empty name.
ClipboardItemPtr textItem(const QString& text, const std::optional<QString>& name = std::nullopt)
{
    auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, text,
                                    QDateTime::currentDateTimeUtc());
    item->name = name;
    return item;
}

ClipboardItemPtr imageItem(const QImage& image)
{
    return ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, image, QDateTime::currentDateTimeUtc());
}

QImage picture(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Returns the permission bits, or -1 when stat fails, a value no real mode can equal. The mask
// drops the file type: a private directory with mode 040700 gives 0700.
int modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QStringList titlesOf(const QMenu& menu)
{
    QStringList titles;
    for (const QAction* action : menu.actions())
        titles << action->text();
    return titles;
}

// Finds the first action with exactly this title. The result is nullptr when there is none, and
// the tests trigger it directly, so the title must match what the menu shows.
QAction* actionTitled(const QMenu& menu, const QString& title)
{
    for (QAction* action : menu.actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

} // namespace

class TestClipboardSharing : public QObject {
    Q_OBJECT

    // A shell with its floating main window, as when the application runs.
    struct Shell {
        Shell()
        {
            // The delegate only borrows the window. Members are destroyed in reverse order, main
            // before delegate, so the destructor clears the pointer first and the delegate never
            // holds a window that is gone.
            delegate.window = &main;
            main.show();
            levels.setLevel(&main, WindowLevel::floating);
            // Forgets the floating level set during construction, so levelChanges() lists only
            // what the test itself causes.
            levels.changes.clear();
        }
        ~Shell() { delegate.window = nullptr; }
        QList<int> levelChanges() const { return levels.levelsOf(&main); }

        RecordingWindowLevel levels;
        AppDelegate delegate;
        KeyableWindow main;
    };

    // Sharing through a recording provider, on a shell.
    struct SharingOnShell : Shell {
        SharingOnShell()
        {
            auto owned = std::make_unique<RecordingShareServiceProvider>();
            // The raw pointer is taken before ownership moves into the ClipboardSharing. It stays
            // valid as long as sharing lives, which lets the tests read the records and set fail.
            provider = owned.get();
            sharing = std::make_unique<ClipboardSharing>(std::move(owned));
        }
        RecordingShareServiceProvider* provider = nullptr;
        std::unique_ptr<ClipboardSharing> sharing;
    };

    // Answers the save dialog with `fileName` in `folder` (cancels when empty).
    static void answerSavePanel(QObject* context, const QString& folder, const QString& fileName,
                                const QString& nameFilter = {}, QString* title = nullptr)
    {
        // Only arms the answer, so it has to be called before the dialog opens. The lambda copies
        // its arguments, but title is a pointer and the string behind it must outlive the dialog.
        // A failing QVERIFY in here leaves the lambda, not the test.
        onceModal(context, [=](QWidget* modal) {
            auto* panel = qobject_cast<QFileDialog*>(modal);
            QVERIFY(panel);
            if (title)
                *title = panel->windowTitle();
            if (fileName.isEmpty()) {
                panel->reject();
                return;
            }
            // The folder comes first because the file name selected below is taken relative to it.
            panel->setDirectory(folder);
            if (!nameFilter.isEmpty())
                panel->selectNameFilter(nameFilter);
            panel->selectFile(fileName);
            // QFileDialog declares accept() as protected, so the call goes through the public one
            // of QDialog. It is virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(panel)->accept();
        });
    }

private slots:
    void fileName_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("unnamed") << std::optional<QString>() << "clipboard.txt";
        QTest::newRow("empty name") << std::optional<QString>(QString()) << "clipboard.txt";
        // Each slash becomes a hyphen, the last one too, so the name cannot point into another
        // folder: "notes/today/" gives "notes-today-" plus ".txt".
        QTest::newRow("slashes") << std::optional<QString>("notes/today/") << "notes-today-.txt";
        QTest::newRow("newlines stay") << std::optional<QString>("two\nlines") << "two\nlines.txt";
        QTest::newRow("right-to-left") << std::optional<QString>(QString::fromUtf8("שלום/עולם"))
                                       << QString::fromUtf8("שלום-עולם.txt");
        // The suffix is always appended, which turns even the special name "." into an ordinary
        // file name, "..txt".
        QTest::newRow("a dot") << std::optional<QString>(".") << "..txt";
    }

    // Every name gives that file, and it can be written and read back.
    void fileName()
    {
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, fileName);
        QCOMPARE(SharedTextFile::fileName(name), fileName);
        const QString text = QString::fromUtf8("héllo\nמילים 😀");
        // Without a third argument the file goes to the default place; folderPerShare passes its
        // own root instead.
        const SharedTextFile::Result written = SharedTextFile::write(name, text);
        QVERIFY2(written.ok(), qPrintable(written.error));
        QCOMPARE(QFileInfo(written.path).fileName(), fileName);
        QFile file(written.path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), text);
    }

    // Two shares of the same name never meet in one folder, and nobody else
    // may look into either.
    void folderPerShare()
    {
        QTemporaryDir root;
        const SharedTextFile::Result first = SharedTextFile::write(std::nullopt, QStringLiteral("one"), root.path());
        const SharedTextFile::Result second = SharedTextFile::write(std::nullopt, QStringLiteral("two"), root.path());
        QVERIFY(first.ok() && second.ok());
        QCOMPARE(QFileInfo(first.path).fileName(), QStringLiteral("clipboard.txt"));
        QCOMPARE(QFileInfo(second.path).fileName(), QStringLiteral("clipboard.txt"));
        const QString firstFolder = QFileInfo(first.path).absolutePath();
        const QString secondFolder = QFileInfo(second.path).absolutePath();
        QVERIFY(firstFolder != secondFolder);
        // Each share's folder must lie directly below the given root, not deeper and not
        // elsewhere.
        QCOMPARE(QFileInfo(firstFolder).absolutePath(), QDir(root.path()).absolutePath());
        // 0700 gives the owner full access and group and others none.
        QCOMPARE(modeOf(firstFolder), 0700);
        QCOMPARE(modeOf(secondFolder), 0700);
        QFile file(first.path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("one"));
    }

    // A name too long for the file system: an alert, nothing shared, no
    // empty folder left behind.
    void failedWriteIsReported()
    {
        SharingOnShell shell;
        ScriptedAlerts alerts;
        RecordingShareServiceProvider* provider = shell.provider;
        ClipboardSharing* sharing = shell.sharing.get();
        QPushButton button(&shell.main);
        // The temporary folder is listed before the share, so that a folder created for the failed
        // write and not removed would show up as a difference afterwards.
        const QDir temp(QDir::tempPath());
        const QStringList before = temp.entryList(QDir::Dirs | QDir::NoDotAndDotDot);

        // The 300 letters plus ".txt" make 304 characters, above the limit of 255 that common file
        // systems set for one name, so the write fails.
        QCOMPARE(sharing->toolbarShare(textItem(QStringLiteral("text"), QString(300, QLatin1Char('n'))), &button),
                 nullptr);
        QCOMPARE(alerts.titles(), QStringList{QStringLiteral("Share Error")});
        QVERIFY(alerts.asked[0].informativeText.startsWith(QStringLiteral("Failed to write the file to share: ")));
        // The file is written before the services are looked up, so a failed write means the
        // provider is never asked.
        QVERIFY(provider->askedFor.isEmpty());
        QCOMPARE(temp.entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
        // Lowered for the alert, floating again after.
        QCOMPARE(shell.levelChanges(), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
    }

    // The toolbar shares a text as its file, offers no Save As for it, and the
    // chosen service gets that file; the window floats again afterwards.
    void toolbarShareOfText()
    {
        SharingOnShell shell;
        RecordingShareServiceProvider* provider = shell.provider;
        ClipboardSharing* sharing = shell.sharing.get();
        QPushButton button(&shell.main);
        QSignalSpy ended(sharing, &ClipboardSharing::shareEnded);

        ShareMenu* menu = sharing->toolbarShare(textItem(QStringLiteral("body text"), QStringLiteral("notes/today")),
                                                &button);
        QVERIFY(menu);
        QCOMPARE(titlesOf(*menu), (QStringList{QStringLiteral("First Service"), QStringLiteral("Second Service")}));
        // While the menu is open the window has only been lowered. The return to floating is
        // recorded after the choice.
        QCOMPARE(shell.levelChanges(), QList<int>{WindowLevel::normal});
        QCOMPARE(provider->askedFor.size(), 1);
        QCOMPARE(provider->askedFor[0].kind, ShareItem::Kind::file);
        // The path is kept to prove below that the service receives the very file the menu was
        // built for, not a second copy.
        const QString path = provider->askedFor[0].file.toLocalFile();
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("notes-today.txt"));

        actionTitled(*menu, QStringLiteral("Second Service"))->trigger();
        QCOMPARE(provider->performed.size(), 1);
        QCOMPARE(provider->performed[0].first, QStringLiteral("second"));
        QCOMPARE(provider->performed[0].second.file.toLocalFile(), path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("body text"));
        // No waiting here: the share has already ended when trigger() returns.
        QCOMPARE(ended.size(), 1);
        QCOMPARE(shell.levelChanges(), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
        // No late "closed without a choice" follows the choice.
        TestEnvironment::drainMainQueue(100);
        QCOMPARE(ended.size(), 1);
        QCOMPARE(shell.levelChanges().size(), 2);
    }

    void nothingToShare()
    {
        auto owned = std::make_unique<RecordingShareServiceProvider>();
        RecordingShareServiceProvider* provider = owned.get();
        const std::unique_ptr<ClipboardSharing> sharing = std::make_unique<ClipboardSharing>(std::move(owned));
        QWidget anchor;
        // Three ways to have nothing: no item, an image item with a null picture, and a text item
        // whose content is the number 5. Each returns no menu and leaves the provider unasked.
        QCOMPARE(sharing->toolbarShare(nullptr, &anchor), nullptr);
        QCOMPARE(sharing->toolbarShare(imageItem(QImage()), &anchor), nullptr);
        auto notText = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, QVariant(5),
                                           QDateTime::currentDateTimeUtc());
        QCOMPARE(sharing->toolbarShare(notText, &anchor), nullptr);
        QVERIFY(provider->askedFor.isEmpty());
    }

    // A row shares its short text or its picture; an image offers Save As first.
    void rowShare_data()
    {
        QTest::addColumn<ClipboardItemPtr>("item");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("saveAs");
        const QString longLine = QString(150, QLatin1Char('x'));
        // Only the first line is shared, cut after 100 characters: of the 150 letters 100 remain,
        // followed by "...". The second and third lines are dropped.
        QTest::newRow("long text") << textItem(longLine + QStringLiteral("\nsecond\nthird")) << int(ShareItem::Kind::text)
                                   << QString(100, QLatin1Char('x')) + QStringLiteral("...") << false;
        // A name replaces the content, so "body" is not part of what the row shares.
        QTest::newRow("named text") << textItem(QStringLiteral("body"), QStringLiteral("Label"))
                                    << int(ShareItem::Kind::text) << QStringLiteral("Label") << false;
        QTest::newRow("picture") << imageItem(picture(4, 4, Qt::blue)) << int(ShareItem::Kind::image) << QString()
                                 << true;
        // A row always has some text to offer: where the toolbar shares nothing for a null
        // picture, the row falls back to the word "Image". Save As still appears, since it depends
        // on the item's type.
        QTest::newRow("image without a picture") << imageItem(QImage()) << int(ShareItem::Kind::text)
                                                 << QStringLiteral("Image") << true;
    }

    void rowShare()
    {
        QFETCH(ClipboardItemPtr, item);
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(bool, saveAs);
        SharingOnShell shell;
        RecordingShareServiceProvider* provider = shell.provider;
        ClipboardSharing* sharing = shell.sharing.get();
        QWidget row(&shell.main);
        QSignalSpy ended(sharing, &ClipboardSharing::shareEnded);

        ShareMenu* menu = sharing->rowShare(item, &row);
        QVERIFY(menu);
        QCOMPARE(int(provider->askedFor.value(0).kind), kind);
        QCOMPARE(provider->askedFor[0].text, text);
        // Compares two bools: the first title must be Save As exactly when the data row expects
        // it, so an unwanted entry fails as well as a missing one.
        QCOMPARE(titlesOf(*menu).value(0) == ShareMenu::saveAsTitle, saveAs);
        QCOMPARE(titlesOf(*menu).size(), saveAs ? 3 : 2);

        // Closed without a choice: floating again, nothing performed.
        menu->hide();
        // Waits, because a dismissal may be reported only after hide() has returned.
        QTRY_COMPARE(ended.size(), 1);
        QVERIFY(provider->performed.isEmpty());
        QCOMPARE(shell.levelChanges(), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
    }

    // A service that fails still ends the share; the row view may be gone
    // by the time the menu closes.
    void shareEndsWhateverHappens_data()
    {
        QTest::addColumn<bool>("serviceFails");
        QTest::addColumn<bool>("chooseService");
        QTest::newRow("service fails") << true << true;
        QTest::newRow("row view gone, menu closed") << false << false;
    }

    void shareEndsWhateverHappens()
    {
        QFETCH(bool, serviceFails);
        QFETCH(bool, chooseService);
        SharingOnShell shell;
        shell.provider->fail = serviceFails;
        auto* row = new QWidget(&shell.main);
        QSignalSpy ended(shell.sharing.get(), &ClipboardSharing::shareEnded);
        // A QPointer, since the menu is deleted once the share is over and the last check needs to
        // see that.
        QPointer<ShareMenu> menu = shell.sharing->rowShare(textItem(QStringLiteral("x")), row);
        // Deleting the row while its menu is open checks that the menu is not owned by the row;
        // otherwise the QVERIFY below would already find it gone.
        delete row;
        QVERIFY(menu);
        QSignalSpy finished(menu.data(), &ShareMenu::serviceFinished);
        if (chooseService)
            actionTitled(*menu, QStringLiteral("First Service"))->trigger();
        else
            menu->hide();
        QTRY_COMPARE(ended.size(), 1);
        if (chooseService) {
            QCOMPARE(finished.size(), 1);
            // Argument 1 of serviceFinished is the success flag and argument 2 the error text,
            // here the one the recording provider wrote.
            QCOMPARE(finished[0][1].toBool(), false);
            QCOMPARE(finished[0][2].toString(), QStringLiteral("refused"));
        }
        QCOMPARE(shell.levelChanges(), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
        QTRY_VERIFY(!menu);
    }

    // The menu alone: Save As first when offered, one signal per popup.
    void shareMenuSignals()
    {
        RecordingShareServiceProvider provider;
        QWidget anchor;
        anchor.show();
        // The last argument turns Save As on. The menu lives on the stack here, so nothing but the
        // end of the test may delete it.
        ShareMenu menu(provider, ShareItem::ofText(QStringLiteral("t")), true);
        QSignalSpy saveAs(&menu, &ShareMenu::saveAsChosen);
        QSignalSpy finished(&menu, &ShareMenu::serviceFinished);
        QSignalSpy dismissed(&menu, &ShareMenu::dismissed);
        QCOMPARE(titlesOf(menu),
                 (QStringList{ShareMenu::saveAsTitle, QStringLiteral("First Service"), QStringLiteral("Second Service")}));

        menu.popupBelow(&anchor);
        QVERIFY(menu.isVisible());
        // The menu's top left corner sits at the anchor's bottom left, in global coordinates.
        QCOMPARE(menu.pos(), anchor.mapToGlobal(QPoint(0, anchor.height())));
        // A choice followed by hide() must report the choice alone. The queue is drained before
        // counting, so that a delayed dismissal would be caught.
        menu.actions()[0]->trigger();
        menu.hide();
        TestEnvironment::drainMainQueue(100);
        QCOMPARE(saveAs.size(), 1);
        QCOMPARE(dismissed.size(), 0);

        // Opens the same menu again: the earlier Save As must not keep this popup's dismissal from
        // being reported.
        menu.popupBelow(&anchor);
        menu.hide();
        QTRY_COMPARE(dismissed.size(), 1);
        QCOMPARE(finished.size(), 0);
        QVERIFY(provider.performed.isEmpty());
    }

    // Save As writes the chosen format, judged by the name.
    void saveAs_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("nameFilter");
        QTest::addColumn<QString>("savedName");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("png") << "picture.png" << "" << "picture.png" << QByteArray("png");
        QTest::newRow("jpg") << "picture.jpg" << "" << "picture.jpg" << QByteArray("jpeg");
        // The suffix is matched without regard to case, and the file keeps the spelling the user
        // typed.
        QTest::newRow("JPEG upper case") << "picture.JPEG" << "" << "picture.JPEG" << QByteArray("jpeg");
        // An empty filter leaves the dialog's initial file type in place, and that type supplies
        // the missing ".png".
        QTest::newRow("no suffix, PNG type") << "picture" << "" << "picture.png" << QByteArray("png");
        // Without a suffix the selected file type decides both the format and the suffix, and
        // ".jpg" is the one added for JPEG.
        QTest::newRow("no suffix, JPEG type") << "picture" << "JPEG (*.jpg *.jpeg)" << "picture.jpg"
                                              << QByteArray("jpeg");
    }

    void saveAs()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, nameFilter);
        QFETCH(QString, savedName);
        QFETCH(QByteArray, format);
        Shell shell;
        ScriptedAlerts alerts;
        QTemporaryDir folder;
        ClipboardSharing sharing;
        QSignalSpy finished(&sharing, &ClipboardSharing::saveFinished);
        QString title;
        answerSavePanel(&sharing, folder.path(), fileName, nameFilter, &title);

        sharing.saveImageAs(imageItem(picture(40, 30, Qt::darkGreen)), &shell.main);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), true);
        QCOMPARE(title, ClipboardSharing::savePanelTitle);
        QImageReader reader(folder.filePath(savedName));
        // Makes the reader go by the bytes and not the suffix; otherwise a PNG saved under a JPEG
        // name could go unnoticed.
        reader.setDecideFormatFromContent(true);
        QCOMPARE(reader.format(), format);
        QCOMPARE(reader.size(), QSize(40, 30));
        QVERIFY(alerts.asked.isEmpty());
        // The dialog came up with the main window lowered.
        QCOMPARE(shell.levelChanges(), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
    }

    // A stored picture is read off the main thread: while other pictures
    // hold the decode budget's large lane, a share (of a row or of the
    // toolbar) and Save As return at once, and each goes on with the
    // picture once the lane is free.
    void storedPictureIsReadOffTheMainThread_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("row") << "row";
        QTest::newRow("toolbar") << "toolbar";
        QTest::newRow("save as") << "save as";
    }
    void storedPictureIsReadOffTheMainThread()
    {
        QFETCH(QString, way);
        SharingOnShell shell;
        ScriptedAlerts alerts;
        RecordingShareServiceProvider* provider = shell.provider;
        ClipboardSharing* sharing = shell.sharing.get();
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("stored.png"));
        QVERIFY(picture(30, 20, Qt::blue).save(path));
        auto stored = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(),
                                          QDateTime::currentDateTimeUtc());
        // The item has no picture in its content, only a path, so the file must be read before
        // anything can be shared or saved.
        stored->_imagePath = path;
        const ClipboardItemPtr item = stored;
        QPushButton anchor(&shell.main);
        QSignalSpy opened(sharing, &ClipboardSharing::menuOpened);
        QSignalSpy finished(sharing, &ClipboardSharing::saveFinished);
        if (way == "save as")
            answerSavePanel(sharing, folder.path(), QStringLiteral("saved.png"));

        {
            // Holds the lane until the end of this block, so the picture cannot be decoded
            // meanwhile. Leaving the block lets the waiting read go on.
            LargeLaneHolder holder;
            QElapsedTimer clock;
            clock.start();
            if (way == "row")
                QCOMPARE(sharing->rowShare(item, &anchor), nullptr);
            else if (way == "toolbar")
                QCOMPARE(sharing->toolbarShare(item, &anchor), nullptr);
            else
                sharing->saveImageAs(item, &shell.main);
            TestEnvironment::drainMainQueue(100);
            QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
            // Neither a menu nor a save may have come through while the lane was held, or the
            // picture would have been read outside the budget.
            QCOMPARE(opened.size() + finished.size(), 0);
        }
        if (way == "save as") {
            QTRY_COMPARE(finished.size(), 1);
            QCOMPARE(finished[0][0].toBool(), true);
            QCOMPARE(QImage(folder.filePath(QStringLiteral("saved.png"))).pixelColor(3, 3), QColor(Qt::blue));
        } else {
            QTRY_COMPARE(opened.size(), 1);
            // The menu was not returned by the call, so the signal's argument is the only way to
            // reach it.
            QPointer<ShareMenu> menu = opened[0][0].value<ShareMenu*>();
            QVERIFY(menu);
            QCOMPARE(titlesOf(*menu).value(0), ShareMenu::saveAsTitle);
            QCOMPARE(provider->askedFor.size(), 1);
            QCOMPARE(provider->askedFor[0].kind, ShareItem::Kind::image);
            QCOMPARE(provider->askedFor[0].image.size(), QSize(30, 20));
            menu->close();
        }
        QVERIFY(alerts.asked.isEmpty());
    }

    // Save As chosen from a row's menu saves that row's picture.
    void saveAsFromRowMenuSavesTheRowsItem()
    {
        SharingOnShell shell;
        QTemporaryDir folder;
        RecordingShareServiceProvider* provider = shell.provider;
        ClipboardSharing* sharing = shell.sharing.get();
        QWidget row(&shell.main);
        QSignalSpy finished(sharing, &ClipboardSharing::saveFinished);
        answerSavePanel(sharing, folder.path(), QStringLiteral("row.png"));

        // The uneven size of 12 by 34 and the unusual colour identify this row's picture in the
        // saved file.
        ShareMenu* menu = sharing->rowShare(imageItem(picture(12, 34, Qt::magenta)), &row);
        actionTitled(*menu, ShareMenu::saveAsTitle)->trigger();
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(provider->performed.isEmpty());
        const QImage saved(folder.filePath("row.png"));
        QCOMPARE(saved.size(), QSize(12, 34));
        QCOMPARE(saved.pixelColor(0, 0), QColor(Qt::magenta));
    }

    void saveAsCancelledOrWithoutPicture()
    {
        Shell shell;
        ScriptedAlerts alerts;
        QTemporaryDir folder;
        ClipboardSharing sharing;
        QSignalSpy finished(&sharing, &ClipboardSharing::saveFinished);
        // An empty file name makes the scripted answer cancel the dialog.
        answerSavePanel(&sharing, folder.path(), QString());
        sharing.saveImageAs(imageItem(picture(5, 5, Qt::red)), &shell.main);
        // A cancelled save still reports saveFinished, with false, so a caller can rely on one
        // signal for each request. It raises no alert and leaves no file.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), false);
        QVERIFY(QDir(folder.path()).isEmpty());

        // No picture: no dialog at all.
        sharing.saveImageAs(imageItem(QImage()), &shell.main);
        QTRY_COMPARE(finished.size(), 2);
        QCOMPARE(finished[1][0].toBool(), false);
        QVERIFY(alerts.asked.isEmpty());
    }

    void saveFailuresAreShown_data()
    {
        QTest::addColumn<bool>("nullImage");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // The folder "missing" does not exist and is not created, so the write itself fails. The
        // two rows below fail earlier, when a null image is converted, and the file name's suffix
        // picks the format named in the message.
        QTest::newRow("folder missing") << false << "missing/picture.png" << "Save Error"
                                        << "Failed to save image: ";
        QTest::newRow("png of nothing") << true << "picture.png" << "Export Error"
                                        << "Failed to convert image to PNG format.";
        QTest::newRow("jpeg of nothing") << true << "picture.jpg" << "Export Error"
                                         << "Failed to convert image to JPEG format.";
    }

    void saveFailuresAreShown()
    {
        QFETCH(bool, nullImage);
        QFETCH(QString, fileName);
        QFETCH(QString, title);
        QFETCH(QString, text);
        ScriptedAlerts alerts;
        QTemporaryDir folder;
        const QImage image = nullImage ? QImage() : picture(3, 3, Qt::black);
        // Calls the saver directly, without a dialog; the result comes back as the return value,
        // after the alert has been answered.
        QVERIFY(!ClipboardImageSaver::performSave(image, folder.filePath(fileName)));
        QCOMPARE(alerts.titles(), QStringList{title});
        QVERIFY2(alerts.asked[0].informativeText.startsWith(text), qPrintable(alerts.asked[0].informativeText));
        QCOMPARE(alerts.asked[0].buttons, QStringList{QStringLiteral("OK")});
        // A failed save must not leave an empty or partial file behind.
        QVERIFY(!QFileInfo::exists(folder.filePath(fileName)));
    }

    // An existing file is replaced.
    void saveReplacesAFile()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("old.jpg");
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The old content is no picture at all, so reading back a JPEG of the right size proves
        // that it was replaced.
        old.write(QByteArray(100000, 'x'));
        old.close();
        QVERIFY(ClipboardImageSaver::performSave(picture(7, 9, Qt::white), path));
        QImageReader reader(path);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.size(), QSize(7, 9));
    }

    // What the desktop's own provider offers per kind of item.
    void defaultServices_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("picture") << int(ShareItem::Kind::image) << QStringList{"Copy"};
        QTest::newRow("file") << int(ShareItem::Kind::file) << QStringList{"Copy", "Open", "E-mail"};
        QTest::newRow("text") << int(ShareItem::Kind::text) << QStringList{"Copy", "E-mail"};
    }

    void defaultServices()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, titles);
        DefaultShareServiceProvider provider;
        ShareItem item;
        // The kind travels as an int in the test data, which needs no metatype for the enum.
        // Nothing else in the item is set, so the offer is shown to depend on the kind alone.
        item.kind = ShareItem::Kind(kind);
        QStringList offered;
        for (const auto& service : provider.servicesFor(item))
            offered << service.title;
        QCOMPARE(offered, titles);
    }

    void mailtoCarriesTheText()
    {
        // The text holds characters with a meaning in a URL. An ampersand left unencoded would end
        // the body after "a", and the space and the line break must survive the round trip too.
        const QUrl url = DefaultShareServiceProvider::mailtoUrl(ShareItem::ofText(QStringLiteral("a&b c\nd")));
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
                 QStringLiteral("a&b c\nd"));
    }
};

ZX_TEST_MAIN(TestClipboardSharing)
#include "TestClipboardSharing.moc"
