/*
 * Exercises TabList as plain data: a test builds the items from the page switches, changes them by
 * adding, removing, moving or applying a stored order, and compares the returned value and the
 * resulting identifiers. The rule behind most expectations is that the placeholder "+", whose
 * identifier is "new", stays last. Plug-ins are added and removed by their bare id, while the list
 * and the stored order use that id with "plugin-" in front. An empty optional as a result means
 * that the call changed nothing.
 */
#include "MainWindow/TabList.h"
#include "TestMain.h"

#include <QTest>

Q_DECLARE_METATYPE(TabList::Switches)

// The tab list without widgets: the fixed tabs from the page switches,
// plug-in tabs before "+", moves that never pass "+", and the stored order
// with its two-pass merge.
class TestTabList : public QObject {
    Q_OBJECT

    static QStringList identifiers(const TabList& list)
    {
        QStringList ids;
        for (const TabItem& item : list.items)
            ids << item.identifier;
        return ids;
    }

    static TabList allOn()
    {
        TabList list;
        // Default-constructed switches have all three pages on, so this gives clipboard, images,
        // voice and "new" at indexes 0 to 3. The indexes expected in the tests below build on
        // that.
        list.items = TabList::initialItems({});
        return list;
    }

    static TabList withPlugins(const QStringList& pluginIds)
    {
        TabList list = allOn();
        for (const QString& id : pluginIds)
            list.addPlugin(id, id.toUpper(), nullptr);
        return list;
    }

private slots:
    void initialItems_data()
    {
        QTest::addColumn<bool>("clipboard");
        QTest::addColumn<bool>("images");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QList<int>>("originalIndexes");

        QTest::newRow("all on") << true << true << true << QStringList{"clipboard", "images", "voice", "new"}
                                << QStringList{"Clipboard", "Screenshots", "Voice", "+"} << QList<int>{0, 1, 2, 3};
        // Original indexes are counted over the tabs that exist, not over all possible pages: with
        // images off, voice gets 1 and "+" gets 2.
        QTest::newRow("images off") << true << false << true << QStringList{"clipboard", "voice", "new"}
                                    << QStringList{"Clipboard", "Voice", "+"} << QList<int>{0, 1, 2};
        QTest::newRow("only voice") << false << false << true << QStringList{"voice", "new"}
                                    << QStringList{"Voice", "+"} << QList<int>{0, 1};
        QTest::newRow("all off") << false << false << false << QStringList{"new"} << QStringList{"+"} << QList<int>{0};
    }
    void initialItems()
    {
        QFETCH(bool, clipboard);
        QFETCH(bool, images);
        QFETCH(bool, voice);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, titles);
        QFETCH(QList<int>, originalIndexes);

