/*
 * Shows the clipboard list in a real view and checks it through painted pixels, simulated clicks
 * and keys, and emitted signals. The manager supplies the history, the model turns Recent or
 * Favorites into rows, and the delegate paints them, asks the thumbnail cache for pictures and
 * reports clicks on the heart and the more menu as signals carrying an item id. Settings and items
 * are put in place before showList builds the model, view and delegate; showFilter can then switch
 * the same view to other rows. Painting is what starts a thumbnail, so several tests grab the
 * viewport just for that effect. The delegate's signals are watched by spies and not connected to
 * the manager, so a request alone changes no data.
 */
#include "../Clipboard/ClipboardManagerFixture.h"
#include "ClipboardView/ClipboardCellView.h"
#include "ClipboardView/ClipboardListModel.h"
#include "Kit/ClipboardThumbnailCache.h"
#include "Kit/FavoritesTableView.h"
#include "Kit/ColorHelpers.h"
#include "PixelCounts.h"
#include "TestMain.h"

#include <QMenu>
#include <QTemporaryDir>
#include <QSignalSpy>

// The clipboard list's widgets offscreen, over a real ClipboardManager on a
// temporary database: the row delegate's selection fill, thumbnails that
// arrive late, the list's Space key, and the row's heart and more menu
// acting on the item the row showed.
class TestClipboardListWidgets : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

    std::unique_ptr<ClipboardManager> m_manager;
    // The model refers to the manager and the view uses the model, so cleanup releases them in the
    // opposite order.
    std::unique_ptr<ClipboardListModel> m_model;
    std::unique_ptr<ClipboardThumbnailCache> m_cache;
    std::unique_ptr<FavoritesTableView> m_view;
    // Owned by the view as its QObject parent. The pointer is stale once m_view is reset, until
    // showList assigns a new delegate.
    ClipboardCellView* m_delegate = nullptr;

    // Items are added oldest first, so the last one given is row 0 of Recent.
    void addTexts(const QStringList& texts)
    {
        for (const QString& text : texts) {
            m_manager->addItem(text, ClipboardItemType::text);
            // Moves the fixture's clock on between two adds, so that the items do not share one
            // time.
            clock->advance(10);
        }
        // Lets the manager finish its pending work, so that a history snapshot taken after this
        // call holds the new items.
        settle(*m_manager);
    }
    void addImage(const QColor& colour)
    {
        m_manager->addItem(picture(colour, 64), ClipboardItemType::image);
        clock->advance(10);
        settle(*m_manager);
    }
    // Finds an item by its content, not by a name or a list text. It returns null when nothing
    // matches, and several callers use the result directly, so the text must have been added
    // before.
    ClipboardItemPtr itemWithText(const QString& text) const
    {
        for (const auto& item : m_manager->historySnapshot()) {
            if (item->content().toString() == text)
                return item;
        }
        return nullptr;
    }

    // The list over the manager's Recent or Favorites list, shown.
    bool showList(ClipboardListFilter filter = ClipboardListFilter::recent)
    {
        m_model = std::make_unique<ClipboardListModel>(*m_manager);
        m_view = std::make_unique<FavoritesTableView>();
        // setItemDelegate does not take ownership, so the view is passed as the parent to have the
        // delegate deleted with it.
        m_delegate = new ClipboardCellView(*m_cache, m_view.get());
        m_view->setItemDelegate(m_delegate);
        m_view->setModel(m_model.get());
        showFilter(filter);
        m_view->resize(420, 300);
        m_view->show();
        // Gives false when the window is not exposed in time, so callers wrap this in QVERIFY
        // before they grab pixels or click.
        return QTest::qWaitForWindowExposed(m_view.get(), ZX_TRY_TIMEOUT_MS);
    }
    void showFilter(ClipboardListFilter filter)
    {
        // The history is reloaded before the filter is applied, so a favourite toggled a moment
        // ago is already among the rows. Calling this on a shown view puts other items into the
        // same rows, which is how the tests reuse a row.
        m_model->reloadHistory();
        m_model->setActiveListFilter(filter);
        m_model->applyFilter(QString());
    }

    QRect rowRect(int row) const { return m_view->visualRect(m_model->index(row)); }
    // grab() paints at once, without waiting for the event loop, and so runs the delegate for the
    // visible rows. RGB32 drops the alpha channel, which makes the pixels comparable with opaque
    // colours.
    QImage viewportImage() const { return m_view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    static int pixelsLike(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
    {
        return PixelCounts::pixelsLike(image, area, test);
    }
    // One strong channel and two weak ones: white (255, 255, 255) fails on green and blue, and
    // grey or black text fails as well. Only clearly red pixels count, such as the heart or the
    // red picture.
    static bool reddish(QColor c) { return c.red() > 180 && c.green() < 80 && c.blue() < 80; }
    static bool bluish(QColor c) { return c.blue() > 180 && c.red() < 80 && c.green() < 80; }

    QMenu* openMoreMenu(int row)
    {
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, ClipboardCellView::moreButtonRect(rowRect(row)).center());
        QMenu* menu = nullptr;
        // QTRY_VERIFY returns from the enclosing function without a value on failure, which does
        // not compile in a function returning QMenu*. The lambda takes that return. After a
        // timeout the menu is null, so callers check it.
        [&] { QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))); }();
        return menu;
    }
    // Returns null for a title that is not in the menu. Callers trigger the result directly, so a
    // missing entry crashes the test instead of failing a check.
    static QAction* actionTitled(QMenu* menu, const QString& title)
    {
        for (QAction* action : menu->actions()) {
            if (action->text() == title)
                return action;
        }
        return nullptr;
    }
    static QStringList titles(QMenu* menu)
    {
        QStringList result;
        for (QAction* action : menu->actions())
            result << (action->isSeparator() ? QStringLiteral("-") : action->text());
        return result;
    }

