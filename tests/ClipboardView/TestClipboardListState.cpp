/*
 * Drives ClipboardListState directly, with items built in memory, and checks the rows it would
 * hand to a view. applyFilter starts a pass: an empty query on Recent lists the first page,
 * Favorites is filtered on the spot, and a text query on Recent leaves the rows alone until
 * acceptSearchResult brings the result with that pass's generation. Further Recent rows come from
 * shouldLoadNextPage, loadNextPage and finishLoadingMore, called in that order. A delete is
 * recorded before the history changes, so that the next applyFilter keeps the paged rows and
 * takeReselectionRow can name the row to select.
 */
#include "ClipboardView/ClipboardListState.h"
#include "TestMain.h"

// The list's rows without any view: paging of the Recent list, the
// reselection after a delete, the Favorites filter, the search generation
// and the status text.
class TestClipboardListState : public QObject {
    Q_OBJECT

    static ClipboardItemPtr textItem(const QString& text, const std::optional<QString>& name = std::nullopt)
    {
        // The random id is what tells two items apart. The creation time is the same for all of
        // them, so it cannot decide the order of the rows.
        auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, text,
                                        QDateTime(QDate(2024, 1, 1), QTime(9, 0), Qt::UTC));
        item->name = name;
        return item;
    }

    // Index 0 is the front of the list, the place of the newest item, so "entry 0" is expected in
    // row 0.
    static std::vector<ClipboardItemPtr> history(int count)
    {
        std::vector<ClipboardItemPtr> items;
        for (int index = 0; index < count; ++index)
            items.push_back(textItem(QStringLiteral("entry %1").arg(index)));
        return items;
    }

    // A Recent list over `count` items, scrolled until `rows` are paged in.
    static ClipboardListState pagedTo(int count, int rows)
    {
        ClipboardListState state;
        state.clipboardItems = history(count);
        state.applyFilter(QString(), {});
        // Stops when enough rows are in or when the state refuses another page. Rows arrive by the
        // page, so asking for 201 of 201 goes 100, 200, 201, while asking for 150 of 250 would end
        // at 200.
        while (int(state.filteredItems.size()) < rows && state.shouldLoadNextPage(0, QString())) {
            state.loadNextPage();
            // Clears the loading flag that loadNextPage set. While it is set shouldLoadNextPage
            // answers false, and the loop would end after one extra page.
            state.finishLoadingMore();
        }
        return state;
    }

