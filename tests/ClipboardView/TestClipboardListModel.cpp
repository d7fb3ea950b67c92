/*
 * Drives the list model the way a page would: reload the history, apply a filter, load further
 * pages, and watch the signals and log lines that result. Paging and the Favorites list answer
 * within the call, while a text search on the recent list answers later through
 * searchResultArrived, so those tests wait for the signal before looking at the rows. Each test
 * fills a fresh manager first and builds its model on it. The model refers to that manager, so it
 * lives inside the test function and is gone before cleanup destroys the manager.
 */
#include "../Clipboard/ClipboardManagerFixture.h"
#include "ClipboardView/ClipboardListModel.h"
#include "LogMark.h"
#include "TestMain.h"

#include <QRegularExpression>
#include <QSignalSpy>

// The list model over a real ClipboardManager on a temporary database:
// pages arrive as inserted rows, the background search replaces the rows
// unless a later pass started, a delete keeps the paged rows for the
// reselection, and the Favorites list filters the manager's favourites.
class TestClipboardListModel : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

    std::unique_ptr<ClipboardManager> m_manager;

    // A manager whose history holds `count` texts "entry 0" (oldest) up to
    // "entry <count - 1>" (newest), after `extra`, which come first and so end oldest.
    ClipboardManager& managerWith(int count, const QStringList& extra = {})
    {
        // Moving the clock after each item gives every one its own time, which makes the
        // newest-first order certain. The count entries are added last, so with two extras and 120
        // entries the extras are the two oldest rows.
        m_manager = makeManager();
        for (const QString& text : extra) {
            m_manager->addItem(text, ClipboardItemType::text);
            clock->advance(10);
        }
        for (int index = 0; index < count; ++index) {
            m_manager->addItem(QStringLiteral("entry %1").arg(index), ClipboardItemType::text);
            clock->advance(10);
        }
        // The manager has to finish its pending work before a model reads from it, or the row
        // counts in the tests would vary.
        settle(*m_manager);
        return *m_manager;
    }

    // Reads just the rows loaded so far, so for a history of 120 it gives 100 texts until another
    // page is loaded.
    static QStringList rowTexts(const ClipboardListModel& model)
    {
        QStringList texts;
        for (int row = 0; row < model.rowCount(); ++row)
            texts << model.data(model.index(row)).toString();
        return texts;
    }

    // Distance 0 counts as near the end, so each turn loads a page. Rows grow by whole pages and
    // may pass the wanted number; a history that runs out returns false and ends the loop.
    static void pageTo(ClipboardListModel& model, int rows)
    {
        while (model.rowCount() < rows && model.loadNextPageIfNear(0, QString())) {
        }
    }

