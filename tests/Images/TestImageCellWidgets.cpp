/*
 * Puts the delegates into live QListViews and judges them by painted pixels, emitted signals and
 * cache contents. Images go in through the fixture's manager, the model loads them from its pool,
 * and painting a cell makes the delegate request a thumbnail that is produced in the background.
 * Results come back through the event loop, so the tests wait with the QTRY macros and grab the
 * viewport to force a paint. The delegates hold references to their caches, so views are destroyed
 * first and outstanding work is finished before a cache goes away.
 */
#include "../ClipboardView/ClipboardViewFixture.h"
#include "Images/ImageBadgeImages.h"
#include "Images/ImageGridCellView.h"
#include "Images/ImageGridThumbnailCache.h"
#include "Images/ImageListCellView.h"
#include "Images/ImagesListModel.h"
#include "Kit/ClipboardThumbnailCache.h"
#include "Kit/ColorHelpers.h"
#include "PixelCounts.h"
#include "TestMain.h"

#include <QBuffer>
#include <QFile>
#include <QListView>
#include <QMenu>
#include <QPaintEvent>
#include <QPointer>
#include <QSignalSpy>

// The grid tile and list row delegates offscreen, over a real
// ClipboardManager on a temporary database: thumbnails that arrive after
// the tile was reused, the tile's pixel-size thumbnails, the selection
// border, the badges and the actions that carry the item's id.
// Collects the regions a widget paints.
class PaintRecorder : public QObject {
public:
    // Listens through an event filter, so the widget needs no subclass. The region belongs to the
    // caller and must outlive the recorder.
    PaintRecorder(QWidget* widget, QRegion* painted) : m_widget(widget), m_painted(painted)
    {
        widget->installEventFilter(this);
    }
    ~PaintRecorder() override
    {
        // The widget may be destroyed first, as when a test resets its view while the recorder is
        // still in scope; the QPointer is null by then and there is no filter left to remove.
        if (m_widget)
            m_widget->removeEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // += unites the regions, so the caller sees the whole area painted since the recorder was
        // installed.
        if (event->type() == QEvent::Paint)
            *m_painted += static_cast<QPaintEvent*>(event)->region();
        // Returning false passes the event on, so the widget still paints as usual.
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    QRegion* m_painted;
};

// The manager, the pool and helpers such as addImage(), current() and settle() come from the
// privately inherited fixture.
class TestImageCellWidgets : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    static constexpr int kTile = 100;

    // Declared before the model and the view so that it is destroyed after them: the delegate
    // keeps a reference to it.
    std::unique_ptr<ImageGridThumbnailCache> m_cache;
    std::unique_ptr<ImagesListModel> m_model;
    std::unique_ptr<QListView> m_view;
    // Owned by m_view as its QObject parent, so it is valid only until m_view is reset. Tests of
    // the list don't set it.
    ImageGridCellView* m_delegate = nullptr;

