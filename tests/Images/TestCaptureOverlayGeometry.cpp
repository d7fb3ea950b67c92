/*
 * Checks the static arithmetic of CaptureOverlayGeometry and the numbering kept by CaptureSession,
 * with no overlay window or screen involved. Nearly all tests come in pairs: Qt Test calls the
 * _data function once to fill a table, then runs the function of the same name for each row, which
 * fetches the columns by name and compares. Column names and types therefore have to agree between
 * the two halves. The geometry functions share no state; the session does keep state, so its rows
 * replay a list of steps on a fresh object.
 */
#include "Images/CaptureOverlayGeometry.h"
#include "Images/CaptureSession.h"
#include "TestMain.h"

// The capture overlay's arithmetic and the capture session, as tables.
class TestCaptureOverlayGeometry : public QObject {
    Q_OBJECT

    using G = CaptureOverlayGeometry;

private slots:
    // The magnifier is a 120-point square 20 points away from the pointer. It needs 140 free
    // points to the right and below, and each axis flips on its own: at x = 1200 only x changes
    // sides, 1200 - 20 - 120 = 1060, while y stays 100 + 20.
    void magnifierRect_data()
    {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QRectF>("expected");
        // A 1280 x 1024 screen.
        QTest::newRow("right of and below") << QPointF(100, 100) << QRectF(120, 120, 120, 120);
        QTest::newRow("near the right edge: left of it") << QPointF(1200, 100) << QRectF(1060, 120, 120, 120);
        QTest::newRow("near the bottom edge: above it") << QPointF(100, 1000) << QRectF(120, 860, 120, 120);
        QTest::newRow("in the corner") << QPointF(1279, 1023) << QRectF(1139, 883, 120, 120);
        // 1140 + 140 = 1280 and 884 + 140 = 1024, so touching the screen edge still counts as
        // fitting; this row and the next pin the comparison to the exact point.
        QTest::newRow("just fits on the right") << QPointF(1140, 884) << QRectF(1160, 904, 120, 120);
        QTest::newRow("one point too far right") << QPointF(1141, 885) << QRectF(1001, 745, 120, 120);
        QTest::newRow("top left corner") << QPointF(0, 0) << QRectF(20, 20, 120, 120);
    }
    void magnifierRect()
    {
        QFETCH(QPointF, pointer);
        QFETCH(QRectF, expected);
        QCOMPARE(G::magnifierRect(pointer, QRectF(0, 0, 1280, 1024)), expected);
    }

    // The sampled square has a side of 120 / zoom and is centred on the pointer at (100, 50). At
    // zoom 8 that gives 15, starting at 100 - 7.5 = 92.5 and 50 - 7.5 = 42.5.
    void sampleRect_data()
    {
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QRectF>("expected");
        QTest::newRow("start: a 15-point square") << 8.0 << QRectF(92.5, 42.5, 15, 15);
        // The top of -10 is intended: the square is not clipped to the screen, so the pointer
        // stays in its middle near an edge.
        QTest::newRow("least zoom") << 1.0 << QRectF(40, -10, 120, 120);
        QTest::newRow("most zoom") << 20.0 << QRectF(97, 47, 6, 6);
    }
    void sampleRect()
    {
        QFETCH(double, zoom);
        QFETCH(QRectF, expected);
        QCOMPARE(G::sampleRect(QPointF(100, 50), zoom), expected);
    }

