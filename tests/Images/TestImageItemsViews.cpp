/*
 * Sends key and mouse events to the grid and list views and checks the signals, clipboard and
 * history that follow. Both are held through their common base, so most tests run once for each
 * kind, chosen by a "grid" column. The model holds only row texts; the item behind a row comes
 * from the selectedImageItem callback, which uses the current row as an index into m_items, so
 * both are filled in the same order. Copying may finish later than the key press, so the manager
 * is settled before results are compared.
 */
#include "../ClipboardView/ClipboardViewFixture.h"
#include "Images/ImageCollectionView.h"
#include "Images/ImageTableView.h"
#include "TestMain.h"

#include <QFile>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

// Tiles as large as the grid asks, as the tab's tile delegate makes them.
class TileSizedDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The view fills decorationSize from its icon size, so the tiles follow the size set on the
    // view and the delegate stores none of its own.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return option.decorationSize;
    }
};

// The Screenshots tab's grid and list offscreen, over a real ClipboardManager
// on a temporary database: Space and Ctrl+C reach the owner or copy the
// selected image in both views, Ctrl+Shift+C and other keys do not, and the
// grid reports a double click but not a single one.
class TestImageItemsViews : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    std::unique_ptr<ImageItemsView> m_view;
    // setModel() doesn't take ownership: the model stays here and is refilled for each view.
    QStandardItemModel m_model;
    // The rows' items, as the owner's list would hold them.
    std::vector<ClipboardItemPtr> m_items;

    // A shown grid or list over the stored images, newest first.
    bool showView(bool grid, const std::vector<ClipboardItemPtr>& items)
    {
        m_items = items;
        m_model.clear();
        for (const ClipboardItemPtr& item : items)
            m_model.appendRow(new QStandardItem(item->previewText()));
        if (grid) {
            // Kept as the concrete type until the tile side is set, then moved into the base
            // pointer that the tests share.
            auto view = std::make_unique<ImageCollectionView>(*m_manager);
            // The view is the parent because setItemDelegate() doesn't take ownership.
            view->setItemDelegate(new TileSizedDelegate(view.get()));
            view->setTileSide(100);
            m_view = std::move(view);
        } else {
            m_view = std::make_unique<ImageTableView>(*m_manager);
        }
        m_view->setModel(&m_model);
        // Stands in for the owner: returns null without a current row, when the current row isn't
        // selected, or when it lies past m_items. Current and selected are separate in Qt, so both
        // are checked.
        m_view->selectedImageItem = [this]() -> ClipboardItemPtr {
            const QModelIndex current = m_view->currentIndex();
            if (!current.isValid() || !m_view->selectionModel()->isSelected(current)
                || current.row() >= int(m_items.size()))
                return nullptr;
            return m_items[current.row()];
        };
        m_view->resize(504, 300);
        m_view->show();
        return QTest::qWaitForWindowExposed(m_view.get(), ZX_TRY_TIMEOUT_MS);
    }

    void select(int row)
    {
        // This selects the row as well as making it current, in the grid's single mode and the
        // list's extended one, so the callback above finds an item.
        m_view->setCurrentIndex(m_model.index(row, 0));
    }

    // Keeps the history's order, so comparing two lists notices a moved item as well as an added
    // or removed one.
    QList<QUuid> historyIds() const
    {
        QList<QUuid> ids;
        for (const ClipboardItemPtr& item : m_manager->historySnapshot())
            ids << item->id;
        return ids;
    }

    // Three stored images, red added first: blue, green, red newest first.
    std::vector<ClipboardItemPtr> threeImages()
    {
        addImage(picture(Qt::red, 16));
        addImage(picture(Qt::green, 16));
        addImage(picture(Qt::blue, 16));
        return m_manager->historySnapshot();
    }

    // Has to be called before other columns are added, since the rows stream the grid flag first.
    static void addViewColumn()
    {
        QTest::addColumn<bool>("grid");
    }