        TabList list;
        list.items = TabList::initialItems({clipboard, images, voice});
        QCOMPARE(identifiers(list), expected);
        for (int index = 0; index < list.count(); ++index) {
            const TabItem& item = list.items[index];
            QCOMPARE(item.title, titles[index]);
            QCOMPARE(item.originalIndex, originalIndexes[index]);
            // Exactly one item, the last, may be the placeholder, even when it is the only one in
            // the list.
            QCOMPARE(item.isPlaceholder, index == list.count() - 1);
            QVERIFY(!item.isSelected);
            QVERIFY(!item.viewController);
        }
    }

    void markSelected()
    {
        TabList list = allOn();
        list.markSelected(2);
        for (int index = 0; index < list.count(); ++index)
            QCOMPARE(list.items[index].isSelected, index == 2);
        // Passing no index clears the mark set on tab 2 above and leaves no tab selected.
        list.markSelected(std::nullopt);
        for (const TabItem& item : list.items)
            QVERIFY(!item.isSelected);
    }

    void addPlugin()
    {
        TabList list = allOn();
        // The result is the index where the tab was put. "+" was at 3, so the new tab takes 3 and
        // pushes it to 4; the next plug-in then lands at 4.
        QCOMPARE(list.addPlugin("x", "Ex", nullptr), std::optional<int>(3));
        QCOMPARE(list.addPlugin("y", "Why", nullptr), std::optional<int>(4));
        // A second add of the same plug-in is ignored.
        QCOMPARE(list.addPlugin("x", "Ex again", nullptr), std::nullopt);
        QCOMPARE(identifiers(list), (QStringList{"clipboard", "images", "voice", "plugin-x", "plugin-y", "new"}));
        QCOMPARE(list.items[3].title, QStringLiteral("Ex"));
        QCOMPARE(list.items[3].originalIndex, 3);
        QCOMPARE(list.items[4].originalIndex, 4);
        QVERIFY(!list.items[3].isPlaceholder);
        QVERIFY(list.items.last().isPlaceholder);
    }

    void addPluginWithOnlyPlus()
    {
        TabList list;
        list.items = TabList::initialItems({false, false, false});
        // With all pages off "+" is at 0, so the plug-in goes in at 0. An empty title does not
        // keep it from being added.
        QCOMPARE(list.addPlugin("x", "", nullptr), std::optional<int>(0));
        QCOMPARE(identifiers(list), (QStringList{"plugin-x", "new"}));
    }

    void removePlugin_data()
    {
        QTest::addColumn<QString>("pluginId");
        QTest::addColumn<std::optional<int>>("removedAt");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("tab before +") << "y" << std::optional<int>(4)
                                      << QStringList{"clipboard", "images", "voice", "plugin-x", "new"};
        // The result is the position the tab had before its removal: plugin-x was at 3, and
        // plugin-y then moves up into that place.
        QTest::newRow("middle tab") << "x" << std::optional<int>(3)
                                    << QStringList{"clipboard", "images", "voice", "plugin-y", "new"};
        QTest::newRow("no such plug-in") << "z" << std::optional<int>()
                                         << QStringList{"clipboard", "images", "voice", "plugin-x", "plugin-y", "new"};
        // Only "plugin-" identifiers are removed, exactly.
        QTest::newRow("fixed tab's id") << "clipboard" << std::optional<int>()
                                        << QStringList{"clipboard", "images", "voice", "plugin-x", "plugin-y", "new"};
    }
    void removePlugin()
    {
        QFETCH(QString, pluginId);
        QFETCH(std::optional<int>, removedAt);
        QFETCH(QStringList, expected);

        TabList list = withPlugins({"x", "y"});
        // The list starts as clipboard, images, voice, plugin-x, plugin-y, new, which puts x at 3
        // and y at 4.
        QCOMPARE(list.removePlugin(pluginId), removedAt);
        QCOMPARE(identifiers(list), expected);
    }

    void move_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<std::optional<int>>("landed");
        QTest::addColumn<QStringList>("expected");

        const QStringList unchanged{"clipboard", "images", "voice", "new"};
        // The target is the index the tab has after the move, not a gap between tabs: from 0 to 1
        // swaps the first two.
        QTest::newRow("first past its neighbour") << 0 << 1 << std::optional<int>(1)
                                                  << QStringList{"images", "clipboard", "voice", "new"};
        QTest::newRow("last to first") << 2 << 0 << std::optional<int>(0)
                                       << QStringList{"voice", "clipboard", "images", "new"};
        // A target at or beyond "+" is cut down to the last index before it, count - 2. Here 3
        // becomes 2, as does 9 in the next row, and the result reports the 2.
        QTest::newRow("onto +") << 0 << 3 << std::optional<int>(2) << QStringList{"images", "voice", "clipboard", "new"};
        QTest::newRow("beyond +") << 0 << 9 << std::optional<int>(2)
                                  << QStringList{"images", "voice", "clipboard", "new"};
        // Equal positions give an empty result. That is decided on the target as given, before it
        // is cut down: moving 2 to 3 also leaves the tab in place, yet reports 2.
        QTest::newRow("same position") << 1 << 1 << std::optional<int>() << unchanged;
        QTest::newRow("+ never moves") << 3 << 0 << std::optional<int>() << unchanged;
        // The tab before "+" dropped onto "+" lands where it is.
        QTest::newRow("before + onto +") << 2 << 3 << std::optional<int>(2) << unchanged;
        // A source index outside the list is refused with an empty result instead of being cut
        // down to a valid one.
        QTest::newRow("outside the list") << 7 << 0 << std::optional<int>() << unchanged;
    }
    void move()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(std::optional<int>, landed);
        QFETCH(QStringList, expected);

        TabList list = allOn();
        QCOMPARE(list.move(from, to), landed);
        QCOMPARE(identifiers(list), expected);
    }

    void savedOrderLeavesOutPlus()
    {
        TabList list = withPlugins({"x"});
        // The plug-in tab sits at 3, just before "+", and goes to the front, so the saved order
        // differs from the order in which the tabs were added.
        list.move(3, 0);
        QCOMPARE(list.savedOrder(), (QStringList{"plugin-x", "clipboard", "images", "voice"}));
        QCOMPARE(TabList::describe(list.savedOrder()), QStringLiteral("[\"plugin-x\", \"clipboard\", \"images\", \"voice\"]"));
        QCOMPARE(TabList::describe({}), QStringLiteral("[]"));
        // The text a"b\c holds one quote and one backslash, and each gets a backslash in front, so
        // an identifier cannot end its own quoting early.
        QCOMPARE(TabList::describe({"a\"b\\c"}), QStringLiteral("[\"a\\\"b\\\\c\"]"));
    }

    void applySavedOrder_data()
    {
        QTest::addColumn<TabList::Switches>("switches");
        QTest::addColumn<QStringList>("plugins");
        // The outer optional tells whether anything was stored at all; the QVariant inside may
        // still be of the wrong type.
        QTest::addColumn<std::optional<QVariant>>("stored");
        // An empty optional means the stored value was refused and the order left alone. An empty
        // list means it was accepted but named no tab that is present.
        QTest::addColumn<std::optional<QStringList>>("applied");
        QTest::addColumn<QStringList>("expected");

        const TabList::Switches on;
        const QStringList fixed{"clipboard", "images", "voice", "new"};
        // Wraps the values as a stored QVariantList, so that rows can mix types, as the one with a
        // number does.
        auto list = [](const QVariantList& values) { return std::optional<QVariant>(QVariant(values)); };

        QTest::newRow("none stored") << on << QStringList{} << std::optional<QVariant>() << std::optional<QStringList>()
                                     << fixed;
        QTest::newRow("not a list") << on << QStringList{} << std::optional<QVariant>(QVariant("voice"))
                                    << std::optional<QStringList>() << fixed;
        // One element that is not a string rejects the whole list: voice and clipboard are valid
        // names, yet neither is moved.
        QTest::newRow("a number among strings")
            << on << QStringList{} << list({"voice", 3, "clipboard"}) << std::optional<QStringList>() << fixed;
        QTest::newRow("voice, clipboard, images")
            << on << QStringList{} << list({"voice", "clipboard", "images"})
            << std::optional<QStringList>({"voice", "clipboard", "images"})
            << QStringList{"voice", "clipboard", "images", "new"};
        // Tabs that are named come first, and the others follow in the order they already had,
        // here clipboard and then images.
        QTest::newRow("partial order: the rest keep theirs")
            << on << QStringList{} << list({"voice"}) << std::optional<QStringList>(QStringList{"voice"})
            << QStringList{"voice", "clipboard", "images", "new"};
        // The inner QStringList{} makes this an optional that holds an empty list, unlike the
        // empty optional expected in the rows above.
        QTest::newRow("empty list") << on << QStringList{} << list({}) << std::optional<QStringList>(QStringList{})
                                    << fixed;
        // With images off there is no such tab, so its name is dropped from the applied order too,
        // and the other two keep their stored sequence.
        QTest::newRow("disabled page skipped")
            << TabList::Switches{true, false, true} << QStringList{} << list({"images", "voice", "clipboard"})
            << std::optional<QStringList>({"voice", "clipboard"}) << QStringList{"voice", "clipboard", "new"};
        QTest::newRow("plug-in not loaded yet")
            << on << QStringList{} << list({"plugin-x", "clipboard"}) << std::optional<QStringList>(QStringList{"clipboard"})
            << fixed;
        // plugin-x moves from 3 to the front. plugin-y is not in the stored list, so it stays
        // behind clipboard, images and voice, still before "+".
        QTest::newRow("plug-in loaded: second pass")
            << on << QStringList{"x", "y"} << list({"plugin-x", "clipboard"})
            << std::optional<QStringList>({"plugin-x", "clipboard"})
            << QStringList{"plugin-x", "clipboard", "images", "voice", "plugin-y", "new"};
        // The second "voice" is ignored, so the tab stays at 0 and the applied order lists it
        // once.
        QTest::newRow("duplicates: first mention wins")
            << on << QStringList{} << list({"voice", "clipboard", "voice", "images"})
            << std::optional<QStringList>({"voice", "clipboard", "images"})
            << QStringList{"voice", "clipboard", "images", "new"};
        // "new" is a known identifier and so is reported as applied, but its place in the list has
        // no effect: images becomes the first tab and "+" remains last.
        QTest::newRow("+ named in the list stays last")
            << on << QStringList{} << list({"new", "images"}) << std::optional<QStringList>({"new", "images"})
            << QStringList{"images", "clipboard", "voice", "new"};
        QTest::newRow("all off") << TabList::Switches{false, false, false} << QStringList{}
                                 << list({"voice", "clipboard"}) << std::optional<QStringList>(QStringList{})
                                 << QStringList{"new"};
    }
    void applySavedOrder()
    {
        QFETCH(TabList::Switches, switches);
        QFETCH(QStringList, plugins);
        QFETCH(std::optional<QVariant>, stored);
        QFETCH(std::optional<QStringList>, applied);
        QFETCH(QStringList, expected);

        TabList list;
        list.items = TabList::initialItems(switches);
        // The plug-in tabs have to exist before the order is applied, since names without a tab
        // are skipped.
        for (const QString& id : plugins)
            list.addPlugin(id, id, nullptr);
        QCOMPARE(list.applySavedOrder(stored), applied);
        QCOMPARE(identifiers(list), expected);
        QVERIFY(list.items.last().isPlaceholder);
    }

    // The first pass runs before the plug-in tabs exist, the second after
    // they were added: together they put every tab in its stored place.
    void twoPassLoad()
    {
        const std::optional<QVariant> stored = QVariant(QVariantList{"voice", "plugin-x", "clipboard"});
        TabList list = allOn();
        // The stored value names plugin-x second, but that tab does not exist yet, so this pass
        // skips it and leaves it out of the result.
        QCOMPARE(list.applySavedOrder(stored), std::optional<QStringList>({"voice", "clipboard"}));
        QCOMPARE(identifiers(list), (QStringList{"voice", "clipboard", "images", "new"}));
        // Adding puts the tab directly before "+", at 3, whatever place the stored order gives it;
        // only the next pass moves it.
        list.addPlugin("x", "X", nullptr);
        QCOMPARE(identifiers(list), (QStringList{"voice", "clipboard", "images", "plugin-x", "new"}));
        // The same stored value is applied again, not the shorter result of the first pass, which
        // no longer names plugin-x. The tab goes from 3 to 1, and images, which is not named, ends
        // up after clipboard at 3.
        QCOMPARE(list.applySavedOrder(stored), std::optional<QStringList>({"voice", "plugin-x", "clipboard"}));
        QCOMPARE(identifiers(list), (QStringList{"voice", "plugin-x", "clipboard", "images", "new"}));
    }
};

ZX_TEST_MAIN(TestTabList)
#include "TestTabList.moc"