    // One rectangle feeds three checks. Whichever way the drag went, the result has its top left
    // at the smaller coordinates and no negative size, which the two size tests then rely on.
    void selection_data()
    {
        QTest::addColumn<QPointF>("start");
        QTest::addColumn<QPointF>("end");
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<bool>("captures");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("down and right") << QPointF(10, 20) << QPointF(110, 70) << QRectF(10, 20, 100, 50) << true << true;
        QTest::newRow("up and left") << QPointF(110, 70) << QPointF(10, 20) << QRectF(10, 20, 100, 50) << true << true;
        QTest::newRow("up and right") << QPointF(10, 70) << QPointF(110, 20) << QRectF(10, 20, 100, 50) << true << true;
        QTest::newRow("5.5 both ways") << QPointF(0, 0) << QPointF(5.5, 5.5) << QRectF(0, 0, 5.5, 5.5) << true << true;
        // Exactly 5 on one side is too small to capture, however long the other side is, while 5.5
        // on both is enough. Such a selection is still drawn, so drawing and capturing have
        // separate limits.
        QTest::newRow("5 wide") << QPointF(0, 0) << QPointF(5, 50) << QRectF(0, 0, 5, 50) << false << true;
        QTest::newRow("5 high") << QPointF(0, 0) << QPointF(50, 5) << QRectF(0, 0, 50, 5) << false << true;
        QTest::newRow("2 by 3: not drawn") << QPointF(0, 0) << QPointF(2, 3) << QRectF(0, 0, 2, 3) << false << false;
        QTest::newRow("a click") << QPointF(7, 7) << QPointF(7, 7) << QRectF(7, 7, 0, 0) << false << false;
    }
    void selection()
    {
        QFETCH(QPointF, start);
        QFETCH(QPointF, end);
        QFETCH(QRectF, rect);
        QFETCH(bool, captures);
        QFETCH(bool, drawn);
        const QRectF selection = G::selectionRect(start, end);
        QCOMPARE(selection, rect);
        QCOMPARE(G::isRegionCapture(selection), captures);
        QCOMPARE(G::isDrawn(selection), drawn);
    }

