/*
 * Checks the image list model without a view: the filter and its status text, the tile arithmetic,
 * which row is selected after a delete, and reading images from a database. The filter,
 * reselection and rename cases hand the model a made-up library with setImageItems and then call
 * applyFilter, which fills the rows; a deletion is recorded before the reload and its row taken
 * after the filter. The store cases write through the manager instead, settle those writes, and
 * let loadImages read the same database through the pool.
 */
#include "../ClipboardView/ClipboardViewFixture.h"
#include "Images/ImagesListModel.h"
#include "TestMain.h"

#include <QFile>
#include <QSignalSpy>

// The Screenshots tab's list model: the filter over names and favourites,
// the status text, the reselection after a delete, the grid tile side, and
// loading the image items from a real store.
class TestImagesListModel : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    // Items named as given ("" for unnamed), newest first; a leading "*"
    // marks a favourite.
    static std::vector<ClipboardItemPtr> namedItems(const QStringList& names, QSet<QUuid>* favorites)
    {
        std::vector<ClipboardItemPtr> items;
        for (QString name : names) {
            auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(),
                                            QDateTime::currentDateTimeUtc());
            // The star is cut off before the test for an empty name, so "*" alone yields an
            // unnamed favourite and "*Diagram" a favourite called "Diagram".
            if (name.startsWith(u'*')) {
                name.remove(0, 1);
                favorites->insert(item->id);
            }
            if (!name.isEmpty())
                item->name = name;
            items.push_back(item);
        }
        return items;
    }

    static QStringList shownNames(const ImagesListModel& model)
    {
        // Reads the default display role, so an unnamed item comes back as the model's own "Image"
        // and not as an empty string.
        QStringList names;
        for (int row = 0; row < model.rowCount(); ++row)
            names << model.data(model.index(row)).toString();
        return names;
    }