private slots:
    void init()
    {
        startTest();
        m_manager = makeManager();
    }
    void cleanup()
    {
        // The view holds a reference to the manager, so it goes first.
        m_view.reset();
        m_items.clear();
        // Lets pending work finish before the manager is destroyed. The check covers an init()
        // that ended without one.
        if (m_manager)
            settle(*m_manager);
        m_manager.reset();
        endTest();
    }

    void spaceGoesToTheOwnerWithAnyModifiers_data()
    {
        addViewColumn();
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        for (bool grid : {true, false}) {
            const char* kind = grid ? "grid" : "list";
            // addRow() formats the name like printf, which gives the grid and list runs distinct
            // names.
            QTest::addRow("%s, plain", kind) << grid << Qt::KeyboardModifiers();
            QTest::addRow("%s, Shift", kind) << grid << Qt::KeyboardModifiers(Qt::ShiftModifier);
            QTest::addRow("%s, Ctrl", kind) << grid << Qt::KeyboardModifiers(Qt::ControlModifier);
            QTest::addRow("%s, Alt", kind) << grid << Qt::KeyboardModifiers(Qt::AltModifier);
        }
    }
    void spaceGoesToTheOwnerWithAnyModifiers()
    {
        QFETCH(bool, grid);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QVERIFY(showView(grid, threeImages()));
        select(1);
        QSignalSpy spaces(m_view.get(), &ImageItemsView::spacebarPressed);
        QTest::keyClick(m_view.get(), Qt::Key_Space, modifiers);
        QCOMPARE(spaces.count(), 1);
        // Consumed: the list's own handling (selection, type-ahead) never sees it.
        QCOMPARE(m_view->currentIndex().row(), 1);
        // In the list's extended mode Qt would toggle the current row on Ctrl+Space and leave
        // nothing selected; a count of 1 shows that this didn't happen.
        QCOMPARE(m_view->selectionModel()->selectedIndexes().size(), 1);
    }

    void copyKeys_data()
    {
        addViewColumn();
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("copies");
        for (bool grid : {true, false}) {
            const char* kind = grid ? "grid" : "list";
            // Together the rows fix the rule: C with Ctrl copies, an added Alt changes nothing,
            // and an added Shift prevents it.
            QTest::addRow("%s, Ctrl+C", kind) << grid << Qt::Key_C << Qt::KeyboardModifiers(Qt::ControlModifier) << true;
            QTest::addRow("%s, Ctrl+Alt+C", kind)
                << grid << Qt::Key_C << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier) << true;
            QTest::addRow("%s, Ctrl+Shift+C", kind)
                << grid << Qt::Key_C << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier) << false;
            QTest::addRow("%s, C alone", kind) << grid << Qt::Key_C << Qt::KeyboardModifiers() << false;
            QTest::addRow("%s, Ctrl+V", kind) << grid << Qt::Key_V << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
        }
    }
    void copyKeys()
    {
        QFETCH(bool, grid);
        QFETCH(Qt::Key, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, copies);
        const std::vector<ClipboardItemPtr> items = threeImages();
        // The snapshot is newest first, so index 2 is red, the oldest. Copying the last item makes
        // its move to the front visible.
        const ClipboardItemPtr red = items[2];
        QVERIFY(showView(grid, items));
        select(2);
        // Taken after the view is shown and the row selected, so any difference later is due to
        // the key alone.
        const QList<QUuid> before = historyIds();
        const qint64 countBefore = pasteboard.changeCount();

        QTest::keyClick(m_view.get(), key, modifiers);
        settle(*m_manager);

        if (copies) {
            QCOMPARE(pasteboard.picture.convertToFormat(QImage::Format_RGB32).pixelColor(3, 3), QColor(Qt::red));
            // Copying an older item moves it to the front of the history.
            QCOMPARE(historyIds().first(), red->id);
            // Noted as our own write, so the poll does not record it again.
            QCOMPARE(m_manager->lastChangeCount, pasteboard.changeCount());
            // Polls by hand: had the write not been noted, this would be the moment a fourth entry
            // appeared.
            m_manager->checkClipboard();
            settle(*m_manager);
            QCOMPARE(m_manager->historySnapshot().size(), before.size());
        } else {
            // An unchanged counter means that nothing was written at all, not merely that the
            // contents ended up the same.
            QCOMPARE(pasteboard.changeCount(), countBefore);
            QCOMPARE(historyIds(), before);
        }
    }

    void copyWithoutSomethingToCopy_data()
    {
        addViewColumn();
        QTest::addColumn<QString>("situation");
        for (bool grid : {true, false}) {
            const char* kind = grid ? "grid" : "list";
            // This situation has no branch below: the view is left as showView() made it, without
            // a selected row.
            QTest::addRow("%s, nothing selected", kind) << grid << QStringLiteral("none");
            QTest::addRow("%s, no owner", kind) << grid << QStringLiteral("no owner");
            QTest::addRow("%s, image file gone", kind) << grid << QStringLiteral("file gone");
        }
    }
    void copyWithoutSomethingToCopy()
    {
        QFETCH(bool, grid);
        QFETCH(QString, situation);
        const std::vector<ClipboardItemPtr> items = threeImages();
        QVERIFY(showView(grid, items));
        if (situation == QStringLiteral("no owner")) {
            select(2);
            // Clears the callback although a row is selected, so the view has to cope with having
            // nobody to ask.
            m_view->selectedImageItem = nullptr;
        } else if (situation == QStringLiteral("file gone")) {
            select(2);
            QVERIFY(items[2]->imageFilePath());
            // Only the file on disk goes; the item stays in the history and is still what the
            // callback returns. The path is optional and is checked before it is used.
            QVERIFY(QFile::remove(*items[2]->imageFilePath()));
        }
        const QList<QUuid> before = historyIds();
        const qint64 countBefore = pasteboard.changeCount();

        QTest::keyClick(m_view.get(), Qt::Key_C, Qt::ControlModifier);
        settle(*m_manager);

        QCOMPARE(pasteboard.changeCount(), countBefore);
        QCOMPARE(historyIds(), before);
    }

    void gridReportsDoubleClicksOnly()
    {
        QVERIFY(showView(true, threeImages()));
        // The cast holds because showView(true) created an ImageCollectionView.
        auto* grid = static_cast<ImageCollectionView*>(m_view.get());
        QSignalSpy doubles(grid, &ImageCollectionView::doubleClickedAt);
        const QPoint second = grid->visualRect(m_model.index(1, 0)).center();

        // A single click makes the tile current but reports nothing.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, second);
        QCOMPARE(grid->currentIndex().row(), 1);
        QCOMPARE(doubles.count(), 0);

        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, second);
        QCOMPARE(doubles.count(), 1);
        // The signal carries a point in viewport coordinates rather than an index, so the receiver
        // looks up the tile itself.
        QCOMPARE(doubles.first().first().toPoint(), second);
        // Selected first, as a click does.
        QCOMPARE(grid->currentIndex().row(), 1);

        // On empty space the owner is still told; it finds no item there.
        const QPoint empty(480, 280);
        // Three tiles of 100 with two gaps end at x = 302, so this point lies to the right of them
        // and below their row.
        QVERIFY(!grid->indexAt(empty).isValid());
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, empty);
        QCOMPARE(doubles.count(), 2);

        // The count stays at 2: a double click with the right button isn't reported.
        QTest::mouseDClick(grid->viewport(), Qt::RightButton, {}, second);
        QCOMPARE(doubles.count(), 2);
    }

    // Tiles with one-point gaps between them and none at the edges: a
    // content width of 504 holds five tiles of 100, not five of 101.
    void gridLaysOutTilesWithGapsBetweenOnly_data()
    {
        QTest::addColumn<int>("content");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("perRow");
        // n tiles need n * side + (n - 1) pixels. Five of 100 take exactly 504; five of 101 would
        // take 509, so only four fit; at 503 one pixel is missing and it is four again; five of 1
        // take 9.
        QTest::newRow("504, tiles of 100") << 504 << 100 << 5;
        QTest::newRow("504, tiles of 101") << 504 << 101 << 4;
        QTest::newRow("503, tiles of 100") << 503 << 100 << 4;
        QTest::newRow("9, tiles of 1") << 9 << 1 << 5;
    }
    void gridLaysOutTilesWithGapsBetweenOnly()
    {
        QFETCH(int, content);
        QFETCH(int, side);
        QFETCH(int, perRow);
        std::vector<ClipboardItemPtr> items;
        // Twelve items fill more than one row at five per row, so a tile with index perRow exists.
        // They are made directly and not stored, as only the layout matters here.
        for (int i = 0; i < 12; ++i)
            items.push_back(ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(), QDateTime()));
        QVERIFY(showView(true, items));
        auto* grid = static_cast<ImageCollectionView*>(m_view.get());
        QSignalSpy widths(grid, &ImageCollectionView::contentWidthChanged);
        grid->setTileSide(side);
        // Whatever room the style keeps beside the content.
        grid->resize(content + grid->width() - grid->contentWidth(), 1000);
        // The grid was resized to the wanted content width plus whatever its frame takes, so the
        // content should come out exactly.
        QTRY_COMPARE(grid->contentWidth(), content);
        QCOMPARE(widths.last().first().toInt(), content);
        // The view may lay out its items later than the resize, so this waits for the second tile
        // to reach its place before the exact checks.
        QTRY_COMPARE(grid->visualRect(m_model.index(1, 0)).topLeft(), QPoint(side + 1, 0));
        // Tiles repeat every side + 1 pixels: with a side of 100 the second starts at 101 and the
        // fifth ends at 504, leaving no gap at the edge.
        for (int i = 0; i < perRow; ++i)
            QCOMPARE(grid->visualRect(m_model.index(i, 0)), QRect(i * (side + 1), 0, side, side));
        // The next tile wraps to the left edge, with the same one-pixel gap above it.
        QCOMPARE(grid->visualRect(m_model.index(perRow, 0)).topLeft(), QPoint(0, side + 1));
    }

    void tileSideIsAtLeastOne()
    {
        ImageCollectionView grid(*m_manager);
        // Zero and negative sides are raised to 1. The grid needs neither a model nor to be shown
        // for this.
        grid.setTileSide(0);
        QCOMPARE(grid.tileSide(), 1);
        grid.setTileSide(-5);
        QCOMPARE(grid.tileSide(), 1);
    }

    // The grid holds one selection; the list several, the current one acted on.
    void selectionModes()
    {
        QVERIFY(showView(true, threeImages()));
        QCOMPARE(m_view->selectionMode(), QAbstractItemView::SingleSelection);
        // This replaces the grid with a list over the same three items; showView() refills the
        // model and drops the first view.
        QVERIFY(showView(false, m_manager->historySnapshot()));
        QCOMPARE(m_view->selectionMode(), QAbstractItemView::ExtendedSelection);
    }
};

ZX_TEST_MAIN(TestImageItemsViews)
#include "TestImageItemsViews.moc"
