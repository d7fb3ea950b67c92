/*
 * Drives the preview pane through selection changes, typing, image and long text loading, and the
 * password overlay, then compares what the pane shows with what the manager holds. Each test adds
 * items, calls makePane with an autosave interval, selects with showItem and sends key events. A
 * 20 ms interval lets autosave fire during the test; an hour keeps it out of the way so that only
 * an explicit save or a selection change can store. Results that arrive later are awaited through
 * the pane's signals, and the test plays the controller by calling showItem again after a lock
 * change.
 */
#include "ClipboardViewFixture.h"
#include "HeldMove.h"
#include "ClipboardView/ClipboardPreviewPane.h"
#include "ClipboardView/PasswordOverlay.h"
#include "TestMain.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>

// Lets overlayTabOrder pass the action through a test data column, which stores its values as meta
// types.
Q_DECLARE_METATYPE(PasswordFlow::Action)

// The preview pane offscreen, with real key events, against a real manager
// on a real SQLite file.
class TestClipboardPreviewPane : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    std::unique_ptr<QWidget> m_window;
    // Owned by the window through its layout, so it dangles as soon as m_window is reset.
    ClipboardPreviewPane* m_pane = nullptr;
    QTemporaryDir m_dir;

    // Call it after init has made the manager, since the pane is built on it. The interval is set
    // before any item is shown, so it applies to the first edit. A failed QVERIFY in here leaves
    // only this helper; the calling test runs on.
    void makePane(int intervalMs)
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(700, 500);
        auto* layout = new QVBoxLayout(m_window.get());
        m_pane = new ClipboardPreviewPane(*m_manager, *pool);
        m_pane->autoSave.intervalMs = intervalMs;
        layout->addWidget(m_pane);
        m_window->show();
        // Without an active window QApplication::focusWidget() returns null, and the tests that
        // send keys to focused() depend on it.
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get(), ZX_TRY_TIMEOUT_MS));
    }

    static QWidget* focused() { return QApplication::focusWidget(); }