private slots:
    // Entry k of both lists is the state expected after k further pages. For 250 items the steps
    // are 100, 200 and 250 rows, and the last one must report that nothing more follows. Exactly
    // 100 items must not promise an empty second page.
    void recentPagesInHundreds_data()
    {
        QTest::addColumn<int>("historyCount");
        QTest::addColumn<QList<int>>("rowsPerStep");
        QTest::addColumn<QList<bool>>("moreAfterStep");
        QTest::newRow("empty") << 0 << QList<int>{0} << QList<bool>{false};
        QTest::newRow("one page exactly") << 100 << QList<int>{100} << QList<bool>{false};
        QTest::newRow("one past a page") << 101 << QList<int>{100, 101} << QList<bool>{true, false};
        QTest::newRow("250") << 250 << QList<int>{100, 200, 250} << QList<bool>{true, true, false};
    }
    void recentPagesInHundreds()
    {
        QFETCH(int, historyCount);
        QFETCH(QList<int>, rowsPerStep);
        QFETCH(QList<bool>, moreAfterStep);

        ClipboardListState state;
        state.clipboardItems = history(historyCount);
        QVERIFY(state.applyFilter(QString(), {}).rowsReady);
        for (int step = 0; step < rowsPerStep.size(); ++step) {
            // Step 0 is the page that applyFilter itself lists, so loading begins with step 1.
            if (step > 0) {
                QVERIFY(state.shouldLoadNextPage(0, QString()));
                const auto range = state.nextPageRange();
                QVERIFY(range);
                // The range is half open: it starts at the number of rows already listed and ends
                // at the number listed afterwards. The third step of 250 items gives 200 to 250,
                // cut at the end of the history rather than running to 300.
                QCOMPARE(range->first, rowsPerStep[step - 1]);
                QCOMPARE(range->second, rowsPerStep[step]);
                state.loadNextPage();
                QVERIFY(state.isLoadingMore);
                state.finishLoadingMore();
            }
            QCOMPARE(int(state.filteredItems.size()), rowsPerStep[step]);
            QCOMPARE(state.currentItemCount, rowsPerStep[step]);
            QCOMPARE(state.hasMoreItems, moreAfterStep[step]);
        }
        // With the whole history listed, both questions must say no, even at distance 0 from the
        // end.
        QVERIFY(!state.shouldLoadNextPage(0, QString()));
        QVERIFY(!state.nextPageRange());
        // Newest first, in the history's order.
        for (size_t row = 0; row < state.filteredItems.size(); ++row)
            QCOMPARE(state.filteredItems[row], state.clipboardItems[row]);
    }

    void pagingOnlyNearTheEndOfAnUnsearchedRecentList_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("favorites");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("pages");
        QTest::newRow("just inside") << 199.0 << QString() << false << false << true;
        QTest::newRow("at the end") << 0.0 << QString() << false << false << true;
        // The limit itself is outside: 199 loads a page and 200 does not.
        QTest::newRow("at the limit") << 200.0 << QString() << false << false << false;
        QTest::newRow("far") << 5000.0 << QString() << false << false << false;
        QTest::newRow("search text") << 0.0 << QStringLiteral("entry") << false << false << false;
        QTest::newRow("favorites") << 0.0 << QString() << true << false << false;
        QTest::newRow("already loading") << 0.0 << QString() << false << true << false;
    }
    void pagingOnlyNearTheEndOfAnUnsearchedRecentList()
    {
        QFETCH(double, distance);
        QFETCH(QString, query);
        QFETCH(bool, favorites);
        QFETCH(bool, loading);
        QFETCH(bool, pages);
        // One page of 250 items leaves 150 unlisted, so hasMoreItems is true in each case and a
        // refusal has to come from the distance, the query, the filter or the loading flag.
        ClipboardListState state = pagedTo(250, 100);
        QVERIFY(state.hasMoreItems);
        // The filter is changed without applyFilter, which keeps hasMoreItems true. The refusal
        // then rests on the filter alone.
        if (favorites)
            state.activeListFilter = ClipboardListFilter::favorites;
        state.isLoadingMore = loading;
        QCOMPARE(state.shouldLoadNextPage(distance, query), pages);
    }

    // A delete keeps the rows paged in for the reselection; the selected row
    // is the deleted one's place, clamped to the last row.
    void deleteKeepsPagedRowsAndReselects_data()
    {
        QTest::addColumn<int>("historyCount");
        QTest::addColumn<int>("pagedRows");
        QTest::addColumn<int>("deletedRow"); // -1: an item no longer listed
        QTest::addColumn<int>("rowsAfter");
        QTest::addColumn<int>("selectedAfter");
        // 349 items remain after the delete. The list keeps its 300 rows because the item after
        // the last paged row moves up, and row 120 now holds the deleted item's successor.
        QTest::newRow("middle of 300 of 350") << 350 << 300 << 120 << 300 << 120;
        // 299 items remain, so the last row is 298 and the recorded index 299 is clamped to it.
        QTest::newRow("last of 300") << 300 << 300 << 299 << 299 << 298;
        QTest::newRow("first of 300") << 300 << 300 << 0 << 299 << 0;
        QTest::newRow("first page only") << 150 << 100 << 40 << 100 << 40;
        QTest::newRow("201 paged, last") << 201 << 201 << 200 << 200 << 199;
        // An id that is not listed records row 0, so the top row gets selected and no row
        // disappears.
        QTest::newRow("not listed") << 300 << 300 << -1 << 300 << 0;
        // No rows remain, so there is nothing to clamp to and the reselection is empty. -1 stands
        // for that in this column.
        QTest::newRow("only item") << 1 << 1 << 0 << 0 << -1;
    }
    void deleteKeepsPagedRowsAndReselects()
    {
        QFETCH(int, historyCount);
        QFETCH(int, pagedRows);
        QFETCH(int, deletedRow);
        QFETCH(int, rowsAfter);
        QFETCH(int, selectedAfter);

        ClipboardListState state = pagedTo(historyCount, pagedRows);
        QCOMPARE(int(state.filteredItems.size()), pagedRows);
        const QUuid deleted = deletedRow >= 0 ? state.filteredItems[size_t(deletedRow)]->id : QUuid::createUuid();
        // Has to run while the deleted item is still in filteredItems, because its row is looked
        // up there. After the reload the id could no longer be found.
        state.recordDeletion(deleted);
        QCOMPARE(state.pendingSelectIndex, std::optional<int>(std::max(0, deletedRow)));

        // The store's reload: the history without the deleted item.
        std::erase_if(state.clipboardItems, [&](const ClipboardItemPtr& item) { return item->id == deleted; });
        QVERIFY(state.applyFilter(QString(), {}).rowsReady);
        QCOMPARE(int(state.filteredItems.size()), rowsAfter);
        // Taking the row also uses it up. A second call returns nothing, so a later refresh cannot
        // move the selection again.
        QCOMPARE(state.takeReselectionRow(), selectedAfter < 0 ? std::nullopt : std::optional<int>(selectedAfter));
        QVERIFY(!state.pendingSelectIndex);
        QVERIFY(!state.takeReselectionRow());
    }

    // Any refresh without a pending reselection starts again at one page.
    void otherRefreshesCutBackToOnePage_data()
    {
        QTest::addColumn<QString>("refresh");
        QTest::newRow("new item copied") << QStringLiteral("copy");
        QTest::newRow("tab switch") << QStringLiteral("tabs");
        QTest::newRow("search cleared") << QStringLiteral("search");
        QTest::newRow("plain reload") << QStringLiteral("reload");
    }
    void otherRefreshesCutBackToOnePage()
    {
        QFETCH(QString, refresh);
        // Three pages of 350 items: a cut back to 100 rows is visible, and there is still more to
        // load afterwards.
        ClipboardListState state = pagedTo(350, 300);
        QCOMPARE(int(state.filteredItems.size()), 300);
        if (refresh == QLatin1String("copy")) {
            state.clipboardItems.insert(state.clipboardItems.begin(), textItem(QStringLiteral("fresh")));
        } else if (refresh == QLatin1String("tabs")) {
            state.activeListFilter = ClipboardListFilter::favorites;
            state.applyFilter(QString(), {});
            state.activeListFilter = ClipboardListFilter::recent;
        } else if (refresh == QLatin1String("search")) {
            // The search gets no result here. The empty query that follows replaces it and must
            // list the first page by itself.
            QVERIFY(!state.applyFilter(QStringLiteral("entry"), {}).rowsReady);
        }
        state.applyFilter(QString(), {});
        QCOMPARE(int(state.filteredItems.size()), 100);
        QCOMPARE(state.currentItemCount, 100);
        QVERIFY(state.hasMoreItems);
        QCOMPARE(state.filteredItems.front(), state.clipboardItems.front());
    }

    void favoritesFilterIsACaseInsensitiveSubstring_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no query: all, in order")
            << QString()
            << QStringList{"say hello world", "Groceries", "Ünïcode Straße", "quote \" * NEAR( -", "Named Thing"};
        QTest::newRow("capitals find small letters") << QStringLiteral("HELLO") << QStringList{"say hello world"};
        QTest::newRow("small letters find capitals") << QStringLiteral("grocer") << QStringList{"Groceries"};
        QTest::newRow("middle of a word") << QStringLiteral("llo wo") << QStringList{"say hello world"};
        QTest::newRow("accented capitals") << QStringLiteral("ÜNÏCODE") << QStringList{"Ünïcode Straße"};
        QTest::newRow("search syntax is plain text") << QStringLiteral("\" * NEAR(") << QStringList{"quote \" * NEAR( -"};
        QTest::newRow("no match") << QStringLiteral("xyz") << QStringList{};
        QTest::newRow("the list text of a named item is its name")
            << QStringLiteral("named") << QStringList{"Named Thing"};
        // "secret" does occur in the content "secret body", but the item's list text is "Named
        // Thing", and the filter looks at that text.
        QTest::newRow("a named item's text is not searched") << QStringLiteral("secret") << QStringList{};
    }
    void favoritesFilterIsACaseInsensitiveSubstring()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const std::vector<ClipboardItemPtr> favorites{textItem("say hello world"), textItem("Groceries"),
                                                      textItem("Ünïcode Straße"), textItem("quote \" * NEAR( -"),
                                                      textItem("secret body", QStringLiteral("Named Thing"))};
        // Starting from 200 of 250 rows leaves hasMoreItems true, so the checks at the end show
        // that the Favorites pass turned paging off.
        ClipboardListState state = pagedTo(250, 200);
        state.activeListFilter = ClipboardListFilter::favorites;
        // Unlike a search in Recent, a Favorites query has its rows ready when applyFilter
        // returns, so no acceptSearchResult is needed.
        QVERIFY(state.applyFilter(query, favorites).rowsReady);
        QStringList texts;
        for (const auto& item : state.filteredItems)
            texts << item->previewText();
        QCOMPARE(texts, expected);
        QVERIFY(!state.hasMoreItems);
        QVERIFY(!state.shouldLoadNextPage(0, query));
    }

    // A search result is taken only while no other filter pass started after
    // it: a newer search, a cleared search or the Favorites list each drop it.
    void lateSearchResultsAreDropped_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<bool>("applied");
        QTest::newRow("nothing else") << QString() << true;
        QTest::newRow("newer search") << QStringLiteral("search") << false;
        QTest::newRow("search cleared") << QStringLiteral("clear") << false;
        QTest::newRow("favorites chosen") << QStringLiteral("favorites") << false;
    }
    void lateSearchResultsAreDropped()
    {
        QFETCH(QString, then);
        QFETCH(bool, applied);
        ClipboardListState state = pagedTo(250, 200);
        // The pass keeps its generation, which is handed back with the result below. Each later
        // applyFilter call makes it out of date.
        const auto pass = state.applyFilter(QStringLiteral("ent"), {});
        QVERIFY(!pass.rowsReady);
        // The rows stay until the result arrives.
        QCOMPARE(int(state.filteredItems.size()), 200);

        if (then == QLatin1String("search")) {
            QVERIFY(!state.applyFilter(QStringLiteral("entr"), {}).rowsReady);
        } else if (then == QLatin1String("clear")) {
            state.applyFilter(QString(), {});
        } else if (then == QLatin1String("favorites")) {
            state.activeListFilter = ClipboardListFilter::favorites;
            state.applyFilter(QStringLiteral("ent"), {});
        }
        // Copied after the second pass, which may itself have changed the rows: clearing the
        // search cuts them to 100. What differs from here on can only come from
        // acceptSearchResult.
        const std::vector<ClipboardItemPtr> before = state.filteredItems;
        const bool more = state.hasMoreItems;
        const std::vector<ClipboardItemPtr> result{state.clipboardItems[7]};
        QCOMPARE(state.acceptSearchResult(pass.generation, result), applied);
        if (applied) {
            QCOMPARE(state.filteredItems, result);
            // A search result is complete as delivered, so an accepted one ends paging although
            // 250 items are in the history.
            QVERIFY(!state.hasMoreItems);
        } else {
            QCOMPARE(state.filteredItems, before);
            QCOMPARE(state.hasMoreItems, more);
        }
    }

    void statusTextCountsRows_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << QStringLiteral("0 items");
        QTest::newRow("one") << 1 << QStringLiteral("1 item");
        QTest::newRow("two") << 2 << QStringLiteral("2 items");
        QTest::newRow("a page") << 100 << QStringLiteral("100 items");
        QTest::newRow("250") << 250 << QStringLiteral("250 items");
    }
    void statusTextCountsRows()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        // Pages in the whole history first, so 250 goes through three pages. Only a count of
        // exactly 1 takes the singular; 0 takes the plural.
        ClipboardListState state = pagedTo(count, count);
        QCOMPARE(int(state.filteredItems.size()), count);
        QCOMPARE(state.statusText(), text);
    }
};

// The class carries Q_OBJECT inside a .cpp file, so the moc output has to be included here, after
// the complete class definition.
ZX_TEST_MAIN(TestClipboardListState)
#include "TestClipboardListState.moc"
