/*
 * Calls the presentation helpers directly and compares what they return with tables of expected
 * values. Each check is a pair of slots: the one ending in _data declares columns and rows, and
 * its partner runs once per row and fetches the columns by name. Times are offsets from one fixed
 * UTC moment, so the results don't depend on when the tests run. Where a helper takes no current
 * time, the test installs a clock provider, which is static state shared by the slots and has to
 * be undone between rows.
 */
#include "Images/ImageHoverState.h"
#include "Images/ImageListCellView.h"
#include "Images/RelativeTimeFormatter.h"
#include "Kit/SystemColors.h"
#include "Platform/Clock.h"
#include "TestMain.h"

// What the grid tiles and list rows show, without widgets: the relative
// time, the hover states, the row's text and colours.
class TestImageCellPresentation : public QObject {
    Q_OBJECT

    const QDateTime m_now = QDateTime(QDate(2025, 6, 15), QTime(12, 0), Qt::UTC);

private slots:
    // Runs after each data row, failed ones included. The provider captures this, so it must not
    // stay installed for later rows or outlive the object.
    void cleanup() { Clock::reset(); }

    void relativeTime_data()
    {
        // Positive values lie in the past, negative ones ahead. The rows use LL literals because
        // Qt Test requires the streamed type to match the column's qint64.
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("same moment") << 0LL << "now";
        QTest::newRow("seconds") << 12LL << "12 sec. ago";
        QTest::newRow("one minute") << 60LL << "1 min. ago";
        // Units are cut, not rounded: 3599 / 60 is 59.98 and gives 59. Likewise 15 days give 2
        // weeks, not 3.
        QTest::newRow("just under an hour") << 3599LL << "59 min. ago";
        QTest::newRow("hours") << 3 * 3600LL << "3 hr. ago";
        QTest::newRow("one day") << 86400LL << "1 day ago";
        QTest::newRow("days") << 3 * 86400LL + 50 << "3 days ago";
        QTest::newRow("weeks") << 15 * 86400LL << "2 wk. ago";
        QTest::newRow("months") << 65 * 86400LL << "2 mo. ago";
        QTest::newRow("years") << 800 * 86400LL << "2 yr. ago";
        QTest::newRow("ahead") << -300LL << "in 5 min.";
        QTest::newRow("a day ahead") << -86400LL << "in 1 day";
    }
    void relativeTime()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        // The sign is flipped here: -300 becomes m_now plus 300 seconds, which reads as "in 5
        // min.".
        QCOMPARE(RelativeTimeFormatter::string(m_now.addSecs(-secondsAgo), m_now), text);
        // "Now" is the injectable clock's.
        Clock::setNowProvider([this] { return m_now; });
        QCOMPARE(RelativeTimeFormatter::string(m_now.addSecs(-secondsAgo)), text);
    }

    // Events: t enter tile, T leave tile, m enter more, M leave more.
    void hover_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<bool>("heart");
        QTest::addColumn<bool>("more");
        QTest::addColumn<bool>("highlighted");
        QTest::newRow("idle") << "" << false << false << false << false;
        QTest::newRow("idle favourite") << "" << true << true << false << false;
        QTest::newRow("hovered") << "t" << false << true << true << false;
        QTest::newRow("over more") << "tm" << false << true << true << true;
        QTest::newRow("off more stays hovered") << "tmM" << false << true << true << false;
        QTest::newRow("left") << "tmMT" << false << false << false << false;
        // Leaving the tile has to clear the highlight too, as no M event comes first.
        QTest::newRow("left straight from more") << "tmT" << false << false << false << false;
        QTest::newRow("left favourite") << "tT" << true << true << false << false;
        QTest::newRow("leave without enter") << "TM" << false << false << false << false;
        // A repeated enter keeps the highlight that m set; it doesn't start the state afresh.
        QTest::newRow("entering twice") << "tmt" << false << true << true << true;
    }
    void hover()
    {
        QFETCH(QString, events);
        QFETCH(bool, favorite);
        QFETCH(bool, heart);
        QFETCH(bool, more);
        QFETCH(bool, highlighted);
        ImageHoverState state;
        // Replays the letters in order on a fresh state, so a row's expectations describe only
        // where its sequence ends.
        for (QChar event : events) {
            switch (event.toLatin1()) {
            case 't': state.enterTile(); break;
            case 'T': state.exitTile(); break;
            case 'm': state.enterMore(); break;
            case 'M': state.exitMore(); break;
            }
        }
        QCOMPARE(state.heartVisible(favorite), heart);
        QCOMPARE(state.moreVisible(), more);
        QCOMPARE(state.moreHighlighted(), highlighted);
        // A selected row shows its more button whatever the pointer does.
        QVERIFY(state.moreVisible(true));
        // For rows such as "t" the tile is still hovered here, so reset() has something to clear.
        state.reset();
        QVERIFY(!state.isHovered());
    }

    void rowText_data()
    {
        QTest::addColumn<QString>("name"); // null: no name
        QTest::addColumn<QString>("text");
        QTest::newRow("unnamed") << QString() << QStringLiteral("Image \u00B7 5 min. ago");
        // "" arrives as an empty but non-null QString, so it is assigned to the item below, while
        // the null row leaves the name as make() set it. Both have to fall back to "Image".
        QTest::newRow("empty name") << "" << QStringLiteral("Image \u00B7 5 min. ago");
        QTest::newRow("named") << "Login" << QStringLiteral("Login \u00B7 5 min. ago");
    }
    void rowText()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        // text() takes no time argument, so its "5 min." comes from this clock: the item is dated
        // 300 seconds earlier.
        Clock::setNowProvider([this] { return m_now; });
        auto item = ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::image, QVariant(), m_now.addSecs(-300));
        if (!name.isNull())
            item->name = name;
        QCOMPARE(ImageListCellView::text(*item), text);
    }

    void rowColors_data()
    {
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QColor>("selection");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("heart");
        QTest::addColumn<QColor>("more");
        const QColor light("#f5f5f5");
        const QColor dark("#1E3A8A");
        // White at 60 percent opacity: int(0.6 * 255) is alpha 153. QColor comparison includes
        // alpha, so opaque white would not match.
        const QColor whiteHeart(255, 255, 255, int(0.6 * 255));
        // The dark selection colour is passed although the row isn't selected: it must have no
        // effect until selected is true.
        QTest::newRow("rest") << false << false << dark << SystemColors::label() << SystemColors::separator()
                              << SystemColors::secondaryLabel();
        QTest::newRow("light selection") << false << true << light << SystemColors::label()
                                         << SystemColors::separator() << SystemColors::secondaryLabel();
        QTest::newRow("dark selection") << false << true << dark << QColor(Qt::white) << whiteHeart
                                        << QColor(Qt::white);
        // Red wins over the translucent white heart, while the text and the more button still turn
        // white for contrast.
        QTest::newRow("favourite on dark") << true << true << dark << QColor(Qt::white) << SystemColors::systemRed()
                                           << QColor(Qt::white);
        QTest::newRow("favourite at rest") << true << false << light << SystemColors::label()
                                           << SystemColors::systemRed() << SystemColors::secondaryLabel();
    }
    void rowColors()
    {
        QFETCH(bool, favorite);
        QFETCH(bool, selected);
        QFETCH(QColor, selection);
        QFETCH(QColor, text);
        QFETCH(QColor, heart);
        QFETCH(QColor, more);
        const ImageListCellView::Colors colors = ImageListCellView::colors(favorite, selected, selection);
        QCOMPARE(colors.text, text);
        QCOMPARE(colors.heart, heart);
        QCOMPARE(colors.moreButton, more);
    }

    void rowGeometry_data()
    {
        QTest::addColumn<bool>("moreVisible");
        QTest::addColumn<int>("textRight");
        // The text ends 10 pixels before the row's right edge, or 36 with the more button, so the
        // button costs it 26 pixels.
        QTest::newRow("more hidden") << false << 400 - 10;
        QTest::newRow("more shown") << true << 400 - 36;
    }
    void rowGeometry()
    {
        QFETCH(bool, moreVisible);
        QFETCH(int, textRight);
        const QRect row(0, 0, 400, 56);
        // Both squares are centred in the 56 pixel height: (56 - 20) / 2 = 18 and (56 - 40) / 2 =
        // 8. Across, the heart covers 10 to 29, the thumbnail 40 to 79, and the text starts at 90,
        // with 10 pixels between neighbours.
        QCOMPARE(ImageListCellView::heartRect(row), QRect(10, 18, 20, 20));
        QCOMPARE(ImageListCellView::thumbnailRect(row), QRect(40, 8, 40, 40));
        const QRect text = ImageListCellView::contentRect(row, moreVisible);
        QCOMPARE(text.left(), 90);
        // QRect::right() is left + width - 1, so one is added to get the edge just past the text.
        QCOMPARE(text.right() + 1, textRight);
    }
};

ZX_TEST_MAIN(TestImageCellPresentation)
#include "TestImageCellPresentation.moc"
