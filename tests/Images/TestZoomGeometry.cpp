/*
 * Checks the zoom arithmetic on plain numbers, without a widget or window. Qt Test pairs slots by
 * name: a function ending in _data fills a table, and its partner runs once per row, reading the
 * columns with QFETCH under the names and types declared there. The anchor test feeds one result
 * into the next call and maps it back; the others compare a single call with an expected value.
 * Rows share no state, so their order does not matter.
 */
#include "Images/ZoomGeometry.h"
#include "TestMain.h"

// The preview's zoom arithmetic: wheel steps, limits, the point kept under
// the pointer, centring and the fit of a new image.
class TestZoomGeometry : public QObject {
    Q_OBJECT

private slots:
    void zoomStep_data()
    {
        QTest::addColumn<double>("delta");
        QTest::addColumn<bool>("precise");
        QTest::addColumn<bool>("alt");
        QTest::addColumn<bool>("zooms");
        QTest::addColumn<double>("step");
        // An ordinary wheel steps 0.05 per 120 units of delta, in proportion: 60 gives 60 / 120 *
        // 0.05 = 0.025.
        QTest::newRow("one notch up") << 120.0 << false << false << true << 0.05;
        QTest::newRow("one notch down") << -120.0 << false << false << true << -0.05;
        QTest::newRow("three notches") << 360.0 << false << false << true << 0.15;
        QTest::newRow("half notch of a fine wheel") << 60.0 << false << false << true << 0.025;
        QTest::newRow("wheel with alt still zooms") << 120.0 << false << true << true << 0.05;
        QTest::newRow("touchpad scrolls") << 10.0 << true << false << false << 0.0;
        // A precise device zooms only with Alt, and then each unit counts 0.01, so 10 gives 0.1.
        QTest::newRow("touchpad with alt zooms by hundredths") << 10.0 << true << true << true << 0.1;
        QTest::newRow("touchpad with alt, negative") << -3.0 << true << true << true << -0.03;
        // Zero delta from a wheel still yields a value, a step of 0.0, unlike the empty result of
        // a scrolling touchpad.
        QTest::newRow("tilt without vertical part") << 0.0 << false << false << true << 0.0;
    }
    void zoomStep()
    {
        QFETCH(double, delta);
        QFETCH(bool, precise);
        QFETCH(bool, alt);
        QFETCH(bool, zooms);
        QFETCH(double, step);
        const std::optional<double> result = ZoomGeometry::zoomStep(delta, precise, alt);
        QCOMPARE(result.has_value(), zooms);
        // An empty optional must not be dereferenced, so the step is compared only in zooming
        // rows. The tolerance is absolute because a relative one leaves no slack around an
        // expected 0.0.
        if (zooms)
            QVERIFY2(qAbs(*result - step) < 1e-12, qPrintable(QString::number(*result)));
    }