    // Builds the model, view and delegate, fills them and waits until the window is exposed. With
    // favorites true only favourites become rows, which lets a test choose what row 0 shows.
    void showGrid(bool favorites = false)
    {
        // The lambda reads m_manager at the time of the call, so the manager has to outlive the
        // model.
        m_model = std::make_unique<ImagesListModel>(
            [this](const ClipboardItem& item) { return m_manager->isFavorite(item); });
        m_view = std::make_unique<QListView>();
        m_view->setViewMode(QListView::IconMode);
        m_view->setUniformItemSizes(true);
        m_view->setResizeMode(QListView::Adjust);
        m_view->setMovement(QListView::Static);
        m_view->setSpacing(0);
        m_delegate = new ImageGridCellView(*m_cache, m_view.get());
        m_delegate->tileSide = kTile;
        m_view->setItemDelegate(m_delegate);
        m_view->setModel(m_model.get());
        m_delegate->attach(m_view.get());
        reload(favorites);
        // Wide enough for five tiles with 20 pixels to spare, and three tiles high, so the few
        // pictures a test adds fit in the first row.
        m_view->resize(5 * kTile + 20, 3 * kTile);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), ZX_TRY_TIMEOUT_MS));
    }
    // Swaps the rows under a live view. Going from favourites to all images puts another item in
    // row 0, which is how the tests get a reused cell.
    void reload(bool favorites)
    {
        m_model->loadImages(*pool);
        m_model->applyFilter(QString(), favorites);
    }

    // The result is in viewport coordinates, which suits both the grabbed image and the mouse
    // events sent to the viewport.
    QRect tileRect(int row) const { return m_view->visualRect(m_model->index(row)); }
    QImage viewportImage() const
    {
        // grab() renders at once, so this call also makes the delegate paint, and with that
        // request missing thumbnails. Some tests call it for this effect alone and drop the image.
        return m_view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    static int pixelsLike(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
    {
        return PixelCounts::pixelsLike(image, area, test);
    }
    // Anything but the near-black pictures these tests use.
    static bool bright(QColor c) { return std::max({c.red(), c.green(), c.blue()}) > 40; }
    // The thresholds leave slack for scaling and blending, yet no colour can be both reddish and
    // bluish: one needs red above 200, the other below 80.
    static bool reddish(QColor c) { return c.red() > 200 && c.green() < 80 && c.blue() < 80; }
    static bool bluish(QColor c) { return c.blue() > 200 && c.red() < 80 && c.green() < 80; }
    // Compares channel by channel: a difference of 11 still counts as near, 12 does not.
    static bool near(QColor a, QColor b)
    {
        return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12
               && std::abs(a.blue() - b.blue()) < 12;
    }

    // A picture of one solid colour in any shape; square and tall ones are made here too.
    QImage wide(QColor colour, int width, int height)
    {
        QImage image(width, height, QImage::Format_ARGB32);
        image.fill(colour);
        return image;
    }

private slots:
    void init()
    {
        startTest();
        m_manager = makeManager();
        // A new cache for each run, so a thumbnail found later was made during that run.
        m_cache = std::make_unique<ImageGridThumbnailCache>();
    }
    void cleanup()
    {
        // The view goes first because it uses the model, the delegate and, through it, the cache.
        m_view.reset();
        m_model.reset();
        // The order matters: background jobs may queue their results for the main thread, so the
        // jobs finish first and the queue is drained next. Only then can the cache and manager be
        // destroyed without a late result reaching them.
        Dispatch::waitForGlobalWork(5000);
        TestEnvironment::drainMainQueue();
        m_cache.reset();
        m_manager.reset();
        endTest();
    }

    void aLateThumbnailIsNotAppliedToAReusedTile()
    {
        const ClipboardItemPtr red = addImage(wide(Qt::red, 300, 200));
        const ClipboardItemPtr blue = addImage(wide(Qt::blue, 300, 200));
        // Red is the older image. As the only favourite it is row 0 of the filtered list, while
        // blue, the newer one, is row 0 of the full list.
        m_manager->toggleFavorite(current(red->id));
        settle(*m_manager);

        // Tile 0 of Favorites shows red: painting it starts its thumbnail.
        showGrid(true);
        QCOMPARE(m_model->itemAt(0)->id, red->id);
        viewportImage();
        // Either state will do: the job may already have finished by the time this is checked.
        QVERIFY(m_cache->isPending(red->id) || m_cache->find(red->id));

        // The tile shows blue before red's thumbnail is back.
        reload(false);
        QCOMPARE(m_model->itemAt(0)->id, blue->id);
        // The arrival is matched by id, not just by row: row 0 now holds blue, so red's arrival is
        // refused and blue's is accepted.
        QVERIFY(!m_delegate->thumbnailArrived(m_view.get(), 0, red->id));
        QVERIFY(m_delegate->thumbnailArrived(m_view.get(), 0, blue->id));

        QTRY_VERIFY(!m_cache->isPending(red->id));
        // Red's thumbnail is still kept in the cache although its tile moved on. The entry and its
        // image are checked separately because an entry could hold a null image.
        QVERIFY(m_cache->find(red->id) && !m_cache->find(red->id)->image.isNull());
        // Leaves out 3 pixels on each side, more than the selection border takes, so 94 x 94
        // pixels of picture remain.
        const QRect tile = tileRect(0).adjusted(3, 3, -3, -3);
        QCOMPARE(pixelsLike(viewportImage(), tile, reddish), 0);
        QTRY_VERIFY(pixelsLike(viewportImage(), tile, bluish) > tile.width() * tile.height() / 2);
        // Tile 1 shows red, from the cache.
        QTRY_VERIFY(pixelsLike(viewportImage(), tileRect(1).adjusted(3, 3, -3, -3), reddish) > 1000);
    }

    // Aspect fill: the whole tile is covered, whatever the picture's shape,
    // and the thumbnail is the tile's pixel size, not the picture's.
    void thumbnailsFillTheTileAtItsPixelSize_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("thumbnail");
        // The expected sizes take one tile unit as one pixel. 4000 x 2000 and 300 x 900 both end
        // as 100 x 100, so the thumbnail is a square whatever the picture's proportions.
        QTest::newRow("wide") << QSize(4000, 2000) << QSize(kTile, kTile);
        QTest::newRow("tall") << QSize(300, 900) << QSize(kTile, kTile);
        // Small pictures aren't enlarged in the cache: the short side, 40, sets the square, and
        // painting stretches it over the tile.
        QTest::newRow("smaller than the tile") << QSize(64, 40) << QSize(40, 40);
    }
    void thumbnailsFillTheTileAtItsPixelSize()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, thumbnail);
        const ClipboardItemPtr item = addImage(wide(Qt::blue, picture.width(), picture.height()));
        showGrid();
        viewportImage();
        QTRY_VERIFY(m_cache->find(item->id));
        QCOMPARE(m_cache->find(item->id)->image.size(), thumbnail);
        // pixelSide is the side that was asked for, not the image's own: the 64 x 40 picture has a
        // 40 pixel image but a pixelSide of 100.
        QCOMPARE(m_cache->find(item->id)->pixelSide, kTile);
        const QRect tile = tileRect(0);
        // Every pixel has to match, 100 x 100 = 10000 of them, so a single uncovered line along an
        // edge fails the row.
        QTRY_COMPARE(pixelsLike(viewportImage(), tile, bluish), tile.width() * tile.height());
    }

    void unreadableFilesGiveNoThumbnail_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // empty: no file at all
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not an image") << QByteArray("just some text, not a picture");
        QByteArray png;
        {
            // The inner block destroys the buffer, and so closes it, before png is read below.
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            wide(Qt::red, 200, 200).save(&buffer, "PNG");
        }
        // The first third still begins with the PNG signature, so the file looks like a PNG and
        // fails only when it is decoded.
        QTest::newRow("truncated") << png.left(png.size() / 3);
    }
    void unreadableFilesGiveNoThumbnail()
    {
        QFETCH(QByteArray, bytes);
        const QString path = TestEnvironment::root() + QStringLiteral("/broken.png");
        // All rows share this path, and the "missing" row relies on nothing being there.
        QFile::remove(path);
        if (!bytes.isEmpty()) {
            // The file is closed, and so flushed, at the end of this block, before makeThumbnail()
            // opens the path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
        QVERIFY(ImageGridThumbnailCache::makeThumbnail(path, kTile).isNull());
    }

    void theSelectedTileHasAnAccentBorder()
    {
        addImage(wide(Qt::black, 200, 200));
        addImage(wide(Qt::black, 200, 200).convertToFormat(QImage::Format_RGB888));
        addImage(wide(QColor(20, 20, 20), 200, 200));
        showGrid();
        // In the view's default single selection mode, making an index current selects it as well.
        m_view->setCurrentIndex(m_model->index(1));
        const QImage image = viewportImage();
        const QColor accent = sharedAccentColor();
        const QRect selected = tileRect(1);
        const QRect other = tileRect(0);
        const int middle = selected.center().y();
        // Two pixels wide on every side, inside the tile.
        for (const QPoint& at : {QPoint(selected.left(), middle), QPoint(selected.left() + 1, middle),
                                 QPoint(selected.right(), middle), QPoint(selected.center().x(), selected.top()),
                                 QPoint(selected.center().x(), selected.bottom() - 1)})
            QVERIFY2(near(image.pixelColor(at), accent), qPrintable(image.pixelColor(at).name()));
        // With a border two pixels wide, left and left + 1 are accent and left + 3 is already
        // picture.
        QVERIFY(!near(image.pixelColor(selected.left() + 3, middle), accent));
        QCOMPARE(pixelsLike(image, other, [&](QColor c) { return near(c, accent); }), 0);
    }

    void aFavouriteShowsItsHeartBadgeWithoutHover()
    {
        const ClipboardItemPtr plain = addImage(wide(Qt::black, 50, 50));
        const ClipboardItemPtr favourite = addImage(wide(QColor(1, 1, 1), 50, 50));
        m_manager->toggleFavorite(current(favourite->id));
        settle(*m_manager);
        showGrid();
        // Offscreen, the pointer may start over a tile; take it away.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(m_view->viewport(), &leave);
        QVERIFY(!m_delegate->hoverState().isHovered());
        QCOMPARE(m_model->itemAt(0)->id, favourite->id);
        QTRY_VERIFY(m_cache->find(plain->id) && m_cache->find(favourite->id));
        // Showing the view has already painted the badges, so the count is taken before the two
        // grabs below and neither may raise it.
        const int drawn = ImageBadgeImages::drawnCount();
        const QImage image = viewportImage();
        // The pictures are nearly black, so red pixels in this rectangle can only come from the
        // badge.
        QVERIFY(pixelsLike(image, ImageGridCellView::heartRect(tileRect(0)), reddish) > 100);
        QCOMPARE(pixelsLike(image, ImageGridCellView::heartRect(tileRect(1)), bright),
                 0);
        QCOMPARE(pixelsLike(image, ImageGridCellView::moreRect(tileRect(0)), bright),
                 0);
        // Badges are drawn once per ratio, not per paint.
        viewportImage();
        QCOMPARE(ImageBadgeImages::drawnCount(), drawn);
    }

    void hoverShowsBothBadgesAndHighlightsMore()
    {
        addImage(wide(Qt::black, 50, 50));
        showGrid();
        m_view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_view.get(), ZX_TRY_TIMEOUT_MS));
        const QRect tile = tileRect(0);
        // Twenty pixels left of centre is inside the tile but off the more badge, so the tile is
        // hovered and the badge not highlighted.
        QTest::mouseMove(m_view->viewport(), tile.center() - QPoint(20, 0));
        QTRY_VERIFY(m_delegate->hoverState().isHovered());
        QImage image = viewportImage();
        QVERIFY(pixelsLike(image, ImageGridCellView::heartRect(tile), bright) > 100);
        QVERIFY(pixelsLike(image, ImageGridCellView::moreRect(tile), bright) > 100);
        const auto accented = [](QColor c) { return near(c, sharedAccentColor()); };
        QCOMPARE(pixelsLike(image, ImageGridCellView::moreRect(tile), accented), 0);

        QTest::mouseMove(m_view->viewport(), ImageGridCellView::moreRect(tile).center());
        QTRY_VERIFY(m_delegate->hoverState().moreHighlighted());
        QVERIFY(pixelsLike(viewportImage(), ImageGridCellView::moreRect(tile), accented) > 100);

        // Moving from the badge back to the tile drops the highlight only; the tile itself stays
        // hovered.
        QTest::mouseMove(m_view->viewport(), tile.center() - QPoint(20, 0));
        QTRY_VERIFY(!m_delegate->hoverState().moreHighlighted());
        QVERIFY(m_delegate->hoverState().isHovered());
    }

    void badgesActOnTheTilesItem()
    {
        const ClipboardItemPtr older = addImage(wide(Qt::red, 50, 50));
        const ClipboardItemPtr newer = addImage(wide(Qt::blue, 50, 50));
        showGrid();
        QSignalSpy favourite(m_delegate->actions(), &ImageCellActions::toggleFavoriteRequested);
        // Row 1 holds the older image, as the newest comes first. Clicking there shows that the id
        // comes from the tile under the pointer and not from the first or current one.
        QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, ImageGridCellView::heartRect(tileRect(1)).center());
        QCOMPARE(favourite.size(), 1);
        QCOMPARE(favourite.first().first().toUuid(), older->id);
        // The heart does not select the tile.
        QVERIFY(!m_view->selectionModel()->isSelected(m_model->index(1)));

        QSignalSpy ghost(m_delegate->actions(), &ImageCellActions::openGhostRequested);
        QSignalSpy share(m_delegate->actions(), &ImageCellActions::shareRequested);
        QSignalSpy remove(m_delegate->actions(), &ImageCellActions::deleteRequested);
        // The caller owns the returned menu. It is never opened: the actions are triggered
        // directly below.
        std::unique_ptr<QMenu> menu(m_delegate->actions()->makeMoreMenu(newer->id, m_view.get(), tileRect(0)));
        QVERIFY(menu);
        QStringList titles;
        for (QAction* action : menu->actions())
            titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(titles, (QStringList{"Open as ghost", "Share", "-", "Delete"}));
        // Triggering the separator too does no harm to the counts: each of the three signals is
        // still expected exactly once.
        for (QAction* action : menu->actions())
            action->trigger();
        QCOMPARE(ghost.size(), 1);
        QCOMPARE(share.size(), 1);
        QCOMPARE(remove.size(), 1);
        QCOMPARE(ghost.first().first().toUuid(), newer->id);
        QCOMPARE(share.first().first().toUuid(), newer->id);
        // Only the size is compared, so the rectangle may be passed on in other coordinates than
        // the viewport's.
        QCOMPARE(share.first().at(1).toRect().size(), tileRect(0).size());
        QCOMPARE(remove.first().first().toUuid(), newer->id);
        // A null id stands for no item, and there is no menu for that.
        QVERIFY(!m_delegate->actions()->makeMoreMenu(QUuid(), m_view.get(), tileRect(0)));
    }

    void aLateListThumbnailIsNotAppliedToAReusedRow()
    {
        const ClipboardItemPtr red = addImage(wide(Qt::red, 120, 120));
        const ClipboardItemPtr blue = addImage(wide(Qt::blue, 120, 120));
        m_manager->toggleFavorite(current(red->id));
        settle(*m_manager);
        // A local cache, unlike the grid's member: the test has to finish the background work and
        // reset the view itself before this goes out of scope, as cleanup() runs too late for it.
        ClipboardThumbnailCache rowCache;
        m_model = std::make_unique<ImagesListModel>(
            [this](const ClipboardItem& item) { return m_manager->isFavorite(item); });
        m_view = std::make_unique<QListView>();
        auto* rows = new ImageListCellView(rowCache, m_view.get());
        m_view->setItemDelegate(rows);
        m_view->setModel(m_model.get());
        reload(true);
        m_view->resize(420, 200);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), ZX_TRY_TIMEOUT_MS));
        viewportImage();
        reload(false);
        QVERIFY(!rows->thumbnailArrived(m_view.get(), 0, red->id));
        // Waits for both loads, so that red's late result has had its chance to reach the wrong
        // row before the pixels are counted.
        QTRY_VERIFY(!rowCache.isPending(red->id) && !rowCache.isPending(blue->id));
        const QRect thumb = ImageListCellView::thumbnailRect(m_view->visualRect(m_model->index(0)));
        // The thumbnail area is 40 x 40, or 1600 pixels, so 500 is just under a third of it.
        QTRY_VERIFY(pixelsLike(viewportImage(), thumb, bluish) > 500);
        QCOMPARE(pixelsLike(viewportImage(), thumb, reddish), 0);
        Dispatch::waitForGlobalWork(5000);
        TestEnvironment::drainMainQueue();
        m_view.reset();
    }

    // A thumbnail that comes back repaints its tile or row by itself: the
    // view paints the cell again with nothing else asking it to.
    void anArrivingThumbnailRepaintsItsCell_data()
    {
        QTest::addColumn<bool>("grid");
        QTest::newRow("grid tile") << true;
        QTest::newRow("list row") << false;
    }
    void anArrivingThumbnailRepaintsItsCell()
    {
        QFETCH(bool, grid);
        const ClipboardItemPtr item = addImage(wide(Qt::blue, 300, 200));
        ClipboardThumbnailCache rowCache;
        if (grid) {
            showGrid();
        } else {
            m_model = std::make_unique<ImagesListModel>(
                [this](const ClipboardItem& i) { return m_manager->isFavorite(i); });
            m_view = std::make_unique<QListView>();
            m_view->setItemDelegate(new ImageListCellView(rowCache, m_view.get()));
            m_view->setModel(m_model.get());
            reload(false);
            m_view->resize(420, 200);
            m_view->show();
            QVERIFY(QTest::qWaitForWindowExposed(m_view.get(), ZX_TRY_TIMEOUT_MS));
        }
        // The first paint asks for the thumbnail; then only its arrival may
        // paint the cell again.
        m_view->viewport()->repaint();
        // Recording begins after the synchronous repaint above, so that paint isn't counted as the
        // one caused by the arrival.
        QRegion painted;
        PaintRecorder recorder(m_view->viewport(), &painted);
        const QRect cell = m_view->visualRect(m_model->index(0));
        // QTRY_VERIFY keeps the event loop running, which delivers the thumbnail and then the
        // paint it asks for. The test itself requests no further paint, since a grab here would
        // satisfy the check by itself.
        QTRY_VERIFY(painted.intersects(cell));
        if (grid)
            QVERIFY(m_cache->find(item->id) && !m_cache->find(item->id)->image.isNull());
        else
            QVERIFY(rowCache.find(item->id));
        // rowCache is a local, so jobs and queued results must be done, and the view gone, before
        // the slot returns.
        Dispatch::waitForGlobalWork(5000);
        TestEnvironment::drainMainQueue();
        m_view.reset();
    }
};

ZX_TEST_MAIN(TestImageCellWidgets)
#include "TestImageCellWidgets.moc"
