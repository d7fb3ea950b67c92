/*
 * Drives the image page as a user would, over a real manager and database, and checks both what
 * the widgets show and what ends up stored. A test adds its images first, then makeImagesPage
 * builds and shows the page and waits for its first load. After an action that writes or loads a
 * preview, settleImages must run before the result is read, because stores, reloads and previews
 * finish later. Helpers before the test class build PNG files by hand, so that damaged and
 * oversized pictures can be put behind a listed item.
 */
#include "../ClipboardView/ClipboardViewFixture.h"
#include "Images/AnnotationView.h"
#include "Images/GhostOverlayController.h"
#include "Images/ImageCollectionView.h"
#include "Images/ImageTableView.h"
#include "Images/ImagesListModel.h"
#include "Images/ImagesViewController.h"
#include "Images/ZoomView.h"
#include "Kit/Debouncer.h"
#include "Platform/Dispatch.h"
#include "Kit/ClipboardSharing.h"
#include "Kit/ShareMenu.h"
#include "Kit/ShareServiceProvider.h"
#include "RecordingWindowLevel.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "HeldMove.h"
#include "LogMark.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "TestMain.h"

#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

namespace {
// Offers one service and records what it was given.
class RecordingShareServiceProvider : public ShareServiceProvider {
public:
    QList<Service> servicesFor(const ShareItem&) const override
    {
        return {{QStringLiteral("first"), QStringLiteral("First Service"), {}}};
    }
    bool perform(const QString& id, const ShareItem&, QString*) override
    {
        // Records the id the menu passed on, and reports success without showing anything to the
        // user.
        performed << id;
        return true;
    }
    QStringList performed;
};

// Counts the paints a widget receives.
class PaintCounter : public QObject {
public:
    // Counting starts at construction, so earlier paints are left out. Qt drops the filter by
    // itself when the counter is destroyed.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false passes the event on, so the widget still paints as usual while it is
        // being counted.
        return false;
    }
};

// Computes the checksum that ends a PNG chunk, bit by bit and without a table. Subtracting the low
// bit from zero gives a mask of all ones or all zeros, so the polynomial is mixed in just when the
// bit shifted out was 1. Empty input returns 0.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        // The cast keeps a byte above 127 from being sign-extended, which would flip the upper
        // bits of the checksum.
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its numbers with the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
QByteArray bigEndian(quint32 value)
{
    const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

// The length counts the data alone, while the checksum covers the type and the data. An IEND chunk
// without data therefore has length 0 and takes 12 bytes: 4 for the length, 4 for the type and 4
// for the checksum.
QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    const QByteArray typed = type + data;
    return bigEndian(quint32(data.size())) + typed + bigEndian(crc32(typed));
}

// The signature and header of a PNG of `size` pixels, one bit of grey each.
QByteArray pngHead(const QSize& size)
{
    // The explicit length of 5 is needed because the bytes contain zeros, at which a plain C
    // string would end. With two sizes of 4 bytes, the header comes to the 13 bytes PNG requires.
    const QByteArray header = bigEndian(size.width()) + bigEndian(size.height()) + QByteArray("\x01\x00\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header);
}

// A black PNG of `size` in a small file: one bit a pixel, every row alike,
// so the compressed rows take a few kilobytes whatever the size.
QByteArray blackPng(const QSize& size)
{
    // One filter byte, then the pixels packed eight to a byte and rounded up: a width of 20000
    // needs 2500 bytes, so a row takes 2501.
    const QByteArray row(1 + (size.width() + 7) / 8, '\0');
    // The uncompressed rows are held in memory at once. For 20000 rows of 2501 bytes that is about
    // 50 MB before compression.
    const QByteArray rows = row.repeated(size.height());
    // qCompress puts the length in front of the zlib stream.
    return pngHead(size) + pngChunk("IDAT", qCompress(rows, 9).mid(4)) + pngChunk("IEND", {});
}

QByteArray pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Makes a picture that compresses badly, so its PNG consists mostly of pixel data and half the
// file is really missing pixels. The fixed starting value gives the same picture on each run.
QImage noise(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The unsigned product wraps at 32 bits, which is well defined and keeps the sequence
            // going. The upper 24 bits become the colour, as the low bits of such a generator vary
            // least.
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, state >> 8);
        }
    }
    return image;
}
} // namespace