private slots:
    void init() { startTest(); }
    void cleanup()
    {
        // A test that failed early may have made no manager. Otherwise its work is finished and it
        // is destroyed before endTest takes down the environment it runs in.
        if (m_manager)
            settle(*m_manager);
        m_manager.reset();
        endTest();
    }

    void pagesAreAppendedAsInsertedRows()
    {
        // With pages of 100, 250 items make two full pages and a last one of 50.
        ClipboardListModel model(managerWith(250));
        // The spies are set up before the first load, so the single reset expected below covers
        // reloadHistory and applyFilter together.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy status(&model, &ClipboardListModel::statusTextChanged);
        LogMark log;

        model.reloadHistory();
        model.applyFilter(QString());
        QCOMPARE(resets.count(), 1);
        QCOMPARE(model.rowCount(), 100);
        QCOMPARE(model.data(model.index(0)).toString(), QStringLiteral("entry 249"));
        QCOMPARE(model.data(model.index(0), ClipboardListModel::ItemIdRole).value<QUuid>(),
                 m_manager->historySnapshot().front()->id);
        // The times differ from run to run, so only their form is matched. The item count is the
        // 100 rows loaded, not the 250 in the history.
        QVERIFY(log.messages().last().contains(
            QRegularExpression(QStringLiteral("^applyFilter\\(recent\\): data=\\d+ms, reload=\\d+ms, items=100$"))));

        // The limit itself is not near: a distance equal to nearEndDistance loads nothing, while
        // 10 does. After two more pages the history is used up and the same distance returns
        // false.
        QVERIFY(!model.loadNextPageIfNear(ClipboardListState::nearEndDistance, QString()));
        QVERIFY(model.loadNextPageIfNear(10, QString()));
        QVERIFY(model.loadNextPageIfNear(10, QString()));
        QVERIFY(!model.loadNextPageIfNear(10, QString()));
        QCOMPARE(resets.count(), 1);
        QCOMPARE(inserts.count(), 2);
        // rowsInserted carries the parent, the first and the last row, both inclusive: 100 to 199
        // is a full page, and 200 to 249 is the remaining 50.
        QCOMPARE(inserts[0].at(1).toInt(), 100);
        QCOMPARE(inserts[0].at(2).toInt(), 199);
        QCOMPARE(inserts[1].at(1).toInt(), 200);
        QCOMPARE(inserts[1].at(2).toInt(), 249);
        QCOMPARE(model.rowCount(), 250);
        QCOMPARE(model.data(model.index(249)).toString(), QStringLiteral("entry 0"));
        QVERIFY(!model.state().hasMoreItems);
        QVERIFY(!model.state().isLoadingMore);
        QStringList texts;
        for (const auto& args : status)
            texts << args.at(0).toString();
        // The status text counts loaded rows and is announced once per page.
        QCOMPARE(texts, (QStringList{"100 items", "200 items", "250 items"}));
    }

    void searchReplacesTheRowsWhenItArrives()
    {
        // The history holds 122 items and the first page shows the newest 100, so "apple pie
        // recipe", the oldest, isn't loaded. Finding it proves that the search covers more than
        // the visible rows.
        ClipboardListModel model(managerWith(120, {QStringLiteral("apple pie recipe"), QStringLiteral("banana")}));
        model.reloadHistory();
        model.applyFilter(QString());
        QSignalSpy arrived(&model, &ClipboardListModel::searchResultArrived);
        LogMark log;

        model.applyFilter(QStringLiteral("apple"));
        // The rows stay until the result is in.
        QCOMPARE(model.rowCount(), 100);
        // Runs the event loop until the result is delivered; a plain comparison would look too
        // soon.
        QTRY_COMPARE(arrived.count(), 1);
        // The argument tells whether the result was taken into the rows; a dropped result still
        // sends the signal, with false.
        QCOMPARE(arrived[0].at(0).toBool(), true);
        QCOMPARE(rowTexts(model), QStringList{"apple pie recipe"});
        QCOMPARE(model.statusText(), QStringLiteral("1 item"));
        QVERIFY(!model.state().hasMoreItems);
        // A search result is complete, so even distance 0 brings no further page.
        QVERIFY(!model.loadNextPageIfNear(0, QStringLiteral("apple")));
        const QStringList lines = log.messages().filter(QStringLiteral("applyFilter(async search)"));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].contains(QRegularExpression(QStringLiteral("^applyFilter\\(async search\\): items=1, time=\\d+ms$"))));
    }

    // The background search runs while the user goes on: whatever pass comes
    // after it wins, and its late result is dropped.
    void aLateSearchResultIsDropped_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QStringList>("rowsAfter");
        // The empty list is not compared in this case, which checks the rows against a copy taken
        // before the late result came in.
        QTest::newRow("search cleared") << QStringLiteral("clear") << QStringList();
        QTest::newRow("favorites chosen") << QStringLiteral("favorites") << QStringList{"apple pie recipe"};
        QTest::newRow("newer search") << QStringLiteral("search") << QStringList{"banana"};
    }
    void aLateSearchResultIsDropped()
    {
        QFETCH(QString, then);
        QFETCH(QStringList, rowsAfter);
        // Two texts match "apple" but only the pie becomes a favourite. If the late search
        // replaced the Favorites rows, "apple tart" would show up and the comparison would fail.
        ClipboardManager& manager =
            managerWith(120, {QStringLiteral("apple pie recipe"), QStringLiteral("banana"), QStringLiteral("apple tart")});
        for (const auto& item : manager.historySnapshot()) {
            if (item->previewText() == QLatin1String("apple pie recipe"))
                manager.toggleFavorite(item);
        }
        settle(manager);
        ClipboardListModel model(manager);
        model.reloadHistory();
        model.applyFilter(QString());
        QSignalSpy arrived(&model, &ClipboardListModel::searchResultArrived);

        model.applyFilter(QStringLiteral("apple"));
        // Counts background searches, dropped ones included. Clearing the query and filtering
        // favourites start none, so one arrival is expected; a second query makes it two.
        int expectedArrivals = 1;
        if (then == QLatin1String("clear")) {
            model.applyFilter(QString());
        } else if (then == QLatin1String("favorites")) {
            model.setActiveListFilter(ClipboardListFilter::favorites);
            model.applyFilter(QStringLiteral("apple"));
        } else {
            model.applyFilter(QStringLiteral("banana"));
            expectedArrivals = 2;
        }
        // Taken after the later pass and before the event loop runs, so it shows what the late
        // result must leave untouched.
        const QStringList rowsBefore = rowTexts(model);
        QTRY_COMPARE(arrived.count(), expectedArrivals);
        // Both searches may finish in either order; only the later one is taken.
        int applied = 0;
        // Each true adds one. With one arrival none may be applied (1 - 1 = 0); with two, exactly
        // one may be (2 - 1 = 1), whichever came first.
        for (const auto& args : arrived)
            applied += args.at(0).toBool();
        QCOMPARE(applied, expectedArrivals - 1);
        if (then == QLatin1String("clear")) {
            QCOMPARE(rowTexts(model), rowsBefore);
            QCOMPARE(model.rowCount(), 100);
            QCOMPARE(model.statusText(), QStringLiteral("100 items"));
        } else {
            QCOMPARE(rowTexts(model), rowsAfter);
        }
    }

    // Search syntax typed by the user is plain text to the list: the search
    // answers, without an error reaching anyone.
    void searchSyntaxInTheQueryIsHarmless_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("double quote") << QStringLiteral("\"") << QStringList{"say \"hi\""};
        // Taken as a wildcard, the star would match other rows too; as plain text it is found in
        // one.
        QTest::newRow("star") << QStringLiteral("*") << QStringList{"5 * 3"};
        QTest::newRow("NEAR(") << QStringLiteral("NEAR(") << QStringList{"NEAR(a b)"};
        QTest::newRow("minus") << QStringLiteral("-") << QStringList{"a - b"};
        // No stored text contains this string, so the right answer is an empty list that still
        // arrives as a result.
        QTest::newRow("sql quotes") << QStringLiteral("'; DROP TABLE events; --") << QStringList();
        QTest::newRow("single quote") << QStringLiteral("it's") << QStringList{"it's here"};
    }
    void searchSyntaxInTheQueryIsHarmless()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, rows);
        ClipboardListModel model(managerWith(5, {QStringLiteral("say \"hi\""), QStringLiteral("5 * 3"),
                                                 QStringLiteral("NEAR(a b)"), QStringLiteral("a - b"),
                                                 QStringLiteral("it's here")}));
        QSignalSpy arrived(&model, &ClipboardListModel::searchResultArrived);
        // The search runs without a reloadHistory before it, so it does not depend on loaded rows.
        model.applyFilter(query);
        QTRY_COMPARE(arrived.count(), 1);
        QVERIFY(arrived[0].at(0).toBool());
        QCOMPARE(rowTexts(model), rows);
        // The store is still whole.
        model.reloadHistory();
        // An empty query goes back to the history: 5 entries and 5 extras give the 10 rows
        // expected, so no query has removed anything.
        model.applyFilter(QString());
        QCOMPARE(model.rowCount(), 10);
    }

    void deleteKeepsThePagedRowsAndReselects_data()
    {
        QTest::addColumn<int>("historyCount");
        QTest::addColumn<int>("deletedRow");
        QTest::addColumn<int>("rowsAfter");
        QTest::addColumn<int>("selectedAfter");
        // Of 350 items 300 are loaded. After the deletion an older one moves up, so 300 rows
        // remain and row 120 now holds the next item.
        QTest::newRow("row 120 of 300 paged") << 350 << 120 << 300 << 120;
        // Nothing is left to move up, so 299 rows remain. Row 299 no longer exists and the
        // selection falls back to the new last row, 298.
        QTest::newRow("last of 300") << 300 << 299 << 299 << 298;
    }
    void deleteKeepsThePagedRowsAndReselects()
    {
        QFETCH(int, historyCount);
        QFETCH(int, deletedRow);
        QFETCH(int, rowsAfter);
        QFETCH(int, selectedAfter);
        ClipboardManager& manager = managerWith(historyCount);
        ClipboardListModel model(manager);
        model.reloadHistory();
        model.applyFilter(QString());
        pageTo(model, 300);
        QCOMPARE(model.rowCount(), 300);

        const ClipboardItemPtr deleted = model.itemAt(deletedRow);
        // The deletion is recorded while the model still has the row; after the reload its
        // position could no longer be found. The record is also what makes the next refresh keep
        // more than one page.
        model.recordDeletion(deleted->id);
        QVERIFY(model.hasPendingSelection());
        manager.deleteItem(deleted);
        settle(manager);

        model.reloadHistory();
        model.applyFilter(QString());
        QCOMPARE(model.rowCount(), rowsAfter);
        QCOMPARE(model.rowOfItem(deleted->id), -1);
        // Compared as an optional, so having no row to reselect would fail here instead of passing
        // as some number.
        QCOMPARE(model.takeReselectionRow(), std::optional<int>(selectedAfter));

        // The next refresh starts again at one page.
        model.applyFilter(QString());
        QCOMPARE(model.rowCount(), 100);
    }

    void favoritesListFiltersTheManagersFavourites()
    {
        ClipboardManager& manager = managerWith(3, {QStringLiteral("Meeting at noon"), QStringLiteral("lunch menu"),
                                                    QStringLiteral("MEETING notes")});
        for (const auto& item : manager.historySnapshot()) {
            // Both meeting texts become favourites, while "lunch menu" and the entries stay out.
            // The results below therefore depend on the favourite mark as well as on the query.
            if (!item->previewText().startsWith(QLatin1String("entry")) && item->previewText() != QLatin1String("lunch menu"))
                manager.toggleFavorite(item);
        }
        settle(manager);
        ClipboardListModel model(manager);
        model.reloadHistory();
        model.setActiveListFilter(ClipboardListFilter::favorites);
        LogMark log;
        // The favourites are filtered within the call, so the rows can be read at once. Letter
        // case is ignored: "meeting" finds both "Meeting" and "MEETING".
        model.applyFilter(QStringLiteral("meeting"));
        QStringList found = rowTexts(model);
        // Sorting takes the list order out of the comparison. Upper case sorts before lower case,
        // so "MEETING notes" comes first.
        found.sort();
        QCOMPARE(found, (QStringList{"MEETING notes", "Meeting at noon"}));
        QVERIFY(log.messages().last().startsWith(QStringLiteral("applyFilter(favorites): data=")));
        model.applyFilter(QStringLiteral("noon"));
        QCOMPARE(rowTexts(model), QStringList{"Meeting at noon"});
        QCOMPARE(model.statusText(), QStringLiteral("1 item"));
        model.applyFilter(QStringLiteral("zzz"));
        QCOMPARE(model.statusText(), QStringLiteral("0 items"));
        // The Favorites list is not paged, so even distance 0 with an empty query loads nothing.
        QVERIFY(!model.loadNextPageIfNear(0, QString()));
    }
};

ZX_TEST_MAIN(TestClipboardListModel)
#include "TestClipboardListModel.moc"
