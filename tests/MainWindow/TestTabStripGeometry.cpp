/*
 * Checks the layout arithmetic of a tab strip without creating a window: how buttons are drawn,
 * where the bottom line runs, when the scroll chevrons show and where scrolling ends up. Each
 * `_data` slot fills a table, and Qt Test runs the slot of the same name once per row, which
 * fetches the columns by name and compares the result with the row's expected value. The functions
 * under test take plain numbers and return values, so no row depends on another or on any order of
 * calls.
 */
#include "MainWindow/TabStripGeometry.h"
#include "TestMain.h"

using namespace TabStripGeometry;
using Segments = QList<QPair<qreal, qreal>>;
using Extent = std::optional<QPair<qreal, qreal>>;

Q_DECLARE_METATYPE(QList<TabStripGeometry::ButtonStyle>)
Q_DECLARE_METATYPE(Extent)

namespace QTest {
// QCOMPARE calls this to print both values when they differ. It releases the returned text with
// delete[], so the text must come from qstrdup.
template <>
char* toString(const TabStripGeometry::ButtonStyle& style)
{
    return qstrdup(QByteArray("{selected ") + QByteArray::number(style.selected) + " background "
                   + QByteArray::number(style.extendedBackground) + " border "
                   + QByteArray::number(int(style.rightBorder)) + " alpha " + QByteArray::number(style.alpha)
                   + " black " + QByteArray::number(style.blackTint) + "}");
}
} // namespace QTest

namespace {

// An unselected button keeps the default style except for its right border, which is hidden on the
// last button because no neighbour follows.
ButtonStyle plain(bool last)
{
    ButtonStyle style;
    style.rightBorder = last ? ButtonStyle::RightBorder::hide : ButtonStyle::RightBorder::show;
    return style;
}

// The initialiser is positional, so reordering the fields of ButtonStyle would change what these
// values mean. A selected last button keeps its border, where an unselected one hides it.
ButtonStyle chosen(bool last)
{
    return {true, true, last ? ButtonStyle::RightBorder::keep : ButtonStyle::RightBorder::show, 1.0, true};
}

} // namespace

// The strip of Clipboard, Screenshots, Voice (120 wide each) and "+" (40
// wide) starting at the left edge of an 800 wide title bar, unless a row
// says otherwise.
class TestTabStripGeometry : public QObject {
    Q_OBJECT

private slots:
    void buttonStyles_data()
    {
        QTest::addColumn<int>("buttonCount");
        QTest::addColumn<int>("selectedTabIndex");
        QTest::addColumn<bool>("hiddenPageShown");
        QTest::addColumn<QList<ButtonStyle>>("styles");

        QTest::newRow("first selected") << 4 << 0 << false
                                        << QList<ButtonStyle>{chosen(false), plain(false), plain(false), plain(true)};
        QTest::newRow("middle selected") << 4 << 1 << false
                                         << QList<ButtonStyle>{plain(false), chosen(false), plain(false), plain(true)};
        QTest::newRow("+ selected keeps its border") << 4 << 3 << false
                                                     << QList<ButtonStyle>{plain(false), plain(false), plain(false),
                                                                           chosen(true)};
        // While the hidden page is shown, even a valid index (1 here) leaves every button plain.
        QTest::newRow("Settings page shown") << 4 << 1 << true
                                             << QList<ButtonStyle>{plain(false), plain(false), plain(false),
                                                                   plain(true)};
        // Index 7 of 4 buttons must select none, rather than being clamped to the last.
        QTest::newRow("selection out of range") << 4 << 7 << false
                                                << QList<ButtonStyle>{plain(false), plain(false), plain(false),
                                                                      plain(true)};
        QTest::newRow("+ the only tab") << 1 << 0 << false << QList<ButtonStyle>{chosen(true)};
        QTest::newRow("no buttons") << 0 << 0 << false << QList<ButtonStyle>{};
    }
    void buttonStyles()
    {
        QFETCH(int, buttonCount);
        QFETCH(int, selectedTabIndex);
        QFETCH(bool, hiddenPageShown);
        QFETCH(QList<ButtonStyle>, styles);

        // The namespace qualifier is required: inside the class, the bare name finds the test
        // slot, which takes no arguments.
        const QList<ButtonStyle> actual = TabStripGeometry::buttonStyles(buttonCount, selectedTabIndex, hiddenPageShown);
        // A failed QCOMPARE leaves the slot, so the loop below never reads past the end of a
        // shorter list.
        QCOMPARE(actual.size(), styles.size());
        for (int index = 0; index < styles.size(); ++index)
            QCOMPARE(actual.at(index), styles.at(index));
    }

