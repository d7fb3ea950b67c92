#include "Kit/ClipboardSharing.h"
#include "Kit/ShareMenu.h"
#include "ClipboardViewFixture.h"
#include "ModalRuns.h"
#include "TestMain.h"

#include <QFileDialog>
#include <QImageReader>
#include <QLineEdit>
#include "Kit/FavoritesTableView.h"
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

Q_DECLARE_METATYPE(std::optional<QString>)

// The Clipboard page's preview over a real manager and store: edits saved
// to the item they were made on, names, the password overlay on a locked
// row, and Save As writing a real file from a row's menu.
class TestClipboardViewControllerPreview : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    ClipboardItemPtr historyItem(const QUuid& id) const
    {
        for (const ClipboardItemPtr& item : m_manager->historySnapshot())
            if (item->id == id)
                return item;
        return nullptr;
    }

    int rowOf(const QUuid& id) const
    {
        const QList<ClipboardItemPtr> items = page->filteredItems();
        for (int row = 0; row < items.size(); ++row)
            if (items.at(row)->id == id)
                return row;
        return -1;
    }

    void lock(const QUuid& id)
    {
        QVERIFY(m_manager->setPassword(id, QStringLiteral("pw")).result());
        m_manager->relockItem(id);
        settle(*m_manager);
        // The lock flag comes with the lists rebuilt from the store.
        m_manager->loadFromDatabase();
        settle(*m_manager);
    }

    // Answers the save dialog with `fileName` in `folder`.
    static void answerSavePanel(QObject* context, const QString& folder, const QString& fileName)
    {
        onceModal(context, [=](QWidget* modal) {
            auto* panel = qobject_cast<QFileDialog*>(modal);
            QVERIFY(panel);
            panel->setDirectory(folder);
            panel->selectFile(fileName);
            static_cast<QDialog*>(panel)->accept();
        });
    }

private slots:
    void init() { startPage(); }
    void cleanup() { endPage(); }

    // An edit typed just before another row is chosen belongs to the row it
    // was typed in, whatever the next row holds.
    void pendingEditIsSavedToTheItemItWasMadeOn()
    {
        m_manager->addItem(picture(Qt::blue, 16), ClipboardItemType::image);
        clock->advance(1000);
        addTexts({QStringLiteral("draft")});
        ClipboardViewController& view = makePage();
        const ClipboardItemPtr text = m_manager->historySnapshot().front();
        const ClipboardItemPtr image = m_manager->historySnapshot().back();
        view.selectRow(rowOf(text->id));
        QCOMPARE(view.previewTextView->toPlainText(), QStringLiteral("draft"));

        view.previewTextView->setFocus();
        view.previewTextView->moveCursor(QTextCursor::End);
        QTest::keyClicks(view.previewTextView, QStringLiteral(" two"));
        view.selectRow(rowOf(image->id));
        settlePage();

        QTRY_COMPARE(ClipboardManagerFixture::text(historyItem(text->id)), QStringLiteral("draft two"));
        const ClipboardItemPtr imageAfter = historyItem(image->id);
        QVERIFY(imageAfter);
        QCOMPARE(imageAfter->type, ClipboardItemType::image);
        QVERIFY(!imageAfter->name);
    }

    void nameFieldRenamesAfterThePause_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::newRow("name") << QStringLiteral("Work notes") << std::optional<QString>(QStringLiteral("Work notes"));
        QTest::newRow("spaces only") << QStringLiteral("   ") << std::optional<QString>();
        const QString rightToLeft = QStringLiteral("\u05e9\u05dc\u05d5\u05dd");
        QTest::newRow("right to left") << rightToLeft << std::optional<QString>(rightToLeft);
    }
    void nameFieldRenamesAfterThePause()
    {
        QFETCH(QString, typed);
        QFETCH(std::optional<QString>, stored);
        addTexts({QStringLiteral("body text")});
        ClipboardViewController& view = makePage();
        const QUuid id = m_manager->historySnapshot().front()->id;
        view.nameField->setFocus();
        // As typed: an edit of the field, not a load.
        view.nameField->insert(typed);
        settlePage();
        QTRY_COMPARE(historyItem(id)->name.value_or(QString()), stored.value_or(QString()));
        // A rename keeps the text as stored.
        QCOMPARE(ClipboardManagerFixture::text(historyItem(id)), QStringLiteral("body text"));
    }

    void lockedRowShowsTheOverlayOverAnEmptyPreview()
    {
        addTexts({QStringLiteral("open"), QStringLiteral("secret")});
        const QUuid secret = m_manager->historySnapshot().front()->id;
        const QUuid open = m_manager->historySnapshot().back()->id;
        lock(secret);
        ClipboardViewController& view = makePage();
        view.selectRow(rowOf(secret));
        QVERIFY(view.passwordOverlayIsShown());
        QCOMPARE(view.previewTextView->toPlainText(), QString());
        QVERIFY(view.previewTextView->isReadOnly());

        // Another row takes the overlay away; coming back brings it again.
        view.selectRow(rowOf(open));
        QVERIFY(!view.passwordOverlayIsShown());
        QCOMPARE(view.previewTextView->toPlainText(), QStringLiteral("open"));
        view.selectRow(rowOf(secret));
        QVERIFY(view.passwordOverlayIsShown());
    }

    void saveAsFromARowsMenuWritesTheRowsPicture_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("png") << QStringLiteral("saved.png") << QByteArray("png");
        QTest::newRow("jpeg") << QStringLiteral("saved.jpg") << QByteArray("jpeg");
    }
    void saveAsFromARowsMenuWritesTheRowsPicture()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, format);
        m_manager->addItem(picture(Qt::darkGreen, 24), ClipboardItemType::image);
        clock->advance(1000);
        addTexts({QStringLiteral("text in the preview")});
        ClipboardViewController& view = makePage();
        QVERIFY(QTest::qWaitForWindowActive(&view, ZX_TRY_TIMEOUT_MS));
        const QUuid imageId = m_manager->historySnapshot().back()->id;
        // The preview shows the text; the row's menu is the image's.
        view.selectRow(rowOf(page->filteredItems().front()->id));

        QTemporaryDir folder;
        QSignalSpy finished(&view.sharing(), &ClipboardSharing::saveFinished);
        answerSavePanel(&view, folder.path(), fileName);
        QSignalSpy opened(&view.sharing(), &ClipboardSharing::menuOpened);
        ShareMenu* menu = view.shareRow(rowOf(imageId));
        // A stored picture is read off the main thread before its menu opens.
        if (!menu) {
            QTRY_COMPARE(opened.size(), 1);
            menu = opened[0][0].value<ShareMenu*>();
        }
        QVERIFY(menu);
        QAction* saveAs = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == ShareMenu::saveAsTitle)
                saveAs = action;
        QVERIFY(saveAs);
        saveAs->trigger();
        QTRY_COMPARE(finished.size(), 1);
        QImageReader reader(folder.filePath(fileName));
        reader.setDecideFormatFromContent(true);
        QCOMPARE(reader.format(), format);
        QCOMPARE(reader.size(), QSize(24, 24));
    }
};

ZX_TEST_MAIN(TestClipboardViewControllerPreview)
#include "TestClipboardViewControllerPreview.moc"