    void sizeLabel_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QString>("label");
        // Each side is cut, not rounded: 99.6 becomes 99, and 0.99 becomes 0. Plain literals work
        // here because Qt Test stores them as QString, the column's type.
        QTest::newRow("truncated") << QSizeF(99.6, 40.2) << "99 x 40";
        QTest::newRow("whole") << QSizeF(320, 200) << "320 x 200";
        QTest::newRow("under one") << QSizeF(2.9, 0.99) << "2 x 0";
    }
    void sizeLabel()
    {
        QFETCH(QSizeF, size);
        QFETCH(QString, label);
        QCOMPARE(G::sizeLabel(size), label);
    }

    // Both boxes grow from the text size passed in. The label adds 12 to the width and 6 to the
    // height, 50 x 14 becoming 62 x 20; its left is 250 - 31 = 219 and its top 200 - 6 - 20 = 174.
    // The readout adds 25 and 8, 56 x 13 becoming 81 x 21, with its left at 180 - 40.5 = 139.5.
    void labelAndReadoutBoxes()
    {
        // Centred over the selection, its bottom 6 above the selection's top.
        QCOMPARE(G::sizeLabelRect(QRectF(100, 200, 300, 100), QSizeF(50, 14)), QRectF(219, 174, 62, 20));
        // Centred under the magnifier, 4 below it: swatch, gap, text, padding.
        QCOMPARE(G::readoutRect(QRectF(120, 120, 120, 120), QSizeF(56, 13)), QRectF(139.5, 244, 81, 21));
    }

    // A point is scaled by pixels / bounds on each axis and cut down to a whole pixel. The range
    // is half open: 199.5 lands in pixel 199, but 200 is already outside.
    void pixelIndex_data()
    {
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<QSizeF>("bounds");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QPoint>("pixel");
        const QSizeF screen(200, 100);
        const QSize same(200, 100);
        const QSize doubled(400, 200);
        QTest::newRow("origin") << QPointF(0, 0) << screen << same << true << QPoint(0, 0);
        QTest::newRow("top row, y = 0") << QPointF(37, 0) << screen << same << true << QPoint(37, 0);
        QTest::newRow("whole point: its own row") << QPointF(10, 20) << screen << same << true << QPoint(10, 20);
        QTest::newRow("inside a pixel") << QPointF(10.7, 20.9) << screen << same << true << QPoint(10, 20);
        QTest::newRow("last pixel") << QPointF(199.5, 99.5) << screen << same << true << QPoint(199, 99);
        QTest::newRow("right edge") << QPointF(200, 50) << screen << same << false << QPoint();
        QTest::newRow("bottom edge") << QPointF(50, 100) << screen << same << false << QPoint();
        // Cutting -0.5 towards zero would give the valid column 0, so negative points have to be
        // refused before the conversion.
        QTest::newRow("left of it") << QPointF(-0.5, 50) << screen << same << false << QPoint();
        QTest::newRow("above it") << QPointF(50, -0.1) << screen << same << false << QPoint();
        QTest::newRow("ratio 2") << QPointF(10, 20) << screen << doubled << true << QPoint(20, 40);
        // Scaling comes before cutting: 10.5 * 2 = 21. Cutting first would give 20 and lose the
        // half point that a denser bitmap can tell apart.
        QTest::newRow("ratio 2, half point") << QPointF(10.5, 20.5) << screen << doubled << true << QPoint(21, 41);
        // Empty bounds have no scale, as it would mean dividing by zero, so even the origin finds
        // nothing.
        QTest::newRow("no bounds") << QPointF(0, 0) << QSizeF(0, 0) << same << false << QPoint();
    }
    void pixelIndex()
    {
        QFETCH(QPointF, point);
        QFETCH(QSizeF, bounds);
        QFETCH(QSize, pixels);
        QFETCH(bool, found);
        QFETCH(QPoint, pixel);
        const std::optional<QPoint> index = G::pixelIndex(point, bounds, pixels);
        // This check returns from the test on a mismatch, so the optional is read only when it
        // holds a value. Rows that find nothing carry QPoint(), which equals the real pixel (0, 0)
        // and so is not compared.
        QCOMPARE(index.has_value(), found);
        if (found)
            QCOMPARE(*index, pixel);
    }

    // The pixels a selection covers: edges to the nearest pixel, inside
    // the bitmap.
    void pixelRect_data()
    {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QRect>("expected");
        const QSize same(200, 100);
        const QSize doubled(400, 200);
        QTest::newRow("whole points") << QRectF(10, 20, 30, 40) << same << QRect(10, 20, 30, 40);
        QTest::newRow("ratio 2") << QRectF(10, 20, 30, 40) << doubled << QRect(20, 40, 60, 80);
        QTest::newRow("ratio 2, half points") << QRectF(10.5, 20.5, 30, 40) << doubled << QRect(21, 41, 60, 80);
        // The edges are rounded, not the size: left 10.4 to 10 and right 40.6 to 41 give a width
        // of 31, top 20.6 to 21 and bottom 60.4 to 60 a height of 39. Rounding the size by itself
        // would give 30 x 40.
        QTest::newRow("fractions rounded") << QRectF(10.4, 20.6, 30.2, 39.8) << same << QRect(10, 21, 31, 39);
        QTest::newRow("past the edges") << QRectF(-5, -5, 300, 300) << same << QRect(0, 0, 200, 100);
        QTest::newRow("outside") << QRectF(250, 20, 30, 40) << same << QRect();
        QTest::newRow("no width") << QRectF(10, 20, 0, 40) << same << QRect();
    }
    void pixelRect()
    {
        QFETCH(QRectF, rect);
        QFETCH(QSize, pixels);
        QFETCH(QRect, expected);
        const QRect covered = G::pixelRect(rect, QSizeF(200, 100), pixels);
        // An empty result may have any position, so only its emptiness is checked.
        if (expected.isEmpty())
            QVERIFY(covered.isEmpty());
        else
            QCOMPARE(covered, expected);
    }

    void hexText_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("text");
        QTest::newRow("red") << QColor(255, 0, 0) << "#FF0000";
        QTest::newRow("small values padded") << QColor(1, 10, 15) << "#010A0F";
        QTest::newRow("upper case") << QColor(0xab, 0xcd, 0xef) << "#ABCDEF";
        QTest::newRow("alpha ignored") << QColor(0x12, 0x34, 0x56, 0x78) << "#123456";
    }
    void hexText()
    {
        QFETCH(QColor, color);
        QFETCH(QString, text);
        QCOMPARE(G::hexText(color), text);
    }

    // Wheel and pinch each start from the same zoom; they are not chained. A wheel turn subtracts,
    // 120 units being worth 0.5, so turning up lowers the zoom from 8 to 7.5. A pinch multiplies
    // by 1 + pinch: 8 * 1.5 = 12.
    void zoom_data()
    {
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QPoint>("wheel");
        QTest::addColumn<double>("pinch");
        QTest::addColumn<double>("afterWheel");
        QTest::addColumn<double>("afterPinch");
        QTest::newRow("one notch up") << 8.0 << QPoint(0, 120) << 0.5 << 7.5 << 12.0;
        QTest::newRow("one notch down") << 8.0 << QPoint(0, -120) << -0.5 << 8.5 << 4.0;
        QTest::newRow("sideways counts negated") << 8.0 << QPoint(120, 0) << 0.0 << 8.5 << 8.0;
        // Both results are limited to 1 to 20 after the sum: 1.2 - 5 and 1.2 * 0.1 both end at 1,
        // and in the next row 19.8 + 5 and 19.8 * 4 both end at 20.
        QTest::newRow("never below 1") << 1.2 << QPoint(0, 1200) << -0.9 << 1.0 << 1.0;
        QTest::newRow("never above 20") << 19.8 << QPoint(0, -1200) << 3.0 << 20.0 << 20.0;
    }
    void zoom()
    {
        QFETCH(double, zoom);
        QFETCH(QPoint, wheel);
        QFETCH(double, pinch);
        QFETCH(double, afterWheel);
        QFETCH(double, afterPinch);
        QCOMPARE(G::zoomAfterWheel(zoom, wheel), afterWheel);
        QCOMPARE(G::zoomAfterPinch(zoom, pinch), afterPinch);
    }

    // Each step: "begin", "end", or "step<n>" (a step scheduled by the n-th
    // capture fires); the expected answers joined by commas.
    void session_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<bool>("capturing");
        QTest::newRow("a capture's own step runs") << QStringList{"begin", "step1"} << "1,run" << true;
        QTest::newRow("ended twice: the second does nothing")
            << QStringList{"begin", "end", "end"} << "1,ended,none" << false;
        QTest::newRow("stale step after the end") << QStringList{"begin", "end", "step1"} << "1,ended,stale" << false;
        // Capture 2 is running when the step of capture 1 fires, so asking only whether a capture
        // is running would let it through; its number has to match too.
        QTest::newRow("stale step of an earlier capture")
            << QStringList{"begin", "end", "begin", "step1", "step2"} << "1,ended,2,stale,run" << true;
        QTest::newRow("end without a capture") << QStringList{"end"} << "none" << false;
    }
    void session()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, answers);
        QFETCH(bool, capturing);
        // A new session for each row makes the numbers start at 1, which the expected answers
        // depend on.
        CaptureSession session;
        QStringList seen;
        // Whatever is not "begin" or "end" is taken for a step, and its number is read after the
        // four letters of "step".
        for (const QString& step : steps) {
            if (step == "begin")
                seen << QString::number(session.begin());
            else if (step == "end")
                seen << (session.end() ? "ended" : "none");
            else
                seen << (session.isCurrent(step.mid(4).toULongLong()) ? "run" : "stale");
        }
        // The answers are joined in order, so a failure shows the whole course of the row at once.
        QCOMPARE(seen.join(','), answers);
        QCOMPARE(session.isCapturing(), capturing);
    }
};

// The class with Q_OBJECT is defined in a source file, so its moc output has to be included below
// it.
ZX_TEST_MAIN(TestCaptureOverlayGeometry)
#include "TestCaptureOverlayGeometry.moc"
