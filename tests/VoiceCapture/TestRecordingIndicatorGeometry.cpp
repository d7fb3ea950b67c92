/*
 * Checks the panel's layout arithmetic with plain numbers, without opening a window. The first
 * tests fix the frames of the bars, clock and stop button inside the panel; the later ones fix
 * where the panel goes on a set of screens and how its frame changes for transcribing. The
 * expected values are spelled out as sums, so a changed measure shows which part of the layout
 * moved.
 */
#include "TestMain.h"
#include "VoiceCapture/RecordingIndicatorGeometry.h"

using Geometry = RecordingIndicatorGeometry;
using Screens = QList<Geometry::Screen>;
// QTest can carry a type in a data column only if the meta-type system knows it.
Q_DECLARE_METATYPE(Screens)
Q_DECLARE_METATYPE(std::optional<QPoint>)

// The recording panel's layout and where it goes on screen.
class TestRecordingIndicatorGeometry : public QObject {
    Q_OBJECT

private slots:
    void barFrames_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("x");
        QTest::newRow("first") << 0 << 49.0;
        // Bars in a group are 7.5 apart, so index 4 starts at 49 + 30 = 79.
        QTest::newRow("last of group 0") << 4 << 49.0 + 4 * 7.5;
        // The second group starts 47.5 after the first.
        QTest::newRow("first of group 1") << 5 << 49.0 + 47.5;
        // Index 9 is the fifth bar of its group: 49 + 30 + 47.5 = 126.5.
        QTest::newRow("last of group 1") << 9 << 49.0 + 4 * 7.5 + 47.5;
    }

    void barFrames()
    {
        QFETCH(int, index);
        QFETCH(double, x);
        // Without a height the bar is a 3.5 square around the middle line at 20, so its top is 20
        // - 1.75 = 18.25.
        QCOMPARE(Geometry::barFrame(index), QRectF(x, 18.25, 3.5, 3.5));
        // A taller bar keeps its x, its width and its middle.
        const QRectF tall = Geometry::barFrame(index, 18);
        // Growth goes equally up and down: 20 - 18 / 2 = 11.
        QCOMPARE(tall, QRectF(x, 11, 3.5, 18));
        QCOMPARE(tall.center().y(), 20.0);
    }

    void framesFollowTheWidth_data()
    {
        QTest::addColumn<bool>("twoGroups");
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("bars");
        QTest::newRow("one group") << false << 186.0 << 5;
        QTest::newRow("two groups") << true << 214.0 << 10;
    }

    void framesFollowTheWidth()
    {
        QFETCH(bool, twoGroups);
        QFETCH(double, width);
        QFETCH(int, bars);
        QCOMPARE(Geometry::width(twoGroups), width);
        QCOMPARE(Geometry::barCount(twoGroups), bars);
        // The clock and the stop button are placed from the right edge, so they move with it when
        // a second group widens the panel.
        QCOMPARE(Geometry::timeLabelFrame(width), QRectF(width - 78, 13, 34, 14));
        QCOMPARE(Geometry::stopFrame(width), QRectF(width - 34, 9, 22, 22));
        // The last bar ends before the clock starts.
        QVERIFY(Geometry::barFrame(bars - 1).right() < Geometry::timeLabelFrame(width).left());
    }

    void placement_data()
    {
        QTest::addColumn<Screens>("screens");
        QTest::addColumn<int>("primary");
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<std::optional<QPoint>>("origin");

        // A panel bar at the bottom of the left screen; the right one's
        // visible area lies below a top bar.
        const Geometry::Screen left{{0, 0, 1280, 1024}, {0, 0, 1280, 994}};
        const Geometry::Screen right{{1280, 0, 1920, 1080}, {1280, 30, 1920, 1050}};
        // Centred, 72 above the visible bottom (the panel is 40 high).
        const QPoint onLeft(640 - 93, 994 - 72 - 40);
        // The visible area ends at 30 + 1050 = 1080, so the origin is (2147, 968); 93 is half of
        // the width 186.
        const QPoint onRight(1280 + 960 - 93, 1080 - 72 - 40);
        QTest::newRow("pointer on the first screen") << Screens{left, right} << 0 << QPoint(5, 5)
                                                     << std::optional<QPoint>(onLeft);
        QTest::newRow("pointer on the second screen")
            << Screens{left, right} << 0 << QPoint(1300, 500) << std::optional<QPoint>(onRight);
        // The primary index is 1 here, so a fallback to the first screen in the list would give
        // the wrong origin.
        QTest::newRow("pointer nowhere: the primary screen")
            << Screens{left, right} << 1 << QPoint(-50, -50) << std::optional<QPoint>(onRight);
        QTest::newRow("pointer nowhere, no primary: the first screen")
            << Screens{left, right} << -1 << QPoint(-50, -50) << std::optional<QPoint>(onLeft);
        // With nowhere to put the panel the result is empty, not a point at zero.
        QTest::newRow("no screens") << Screens{} << -1 << QPoint(5, 5) << std::optional<QPoint>();
    }

    void placement()
    {
        QFETCH(Screens, screens);
        QFETCH(int, primary);
        QFETCH(QPoint, pointer);
        QFETCH(std::optional<QPoint>, origin);
        QCOMPARE(Geometry::origin(screens, primary, pointer, 186), origin);
    }

    void theTranscribingPanelKeepsCentreAndBottom_data()
    {
        QTest::addColumn<QRect>("recording");
        // A frame 168 wide centred on the same 640 starts at 556, while the top stays at 882
        // because both looks are 40 high.
        QTest::newRow("one group") << QRect(547, 882, 186, 40);
        QTest::newRow("two groups") << QRect(533, 882, 214, 40);
    }

    void theTranscribingPanelKeepsCentreAndBottom()
    {
        QFETCH(QRect, recording);
        const QRect transcribing = Geometry::transcribingFrame(recording);
        QCOMPARE(transcribing.size(), QSize(168, 40));
        QCOMPARE(transcribing.bottom(), recording.bottom());
        // QRect rounds its centre down, but the widths are even, so both sides agree: (547 + 732)
        // / 2 and (556 + 723) / 2 give 639.
        QCOMPARE(transcribing.center().x(), recording.center().x());
    }
};

ZX_TEST_MAIN(TestRecordingIndicatorGeometry)
#include "TestRecordingIndicatorGeometry.moc"
