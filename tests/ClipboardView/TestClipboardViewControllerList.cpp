/*
 * Runs the page's list against the fixture's manager and store, from adding items to what is
 * shown, put on the pasteboard or pasted. Items go in through addTexts or the manager, settle
 * waits for the manager's work, and then the page is made. Tests of Return make the page hidden
 * and hand it to Shell, which puts it into a main window with an AppDelegate and counts pastes.
 * Typed searches and store updates arrive late and are polled. The history is newest first, so the
 * last text added is row 0 and back() is the oldest item.
 */
#include "ClipboardViewFixture.h"
#include "Kit/FullAreaButton.h"
#include "RecordingPasteSynthesizer.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestMain.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include "Kit/FavoritesTableView.h"
#include <QPlainTextEdit>

// The Clipboard page's list over a real manager and store: what the page
// shows when it appears, typing a search, the Favorites tab, Space,
// Return pasting the chosen rows back through the shell, and what locked
// rows tell assistive technology.
class TestClipboardViewControllerList : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    QStringList rowTexts() const
    {
        // Reads the items the page has filtered, in row order, and not what the view paints. It
        // needs a page to exist.
        QStringList texts;
        for (const ClipboardItemPtr& item : page->filteredItems())
            texts << text(item);
        return texts;
    }

    // The shell's main window showing the page, as the application has it.
    struct Shell {
        // Setting the page as content puts it under the window, although the fixture still holds
        // it. The delay of 0 keeps the tests from waiting for the paste.
        explicit Shell(ClipboardViewController& page)
        {
            main.setContentWidget(&page);
            main.resize(1000, 600);
            delegate.window = &main;
            delegate.pasteDelayIntervalMs = 0;
            main.show();
        }
        ~Shell()
        {
            // Members are destroyed in reverse order, the window before the delegate, so the
            // delegate lets go of its pointer first. The page is then taken out of the window: a
            // parent deletes its children, and the fixture would delete the page a second time.
            delegate.window = nullptr;
            // The fixture owns the page.
            if (QWidget* content = main.contentWidget())
                content->setParent(nullptr);
        }
        // Declared first, so it exists before the delegate and outlives it.
        RecordingPasteSynthesizer paste;
        AppDelegate delegate;
        KeyableWindow main;
    };