private slots:
    void init() { startTest(); }
    void cleanup()
    {
        m_manager.reset();
        endTest();
    }

    void filter_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("favorites");
        QTest::addColumn<QStringList>("shown");
        // In order: a named item, an unnamed one, a named favourite, an unnamed favourite and
        // another named item. The expected lists below keep this order, since filtering drops rows
        // without sorting them.
        const QStringList library{"Login page", "", "*Diagram", "*", "imaginary"};
        QTest::newRow("recent, no query") << library << "" << false
                                          << QStringList{"Login page", "Image", "Diagram", "Image", "imaginary"};
        // Upper case in the query shows that case is ignored. "IMA" matches the "Image" that
        // stands in for both missing names as well as "imaginary", so three rows remain out of
        // five.
        QTest::newRow("unnamed count as Image") << library << "IMA" << false
                                                << QStringList{"Image", "Image", "imaginary"};
        QTest::newRow("anywhere in the name") << library << "gram" << false << QStringList{"Diagram"};
        QTest::newRow("favorites only") << library << "" << true << QStringList{"Diagram", "Image"};
        QTest::newRow("favorites with a query") << library << "dia" << true << QStringList{"Diagram"};
        QTest::newRow("no match") << library << "zzz" << false << QStringList{};
        QTest::newRow("empty library") << QStringList{} << "" << false << QStringList{};
    }
    void filter()
    {
        QFETCH(QStringList, items);
        QFETCH(QString, query);
        QFETCH(bool, favorites);
        QFETCH(QStringList, shown);
        QSet<QUuid> favoriteIds;
        // The lambda holds the set by reference. The ids are put in by namedItems on the next
        // line, before applyFilter asks for them.
        ImagesListModel model([&](const ClipboardItem& item) { return favoriteIds.contains(item.id); });
        model.setImageItems(namedItems(items, &favoriteIds));
        // Created after setImageItems, so the single signal expected below can come from
        // applyFilter alone.
        QSignalSpy status(&model, &ImagesListModel::statusTextChanged);
        model.applyFilter(query, favorites);
        QCOMPARE(shownNames(model), shown);
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first().first().toString(), ImagesListModel::statusText(int(shown.size())));
        // The library itself is untouched.
        QCOMPARE(model.imageItems().size(), size_t(items.size()));
    }

    void statusText_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << "0 images";
        QTest::newRow("one") << 1 << "1 image";
        QTest::newRow("two") << 2 << "2 images";
        QTest::newRow("many") << 2000 << "2000 images";
    }
    void statusText()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(ImagesListModel::statusText(count), text);
    }

    void gridTileSide_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("side");
        // The rows agree with (width - 4) / 5 rounded down and raised to at least 1: 504 gives 500
        // / 5 = 100, 508.9 gives 100.98 and so 100, 9 gives exactly 1, and 8 gives 0.8, which
        // would round to 0. A side of at least 1 also covers a view that has no width yet.
        QTest::newRow("504 points") << 504.0 << 100;
        QTest::newRow("rounds down") << 508.9 << 100;
        QTest::newRow("wide") << 1004.0 << 200;
        QTest::newRow("9 points") << 9.0 << 1;
        QTest::newRow("8 points would be 0") << 8.0 << 1;
        QTest::newRow("1 point") << 1.0 << 1;
        QTest::newRow("no width yet") << 0.0 << 1;
        QTest::newRow("negative") << -20.0 << 1;
    }
    void gridTileSide()
    {
        QFETCH(double, width);
        QFETCH(int, side);
        QCOMPARE(ImagesListModel::gridTileSide(width), side);
    }

    // The row to select after the reload that a delete causes.
    void reselection_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("deletedRow"); // -1: an item not in the rows
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("selected"); // -1: nothing
        // The expected row is the deleted one, limited to the last row left: deleting row 4 of
        // five leaves four rows, so row 3; with two rows left it is row 1. With no rows left there
        // is nothing to select.
        QTest::newRow("third of five") << 5 << 2 << 4 << 2;
        QTest::newRow("last of five") << 5 << 4 << 4 << 3;
        QTest::newRow("only item") << 1 << 0 << 0 << -1;
        QTest::newRow("not shown counts as first") << 3 << -1 << 3 << 0;
        QTest::newRow("several gone meanwhile") << 5 << 4 << 2 << 1;
    }
    void reselection()
    {
        QFETCH(int, before);
        QFETCH(int, deletedRow);
        QFETCH(int, after);
        QFETCH(int, selected);
        QSet<QUuid> none;
        ImagesListModel model([](const ClipboardItem&) { return false; });
        QStringList names;
        for (int index = 0; index < before; ++index)
            names << QStringLiteral("shot %1").arg(index);
        std::vector<ClipboardItemPtr> items = namedItems(names, &none);
        model.setImageItems(items);
        model.applyFilter(QString(), false);
        // The deletion is recorded while the old rows are still in place, because the model must
        // look up the row of the id then. A fresh id stands for an item that is not shown.
        model.recordDeletion(deletedRow >= 0 ? items[size_t(deletedRow)]->id : QUuid::createUuid());

        // Shortening cuts items off the end, not the one recorded as deleted. That is enough here,
        // because the answer is a row number that depends on the old row and the new count, not on
        // which items remain.
        items.resize(size_t(after));
        model.setImageItems(items);
        model.applyFilter(QString(), false);
        const std::optional<int> row = model.takeReselectionRow();
        // An empty optional becomes -1, the value the table uses for no selection.
        QCOMPARE(row.value_or(-1), selected);
        // Taken once only.
        QVERIFY(!model.takeReselectionRow());
    }

    void noPendingSelectionSelectsNothing()
    {
        ImagesListModel model([](const ClipboardItem&) { return false; });
        QSet<QUuid> none;
        model.setImageItems(namedItems({"a", "b"}, &none));
        model.applyFilter(QString(), false);
        // Loading and filtering by themselves must leave no row to take; it takes a recorded
        // deletion to produce one.
        QVERIFY(!model.takeReselectionRow());
    }

    void renamedItemReplacesItsRowInPlace()
    {
        QSet<QUuid> none;
        ImagesListModel model([](const ClipboardItem&) { return false; });
        const auto items = namedItems({"a", ""}, &none);
        model.setImageItems(items);
        model.applyFilter(QString(), false);
        // Both spies start after the first filter, which would otherwise add its own signals to
        // the counts.
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.replaceItem(items[1]->withName(QStringLiteral("Renamed")));
        // The shown rows and the library are checked separately, since the new item has to replace
        // the old one in both.
        QCOMPARE(shownNames(model), (QStringList{"a", "Renamed"}));
        QCOMPARE(model.imageItems()[1]->name.value_or(QString()), QStringLiteral("Renamed"));
        // A reset would make an attached view drop its selection, so a rename has to be reported
        // as one changed row.
        QCOMPARE(reset.size(), 0);
        QCOMPARE(changed.size(), 1);
    }

    // The image events of a real store, newest first; texts and images whose
    // file is gone are left out; the favourite test is the manager's.
    void loadsTheImageItemsOfTheStore()
    {
        m_manager = makeManager();
        const ClipboardItemPtr red = addImage(picture(Qt::red, 16));
        addText(QStringLiteral("not an image"));
        const ClipboardItemPtr green = addImage(picture(Qt::green, 16));
        const ClipboardItemPtr blue = addImage(picture(Qt::blue, 16));
        m_manager->toggleFavorite(current(green->id));
        // loadImages reads the database and not the manager's memory, so the images and the
        // favourite have to be written before it runs.
        settle(*m_manager);

        ImagesListModel model([this](const ClipboardItem& item) { return m_manager->isFavorite(item); });
        model.loadImages(*pool);
        QCOMPARE(model.imageItems().size(), size_t(3));
        QCOMPARE(model.imageItems()[0]->id, blue->id);
        QCOMPARE(model.imageItems()[1]->id, green->id);
        QCOMPARE(model.imageItems()[2]->id, red->id);
        model.applyFilter(QString(), true);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.data(model.index(0), ImagesListModel::ItemIdRole).toUuid(), green->id);

        // The manager is not told that the file is gone, so the drop from three images to two must
        // come from loadImages leaving out the item without a file.
        QVERIFY(QFile::remove(*current(green->id)->imageFilePath()));
        model.loadImages(*pool);
        QCOMPARE(model.imageItems().size(), size_t(2));
        model.applyFilter(QString(), false);
        QCOMPARE(model.statusText(), QStringLiteral("2 images"));
    }

    // Clear History keeps the tab's library, as its alert promises saved
    // images: every picture stays listed, while texts and links go.
    void clearingTheHistoryKeepsTheScreenshots()
    {
        m_manager = makeManager();
        const ClipboardItemPtr red = addImage(picture(Qt::red, 16));
        addText(QStringLiteral("a text"));
        const ClipboardItemPtr green = addImage(picture(Qt::green, 16));
        m_manager->addItem(QStringLiteral("https://example.com/"), ClipboardItemType::url);
        settle(*m_manager);
        ImagesListModel model([this](const ClipboardItem& item) { return m_manager->isFavorite(item); });

        m_manager->clearHistory();
        settle(*m_manager);
        model.loadImages(*pool);
        model.applyFilter(QString(), false);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.data(model.index(0), ImagesListModel::ItemIdRole).toUuid(), green->id);
        QCOMPARE(model.data(model.index(1), ImagesListModel::ItemIdRole).toUuid(), red->id);
        QCOMPARE(model.statusText(), QStringLiteral("2 images"));
        // Reloading the manager from the database shows that the text and the link are gone from
        // the store as well, not just from memory.
        m_manager->loadFromDatabase();
        QCOMPARE(m_manager->historySnapshot().size(), size_t(2));
    }

    void aFailedReadLeavesAnEmptyLibrary()
    {
        QSet<QUuid> none;
        ImagesListModel model([](const ClipboardItem&) { return false; });
        // The old item is there so that an empty result proves the failed read replaced the
        // library rather than leaving it alone.
        model.setImageItems(namedItems({"kept from before"}, &none));
        openDatabase(false);
        model.loadImages(*pool);
        QVERIFY(model.imageItems().empty());
        QVERIFY(logText().contains("Failed to load images: "));
    }
};

ZX_TEST_MAIN(TestImagesListModel)
#include "TestImagesListModel.moc"