private slots:
    void init()
    {
        startTest();
        m_manager = makeManager();
    }

    void cleanup()
    {
        // The pane was constructed with references to the manager and the pool, so the window that
        // owns it goes first, then the manager, and the fixture ends last.
        m_window.reset();
        m_pane = nullptr;
        m_manager.reset();
        endTest();
    }

    // ---- preview and saving -------------------------------------------------------

    void editFlushedToItsOwnItemOnSelectionChange_data()
    {
        QTest::addColumn<bool>("nextIsImage");
        QTest::newRow("text item next") << false;
        QTest::newRow("image item next") << true;
    }

    void editFlushedToItsOwnItemOnSelectionChange()
    {
        QFETCH(bool, nextIsImage);
        const ClipboardItemPtr a = addText(QStringLiteral("alpha"));
        const ClipboardItemPtr b = nextIsImage ? addImage(picture(Qt::green, 16)) : addText(QStringLiteral("beta"));
        // Only the flush on a selection change may store the edit.
        makePane(60 * 60 * 1000);

        m_pane->showItem(a);
        m_pane->previewTextView->moveCursor(QTextCursor::End);
        QTest::keyClicks(m_pane->previewTextView, QStringLiteral(" edited"));
        QTest::keyClicks(m_pane->nameField, QStringLiteral("A name"));
        // Proves that the typing left unsaved work behind; otherwise the check after the selection
        // change would pass with nothing to flush.
        QVERIFY(m_pane->autoSave.isPending());

        // The flush has to use the item being left, not the one arriving. If it wrote to the new
        // selection, the second item would get "alpha edited" or "A name", which the checks on
        // storedB would catch.
        m_pane->showItem(current(b->id));
        QVERIFY(!m_pane->autoSave.isPending());

        const ClipboardItemPtr storedA = storedItem(a->id);
        QCOMPARE(text(storedA), QStringLiteral("alpha edited"));
        QCOMPARE(storedA->name, std::optional<QString>(QStringLiteral("A name")));
        const ClipboardItemPtr storedB = storedItem(b->id);
        QVERIFY(!storedB->name);
        // For an image the danger is different: text flushed into it could change its type or lose
        // its picture, so both are checked.
        if (nextIsImage) {
            QCOMPARE(storedB->type, ClipboardItemType::image);
            QVERIFY(!storedB->image().isNull());
        } else {
            QCOMPARE(text(storedB), QStringLiteral("beta"));
            QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("beta"));
            QCOMPARE(m_pane->nameField->text(), QString());
        }
    }

    void renameSavedAfterTheInterval()
    {
        const ClipboardItemPtr first = addText(QStringLiteral("  body\n\n"));
        const ClipboardItemPtr second = addText(QStringLiteral("newer"));
        makePane(20);
        QSignalSpy saved(m_pane, &ClipboardPreviewPane::itemSaved);

        m_pane->showItem(current(first->id));
        // The pane shows the text without its outer whitespace, although the stored text keeps it.
        // A save must therefore compare against what was shown, or a mere rename would look like a
        // text edit.
        QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("body"));
        QTest::keyClicks(m_pane->nameField, QStringLiteral(" Notes "));
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(saved.first().first().value<QUuid>(), first->id);
        // The name is trimmed on saving: " Notes " is stored as "Notes".
        QCOMPARE(storedItem(first->id)->name, std::optional<QString>(QStringLiteral("Notes")));
        // A rename leaves the stored text and the item's place alone.
        QCOMPARE(text(storedItem(first->id)), QStringLiteral("  body\n\n"));
        // The item added second is still at the front, so the rename did not reorder the history.
        QCOMPARE(m_manager->historySnapshot().front()->id, second->id);

        // Spaces only remove the name.
        m_pane->nameField->selectAll();
        QTest::keyClicks(m_pane->nameField, QStringLiteral("   "));
        QTRY_COMPARE(saved.count(), 2);
        // Accepts both a missing name and an empty one, since either counts as no name.
        QCOMPARE(storedItem(first->id)->name.value_or(QString()), QString());

        // A text edit stores the edited text and moves the item to the front;
        // the pane keeps the item, now the manager's new instance.
        m_pane->previewTextView->moveCursor(QTextCursor::End);
        QTest::keyClick(m_pane->previewTextView, Qt::Key_Return);
        QTest::keyClicks(m_pane->previewTextView, QStringLiteral("more"));
        QTRY_COMPARE(saved.count(), 3);
        // Once the text is edited, the shown text replaces the stored one, so the leading spaces
        // and trailing newlines of "  body\n\n" are gone.
        QCOMPARE(text(storedItem(first->id)), QStringLiteral("body\nmore"));
        QCOMPARE(m_manager->historySnapshot().front()->id, first->id);
        QCOMPARE(m_pane->currentItem()->id, first->id);
        QCOMPARE(text(m_pane->currentItem()), QStringLiteral("body\nmore"));
        // The saved text becomes the new baseline. With the old one still in place, the pane would
        // go on treating the item as edited.
        QCOMPARE(m_pane->originalPreviewText(), QStringLiteral("body\nmore"));
    }

    void namesWithNewlinesAndRightToLeftSurviveATextEdit()
    {
        const QString name = QStringLiteral("שלום\nעולם");
        const ClipboardItemPtr item = addText(QStringLiteral("text"));
        // The name is set through the manager, and only the text view is typed into. The save must
        // not take the name from what a single-line field makes of it.
        m_manager->renameItem(item, name);
        settle(*m_manager);
        makePane(60 * 60 * 1000);
        m_pane->showItem(current(item->id));
        m_pane->previewTextView->moveCursor(QTextCursor::End);
        QTest::keyClicks(m_pane->previewTextView, QStringLiteral("!"));
        // Saves directly, because the hour-long interval will not elapse during the test.
        m_pane->saveEdits();
        const ClipboardItemPtr stored = storedItem(item->id);
        QCOMPARE(text(stored), QStringLiteral("text!"));
        // The name goes back as it came, line break and direction intact.
        QCOMPARE(stored->name, std::optional<QString>(name));
    }

    void noSelection()
    {
        makePane(20);
        // Showing an item first fills the pane and reveals the Share button, so the checks below
        // prove that the empty selection really clears them.
        m_pane->showItem(addText(QStringLiteral("x")));
        QVERIFY(!m_pane->toolbarShareButton->isHidden());
        m_pane->showItem(nullptr);
        QCOMPARE(m_pane->nameField->text(), QString());
        QCOMPARE(m_pane->nameField->placeholderText(), QStringLiteral("No selection"));
        QVERIFY(m_pane->nameField->isReadOnly());
        QVERIFY(m_pane->toolbarShareButton->isHidden());
        QCOMPARE(m_pane->previewTextView->toPlainText(), QString());
        QVERIFY(!m_pane->currentItem());
    }

    void images_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<bool>("shown");
        QTest::newRow("small picture") << QSize(40, 30) << false << true;
        QTest::newRow("larger than the preview size") << QSize(3000, 1500) << false << true;
        QTest::newRow("file unreadable") << QSize(40, 30) << true << false;
    }

    void images()
    {
        QFETCH(QSize, size);
        QFETCH(bool, corrupt);
        QFETCH(bool, shown);
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const ClipboardItemPtr item = addImage(image);
        // Guards the dereference of the optional path below.
        QVERIFY(item->imageFilePath());
        if (corrupt) {
            // The file stays in place with contents no decoder accepts, unlike the missing file in
            // imageFileGoneAndRenamed. Leaving this block closes the file and flushes the bytes
            // before the pane reads it.
            QFile file(*item->imageFilePath());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("not a picture");
        }
        makePane(20);
        // Created before showItem so that no signal can be missed. The signal is also expected
        // when decoding fails, so all three cases can wait for it.
        QSignalSpy loaded(m_pane, &ClipboardPreviewPane::previewLoaded);
        m_pane->showItem(item);
        // Decoded off the main thread: nothing is there yet.
        QVERIFY(m_pane->previewImageView->isHidden());
        QTRY_COMPARE(loaded.count(), 1);
        QCOMPARE(!m_pane->previewImageView->isHidden(), shown);
        QCOMPARE(m_pane->previewTextView->isHidden(), shown);
        if (shown) {
            QVERIFY(m_pane->previewImage().width() <= ClipboardPreviewPane::maximumImageSide);
            QVERIFY(m_pane->previewImage().height() <= ClipboardPreviewPane::maximumImageSide);
            // With S as the maximum side, 3000 x 1500 shrinks to S by S/2. A 40 x 30 picture would
            // be scaled up to S by 3S/4, and boundedTo brings it back to 40 x 30, so small
            // pictures are not enlarged.
            QCOMPARE(m_pane->previewImage().size(),
                     size.scaled(QSize(ClipboardPreviewPane::maximumImageSide, ClipboardPreviewPane::maximumImageSide),
                                 Qt::KeepAspectRatio)
                         .boundedTo(size));
        } else {
            QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("📷 Image (Unable to display)"));
            QVERIFY(m_pane->previewTextView->isReadOnly());
        }
    }

    void imageFileGoneAndRenamed()
    {
        const ClipboardItemPtr item = addImage(picture(Qt::red, 8));
        QVERIFY(QFile::remove(*item->imageFilePath()));
        makePane(20);
        QSignalSpy saved(m_pane, &ClipboardPreviewPane::itemSaved);
        m_pane->showItem(item);
        // There is no wait here: a missing file is noticed within showItem itself, while an
        // unreadable one is found out only after the decode attempt.
        QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("📷 Image (Unable to display)"));
        QVERIFY(m_pane->previewTextView->isReadOnly());
        QVERIFY(m_pane->previewImageView->isHidden());
        // The name field works even though the preview is read-only, and the rename must neither
        // need the file nor turn the item into text.
        QTest::keyClicks(m_pane->nameField, QStringLiteral("Gone"));
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(current(item->id)->name, std::optional<QString>(QStringLiteral("Gone")));
        QCOMPARE(current(item->id)->type, ClipboardItemType::image);
    }

    void hugeImageNeverDecodedOnTheMainThread()
    {
        // 20,000 x 20,000 pixels, small on disk.
        QImage huge(20000, 20000, QImage::Format_Mono);
        // One bit per pixel gives 2,500 bytes a row, so 50,000,000 bytes in memory here. Expanded
        // to 32 bits per pixel it would take 1.6 GB.
        huge.fill(0);
        const QString path = m_dir.filePath(QStringLiteral("huge.png"));
        QVERIFY(huge.save(path));
        // Releases the source pixels before the pane starts its own decode.
        huge = QImage();
        auto made = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(),
                                        QDateTime::currentDateTimeUtc());
        // This item is handed straight to the pane and is not added to the manager, so only the
        // preview path is exercised.
        made->_imagePath = path;
        makePane(20);
        QSignalSpy loaded(m_pane, &ClipboardPreviewPane::previewLoaded);
        m_pane->showItem(made);
        QVERIFY(m_pane->previewImageView->isHidden());
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 30000);
        // Either a picture scaled to the preview's bound, or the read-only
        // notice when the decoder refuses that many pixels.
        if (m_pane->previewImageView->isHidden()) {
            QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("📷 Image (Unable to display)"));
        } else {
            QVERIFY(m_pane->previewImage().width() <= ClipboardPreviewPane::maximumImageSide);
        }
    }

    void largeTextLoadedInSlices()
    {
        QString big;
        big.reserve(10 * 1024 * 1024);
        const QString line = QStringLiteral("0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n");
        // Each line has 65 characters, so the loop stops after 161,320 lines at 10,485,800
        // characters, the first multiple of 65 that reaches 10,485,760.
        while (big.size() < 10 * 1024 * 1024)
            big += line;
        // Ending on a word instead of a newline matters twice: trimming has nothing to remove, so
        // the sizes can be compared exactly, and the word shows that the last slice arrived.
        big += QStringLiteral("end");
        const ClipboardItemPtr item = addText(big);
        const ClipboardItemPtr other = addText(QStringLiteral("small"));
        makePane(60 * 60 * 1000);
        QSignalSpy loaded(m_pane, &ClipboardPreviewPane::previewLoaded);

        m_pane->showItem(current(item->id));
        // Holds right after showItem because the event loop has not run since. Read-only matters
        // meanwhile, as typing into a half-loaded text would mix with the slices still to come.
        QVERIFY(m_pane->isLoadingText());
        QVERIFY(m_pane->previewTextView->isReadOnly());
        // A rename while it loads stores the name and leaves the text alone.
        QTest::keyClicks(m_pane->nameField, QStringLiteral("Big"));
        // At this point the view holds at most part of the text. Saving it as the item's content
        // would cut the item short, so the size is compared below.
        m_pane->saveEdits();
        QCOMPARE(storedItem(item->id)->name, std::optional<QString>(QStringLiteral("Big")));
        QCOMPARE(text(current(item->id)).size(), big.size());

        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 30000);
        QVERIFY(!m_pane->isLoadingText());
        QVERIFY(!m_pane->previewTextView->isReadOnly());
        // QTextDocument counts the final paragraph separator as a character, hence the minus one.
        QCOMPARE(m_pane->previewTextView->document()->characterCount() - 1, big.size());
        QVERIFY(m_pane->previewTextView->toPlainText().endsWith(QStringLiteral("end")));

        // A load overtaken by another selection never lands.
        m_pane->showItem(current(item->id));
        m_pane->showItem(current(other->id));
        QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("small"));
        QTest::qWait(0);
        // The first drain runs what is already queued, then the background work is waited for, and
        // the second drain delivers whatever that work posted back. Without it a late slice could
        // arrive after the final check and go unnoticed.
        TestEnvironment::drainMainQueue();
        QVERIFY(Dispatch::waitForGlobalWork(30000));
        TestEnvironment::drainMainQueue();
        QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("small"));
    }

    // ---- locked items ---------------------------------------------------------------

    void lockedRowOpensTheUnlockOverlay()
    {
        const ClipboardItemPtr item = lockedText(QStringLiteral("secret"), QStringLiteral("pw"));
        QVERIFY(item);
        makePane(20);
        QSignalSpy changed(m_pane, &ClipboardPreviewPane::lockStateChanged);

        m_pane->showItem(current(item->id));
        PasswordOverlay* overlay = m_pane->passwordOverlay();
        QVERIFY(overlay);
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->titleLabel->text(), QStringLiteral("Unlock"));
        QCOMPARE(overlay->primaryButton->text(), QStringLiteral("Unlock"));
        // Unlocking asks for one password; the confirmation field belongs to the set action.
        QVERIFY(overlay->passwordConfirmField->isHidden());
        QCOMPARE(m_pane->previewTextView->toPlainText(), QString());
        QVERIFY(m_pane->previewTextView->isReadOnly());
        // It covers the preview, not the toolbar.
        QTRY_COMPARE(overlay->geometry(), m_pane->previewTextView->geometry());
        QVERIFY(overlay->mapTo(m_pane, QPoint(0, 0)).y() > m_pane->previewToolbar->geometry().bottom());
        QTRY_COMPARE(focused(), overlay->passwordField);

        // The stored hash is read off the main thread, then answered.
        QTest::keyClick(focused(), Qt::Key_Return);
        QTRY_COMPARE(overlay->message(), QStringLiteral("Wrong password"));
        // Clears the old message; otherwise the next wait would succeed at once on the previous
        // answer. "PW" against "pw" then shows that case counts.
        overlay->showMessage(QString());
        QTest::keyClicks(focused(), QStringLiteral("PW"));
        QTest::keyClick(focused(), Qt::Key_Return);
        QTRY_COMPARE(overlay->message(), QStringLiteral("Wrong password"));
        QCOMPARE(overlay->passwordField->text(), QStringLiteral("PW"));
        QCOMPARE(changed.count(), 0);

        // The name field stays usable: renaming needs no unlock.
        QTest::keyClicks(m_pane->nameField, QStringLiteral("Vault"));
        QTRY_COMPARE(current(item->id)->name, std::optional<QString>(QStringLiteral("Vault")));
        QVERIFY(!m_manager->isItemUnlocked(item->id));
        // The preview is empty while the item is locked, so a rename that also saved the preview
        // text would wipe the secret.
        QCOMPARE(text(storedItem(item->id)), QStringLiteral("secret"));

        overlay->passwordField->setFocus();
        // A rejected password stays in the field, so without clearing it the next attempt would be
        // "PWpw".
        overlay->passwordField->clear();
        QTest::keyClicks(overlay->passwordField, QStringLiteral("pw"));
        QTest::keyClick(overlay->passwordField, Qt::Key_Return);
        QTRY_COMPARE(changed.count(), 1);
        // The pane has dropped its overlay, so the local overlay pointer must not be used from
        // here on.
        QVERIFY(!m_pane->passwordOverlay());
        QVERIFY(m_manager->isItemUnlocked(item->id));
        // The controller answers by showing the selection again.
        m_pane->showItem(current(item->id));
        QVERIFY(!m_pane->passwordOverlay());
        QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("secret"));
        QVERIFY(!m_pane->previewTextView->isReadOnly());

        // Lock on the previewed item brings the overlay back at once.
        m_pane->lockItem(current(item->id));
        // The signal is emitted within lockItem, so no wait is needed. The pane leaves reopening
        // the overlay to the showItem call that follows.
        QCOMPARE(changed.count(), 2);
        m_pane->showItem(current(item->id));
        QVERIFY(m_pane->passwordOverlay());
    }

    void overlayTabOrder_data()
    {
        QTest::addColumn<PasswordFlow::Action>("action");
        QTest::newRow("set") << PasswordFlow::Action::set;
        QTest::newRow("unlock") << PasswordFlow::Action::unlock;
    }

    void overlayTabOrder()
    {
        QFETCH(PasswordFlow::Action, action);
        const ClipboardItemPtr item = addText(QStringLiteral("x"));
        makePane(20);
        m_pane->showItem(item);
        // The overlay is opened directly, so the unlock form can be tested on an item that has no
        // password.
        m_pane->showPasswordOverlay(action, item);
        PasswordOverlay* overlay = m_pane->passwordOverlay();
        QVERIFY(overlay);
        QList<QWidget*> loop{overlay->passwordField};
        if (action == PasswordFlow::Action::set)
            loop << overlay->passwordConfirmField;
        // The password field stands at both ends to test the wrap-around. Set gives password,
        // confirm, primary, cancel, password; unlock is the same without confirm.
        loop << overlay->primaryButton << overlay->cancelButton << overlay->passwordField;
        QTRY_COMPARE(focused(), loop.front());
        for (qsizetype i = 1; i < loop.size(); ++i) {
            QTest::keyClick(focused(), Qt::Key_Tab);
            QCOMPARE(focused(), loop.at(i));
        }
        // Focus is back on the first field, the last entry of the list, so the backward walk
        // starts one before it, at Cancel, and ends on the password field.
        for (qsizetype i = loop.size() - 2; i >= 0; --i) {
            QTest::keyClick(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
            QCOMPARE(focused(), loop.at(i));
        }
        // Cancel removes it and leaves the preview as it was.
        QTest::keyClick(overlay->passwordField, Qt::Key_Tab);
        QTest::keyClick(focused(), Qt::Key_Tab);
        if (action == PasswordFlow::Action::set)
            QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focused(), overlay->cancelButton);
        QTest::keyClick(focused(), Qt::Key_Space);
        QVERIFY(!m_pane->passwordOverlay());
        QCOMPARE(m_pane->previewTextView->toPlainText(), QStringLiteral("x"));
    }

    void setPasswordActsOnTheRowItem()
    {
        const ClipboardItemPtr row = addText(QStringLiteral("row item"));
        const ClipboardItemPtr shown = addText(QStringLiteral("shown item"));
        makePane(20);
        QSignalSpy changed(m_pane, &ClipboardPreviewPane::lockStateChanged);
        m_pane->showItem(shown);
        // The overlay is opened for an item other than the one previewed, as from a row's menu.
        // The password must go to that row, which the signal's id and both isLocked checks
        // confirm.
        m_pane->showPasswordOverlay(PasswordFlow::Action::set, row);
        PasswordOverlay* overlay = m_pane->passwordOverlay();
        QCOMPARE(overlay->titleLabel->text(), QStringLiteral("Set Password"));
        QCOMPARE(overlay->primaryButton->text(), QStringLiteral("Set"));
        QTRY_COMPARE(focused(), overlay->passwordField);

        QTest::keyClick(focused(), Qt::Key_Return);
        // The empty and mismatch messages are there as soon as the key is handled, so these are
        // plain compares. Only the accepted password below needs a wait.
        QCOMPARE(overlay->message(), QStringLiteral("Enter a password"));
        QTest::keyClicks(focused(), QStringLiteral("one"));
        QTest::keyClick(focused(), Qt::Key_Tab);
        QTest::keyClicks(focused(), QStringLiteral("two"));
        QTest::keyClick(focused(), Qt::Key_Return);
        QCOMPARE(overlay->message(), QStringLiteral("Passwords don't match"));
        // Only the confirmation is retyped; the first field still holds "one".
        overlay->passwordConfirmField->clear();
        QTest::keyClicks(overlay->passwordConfirmField, QStringLiteral("one"));
        // The primary button's key equivalent: Return with the button focused.
        overlay->primaryButton->setFocus();
        QTest::keyClick(overlay->primaryButton, Qt::Key_Return);

        // Stored off the main thread, then answered.
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().value<QUuid>(), row->id);
        QVERIFY(!m_pane->passwordOverlay());
        // Locked at once (the row menu then offers Lock), unlocked for the run.
        QVERIFY(current(row->id)->isLocked);
        QVERIFY(m_manager->isItemUnlocked(row->id));
        QVERIFY(!current(shown->id)->isLocked);
    }

    // Remove Password answers later (its write may wait for a move of the
    // database): an overlay opened for another item meanwhile stays open.
    void removePasswordAnswersOnlyItsOwnOverlay()
    {
        const ClipboardItemPtr locked = lockedText(QStringLiteral("secret"), QStringLiteral("pw"));
        QVERIFY(locked);
        // Unlocked first, so that showing the item opens no overlay of its own and the only
        // overlay in play is the one for the other item.
        m_manager->unlockItem(locked->id);
        const ClipboardItemPtr other = addText(QStringLiteral("other"));
        makePane(20);
        QSignalSpy changed(m_pane, &ClipboardPreviewPane::lockStateChanged);
        m_pane->showItem(current(locked->id));

        // A QPointer turns null if the pane deletes the overlay, so the check after the removal
        // can tell a surviving overlay from a deleted one.
        QPointer<PasswordOverlay> overlay;
        {
            // While the move is held, the removal cannot finish, which the zero signal count
            // confirms. The end of the block lets it go, so the answer arrives when another item
            // and its overlay are already showing.
            HeldMove move(*pool);
            QVERIFY(move.waitUntilHeld());
            m_pane->removePassword(current(locked->id));
            m_pane->showItem(other);
            m_pane->showPasswordOverlay(PasswordFlow::Action::set, other);
            overlay = m_pane->passwordOverlay();
            QVERIFY(overlay);
            QCOMPARE(changed.count(), 0);
        }
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().value<QUuid>(), locked->id);
        QVERIFY(!current(locked->id)->isLocked);
        QVERIFY(overlay);
        // The very same overlay must still be open, not one closed and opened again, or a password
        // being typed would be lost.
        QCOMPARE(m_pane->passwordOverlay(), overlay.data());
    }

    void failedSetKeepsTheOverlayOpen()
    {
        // An item the store never got: the write fails.
        auto unstored = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, QStringLiteral("loose"),
                                            QDateTime::currentDateTimeUtc());
        makePane(20);
        QSignalSpy changed(m_pane, &ClipboardPreviewPane::lockStateChanged);
        m_pane->showItem(unstored);
        m_pane->showPasswordOverlay(PasswordFlow::Action::set, unstored);
        PasswordOverlay* overlay = m_pane->passwordOverlay();
        QTest::keyClicks(overlay->passwordField, QStringLiteral("pw"));
        QTest::keyClicks(overlay->passwordConfirmField, QStringLiteral("pw"));
        QTest::keyClick(overlay->passwordConfirmField, Qt::Key_Return);
        // Both fields match, so the form's own checks pass and the failure comes back later from
        // the write.
        QTRY_COMPARE(overlay->message(), PasswordFlow::setFailedMessage());
        QCOMPARE(m_pane->passwordOverlay(), overlay);
        QCOMPARE(changed.count(), 0);
        // A failed write must not leave the id marked as unlocked, and no lock change may be
        // announced.
        QVERIFY(!m_manager->isItemUnlocked(unstored->id));
    }
};

ZX_TEST_MAIN(TestClipboardPreviewPane)
#include "TestClipboardPreviewPane.moc"