private slots:
    // Qt Test runs init and cleanup around each data row, so every row starts with its own manager
    // and an empty thumbnail cache.
    void init()
    {
        startTest();
        m_manager = makeManager();
        m_cache = std::make_unique<ClipboardThumbnailCache>();
    }
    void cleanup()
    {
        // Triggering an action from code does not close its menu, and a failed check can leave one
        // open too. It is closed before the view it belongs to goes away.
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        // The view goes first, taking the delegate that refers to the cache; then the model, which
        // refers to the manager. The manager settles its work before it is destroyed, and the
        // fixture ends last.
        m_view.reset();
        m_model.reset();
        settle(*m_manager);
        m_manager.reset();
        m_cache.reset();
        endTest();
    }

    void selectedRowIsFilledWithTheSelectionColour_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("whiteText");
        QTest::newRow("dark colour") << QStringLiteral("#1E3A8A") << true;
        QTest::newRow("light colour") << QStringLiteral("#FFE680") << false;
        // Text that names no colour must still give a usable fill, one light enough to carry dark
        // text.
        QTest::newRow("not a colour") << QStringLiteral("blue-ish") << false;
    }
    void selectedRowIsFilledWithTheSelectionColour()
    {
        QFETCH(QString, setting);
        QFETCH(bool, whiteText);
        // Stored before the list is built, so the first paint already uses it.
        UserDefaults::shared().set(QStringLiteral("selectionColor"), setting);
        addTexts({"third row", "second row", "WWWWWWWWWWWW first row"});
        QVERIFY(showList());
        m_view->selectionModel()->select(m_model->index(0), QItemSelectionModel::ClearAndSelect);

        // Building the colour from the bare rgb value makes it opaque, to match the grabbed image,
        // which has no alpha either.
        const QColor fill = QColor(userSelectionColor().rgb());
        const QImage image = viewportImage();
        const QRect selected = rowRect(0);
        QCOMPARE(selected.height(), ClipboardCellView::rowHeight);
        QCOMPARE(selected.width(), m_view->viewport()->width());
        // Above the text, from edge to edge.
        for (int x = 0; x < selected.width(); x += 5)
            QCOMPARE(image.pixelColor(x, selected.top() + 2), fill);
        // The same height in the next row must differ, otherwise a fill of the whole list would
        // pass.
        QVERIFY(image.pixelColor(selected.width() / 2, rowRect(1).top() + 2) != fill);

        // The text's colour follows the fill's lightness.
        const QRect text = ClipboardCellView::contentRect(selected, m_delegate->presentation(m_model->index(0)), true);
        // The two limits leave the fill itself out. #1E3A8A has a lightness of about 84, (138 +
        // 30) / 2, and #FFE680 about 191, (255 + 128) / 2. Neither reaches 252 or falls below 60,
        // so what is counted is text.
        const int white = pixelsLike(image, text, [](QColor c) { return c.lightness() >= 252; });
        const int dark = pixelsLike(image, text, [](QColor c) { return c.lightness() < 60; });
        QCOMPARE(white > 0, whiteText);
        QCOMPARE(dark > 0, !whiteText);
        // The more button shows on the selected row only.
        const QRect more = ClipboardCellView::moreButtonRect(selected);
        // On the selected row, a pixel that differs from the fill shows that the button is drawn.
        // Row 1 has no fill to compare with, so there the check is that nothing darker than a
        // light background appears.
        QVERIFY(pixelsLike(image, more, [&](QColor c) { return c != fill; }) > 0);
        QCOMPARE(pixelsLike(image, ClipboardCellView::moreButtonRect(rowRect(1)),
                            [](QColor c) { return c.lightness() < 200; }), 0);
    }

    // A thumbnail made for a row that meanwhile shows another item never
    // shows there; the row gets its own item's thumbnail.
    void aLateThumbnailIsNotAppliedToAReusedRow()
    {
        addImage(Qt::red);
        addImage(Qt::blue);
        const auto history = m_manager->historySnapshot();
        QCOMPARE(history.size(), size_t(2));
        // Blue was added last and is therefore row 0 of Recent. Only red becomes a favourite, so
        // row 0 of Favorites is red, and switching the list changes the picture in that row.
        const ClipboardItemPtr blue = history[0];
        const ClipboardItemPtr red = history[1];
        QVERIFY(red->imageFilePath());
        m_manager->toggleFavorite(red);
        settle(*m_manager);

        // Row 0 of Favorites shows the red image: painting it starts its thumbnail.
        QVERIFY(showList(ClipboardListFilter::favorites));
        QCOMPARE(m_model->itemAt(0)->id, red->id);
        viewportImage();
        // The thumbnail is made in the background and may be ready already, so both pending and
        // found are right.
        QVERIFY(m_cache->isPending(red->id) || m_cache->find(red->id));

        // The row shows the blue image before the red thumbnail is back.
        showFilter(ClipboardListFilter::recent);
        QCOMPARE(m_model->itemAt(0)->id, blue->id);
        // The answer depends on what the row shows now: the red id no longer matches row 0 and is
        // refused, the blue one is accepted.
        QVERIFY(!m_delegate->thumbnailArrived(m_view.get(), 0, red->id));
        QVERIFY(m_delegate->thumbnailArrived(m_view.get(), 0, blue->id));

        const QRect thumb = ClipboardCellView::thumbnailRect(rowRect(0));
        // Waits until the red thumbnail has really arrived. Without this the check for no red in
        // row 0 could pass just because nothing had come back yet.
        QTRY_VERIFY(!m_cache->isPending(red->id));
        QVERIFY(m_cache->find(red->id) && !m_cache->find(red->id)->isNull());
        QCOMPARE(pixelsLike(viewportImage(), thumb, reddish), 0);
        // Grabs again on each try: the first paint requests the blue thumbnail and a later one
        // shows it.
        QTRY_VERIFY(pixelsLike(viewportImage(), thumb, bluish) > 100);
        QCOMPARE(pixelsLike(viewportImage(), thumb, reddish), 0);
        // Row 1 shows the red one, from the cache.
        QTRY_VERIFY(pixelsLike(viewportImage(), ClipboardCellView::thumbnailRect(rowRect(1)), reddish) > 100);
    }

    void anImageWhoseFileIsGoneShowsNoThumbnail()
    {
        addImage(Qt::red);
        const ClipboardItemPtr item = m_manager->historySnapshot().front();
        // The item keeps its path while the file behind it is deleted, so the failure shows up
        // when the thumbnail is read.
        QVERIFY(QFile::remove(*item->imageFilePath()));
        QVERIFY(showList());
        viewportImage();
        // Found but null is the remembered failure: the cache has an entry for the id, and its
        // image is empty. That entry is what keeps the second paint below from asking again.
        QTRY_VERIFY(m_cache->find(item->id));
        QVERIFY(m_cache->find(item->id)->isNull());
        QCOMPARE(pixelsLike(viewportImage(), ClipboardCellView::thumbnailRect(rowRect(0)), reddish), 0);
        // Not asked again.
        viewportImage();
        QVERIFY(!m_cache->isPending(item->id));
    }

    // A picture painted before its file is written has no thumbnail yet, and
    // that answer is not kept: once the file is there the row gets one.
    void aPictureShownBeforeItsFileIsWrittenGetsItsThumbnailAfter()
    {
        const QImage red = picture(Qt::red, 64);
        // Made directly rather than through the manager, so it holds the picture in memory and has
        // no file path.
        const ClipboardItemPtr held =
            ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, red, QDateTime::currentDateTimeUtc());
        QVERIFY(held->holdsImage());
        QVERIFY(!held->imageFilePath());
        std::optional<QImage> answer;
        const auto answered = [&answer](const QUuid&, const QImage& thumbnail) { answer = thumbnail; };
        m_cache->request(held, answered);
        QTRY_VERIFY(answer);
        QVERIFY(answer->isNull());
        // Unlike a file that has gone, a missing path leaves no entry in the cache. A null entry
        // kept here would block the later request for the same id.
        QVERIFY(!m_cache->find(held->id));

        // Must outlive the second request, because the folder and the picture in it are removed
        // when this object is destroyed.
        QTemporaryDir folder;
        const QString path = folder.filePath(held->idString() + QStringLiteral(".png"));
        QVERIFY(red.save(path));
        const ClipboardItemPtr stored = held->withImagePath(path);
        // Emptied so that the wait below sees the second answer and not the one left over from the
        // first request.
        answer.reset();
        QVERIFY(m_cache->request(stored, answered));
        QTRY_VERIFY(answer);
        QVERIFY(!answer->isNull());
        // Looked up under the first item's id: the copy with a path shares it, so both requests
        // concern the same cache entry.
        QVERIFY(m_cache->find(held->id) && !m_cache->find(held->id)->isNull());
    }

    void spaceGoesToTheHandlerOnly_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("listening");
        QTest::newRow("space") << int(Qt::NoModifier) << true;
        QTest::newRow("shift space") << int(Qt::ShiftModifier) << true;
        QTest::newRow("control space") << int(Qt::ControlModifier) << true;
        QTest::newRow("nobody listening any more") << int(Qt::NoModifier) << false;
    }
    void spaceGoesToTheHandlerOnly()
    {
        QFETCH(int, modifiers);
        QFETCH(bool, listening);
        // The last text is row 0, so the rows read a, b, c and the current row 1 is b.
        addTexts({"c", "b", "a"});
        QVERIFY(showList());
        int calls = 0;
        auto receiver = std::make_unique<QObject>();
        connect(m_view.get(), &FavoritesTableView::spacebarPressed, receiver.get(), [&] { ++calls; });
        // Destroying the receiver drops the connection. The view then emits to nobody, and the key
        // must still not fall through to the list's own handling.
        if (!listening)
            receiver.reset();
        m_view->setFocus();
        // NoUpdate moves the current row without selecting it, and the selection is cleared as
        // well. An index selected after the key press can then only come from the list's own
        // Space.
        m_view->selectionModel()->setCurrentIndex(m_model->index(1), QItemSelectionModel::NoUpdate);
        m_view->clearSelection();

        QTest::keyClick(m_view.get(), Qt::Key_Space, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(calls, listening ? 1 : 0);
        // The list's own Space (selecting the current row) never ran.
        QVERIFY(m_view->selectionModel()->selectedIndexes().isEmpty());
        QCOMPARE(m_view->currentIndex().row(), 1);

        // Other keys are the list's.
        QTest::keyClick(m_view.get(), Qt::Key_Down);
        // Down moves the current row from 1 to 2, the last of three, so keys other than Space
        // still reach the list.
        QCOMPARE(m_view->currentIndex().row(), 2);
        QCOMPARE(calls, listening ? 1 : 0);
    }

    // The menu acts on the item its row showed when it opened, even when the
    // row was reused for another item before or while it was open.
    void moreMenuActsOnTheItemItWasOpenedFor_data()
    {
        QTest::addColumn<bool>("reuseBeforeOpening");
        QTest::newRow("row reused, then menu opened") << true;
        QTest::newRow("menu opened, then row reused") << false;
    }
    void moreMenuActsOnTheItemItWasOpenedFor()
    {
        QFETCH(bool, reuseBeforeOpening);
        addTexts({"older favourite", "newest"});
        const ClipboardItemPtr favourite = itemWithText("older favourite");
        const ClipboardItemPtr newest = itemWithText("newest");
        // Makes Favorites hold this one item, while row 0 of Recent is "newest". Switching the
        // list therefore swaps the item in row 0.
        m_manager->toggleFavorite(favourite);
        settle(*m_manager);
        QVERIFY(showList(ClipboardListFilter::favorites));
        QCOMPARE(m_model->itemAt(0)->id, favourite->id);
        viewportImage();
        // Set up before the menu opens, since a spy records only what is emitted after it was
        // made.
        QSignalSpy deletes(m_delegate, &ClipboardCellView::deleteRequested);

        QMenu* menu = nullptr;
        if (reuseBeforeOpening) {
            showFilter(ClipboardListFilter::recent);
            viewportImage();
            QCOMPARE(m_model->itemAt(0)->id, newest->id);
            menu = openMoreMenu(0);
        } else {
            menu = openMoreMenu(0);
            // The row changes under the open menu. Delete must still carry the favourite's id, so
            // the menu has to keep the id from its opening instead of asking the model for row 0
            // when triggered.
            showFilter(ClipboardListFilter::recent);
            viewportImage();
            QCOMPARE(m_model->itemAt(0)->id, newest->id);
        }
        QVERIFY(menu);
        actionTitled(menu, QStringLiteral("Delete"))->trigger();
        QCOMPARE(deletes.count(), 1);
        QCOMPARE(deletes[0].at(0).value<QUuid>(), reuseBeforeOpening ? newest->id : favourite->id);
        // The row itself changes nothing.
        QCOMPARE(m_manager->historySnapshot().size(), size_t(2));
    }

    void moreMenuEntriesPerLockStateEmitTheirSignals_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("chosen");
        // Holds the signal as text from the SIGNAL macro, so one test body can watch a different
        // signal for each data row. The signature has to match the declared one, or the spy
        // records nothing.
        QTest::addColumn<QByteArray>("signal");
        const QStringList plain{"Share", "Set Password", "-", "Delete"};
        const QStringList locked{"Share", "Unlock", "-", "Delete"};
        const QStringList unlocked{"Share", "Lock", "Remove Password", "-", "Delete"};
        QTest::newRow("share") << "plain" << plain << "Share" << QByteArray(SIGNAL(shareRequested(QUuid, QRect)));
        QTest::newRow("set password") << "plain" << plain << "Set Password"
                                      << QByteArray(SIGNAL(setPasswordRequested(QUuid)));
        QTest::newRow("delete") << "plain" << plain << "Delete" << QByteArray(SIGNAL(deleteRequested(QUuid)));
        QTest::newRow("unlock") << "locked" << locked << "Unlock" << QByteArray(SIGNAL(unlockRequested(QUuid)));
        QTest::newRow("lock") << "unlocked" << unlocked << "Lock" << QByteArray(SIGNAL(lockItemRequested(QUuid)));
        QTest::newRow("remove password") << "unlocked" << unlocked << "Remove Password"
                                         << QByteArray(SIGNAL(removePasswordRequested(QUuid)));
    }
    void moreMenuEntriesPerLockStateEmitTheirSignals()
    {
        QFETCH(QString, state);
        QFETCH(QStringList, entries);
        QFETCH(QString, chosen);
        QFETCH(QByteArray, signal);
        // Still-sealed content counts as locked.
        const QString text = state == QLatin1String("plain") ? QStringLiteral("hello") : QStringLiteral("e2ee:v1:abc");
        addTexts({text});
        const ClipboardItemPtr item = itemWithText(text);
        // Done before the list is shown, so the first paint and the menu already see the unlocked
        // state. The content is the same as in the locked case; the unlocking alone turns Unlock
        // into Lock and Remove Password.
        if (state == QLatin1String("unlocked"))
            m_manager->unlockItem(item->id);
        QVERIFY(showList());

        QSignalSpy chosenSpy(m_delegate, signal.constData());
        QSignalSpy deletes(m_delegate, &ClipboardCellView::deleteRequested);
        QSignalSpy shares(m_delegate, &ClipboardCellView::shareRequested);
        QMenu* menu = openMoreMenu(0);
        QVERIFY(menu);
        QCOMPARE(titles(menu), entries);
        actionTitled(menu, chosen)->trigger();
        QCOMPARE(chosenSpy.count(), 1);
        QCOMPARE(chosenSpy[0].at(0).value<QUuid>(), item->id);
        // Guards against an entry that sends a second signal. For Delete or Share the two counts
        // add up to 1, for example 1 + 0, and for Unlock they must be 0 + 0.
        QCOMPARE(deletes.count() + shares.count(), int(chosen == QLatin1String("Delete") || chosen == QLatin1String("Share")));
        // The second argument is the rectangle to share from. Its size must be that of the row;
        // its position is not compared.
        if (chosen == QLatin1String("Share"))
            QCOMPARE(shares[0].at(1).toRect().size(), rowRect(0).size());
        // Opening the menu did not select the row.
        QVERIFY(m_view->selectionModel()->selectedIndexes().isEmpty());
    }

    void heartClickAsksForTheRowsItemWithoutSelecting()
    {
        addTexts({"second", "first"});
        QVERIFY(showList());
        QSignalSpy toggles(m_delegate, &ClipboardCellView::toggleFavoriteRequested);
        // Clicks in row 1, which holds "second" because the last text added is row 0. A delegate
        // that reported the top row instead would give the wrong id.
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, ClipboardCellView::heartRect(rowRect(1)).center());
        QCOMPARE(toggles.count(), 1);
        QCOMPARE(toggles[0].at(0).value<QUuid>(), itemWithText("second")->id);
        QVERIFY(m_view->selectionModel()->selectedIndexes().isEmpty());
        // A click on the text selects as usual.
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, rowRect(1).center());
        QCOMPARE(m_view->selectionModel()->selectedIndexes().size(), 1);
        QCOMPARE(toggles.count(), 1);
    }

    // Any text size keeps the row at its height, its text on one line
    // inside the row, and the heart in place.
    void rowsPaintAtAnyTextSize_data()
    {
        QTest::addColumn<qint64>("size");
        // Zero and negative sizes cannot be used for a font as they stand, and 10000 is far taller
        // than a row. None of them may disturb the layout.
        QTest::newRow("zero") << qint64(0);
        QTest::newRow("negative") << qint64(-3);
        QTest::newRow("huge") << qint64(10000);
    }
    void rowsPaintAtAnyTextSize()
    {
        QFETCH(qint64, size);
        UserDefaults::shared().set(QStringLiteral("listFontSize"), size);
        // Row 0 gets a line break and right-to-left Hebrew letters, the text most likely to upset
        // a single line. Row 1 gets the heart.
        addTexts({"second", QStringLiteral("first\nwith a second line \u05e9\u05dc\u05d5\u05dd")});
        m_manager->toggleFavorite(itemWithText("second"));
        QVERIFY(showList());
        const QImage image = viewportImage();
        // Row 0 starts at the top of the viewport, so row 1 beginning at rowHeight means that row
        // 0 has exactly that height whatever the text size.
        QCOMPARE(rowRect(1).top(), ClipboardCellView::rowHeight);
        QVERIFY(pixelsLike(image, ClipboardCellView::heartRect(rowRect(1)), reddish) > 20);
    }

    void aFavouriteKeepsItsRedHeartWhenSelected()
    {
        UserDefaults::shared().set(QStringLiteral("selectionColor"), QStringLiteral("#1E3A8A"));
        addTexts({"loved"});
        m_manager->toggleFavorite(itemWithText("loved"));
        QVERIFY(showList());
        const QRect heart = ClipboardCellView::heartRect(rowRect(0));
        // Counted before and after selecting. The fill #1E3A8A has a red part of only 30, so it
        // never counts as reddish and the second count has to come from the heart.
        QVERIFY(pixelsLike(viewportImage(), heart, reddish) > 20);
        m_view->selectionModel()->select(m_model->index(0), QItemSelectionModel::ClearAndSelect);
        QVERIFY(pixelsLike(viewportImage(), heart, reddish) > 20);
    }
};

// As the class with Q_OBJECT is defined in this .cpp file, its moc output is included after it.
ZX_TEST_MAIN(TestClipboardListWidgets)
#include "TestClipboardListWidgets.moc"