// The Screenshots page over a real manager and store: what it lists and
// selects, deleting, and drawing on an image (Apply stores a new item,
// Cancel nothing, the item drawn on stays as it was).
class TestImagesViewController : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    std::unique_ptr<ImagesViewController> images;

    static QImage solid(int width, int height, const QColor& color)
    {
        QImage image(width, height, QImage::Format_ARGB32);
        image.fill(color);
        return image;
    }

    // Builds the page after the test has added its images, and returns once the first load has
    // settled. The reference is valid until cleanup, or until another call replaces the page.
    ImagesViewController& makeImagesPage()
    {
        images = std::make_unique<ImagesViewController>(*m_manager, *pool);
        // Both intervals are set before the page is shown: the short debounce keeps settleImages
        // quick, and the zero hold time serves the test that sends one brief press of Space.
        images->observationDebounceTimer->intervalMs = 1;
        images->spacebarToggleHoldIntervalMs = 0;
        images->resize(1000, 500);
        images->show();
        settleImages();
        return *images;
    }

    // The store's observation, the debounced reload, the first selection
    // and the preview's load off the main thread.
    void settleImages()
    {
        settlePage();
        // The order matters: the page has to ask for a preview before there is background work to
        // wait for, and the finished picture is then handed back on the main queue, which is
        // drained last.
        QVERIFY(Dispatch::waitForGlobalWork(5000));
        TestEnvironment::drainMainQueue(50);
    }

    // Returns the images as the database has them, newest first, so front() is the latest one
    // stored. Pending writes are finished first, since a reload before that would miss them. The
    // reload also refreshes the manager's own history.
    std::vector<ClipboardItemPtr> storedImages()
    {
        m_manager->drainWrites();
        m_manager->loadFromDatabase();
        std::vector<ClipboardItemPtr> result;
        for (const ClipboardItemPtr& item : m_manager->historySnapshot()) {
            if (item->type == ClipboardItemType::image)
                result.push_back(item);
        }
        return result;
    }

    // Asks the list model and not a view, so it works in grid and in list mode. Unnamed items
    // appear as "Image".
    QStringList rowNames() const
    {
        QStringList names;
        for (int row = 0; row < images->listModel->rowCount(); ++row)
            names << images->listModel->index(row).data().toString();
        return names;
    }

    // A drag across the drawing layer, in its own coordinates.
    static void drag(QWidget* layer, QPoint from, QPoint to)
    {
        // Press, two moves and release, so the layer gets a position in between as well: from (2,
        // 2) to (30, 20) it passes (16, 11).
        QTest::mousePress(layer, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(layer, (from + to) / 2);
        QTest::mouseMove(layer, to);
        QTest::mouseRelease(layer, Qt::LeftButton, Qt::NoModifier, to);
    }

    // Adds the images in the order given, so the last name ends up in row 0. An empty name leaves
    // the item unnamed.
    void addNamedImages(const QStringList& names)
    {
        int shade = 0;
        for (const QString& name : names) {
            const ClipboardItemPtr item = addImage(solid(40, 30, QColor(shade, 100, 200)));
            // Gives each picture its own colour: the red part runs 0, 20, 40 and so on, which
            // stays in range for up to 13 names.
            shade += 20;
            if (!name.isEmpty()) {
                m_manager->renameItem(item, name);
                // The new name is written before the next image is added, so the additions and
                // renames do not overlap.
                settle(*m_manager);
            }
        }
        m_manager->loadFromDatabase();
    }

private slots:
    void init() { startPage(); }
    void cleanup()
    {
        // The page was built on references to the manager and the pool, so it has to be gone
        // before endPage takes the rest down.
        images.reset();
        endPage();
    }

    void showsTheImagesNewestFirstWithTheFirstSelected()
    {
        // The text item must not turn up in the rows or in the count of three.
        addText(QStringLiteral("not an image"));
        addNamedImages({QStringLiteral("harbour"), QString(), QStringLiteral("Imagery")});
        ImagesViewController& page = makeImagesPage();
        QCOMPARE(rowNames(), (QStringList{"Imagery", "Image", "harbour"}));
        QCOMPARE(page.statusLabel->text(), QStringLiteral("3 images"));
        QVERIFY(page.selectedImageItem());
        QCOMPARE(page.selectedImageItem()->name, std::optional<QString>(QStringLiteral("Imagery")));
        QCOMPARE(page.nameField->text(), QStringLiteral("Imagery"));
        QVERIFY(!page.previewScrollView->image().isNull());
        QVERIFY(page.toolbarShareButton->isVisible());

        // The rows are compared straight after setText, without settling, so the search has to be
        // applied at once and from the items already loaded. The unnamed image matches through its
        // shown name "Image".
        page.searchField->setText(QStringLiteral("IMA"));
        QCOMPARE(rowNames(), (QStringList{"Imagery", "Image"}));
        QCOMPARE(page.statusLabel->text(), QStringLiteral("2 images"));
        page.searchField->setText(QStringLiteral("harb"));
        QCOMPARE(page.statusLabel->text(), QStringLiteral("1 image"));
        // The search "harb" is still in the field and no item is a favourite, so nothing passes
        // both conditions.
        page.showFavoritesTab();
        QCOMPARE(page.statusLabel->text(), QStringLiteral("0 images"));

        // Showing the page again starts afresh: no search, Recent, row 0.
        page.hide();
        // The search and the favourites tab are both still set at this point, which is what makes
        // the checks below show that the page resets them.
        page.show();
        settleImages();
        QCOMPARE(page.searchField->text(), QString());
        QVERIFY(!page.showingFavorites);
        QCOMPARE(page.statusLabel->text(), QStringLiteral("3 images"));
        QCOMPARE(page.selectedImageItem()->name, std::optional<QString>(QStringLiteral("Imagery")));
    }

    // A load that meets a move of the database to another file (a salvage
    // holds it for seconds) keeps the rows shown, and the page loads again
    // once the move has ended: the count of images does not change, so the
    // observation alone would not.
    void aLoadDuringAMoveKeepsTheRowsAndLoadsAfterIt()
    {
        addNamedImages({QStringLiteral("harbour"), QStringLiteral("bridge")});
        ImagesViewController& page = makeImagesPage();
        QCOMPARE(rowNames(), (QStringList{"bridge", "harbour"}));
        // Taken from row 1 while the rows are known, because the update below has to name the
        // event by its id.
        const QUuid harbour = page.listModel->itemAt(1)->id;
        // Renamed by another writer: the same count, nothing reloads.
        pool->write([&](Database& db) {
            // Writes the name straight into the event's metadata, past the manager. A row that
            // later reads "quay" can therefore only have come from a fresh read of the database.
            db.execute(QStringLiteral("UPDATE event SET metadata = json_set(metadata, '$.name', 'quay') WHERE id = ?"),
                       {UUIDString::string(harbour)});
        });
        settleImages();
        QCOMPARE(rowNames(), (QStringList{"bridge", "harbour"}));

        HeldMove move(*pool);
        // The load must start while the move is in progress. Without this wait it could slip in
        // before the move and read the new name at once.
        QVERIFY(move.waitUntilHeld());
        page.loadImages();
        // Filters again on purpose: if the load had emptied or replaced the library, this would
        // show it in the rows straight away.
        page.applyFilter();
        QCOMPARE(rowNames(), (QStringList{"bridge", "harbour"}));
        QCOMPARE(page.statusLabel->text(), QStringLiteral("2 images"));
        // A timer that fires shows that the event loop is still running, so the page is not
        // blocking the main thread until the move ends.
        bool fired = false;
        QTimer::singleShot(0, this, [&] { fired = true; });
        QTRY_VERIFY(fired);

        move.release();
        // Makes sure it was the release above that ended the move. Otherwise the checks made while
        // it was held might have run after its end and proved nothing.
        QVERIFY(!move.releasedByWatchdog());
        QTRY_COMPARE(rowNames(), (QStringList{"bridge", "quay"}));
        QCOMPARE(page.statusLabel->text(), QStringLiteral("2 images"));
    }

    void aTypedNameIsSavedForTheItemItWasTypedFor_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        // Spaces at both ends are cut off, while the one inside the name stays. A text of spaces
        // alone leaves nothing, which is stored as no name at all.
        QTest::newRow("a name") << "  Harbour map " << "Harbour map";
        QTest::newRow("only spaces removes the name") << "   " << "";
    }

    void aTypedNameIsSavedForTheItemItWasTypedFor()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        addNamedImages({"other", "old name"});
        ImagesViewController& page = makeImagesPage();
        const QUuid named = page.selectedImageItem()->id;
        // Setting the text from code does not count as finishing an edit in Qt, so the name is
        // still unsaved when the next row is chosen.
        page.nameField->setText(typed);
        // Choosing another item saves the name first, for the item it was
        // typed for.
        page.selectRow(1);
        QCOMPARE(page.nameField->text(), QStringLiteral("other"));
        QCOMPARE(storedItem(named)->name.value_or(QString()), stored);
        // The list shows the new name without a settle in between, so the row is replaced as part
        // of saving and not by a later reload.
        QCOMPARE(page.filteredItems()[0]->name.value_or(QString()), stored);
        // The newly selected item must keep its own name; it would get the typed one if the save
        // used the selection after the change.
        QCOMPARE(storedItem(page.filteredItems()[1]->id)->name, std::optional<QString>(QStringLiteral("other")));
    }

    void onlyTheLastSelectedImageReachesThePreview()
    {
        // The widths differ so that the size of the preview tells which picture arrived: 40 is the
        // oldest, 60 the middle one and 80 the newest.
        addImage(solid(40, 30, Qt::red));
        addImage(solid(60, 30, Qt::green));
        addImage(solid(80, 30, Qt::blue));
        ImagesViewController& page = makeImagesPage();
        // Created after the page has settled, so the load of the first selection is not counted.
        QSignalSpy loaded(&page, &ImagesViewController::previewLoaded);
        // Rows newest first: blue, green, red. Two selections before either
        // load has come back.
        page.selectRow(1);
        page.selectRow(2);
        settleImages();
        // The load for row 1 was overtaken by the one for row 2 and must not be announced, even if
        // its picture was read.
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.front().front().toUuid(), page.filteredItems()[2]->id);
        QCOMPARE(page.previewScrollView->image().size(), QSize(40, 30));
        // Small images are never enlarged.
        QCOMPARE(page.previewScrollView->magnification(), 1.0);
        QCOMPARE(page.previewScrollView->minMagnification(), 0.5);
    }

    void inFavoritesTheHeartKeepsTheItemListedAndSpaceDropsIt()
    {
        addNamedImages({"a", "b"});
        ImagesViewController& page = makeImagesPage();
        const QUuid first = page.selectedImageItem()->id;
        page.toggleFavorite();
        QVERIFY(m_manager->isFavorite(*page.selectedImageItem()));
        page.showFavoritesTab();
        QCOMPARE(page.statusLabel->text(), QStringLiteral("1 image"));
        QCOMPARE(page.selectedImageItem()->id, first);

        // Takes the mark away while the favourites are showing. The item is no longer a favourite,
        // but its row has to stay so that the heart can be pressed again.
        page.toggleFavorite();
        QVERIFY(!m_manager->isFavorite(*page.selectedImageItem()));
        // The write and a possible reload are allowed to finish, since the row must survive those
        // too and not just the click.
        settleImages();
        QCOMPARE(page.statusLabel->text(), QStringLiteral("1 image"));

        // Makes the item a favourite again, so that the Space below removes the mark instead of
        // setting it.
        page.toggleFavorite();
        page.collectionView->setFocus();
        QTest::keyClick(page.collectionView, Qt::Key_Space);
        // The count is read without settling: Space applies the filter again at once, and with the
        // single favourite gone nothing is selected.
        QCOMPARE(page.statusLabel->text(), QStringLiteral("0 images"));
        QVERIFY(!page.selectedImageItem());
    }

    void switchingModeShowsTheOtherViewWithoutTheSelection()
    {
        addNamedImages({"a", "b", "c"});
        ImagesViewController& page = makeImagesPage();
        QVERIFY(page.collectionView->isVisible());
        QVERIFY(!page.tableView->isVisible());
        // The selection belonged to the grid and is not carried over, so a test that needs one in
        // list mode has to select a row itself.
        page.switchToList();
        QVERIFY(!page.isGridMode);
        QVERIFY(page.tableView->isVisible());
        QVERIFY(!page.collectionView->isVisible());
        QVERIFY(!page.selectedImageItem());
        // The rows are c, b, a, so row 1 is "b".
        page.selectRow(1);
        QCOMPARE(page.selectedImageItem()->name, std::optional<QString>(QStringLiteral("b")));
        // The mode already shown: nothing changes.
        page.switchToList();
        QCOMPARE(page.selectedImageItem()->name, std::optional<QString>(QStringLiteral("b")));
        // Showing again keeps the mode and selects the first row.
        page.hide();
        page.show();
        settleImages();
        QVERIFY(!page.isGridMode);
        QCOMPARE(page.selectedImageItem()->name, std::optional<QString>(QStringLiteral("c")));
    }

    void theTilesShareTheGridsWidthInFiveColumns()
    {
        addNamedImages({"a"});
        ImagesViewController& page = makeImagesPage();
        const int width = page.collectionView->contentWidth();
        QVERIFY(width > 0);
        // The tile side is derived from the width inside the view, not from the page's width, and
        // so follows whatever the view has left for its content.
        QCOMPARE(page.collectionView->tileSide(), ImagesListModel::gridTileSide(width));
        page.resize(1400, 500);
        settleImages();
        // If the width had stayed the same, the comparison below would merely repeat the first one
        // and say nothing about resizing.
        QVERIFY(page.collectionView->contentWidth() != width);
        const int side = ImagesListModel::gridTileSide(page.collectionView->contentWidth());
        QCOMPARE(page.collectionView->tileSide(), side);
        // The painted tile fills its cell, not only the cell's grid.
        QCOMPARE(page.collectionView->visualRect(page.listModel->index(0)).size(), QSize(side, side));
    }

    void copyPutsTheSelectedImageOnThePasteboardAndMovesItUp_data()
    {
        QTest::addColumn<bool>("grid");
        QTest::newRow("grid") << true;
        QTest::newRow("list") << false;
    }

    void copyPutsTheSelectedImageOnThePasteboardAndMovesItUp()
    {
        QFETCH(bool, grid);
        addImage(solid(40, 30, Qt::red));
        addImage(solid(40, 30, Qt::blue));
        ImagesViewController& page = makeImagesPage();
        if (!grid)
            page.switchToList();
        // Row 1 is the red picture, the older of the two, so that moving it to the front is a
        // visible change.
        page.selectRow(1);
        const QUuid older = page.selectedImageItem()->id;
        page.copyImage();
        // Converted to one known format first, so that the colour is compared and not the way the
        // pasteboard picture happens to be stored.
        QCOMPARE(pasteboard.picture.convertToFormat(QImage::Format_RGB32).pixelColor(3, 3), QColor(Qt::red));
        settle(*m_manager);
        // The history runs newest first; the copied item keeps its id and moves to the front
        // instead of being added as a second one.
        QCOMPARE(m_manager->historySnapshot().front()->id, older);
    }

    void everyShareLowersTheWindowAndRestoresIt_data()
    {
        QTest::addColumn<bool>("fromToolbar");
        QTest::newRow("toolbar") << true;
        QTest::newRow("cell") << false;
    }

    void everyShareLowersTheWindowAndRestoresIt()
    {
        QFETCH(bool, fromToolbar);
        addImage(solid(40, 30, Qt::red));
        ImagesViewController& page = makeImagesPage();
        RecordingWindowLevel levels;
        AppDelegate delegate;
        KeyableWindow main;
        delegate.window = &main;
        // The page becomes a child of the window, and a Qt parent deletes its children. It has to
        // be taken out again before the window goes, because the test class also owns the page.
        main.setContentWidget(&page);
        main.show();
        levels.setLevel(&main, WindowLevel::floating);
        // Forgets the level that was just set, so the record starts with what sharing changes.
        levels.changes.clear();
        auto owned = std::make_unique<RecordingShareServiceProvider>();
        // The page takes over ownership on the next line. The plain pointer is kept to read the
        // record later and is valid while the page holds the provider.
        RecordingShareServiceProvider* provider = owned.get();
        page.setShareServiceProvider(std::move(owned));

        // The spy has to exist before sharing starts, or a menu opened from a later turn of the
        // event loop could be missed.
        QSignalSpy opened(&page.sharing(), &ClipboardSharing::menuOpened);
        // Returns the menu if it opened at once and null if the picture has to be read first. In
        // that case the menu arrives as the argument of menuOpened.
        ShareMenu* menu = fromToolbar ? page.toolbarShareClicked()
                                      : page.shareItem(page.filteredItems()[0]->id, QRect(10, 10, 100, 100));
        // A stored picture is read off the main thread before its menu opens.
        if (!menu) {
            QTRY_COMPARE(opened.size(), 1);
            menu = opened[0][0].value<ShareMenu*>();
        }
        QVERIFY(menu);
        // While the menu is open the window has been lowered and not yet raised again; the full
        // pair is checked after the service has run.
        QCOMPARE(levels.levelsOf(&main), QList<int>{WindowLevel::normal});
        // Finds the service by its title, because the menu may hold other actions besides it.
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("First Service"))
                action->trigger();
        }
        QCOMPARE(provider->performed, QStringList{QStringLiteral("first")});
        QCOMPARE(levels.levelsOf(&main), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
        // The delegate is declared before the window and so outlives it. Its pointer is cleared
        // before the window is destroyed at the end of the test.
        delegate.window = nullptr;
        // The fixture owns the page.
        page.setParent(nullptr);
    }

    void anEmptyLibraryShowsNothingSelected()
    {
        ImagesViewController& page = makeImagesPage();
        QCOMPARE(page.statusLabel->text(), QStringLiteral("0 images"));
        QVERIFY(!page.selectedImageItem());
        QCOMPARE(page.nameField->placeholderText(), QStringLiteral("No selection"));
        QVERIFY(page.nameField->isReadOnly());
        QVERIFY(!page.toolbarShareButton->isVisible());
        // Nothing to draw on: a tool does nothing.
        page.annotationToolSelected(0);
        QVERIFY(!page.annotationView);
    }

    void deletingSelectsTheItemInItsPlace_data()
    {
        // Deleting row 2, which is "c", leaves e d b a. The same row now holds "b", the item that
        // moved up into the gap.
        QTest::addColumn<int>("deleted");
        QTest::addColumn<QString>("selectedAfter");
        // Rows are newest first: e d c b a.
        QTest::newRow("third of five") << 2 << "b";
        // Deleting row 4 leaves e d c b. There is no row 4 any more, so the selection falls back
        // to the last row, 3, which is "b".
        QTest::newRow("last of five") << 4 << "b";
        QTest::newRow("first of five") << 0 << "d";
    }

    void deletingSelectsTheItemInItsPlace()
    {
        QFETCH(int, deleted);
        QFETCH(QString, selectedAfter);
        addNamedImages({"a", "b", "c", "d", "e"});
        ImagesViewController& page = makeImagesPage();
        page.selectRow(deleted);
        // The row is selected first, as a click on it would do, and its id is looked up before the
        // deletion changes the rows.
        page.deleteItem(page.filteredItems()[deleted]->id);
        settleImages();
        QCOMPARE(page.statusLabel->text(), QStringLiteral("4 images"));
        QVERIFY(page.selectedImageItem());
        QCOMPARE(page.selectedImageItem()->name.value_or(QString()), selectedAfter);
    }

    void deletingTheOnlyItemLeavesNothingSelected()
    {
        addNamedImages({"only"});
        ImagesViewController& page = makeImagesPage();
        page.deleteItem(page.filteredItems()[0]->id);
        settleImages();
        QCOMPARE(page.statusLabel->text(), QStringLiteral("0 images"));
        QVERIFY(!page.selectedImageItem());
    }

    void applyStoresOneNewItemAndCancelNone_data()
    {
        QTest::addColumn<bool>("apply");
        QTest::newRow("apply") << true;
        QTest::newRow("cancel") << false;
    }

    void applyStoresOneNewItemAndCancelNone()
    {
        QFETCH(bool, apply);
        addNamedImages({"drawn on"});
        ImagesViewController& page = makeImagesPage();
        const ClipboardItemPtr original = page.selectedImageItem();
        QVERIFY(original);
        // A copy of the pixels from before the drawing, to compare the stored item with at the
        // end.
        const QImage before = original->image();

        // Choosing a tool is what creates the drawing layer. Apply stays hidden until the layer
        // holds a mark.
        page.annotationToolSelected(1);
        QVERIFY(page.annotationView);
        QVERIFY(page.isAnnotating);
        QVERIFY(page.previewScrollView->annotationActive());
        QVERIFY(!page.annotationApplyBtn->isVisible());
        const QSize layer = page.annotationView->size();
        // Starts and ends two pixels inside the layer: the last column is width - 1, so width - 3
        // leaves two free. For a layer 40 wide that is column 37.
        drag(page.annotationView, QPoint(2, 2), QPoint(layer.width() - 3, layer.height() - 3));
        QCOMPARE(page.annotationView->annotations().size(), 1);
        QVERIFY(page.annotationApplyBtn->isVisible());
        QVERIFY(page.annotationCancelBtn->isVisible());

        if (apply)
            page.annotationApply();
        else
            page.annotationCancel();
        QVERIFY(!page.annotationView);
        QVERIFY(!page.isAnnotating);
        QVERIFY(!page.previewScrollView->annotationActive());
        QVERIFY(!page.annotationApplyBtn->isVisible());
        settleImages();

        // Reading the store afresh shows whether an item was really written. Apply adds one to the
        // original, Cancel adds none.
        const std::vector<ClipboardItemPtr> stored = storedImages();
        QCOMPARE(int(stored.size()), apply ? 2 : 1);
        QCOMPARE(page.statusLabel->text(), apply ? QStringLiteral("2 images") : QStringLiteral("1 image"));
        // The item drawn on is still there, unchanged.
        const ClipboardItemPtr kept = current(original->id);
        QVERIFY(kept);
        // Both sides are converted to the same format, because images whose formats differ can
        // compare as unequal even when they look alike.
        QCOMPARE(kept->image().convertToFormat(QImage::Format_ARGB32), before.convertToFormat(QImage::Format_ARGB32));
        if (apply) {
            // The newest item comes first, so this is the one Apply has just stored.
            const QImage annotated = stored.front()->image();
            QCOMPARE(annotated.size(), before.size());
            // The original is brought to the new picture's format, so a difference must lie in the
            // pixels, that is in the mark.
            QVERIFY(annotated != before.convertToFormat(annotated.format()));
        }
    }

    void undoHidesApplyAndNothingToUndoIsHarmless()
    {
        addNamedImages({"x"});
        ImagesViewController& page = makeImagesPage();
        // The first undo runs before there is a drawing layer, the second with a layer that has no
        // marks. Neither may fail, and the layer has to stay open after the second.
        page.annotationUndo();
        page.annotationToolSelected(0);
        page.annotationUndo();
        QVERIFY(page.annotationView);
        drag(page.annotationView, QPoint(2, 2), QPoint(30, 20));
        QVERIFY(page.annotationApplyBtn->isVisible());
        // Removes the single mark, and with it the reason to show Apply. Drawing mode itself goes
        // on.
        page.annotationUndo();
        QVERIFY(page.annotationView->annotations().isEmpty());
        QVERIFY(!page.annotationApplyBtn->isVisible());
        // Apply without marks stores nothing.
        page.annotationApply();
        settleImages();
        // Just the image the test began with, although Apply was called.
        QCOMPARE(int(storedImages().size()), 1);
    }

    void leavingTheItemStoresPendingMarksOnlyWhenThereAreAny_data()
    {
        QTest::addColumn<bool>("drawn");
        QTest::newRow("with a mark") << true;
        QTest::newRow("without marks") << false;
    }

    void leavingTheItemStoresPendingMarksOnlyWhenThereAreAny()
    {
        QFETCH(bool, drawn);
        addNamedImages({"a", "b"});
        ImagesViewController& page = makeImagesPage();
        page.annotationToolSelected(0);
        if (drawn)
            drag(page.annotationView, QPoint(2, 2), QPoint(30, 20));
        // Selecting another row stands for leaving the item, with neither Apply nor Cancel
        // pressed.
        page.selectRow(1);
        QVERIFY(!page.annotationView);
        QVERIFY(!page.annotationApplyBtn->isVisible());
        settleImages();
        // The two images from the start, and a third if a mark was pending: leaving counts as
        // applying when there is something to keep.
        QCOMPARE(int(storedImages().size()), drawn ? 3 : 2);
    }

    void aSecondHandOffStoresTheMarksOfTheFirst()
    {
        ImagesViewController& page = makeImagesPage();
        // With an empty library the layer takes the captured image's size.
        const QImage capture = solid(300, 200, Qt::white);
        // Hands over a picture that belongs to no stored item, as there is none in the library.
        page.startAnnotation(capture);
        QVERIFY(page.annotationView);
        QCOMPARE(page.annotationView->image().size(), capture.size());
        QVERIFY(!page.annotationView->size().isEmpty());
        drag(page.annotationView, QPoint(2, 2), QPoint(60, 40));
        // Replaces the layer while it still has a mark. The new layer has to start without marks,
        // and the first picture is stored with its own.
        page.startAnnotation(solid(200, 100, Qt::white));
        QVERIFY(page.annotationView);
        QVERIFY(page.annotationView->annotations().isEmpty());
        settleImages();
        const std::vector<ClipboardItemPtr> stored = storedImages();
        // The second picture has no marks and is not stored. The size, 300 by 200 and not 200 by
        // 100, tells which one was.
        QCOMPARE(int(stored.size()), 1);
        QCOMPARE(stored.front()->image().size(), capture.size());
    }

    void marksLandOnTheImageWhateverTheMagnification()
    {
        // Shown well below its size, so the layer's pixels are several image
        // pixels each.
        addImage(solid(3000, 2000, Qt::white));
        ImagesViewController& page = makeImagesPage();
        const double magnification = page.previewScrollView->magnification();
        // The rest of the test relies on a picture that is shown well reduced, so this is checked
        // instead of assumed.
        QVERIFY2(magnification < 0.5, qPrintable(QString::number(magnification)));
        page.annotationToolSelected(1);
        // Zoomed in after the start, before drawing.
        page.previewScrollView->setMagnification(magnification * 1.5);
        const QSize layer = page.annotationView->size();
        // From one quarter to three quarters of the layer. On the picture of 3000 by 2000 that is
        // a rectangle from about (750, 500) to (2250, 1500).
        drag(page.annotationView, QPoint(layer.width() / 4, layer.height() / 4),
             QPoint(layer.width() * 3 / 4, layer.height() * 3 / 4));
        // Zoomed again after drawing: the mark stays where it was drawn.
        page.previewScrollView->setMagnification(magnification * 3);
        // The layer grows with the magnification, so marks kept as positions on the layer would
        // now land in the wrong place.
        QVERIFY(page.annotationView->size().width() > layer.width());
        const QImage rendered = page.annotationView->render().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(rendered.size(), QSize(3000, 2000));
        // Across the rectangle's left side, along the middle row: the line's
        // width in image pixels, about a quarter of the way across.
        const int y = rendered.height() / 2;
        QList<int> marked;
        // The middle row, 1000, lies between the rectangle's top and bottom, and the scan stops at
        // 1500, before the right side near 2250. The pixels found therefore belong to the left
        // line alone.
        for (int x = 0; x < rendered.width() / 2; ++x) {
            if (rendered.pixelColor(x, y) != QColor(Qt::white))
                marked.append(x);
        }
        QVERIFY2(marked.size() >= 2 && marked.size() <= 5, qPrintable(QString::number(marked.size())));
        // A few pixels of tolerance are needed, since a position on the reduced layer stands for
        // several image pixels and cannot hit 750 exactly.
        QVERIFY2(std::abs(marked.first() - 750) <= 10, qPrintable(QString::number(marked.first())));
    }

    // The file behind the first row is replaced after the page has listed
    // it, as when it is damaged or deleted outside the application.
    void aBadImageFileLeavesThePreviewEmptyAndThePageUsable_data()
    {
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("missing") << true << QByteArray();
        // Cut in half below, the file keeps a valid start but loses part of its pixel data and its
        // end.
        const QByteArray png = pngOf(noise(40, 30));
        QTest::newRow("truncated PNG") << false << png.left(png.size() / 2);
        QTest::newRow("text named .png") << false << QByteArray("not a picture at all\n");
        QTest::newRow("empty") << false << QByteArray();
        // The header promises 20,000 pixels square; no pixels follow.
        QTest::newRow("huge header only") << false << (pngHead(QSize(20000, 20000)) + pngChunk("IEND", {}));
        // Qt's image readers refuse a picture this large rather than
        // allocate it, scaled read or not.
        QTest::newRow("huge PNG") << false << blackPng(QSize(20000, 20000));
    }

    void aBadImageFileLeavesThePreviewEmptyAndThePageUsable()
    {
        QFETCH(bool, missing);
        QFETCH(QByteArray, contents);
        addNamedImages({"good", "bad"});
        ImagesViewController& page = makeImagesPage();
        // The item added last is in row 0. The page has already listed it and loaded its good file
        // once.
        const ClipboardItemPtr bad = page.filteredItems()[0];
        const QString path = bad->imageFilePath().value_or(QString());
        QVERIFY(QFile::exists(path));
        // Moves to the good image first. Selecting row 0 later is then a real change that reads
        // the file again, and an empty preview means the previous picture was cleared.
        page.selectRow(1);
        settleImages();
        if (missing) {
            QVERIFY(QFile::remove(path));
        } else {
            // The file object lives in this block alone, so it is closed and its contents written
            // out before the page reads the path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(contents);
        }

        // Marks the log here, so that the message looked for below must come from the load that
        // follows.
        LogMark log;
        QSignalSpy loaded(&page, &ImagesViewController::previewLoaded);
        page.selectRow(0);
        settleImages();
        // The signal comes even when the file cannot be read, once and with the item's id, so a
        // listener is not left waiting.
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.front().front().toUuid(), bad->id);
        QVERIFY(page.previewScrollView->image().isNull());
        QVERIFY2(log.messages().contains(QStringLiteral("Images: cannot read the image of item ") + bad->idString()),
                 qPrintable(log.messages().join(u'\n')));

        // The item stays selected and its actions work.
        QCOMPARE(page.selectedImageItem()->id, bad->id);
        QCOMPARE(page.nameField->text(), QStringLiteral("bad"));
        QVERIFY(!page.nameField->isReadOnly());
        page.toggleFavorite();
        QVERIFY(m_manager->isFavorite(*bad));
        // Saved by the change of row that follows, which shows that renaming does not depend on a
        // readable picture.
        page.nameField->setText(QStringLiteral("damaged"));
        page.selectRow(1);
        settleImages();
        QCOMPARE(page.filteredItems()[0]->name, std::optional<QString>(QStringLiteral("damaged")));
        QVERIFY(current(bad->id));
        QCOMPARE(current(bad->id)->name, std::optional<QString>(QStringLiteral("damaged")));
        // The good image is previewed again, so the failed load has not left the page stuck on an
        // empty preview.
        QCOMPARE(page.previewScrollView->image().size(), QSize(40, 30));
        QCOMPARE(page.statusLabel->text(), QStringLiteral("2 images"));
    }

    // A picture four times the cap, which the JPEG reader decodes straight
    // at half its width and height (larger pictures that would need more
    // than Qt's allocation limit on the way are refused, as above).
    void anImageOverTheCapIsPreviewedCappedWithItsAspect()
    {
        // This makes 134,217,728 pixels. Half the width and height, 8192 by 4096, is a quarter of
        // that: 33,554,432.
        const QSize size(16384, 8192);
        addNamedImages({"large"});
        // The large picture replaces the file of an item already stored, before the page exists,
        // so the page's first preview meets it.
        const QString path = m_manager->historySnapshot().front()->imageFilePath().value_or(QString());
        QImage grey(size, QImage::Format_Grayscale8);
        grey.fill(Qt::black);
        // The format is named because Qt would otherwise choose it from the suffix of the path.
        QVERIFY(grey.save(path, "JPEG"));

        ImagesViewController& page = makeImagesPage();
        const QImage shown = page.previewScrollView->image();
        QVERIFY(!shown.isNull());
        const qint64 pixels = qint64(shown.width()) * shown.height();
        QVERIFY2(pixels <= ImagesViewController::maximumPreviewPixels, qPrintable(QString::number(pixels)));
        // Scaled no further than the cap needs.
        QVERIFY2(pixels > ImagesViewController::maximumPreviewPixels * 99 / 100, qPrintable(QString::number(pixels)));
        // The width divided by the height is 2 for the full picture, and the preview may differ
        // from that by less than 0.01.
        QVERIFY(qAbs(double(shown.width()) / shown.height() - double(size.width()) / size.height()) < 0.01);
        QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::black));
    }

    void aScreenSizedImageKeepsItsFullResolution()
    {
        // At 21,233,664 pixels it stays below the cap, so the preview must not be scaled at all.
        addImage(solid(6144, 3456, Qt::white));
        ImagesViewController& page = makeImagesPage();
        QCOMPARE(page.previewScrollView->image().size(), QSize(6144, 3456));
    }

    void aFailingCountReadIsLoggedAndTheListKept()
    {
        addNamedImages({"kept"});
        ImagesViewController& page = makeImagesPage();
        LogMark log;
        // The table the count reads (the counts the writes keep) changes
        // under the page into one it cannot count.
        pool->write([](Database& db) {
            // The table is renamed and another put under its name, so the count still finds a
            // table but not the columns it needs. The change itself is what makes the page's
            // observation read again.
            db.execute(QStringLiteral("ALTER TABLE eventLiveCount RENAME TO eventLiveCount_gone"));
            db.execute(QStringLiteral("CREATE TABLE eventLiveCount (x INTEGER)"));
            db.execute(QStringLiteral("INSERT INTO eventLiveCount (x) VALUES (1)"));
        });
        settleImages();
        const QStringList messages = log.messages();
        QVERIFY2(std::any_of(messages.begin(), messages.end(),
                             [](const QString& message) {
                                 return message.startsWith(QStringLiteral("Images DB observation error: "));
                             }),
                 qPrintable(messages.join(u'\n')));
        // The failed count must not be taken for an empty library: the row, the status text and
        // the selection all stay.
        QCOMPARE(page.statusLabel->text(), QStringLiteral("1 image"));
        QCOMPARE(page.selectedImageItem()->name, std::optional<QString>(QStringLiteral("kept")));
    }

    void theListTextSizeSettingRedrawsTheShownView_data()
    {
        QTest::addColumn<bool>("grid");
        QTest::addColumn<QVariantMap>("userInfo");
        QTest::addColumn<bool>("redrawn");
        // What decides is the key sent with the notification. The last two rows make sure that a
        // missing key, or one that is a number, is ignored without harm.
        QTest::newRow("list size, grid") << true << QVariantMap{{"key", "listFontSize"}} << true;
        QTest::newRow("list size, list") << false << QVariantMap{{"key", "listFontSize"}} << true;
        QTest::newRow("preview size") << false << QVariantMap{{"key", "previewFontSize"}} << false;
        QTest::newRow("no key") << false << QVariantMap{} << false;
        QTest::newRow("key not text") << false << QVariantMap{{"key", 7}} << false;
    }

    void theListTextSizeSettingRedrawsTheShownView()
    {
        QFETCH(bool, grid);
        QFETCH(QVariantMap, userInfo);
        QFETCH(bool, redrawn);
        addNamedImages({"a", "b"});
        ImagesViewController& page = makeImagesPage();
        if (!grid) {
            page.switchToList();
            // Switching to the list cleared the selection, so a row is selected again and its
            // preview loaded before paints are counted.
            page.selectRow(0);
            settleImages();
        }
        QAbstractItemView* view = grid ? static_cast<QAbstractItemView*>(page.collectionView) : page.tableView;
        // Paints still due from building the page are let through first, or they would be counted
        // as an answer to the notification.
        TestEnvironment::drainMainQueue(50);
        // Item views paint on their viewport, so that is the widget to watch and not the view
        // itself.
        PaintCounter counter(view->viewport());
        // The stored size changes in all rows of the table, also where no redraw is expected. The
        // difference in the result thus comes from the notification alone.
        UserDefaults::shared().set(QStringLiteral("listFontSize"), qint64(24));
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), userInfo);
        TestEnvironment::drainMainQueue(50);
        QCOMPARE(counter.paints > 0, redrawn);
        // The settings are shared by the whole process, so the value is taken out again for the
        // tests that follow.
        UserDefaults::shared().remove(QStringLiteral("listFontSize"));
    }

    // The ghost opens for the selected item, keyed by its id; an item whose
    // file is gone opens none.
    void openAsGhostShowsTheSelectedImage()
    {
        addNamedImages({"ghosted"});
        ImagesViewController& page = makeImagesPage();
        const ClipboardItemPtr item = page.selectedImageItem();
        QVERIFY(item);
        // The controller is shared by the whole process, so the panel opened here has to be closed
        // by the test itself.
        GhostOverlayController& ghost = GhostOverlayController::shared();
        page.openGhostForSelection();
        // Waits for the panel instead of checking at once, because it may open after the call has
        // returned.
        QTRY_VERIFY(ghost.imagePanel);
        QCOMPARE(ghost.imageId, item->idString());
        ghost.close();
        QVERIFY(!ghost.imagePanel);

        QVERIFY(QFile::remove(*item->imageFilePath()));
        page.openGhostForSelection();
        // Gives a late panel time to appear, so that finding none really means that none was
        // opened.
        settleImages();
        QVERIFY(!ghost.imagePanel);
    }
};

ZX_TEST_MAIN(TestImagesViewController)
#include "TestImagesViewController.moc"