private slots:
    void init() { startPage(); }
    void cleanup() { endPage(); }

    void appearingShowsTheNewestFirstWithRowZeroInThePreview()
    {
        // Added oldest first; the list shows them the other way round.
        addTexts({QStringLiteral("oldest"), QStringLiteral("middle"), QStringLiteral("newest")});
        ClipboardViewController& view = makePage();
        QCOMPARE(rowTexts(), (QStringList{"newest", "middle", "oldest"}));
        QCOMPARE(view.statusLabel->text(), QStringLiteral("3 items"));
        // Row 0 is selected and previewed without any key or click, just because the page
        // appeared.
        QCOMPARE(view.selectedRows(), QList<int>{0});
        QCOMPARE(view.previewTextView->toPlainText(), QStringLiteral("newest"));
        QVERIFY(view.toolbarShareButton->isVisible());

        // A search, the Favorites tab and another row: the next appearance
        // starts afresh.
        view.searchField->setText(QStringLiteral("mid"));
        view.showFavoritesTab();
        view.selectRow(0);
        // Hiding and showing is what triggers the reset; the page object stays the same, so
        // leftovers of the three changes above would show.
        view.hide();
        view.show();
        QCOMPARE(view.searchField->text(), QString());
        QCOMPARE(view.activeListFilter(), ClipboardListFilter::recent);
        QCOMPARE(rowTexts(), (QStringList{"newest", "middle", "oldest"}));
        QCOMPARE(view.selectedRows(), QList<int>{0});
        QCOMPARE(view.focusWidget(), view.searchField);
    }

    // A copied picture in the list: once it is stored, the rows let go of
    // its decoded pixels as the history does, and the preview then shows it
    // from its file.
    void aStoredPictureIsShownFromItsFile()
    {
        ClipboardViewController& view = makePage();
        // QImage shares its pixels between copies. As long as the manager or a row keeps a copy,
        // this local one is not detached, which makes isDetached a measure of who still holds the
        // pixels.
        const QImage image = picture(Qt::cyan, 64);
        QVERIFY(m_manager->addItem(image, ClipboardItemType::image));
        settlePage();
        QCOMPARE(page->filteredItems().size(), 1);
        // The row's item no longer has a QImage as content once the picture is stored.
        QVERIFY(page->filteredItems().front()->_content.typeId() != QMetaType::QImage);
        QTRY_VERIFY(image.isDetached());

        view.selectRow(0);
        QTRY_VERIFY(view.previewImageView->isVisible());
        // Still detached while the picture is on show, so the preview works with pixels of its
        // own, not with the copied ones.
        QVERIFY(image.isDetached());
    }

    void typingSearchesTheStoreAfterTheDebounce()
    {
        addTexts({QStringLiteral("invoice for the harbour office"), QStringLiteral("meeting notes"),
                  QStringLiteral("deploy the release")});
        ClipboardViewController& view = makePage();
        view.searchField->setFocus();
        QTest::keyClicks(view.searchField, QStringLiteral("harb"));
        // "harb" is the start of a word in the middle of the text, so the search matches word
        // beginnings. The result is polled because the query waits for the debounce.
        QTRY_COMPARE(rowTexts(), QStringList{"invoice for the harbour office"});
        QCOMPARE(view.statusLabel->text(), QStringLiteral("1 item"));

        // Characters the full-text syntax would choke on reach no error.
        for (const QString& query : {QStringLiteral("\""), QStringLiteral("*"), QStringLiteral("NEAR("),
                                     QStringLiteral("-"), QStringLiteral("'; DROP TABLE event; --")}) {
            view.searchField->clear();
            // These queries match none of the three texts, so a count of zero is the right answer
            // for each.
            QTest::keyClicks(view.searchField, query);
            QTRY_COMPARE(view.statusLabel->text(), QStringLiteral("0 items"));
        }

        view.searchField->clear();
        QTest::keyClick(view.searchField, Qt::Key_Backspace);
        // With the search empty, the three items are listed again.
        QTRY_COMPARE(rowTexts().size(), 3);
    }

    void favoritesTabListsFavouritesAndFiltersThemIgnoringCase()
    {
        addTexts({QStringLiteral("plain"), QStringLiteral("a starred Word"), QStringLiteral("another star")});
        for (const ClipboardItemPtr& item : m_manager->historySnapshot()) {
            // "star" occurs in two of the three texts, also inside "starred", so the Favorites tab
            // must list two rows.
            if (text(item).contains(QStringLiteral("star")))
                m_manager->toggleFavorite(item);
        }
        settle(*m_manager);
        ClipboardViewController& view = makePage();
        QTest::mouseClick(view.favoritesButton, Qt::LeftButton);
        // Compared at once: a click on the tab fills the list directly, while the typed search
        // below has to be polled.
        QCOMPARE(rowTexts().size(), 2);
        QCOMPARE(view.favoritesTab->palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(!view.recentTab->autoFillBackground());

        view.searchField->setFocus();
        QTest::keyClicks(view.searchField, QStringLiteral("WORD"));
        QTRY_COMPARE(rowTexts(), QStringList{"a starred Word"});
        // Back on Recent the search text stays and filters the history.
        QTest::mouseClick(view.recentButton, Qt::LeftButton);
        QTRY_COMPARE(rowTexts(), QStringList{"a starred Word"});
    }

    // Return pastes the selected row's item. A search, the Favorites tab or
    // a new copy puts another item in the selected row; the preview then
    // shows that item, not the one it showed before.
    void thePreviewShowsTheSelectedRowsItem_data()
    {
        // The column is an action or a query: "favorites" and "copy" are handled by name in the
        // test, and other values are typed into the search field.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("shown");
        const QString fox = QStringLiteral("the quick brown fox jumps over the lazy dog");
        QTest::newRow("search for the fox") << "lazy" << fox;
        QTest::newRow("search for the link") << "example" << "https://example.com/page";
        QTest::newRow("Favorites tab") << "favorites" << fox;
        QTest::newRow("a new copy") << "copy" << "just copied";
    }
    void thePreviewShowsTheSelectedRowsItem()
    {
        QFETCH(QString, change);
        QFETCH(QString, shown);
        addTexts({QStringLiteral("the quick brown fox jumps over the lazy dog"), QStringLiteral("https://example.com/page"),
                  QStringLiteral("meeting notes")});
        // back() is the fox text, the first one added. As the sole favourite it becomes row 0 on
        // the Favorites tab.
        m_manager->toggleFavorite(m_manager->historySnapshot().back());
        settle(*m_manager);
        ClipboardViewController& view = makePage();
        QCOMPARE(view.selectedRows(), QList<int>{0});
        // The starting preview differs from what each row expects later, so a preview that was not
        // refreshed cannot pass.
        QCOMPARE(view.previewTextView->toPlainText(), QStringLiteral("meeting notes"));

        if (change == "favorites") {
            QTest::mouseClick(view.favoritesButton, Qt::LeftButton);
        } else if (change == "copy") {
            m_manager->addItem(QStringLiteral("just copied"), ClipboardItemType::text);
            settlePage();
        } else {
            QTest::keyClicks(view.searchField, change);
        }
        // Once the new item has reached row 0, the selected row number is the same as before. The
        // selection index alone therefore does not reveal that the item changed; the preview has
        // to be compared too.
        QTRY_COMPARE(rowTexts().value(0), shown);
        QCOMPARE(view.selectedRows(), QList<int>{0});
        QCOMPARE(view.previewTextView->toPlainText(), shown);
        QCOMPARE(view.nameField->placeholderText(), QStringLiteral("Enter name..."));
    }

    // An edited text moves to the front of the history; the selection goes
    // with it, so the row Return pastes is still the one being edited, and
    // the edit goes on undisturbed.
    void anEditedItemStaysSelectedWhereItMoves()
    {
        addTexts({QStringLiteral("draft"), QStringLiteral("second"), QStringLiteral("newest")});
        ClipboardViewController& view = makePage();
        QVERIFY(QTest::qWaitForWindowActive(&view, ZX_TRY_TIMEOUT_MS));
        // Row 2 is "draft", the oldest of the three.
        view.selectRow(2);
        QCOMPARE(view.previewTextView->toPlainText(), QStringLiteral("draft"));
        view.previewTextView->setFocus();
        // Without this the typed words would go in at the cursor's place after loading, in front
        // of "draft".
        view.previewTextView->moveCursor(QTextCursor::End);
        QTest::keyClicks(view.previewTextView, QStringLiteral(" two"));
        // No save key is pressed: typing alone leads to the save, which moves the item from row 2
        // to row 0.
        QTRY_COMPARE(rowTexts().value(0), QStringLiteral("draft two"));
        QCOMPARE(view.selectedRows(), QList<int>{0});
        QCOMPARE(view.previewTextView->toPlainText(), QStringLiteral("draft two"));
        // The cursor must stand after the 9 characters of "draft two". Setting the preview's text
        // again would send it back to the start and break the user's typing.
        QCOMPARE(view.previewTextView->textCursor().position(), int(QStringLiteral("draft two").size()));
        QCOMPARE(QApplication::focusWidget(), view.previewTextView);
    }

    void spaceTogglesTheFavouriteAndKeepsTheItemSelected()
    {
        addTexts({QStringLiteral("first"), QStringLiteral("second")});
        ClipboardViewController& view = makePage();
        QVERIFY(QTest::qWaitForWindowActive(&view, ZX_TRY_TIMEOUT_MS));
        view.selectRow(1);
        view.tableView->setFocus();
        QTest::keyClick(view.tableView, Qt::Key_Space);
        // The flag is up directly after the key and falls later, as the last line of the test
        // waits for. In between, the selection must stay on row 1.
        QVERIFY(view.isHandlingSpacebarToggle);
        // Row 1 of two is the oldest item, so back() is the one that was toggled.
        const ClipboardItemPtr first = m_manager->historySnapshot().back();
        QVERIFY(m_manager->isFavorite(*first));
        QCOMPARE(view.selectedRows(), QList<int>{1});
        // The log names the row and the kind, never the copied text.
        QVERIFY(logText().contains("Toggling favorite for item at row 1"));
        QVERIFY(!logText().contains("Toggling favorite for item at row 1: first"));
        QTRY_VERIFY(!view.isHandlingSpacebarToggle);
    }

    void returnPastesTheSelectedRowWhereTheUserCameFrom()
    {
        addTexts({QStringLiteral("older"), QStringLiteral("newer")});
        // The page stays hidden until Shell has put it into the main window.
        makePage(false);
        Shell shell(*page);
        QVERIFY(QTest::qWaitForWindowActive(&shell.main, ZX_TRY_TIMEOUT_MS));
        page->selectRow(1);
        // The key goes to the search field, yet it acts on the row selected in the list.
        QTest::keyClick(page->searchField, Qt::Key_Return);
        QVERIFY(!shell.main.isVisible());
        // The text is on the pasteboard as soon as the key returns, but the paste itself comes
        // later even with a delay of 0, so it is polled.
        QCOMPARE(pasteboard.text, std::optional<QString>(QStringLiteral("older")));
        QTRY_COMPARE(shell.paste.pastes, 1);
        // The pasted item went to the top of the history.
        QCOMPARE(text(m_manager->historySnapshot().front()), QStringLiteral("older"));
    }

    void returnWithSeveralRowsPastesThemJoined()
    {
        // "  third  " is added first and so ends up in the last row. The rows are joined from top
        // to bottom with newlines, each trimmed: "first\nsecond\nthird".
        addTexts({QStringLiteral("  third  "), QStringLiteral("second"), QStringLiteral("first")});
        makePage(false);
        Shell shell(*page);
        QVERIFY(QTest::qWaitForWindowActive(&shell.main, ZX_TRY_TIMEOUT_MS));
        page->tableView->selectAll();
        // selectAll leaves the selection in the list; moving the focus to the search field must
        // not lose it.
        page->searchField->setFocus();
        QTest::keyClick(page->searchField, Qt::Key_Return);
        QCOMPARE(pasteboard.text, std::optional<QString>(QStringLiteral("first\nsecond\nthird")));
        QTRY_COMPARE(shell.paste.pastes, 1);
        QVERIFY(logText().contains("Combined 3 items into clipboard"));
    }

    void returnOnALockedRowAsksForThePasswordAndPastesNothing()
    {
        addTexts({QStringLiteral("secret")});
        const QUuid id = m_manager->historySnapshot().front()->id;
        // The password has to be in place before the item is locked again, so the outcome is
        // checked first.
        QVERIFY(m_manager->setPassword(id, QStringLiteral("pw")).result());
        m_manager->relockItem(id);
        settle(*m_manager);
        // Reloading replaces the history with what the store holds, as after a start of the
        // application, so the lock tested here comes from stored data.
        m_manager->loadFromDatabase();
        settle(*m_manager);
        // A known text on the pasteboard shows later that nothing was written; an empty one could
        // not tell a cleared pasteboard from an untouched one.
        pasteboard.copyText(QStringLiteral("what was there before"));
        makePage(false);
        Shell shell(*page);
        QVERIFY(QTest::qWaitForWindowActive(&shell.main, ZX_TRY_TIMEOUT_MS));
        page->selectRow(0);
        page->searchField->setFocus();
        QTest::keyClick(page->searchField, Qt::Key_Return);
        // The refusal has four visible parts: the window stays, the pasteboard is unchanged, no
        // paste was counted and the password is asked for.
        QVERIFY(shell.main.isVisible());
        QCOMPARE(pasteboard.text, std::optional<QString>(QStringLiteral("what was there before")));
        QCOMPARE(shell.paste.pastes, 0);
        QVERIFY(page->passwordOverlayIsShown());
    }

    void returnWithSeveralRowsIncludingALockedOneAsksForItsPassword()
    {
        addTexts({QStringLiteral("open"), QStringLiteral("secret")});
        // front() is "secret", the text added last; "open" stays without a password.
        const QUuid id = m_manager->historySnapshot().front()->id;
        QVERIFY(m_manager->setPassword(id, QStringLiteral("pw")).result());
        m_manager->relockItem(id);
        settle(*m_manager);
        pasteboard.copyText(QStringLiteral("what was there before"));
        makePage(false);
        Shell shell(*page);
        QVERIFY(QTest::qWaitForWindowActive(&shell.main, ZX_TRY_TIMEOUT_MS));
        page->tableView->selectAll();
        page->searchField->setFocus();
        QTest::keyClick(page->searchField, Qt::Key_Return);
        QVERIFY(shell.main.isVisible());
        // One locked row stops the whole paste: the text of the open row is not copied either.
        QCOMPARE(pasteboard.text, std::optional<QString>(QStringLiteral("what was there before")));
        QCOMPARE(shell.paste.pastes, 0);
        QVERIFY(page->passwordOverlayIsShown());
    }

    // Locked rows, as after a relaunch, tell assistive technology and every
    // other reader of the list what they show and nothing more: their
    // accessible name (the name, or "Locked item"), description and value,
    // the model's roles, and the preview's text. Unlocked, a row reads as
    // its text.
    void lockedRowsExposeOnlyWhatTheyShow()
    {
        // Both hidden texts contain "SECRET", so one search over the collected strings covers the
        // two items.
        const QString secret = QStringLiteral("SECRET-PIN 4242");
        addText(QStringLiteral("plain words"));
        const ClipboardItemPtr locked = lockedText(secret, QStringLiteral("pw"));
        QVERIFY(locked);
        const ClipboardItemPtr named = lockedText(QStringLiteral("SECRET-IBAN DE00"), QStringLiteral("pw"));
        QVERIFY(named);
        // Gives one locked item a name, so that both forms of a locked row are present: one
        // showing its name and one showing "Locked item".
        m_manager->renameItem(named, QStringLiteral("Bank"));
        settle(*m_manager);
        m_manager->loadFromDatabase();
        makePage();
        // Row 1 is the locked item without a name: the named one was added after it and stands
        // above, the plain text below.
        page->selectRow(1);
        QVERIFY(page->passwordOverlayIsShown());

        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(page->tableView);
        QVERIFY(list);
        // Asks the interface anew on each call, so the same lambda can be used before and after
        // the unlocking.
        const auto rowNames = [list] {
            QStringList names;
            for (int row = 0; row < list->childCount(); ++row)
                names << list->child(row)->text(QAccessible::Name);
            return names;
        };
        QCOMPARE(rowNames(), (QStringList{"Bank", "Locked item", "plain words"}));
        // Collects what a reader could get from the accessible interface, the model's roles and
        // the preview, and is searched once at the end.
        QStringList exposed;
        for (int row = 0; row < list->childCount(); ++row) {
            QAccessibleInterface* cell = list->child(row);
            for (const QAccessible::Text text : {QAccessible::Name, QAccessible::Description, QAccessible::Value,
                                                 QAccessible::Help, QAccessible::Accelerator})
                exposed << cell->text(text);
            const QModelIndex index = page->tableView->model()->index(row, 0);
            for (const int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::StatusTipRole),
                                   int(Qt::WhatsThisRole), int(Qt::AccessibleTextRole),
                                   int(Qt::AccessibleDescriptionRole)})
                exposed << index.data(role).toString();
        }
        QAccessibleInterface* preview = QAccessible::queryAccessibleInterface(page->previewTextView);
        QVERIFY(preview);
        exposed << preview->text(QAccessible::Name) << preview->text(QAccessible::Value)
                << preview->text(QAccessible::Description) << page->previewTextView->toPlainText();
        // On failure the message prints the collected strings, which shows what leaked.
        QVERIFY2(exposed.filter(QStringLiteral("SECRET")).isEmpty(), qPrintable(exposed.join('|')));

        // Unlocking goes by id and affects one item: row 1 now reads as its text, while "Bank"
        // keeps showing its name. The names change without another reload.
        m_manager->unlockItem(locked->id);
        QCOMPARE(rowNames(), (QStringList{"Bank", secret, "plain words"}));
    }
};

// As a Q_OBJECT class in a source file, the test needs its moc code included after the class.
ZX_TEST_MAIN(TestClipboardViewControllerList)
#include "TestClipboardViewControllerList.moc"