    void bottomLine_data()
    {
        QTest::addColumn<qreal>("stripWidth");
        QTest::addColumn<Extent>("selectedExtent");
        QTest::addColumn<bool>("hiddenPageShown");
        QTest::addColumn<Segments>("segments");

        // Segments are pairs of start and width, and the line stays 2 clear of the selected tab on
        // both sides. Here it resumes at 120 + 2 = 122 and runs 800 - 122 = 678; the part left of
        // the tab has no width and is left out.
        QTest::newRow("first tab at the left edge") << 800.0 << Extent({0, 120}) << false << Segments{{122, 678}};
        QTest::newRow("middle tab") << 800.0 << Extent({120, 240}) << false << Segments{{0, 118}, {242, 558}};
        QTest::newRow("+ tab") << 800.0 << Extent({360, 400}) << false << Segments{{0, 358}, {402, 398}};
        // The gap starts at 2 - 2 = 0, so the left part would be empty and must be dropped, not
        // returned with zero width.
        QTest::newRow("gap reaching x 0") << 800.0 << Extent({2, 122}) << false << Segments{{124, 676}};
        // The tab begins at -100, which would give the left part a negative width; only the part
        // from 20 + 2 = 22 remains.
        QTest::newRow("scrolled partly out on the left") << 800.0 << Extent({-100, 20}) << false
                                                         << Segments{{22, 778}};
        QTest::newRow("tab at the right edge") << 800.0 << Extent({680, 800}) << false << Segments{{0, 678}};
        QTest::newRow("gap reaching the right edge") << 800.0 << Extent({600, 798}) << false << Segments{{0, 598}};
        // The shown page has no tab to open the line for, so the selected extent is ignored and
        // the line is unbroken.
        QTest::newRow("Settings page shown") << 800.0 << Extent({120, 240}) << true << Segments{{0, 800}};
        QTest::newRow("Settings page, nothing selected") << 640.0 << Extent() << true << Segments{{0, 640}};
        // Without an extent or a hidden page there is no line at all, unlike the row above.
        QTest::newRow("nothing selected") << 800.0 << Extent() << false << Segments{};
    }
    void bottomLine()
    {
        QFETCH(qreal, stripWidth);
        QFETCH(Extent, selectedExtent);
        QFETCH(bool, hiddenPageShown);
        QFETCH(Segments, segments);

        QCOMPARE(bottomLineSegments(stripWidth, selectedExtent, hiddenPageShown), segments);
    }

    void chevrons_data()
    {
        QTest::addColumn<qreal>("contentWidth");
        QTest::addColumn<qreal>("visibleWidth");
        QTest::addColumn<qreal>("offset");
        QTest::addColumn<bool>("left");
        QTest::addColumn<bool>("right");

        QTest::newRow("wide window, three tabs and +") << 400.0 << 700.0 << 0.0 << false << false;
        // An overflow of exactly 1 is tolerated, so rounding in the widths doesn't bring up a
        // chevron.
        QTest::newRow("content wider by only 1") << 401.0 << 400.0 << 0.0 << false << false;
        QTest::newRow("at the start") << 600.0 << 400.0 << 0.0 << false << true;
        // The left chevron needs an offset above 1. The right one needs an offset below the
        // furthest one less 1: 600 - 400 - 1 = 199, so 198.5 still shows it and 199 does not.
        QTest::newRow("within 1 of the start") << 600.0 << 400.0 << 1.0 << false << true;
        QTest::newRow("just past the start") << 600.0 << 400.0 << 1.5 << true << true;
        QTest::newRow("one step in") << 600.0 << 400.0 << 120.0 << true << true;
        QTest::newRow("just before the end") << 600.0 << 400.0 << 198.5 << true << true;
        QTest::newRow("within 1 of the end") << 600.0 << 400.0 << 199.0 << true << false;
        QTest::newRow("at the end") << 600.0 << 400.0 << 200.0 << true << false;
    }
    void chevrons()
    {
        QFETCH(qreal, contentWidth);
        QFETCH(qreal, visibleWidth);
        QFETCH(qreal, offset);
        QFETCH(bool, left);
        QFETCH(bool, right);

        const Chevrons shown = TabStripGeometry::chevrons(contentWidth, visibleWidth, offset);
        QCOMPARE(shown.leftVisible, left);
        QCOMPARE(shown.rightVisible, right);
    }