    void clampMagnification_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("minimum");
        QTest::addColumn<double>("maximum");
        QTest::addColumn<double>("expected");
        QTest::newRow("inside") << 2.5 << 1.0 << 10.0 << 2.5;
        QTest::newRow("above the maximum") << 10.05 << 1.0 << 10.0 << 10.0;
        QTest::newRow("below the minimum") << 0.95 << 1.0 << 10.0 << 1.0;
        QTest::newRow("zero") << 0.0 << 0.125 << 10.0 << 0.125;
        QTest::newRow("negative") << -3.0 << 0.125 << 10.0 << 0.125;
        // Comparisons of order with NaN are false, so a plain min/max clamp could let it through;
        // the minimum must come back instead.
        QTest::newRow("not a number") << qQNaN() << 0.5 << 10.0 << 0.5;
        QTest::newRow("infinite") << qInf() << 0.5 << 10.0 << 10.0;
        // A minimum of zero is replaced by a positive floor, since the anchor arithmetic divides
        // by the magnification.
        QTest::newRow("zero with a zero minimum stays above zero")
            << 0.0 << 0.0 << 10.0 << ZoomGeometry::smallestMagnification;
    }
    void clampMagnification()
    {
        QFETCH(double, value);
        QFETCH(double, minimum);
        QFETCH(double, maximum);
        QFETCH(double, expected);
        QCOMPARE(ZoomGeometry::clampMagnification(value, minimum, maximum), expected);
    }

    // Zooming from m0 to m1 at a pointer keeps the document point under it.
    void anchorStaysUnderPointer_data()
    {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::addColumn<QPointF>("anchor");
        QTest::newRow("unscrolled at 1") << QPointF(100, 50) << QPointF(0, 0) << 1.0 << 2.0 << QPointF(100, 50);
        // The anchor is (pointer + offset) / from: (100 + 300) / 2 = 200 and (50 + 100) / 2 = 75.
        QTest::newRow("scrolled at 2") << QPointF(100, 50) << QPointF(300, 100) << 2.0 << 2.5 << QPointF(200, 75);
        QTest::newRow("zoom out") << QPointF(10, 20) << QPointF(40, 0) << 0.5 << 0.25 << QPointF(100, 40);
        QTest::newRow("centred image, negative offset")
            << QPointF(250, 150) << QPointF(-150, -100) << 1.0 << 1.05 << QPointF(100, 50);
    }
    void anchorStaysUnderPointer()
    {
        QFETCH(QPointF, pointer);
        QFETCH(QPointF, offset);
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(QPointF, anchor);
        const QPointF found = ZoomGeometry::zoomAnchor(pointer, offset, from);
        QCOMPARE(found, anchor);
        // The new offset is anchor * to - pointer, in the scrolled row 200 * 2.5 - 100 = 400
        // across. Mapping back must return the same anchor: (100 + 400) / 2.5 = 200.
        const QPointF newOffset = ZoomGeometry::offsetKeeping(found, pointer, to);
        QCOMPARE(ZoomGeometry::zoomAnchor(pointer, newOffset, to), anchor);
    }

    void constrainOrigin_data()
    {
        QTest::addColumn<double>("proposed");
        QTest::addColumn<double>("document");
        QTest::addColumn<double>("visible");
        QTest::addColumn<double>("expected");
        // (200 - 1000) / 2 = -400: the negative origin leaves half the spare room before the
        // document.
        QTest::newRow("smaller: centred") << 0.0 << 200.0 << 1000.0 << -400.0;
        QTest::newRow("smaller: centred wherever proposed") << 55.0 << 200.0 << 1000.0 << -400.0;
        QTest::newRow("equal: at the start") << 0.0 << 600.0 << 600.0 << 0.0;
        QTest::newRow("larger: kept") << 120.0 << 2000.0 << 600.0 << 120.0;
        QTest::newRow("larger: not before the start") << -30.0 << 2000.0 << 600.0 << 0.0;
        // The last valid origin is document - visible, here 2000 - 600 = 1400.
        QTest::newRow("larger: not past the end") << 1900.0 << 2000.0 << 600.0 << 1400.0;
        QTest::newRow("one-point window") << 5.0 << 200.0 << 1.0 << 5.0;
        QTest::newRow("empty document in a window") << 0.0 << 0.0 << 300.0 << -150.0;
    }
    void constrainOrigin()
    {
        QFETCH(double, proposed);
        QFETCH(double, document);
        QFETCH(double, visible);
        QFETCH(double, expected);
        QCOMPARE(ZoomGeometry::constrainOrigin(proposed, document, visible), expected);
    }

    // Larger on one axis only: that axis scrolls, the other is centred.
    void constrainOriginPerAxis()
    {
        // Across, the range is 0 to 2000 - 800 = 1200, so 300 stays; down, (100 - 500) / 2 = -200
        // replaces it.
        const QPointF origin =
            ZoomGeometry::constrainOrigin(QPointF(300, 300), QSizeF(2000, 100), QSizeF(800, 500));
        QCOMPARE(origin, QPointF(300, -200));
    }

    void fitMagnification_data()
    {
        QTest::addColumn<QSizeF>("image");
        QTest::addColumn<QSizeF>("content");
        QTest::addColumn<double>("expected");
        // min(1000 / 4000, 600 / 2000) = 0.25; at the larger ratio, 0.3, the image would be 1200
        // wide and overflow.
        QTest::newRow("wide image: the smaller ratio") << QSizeF(4000, 2000) << QSizeF(1000, 600) << 0.25;
        QTest::newRow("tall image") << QSizeF(1000, 3000) << QSizeF(1000, 600) << 0.2;
        QTest::newRow("small image is never enlarged") << QSizeF(200, 100) << QSizeF(1000, 600) << 1.0;
        QTest::newRow("exact fit") << QSizeF(1000, 600) << QSizeF(1000, 600) << 1.0;
        QTest::newRow("one-point window") << QSizeF(4000, 2000) << QSizeF(1, 1) << 0.00025;
        // The fit itself may be 0.0, so it needs clamping before anything divides by it.
        QTest::newRow("empty window") << QSizeF(4000, 2000) << QSizeF(0, 0) << 0.0;
        // A default QSizeF is invalid, with both sides -1, so its ratios would be negative.
        QTest::newRow("no image") << QSizeF() << QSizeF(1000, 600) << 1.0;
        QTest::newRow("20,000 pixels square") << QSizeF(20000, 20000) << QSizeF(1000, 500) << 0.025;
    }
    void fitMagnification()
    {
        QFETCH(QSizeF, image);
        QFETCH(QSizeF, content);
        QFETCH(double, expected);
        QCOMPARE(ZoomGeometry::fitMagnification(image, content), expected);
    }
};

ZX_TEST_MAIN(TestZoomGeometry)
#include "TestZoomGeometry.moc"