    void scrollTargets_data()
    {
        QTest::addColumn<qreal>("offset");
        QTest::addColumn<qreal>("left");
        QTest::addColumn<qreal>("right");

        // Content 600 in a 400 wide view: the right end is at offset 200.
        QTest::newRow("at the start") << 0.0 << 0.0 << 120.0;
        // A step is 120. Leftwards 50 - 120 is clamped to 0; rightwards gives 50 + 120 = 170.
        QTest::newRow("less than a step in") << 50.0 << 0.0 << 170.0;
        // 120 + 120 = 240 would pass the end, so the target stops at 200.
        QTest::newRow("one step in") << 120.0 << 0.0 << 200.0;
        QTest::newRow("at the end") << 200.0 << 80.0 << 200.0;
    }
    void scrollTargets()
    {
        QFETCH(qreal, offset);
        QFETCH(qreal, left);
        QFETCH(qreal, right);

        QCOMPARE(scrollLeftTarget(offset), left);
        QCOMPARE(scrollRightTarget(offset, 600, 400), right);
        // Two clicks from the start reach the end, whose chevron then hides.
        const qreal end = scrollRightTarget(scrollRightTarget(0, 600, 400), 600, 400);
        // The offsets run 0, 120, 200. These two checks use fixed numbers, so they repeat
        // unchanged for each row.
        QVERIFY(!TabStripGeometry::chevrons(600, 400, end).rightVisible);
        QVERIFY(TabStripGeometry::chevrons(600, 400, end).leftVisible);
    }

    void scrollToVisible_data()
    {
        QTest::addColumn<qreal>("offset");
        QTest::addColumn<qreal>("minX");
        QTest::addColumn<qreal>("maxX");
        QTest::addColumn<qreal>("target");

        // A 400 wide view over 600 of content.
        QTest::newRow("already in view") << 0.0 << 120.0 << 240.0 << 0.0;
        // The tab ends at 400, exactly the view's right edge, which counts as visible and must not
        // scroll.
        QTest::newRow("exactly filling the right edge") << 0.0 << 280.0 << 400.0 << 0.0;
        QTest::newRow("past the right edge") << 0.0 << 480.0 << 600.0 << 200.0;
        // The view moves only as far as needed: 480 - 400 = 80 puts the tab's end on the right
        // edge.
        QTest::newRow("partly past the right edge") << 50.0 << 360.0 << 480.0 << 80.0;
        QTest::newRow("before the left edge") << 200.0 << 0.0 << 120.0 << 0.0;
        // A tab starting left of the offset is aligned by its start, so the target is its minX.
        QTest::newRow("partly before the left edge") << 200.0 << 120.0 << 240.0 << 120.0;
        QTest::newRow("in view while scrolled") << 200.0 << 240.0 << 360.0 << 200.0;
        // The tab is 450 wide and cannot fit. Aligning its end would give 150 and cut off its
        // start, so minX wins.
        QTest::newRow("wider than the view shows its start") << 0.0 << 100.0 << 550.0 << 100.0;
    }
    void scrollToVisible()
    {
        QFETCH(qreal, offset);
        QFETCH(qreal, minX);
        QFETCH(qreal, maxX);
        QFETCH(qreal, target);

        QCOMPARE(scrollToVisibleTarget(offset, 400, minX, maxX), target);
    }
};

ZX_TEST_MAIN(TestTabStripGeometry)
#include "TestTabStripGeometry.moc"
