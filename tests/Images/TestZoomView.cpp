/*
 * Runs a real ZoomView through Qt's event delivery and checks what it shows by its magnification,
 * scroll bar values and image rectangle. Each test builds a fresh view with showView, sends input
 * to the viewport, where a scroll area receives its mouse and wheel events, and reads the state
 * back at once, waiting only for window exposure and scroll bar visibility. The view lives in
 * m_view, which cleanup empties after each test and data row. The override cursor belongs to the
 * whole application, so tests that drag also check that it is gone afterwards.
 */
#include "Images/ZoomView.h"
#include "TestMain.h"

#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QSignalSpy>
#include <QWheelEvent>

// The zoomable preview offscreen, driven by real wheel, mouse and resize
// events: centring, zoom around the pointer within the limits, panning
// (and not panning while annotating), the fit of a new image and the
// hosted overlay following the image.
class TestZoomView : public QObject {
    Q_OBJECT

    std::unique_ptr<ZoomView> m_view;

    // One flat colour is enough, because the paint test only has to tell image pixels from
    // background.
    static QImage picture(int width, int height, QColor colour = Qt::red)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        return image;
    }

    // A shown view of the given outer size over an image of the given size.
    bool showView(QSize outer, QSize imageSize)
    {
        // Assigning here destroys a previous view first, and everything later reads m_view, so
        // this must come before any other helper. The result is returned rather than checked,
        // because a QVERIFY in a helper would leave only the helper; callers wrap the call in
        // QVERIFY so that the test itself stops.
        m_view = std::make_unique<ZoomView>();
        m_view->resize(outer);
        m_view->setImage(picture(imageSize.width(), imageSize.height()));
        m_view->show();
        return QTest::qWaitForWindowExposed(m_view.get(), ZX_TRY_TIMEOUT_MS);
    }

    // A non-null pixelDelta is what marks the event as coming from a touchpad in these tests; left
    // empty, the event stands for an ordinary wheel with 120 units of angleDelta per notch.
    void wheel(QPointF at, QPoint angleDelta, QPoint pixelDelta = {}, Qt::KeyboardModifiers modifiers = {})
    {
        QWidget* viewport = m_view->viewport();
        QWheelEvent event(at, viewport->mapToGlobal(at), pixelDelta, angleDelta, Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        // sendEvent delivers synchronously, so the event can live on the stack and the caller can
        // check the view right after this returns.
        QApplication::sendEvent(viewport, &event);
    }

    QPoint scrollValues() const
    {
        return {m_view->horizontalScrollBar()->value(), m_view->verticalScrollBar()->value()};
    }

    // The image point shown under a viewport point.
    QPointF imagePointAt(QPointF at) const
    {
        // The rectangle is in viewport coordinates and its corner turns negative once scrolled, so
        // subtracting it adds the scroll offset. With the corner at (-500, -700) and magnification
        // 2, viewport point (100, 50) shows image point (300, 375).
        return (at - m_view->imageRect().topLeft()) / m_view->magnification();
    }

private slots:
    // Qt Test calls this after each test function and data row, also when a check failed, so a
    // view left in mid-drag does not reach the next test.
    void cleanup() { m_view.reset(); }

    void smallImageIsCentredAtEveryMagnification_data()
    {
        QTest::addColumn<double>("magnification");
        QTest::newRow("1") << 1.0;
        QTest::newRow("1.5") << 1.5;
        QTest::newRow("0.5") << 0.5;
    }
    void smallImageIsCentredAtEveryMagnification()
    {
        QFETCH(double, magnification);
        QVERIFY(showView({400, 300}, {200, 100}));
        // The minimum has to be lowered first: it starts at 1.0, and the 0.5 row would otherwise
        // be clamped to it.
        m_view->setMinMagnification(0.5);
        m_view->setMagnification(magnification);
        QCOMPARE(m_view->magnification(), magnification);
        const QRectF rect = m_view->imageRect();
        QCOMPARE(rect.size(), QSizeF(200, 100) * magnification);
        // Even at 1.5 the image is 300 x 150 and fits the 400 x 300 view, so both axes stay
        // centred and no scroll bar may appear.
        QCOMPARE(rect.center(), QRectF(m_view->viewport()->rect()).center());
        QVERIFY(!m_view->horizontalScrollBar()->isVisible());
        QVERIFY(!m_view->verticalScrollBar()->isVisible());
    }

    // Wider than the view, shorter than it: scrolls across, centred down.
    void largerOnOneAxisScrollsThereAndCentresTheOther()
    {
        QVERIFY(showView({400, 300}, {800, 100}));
        QScrollBar* across = m_view->horizontalScrollBar();
        QTRY_VERIFY(across->isVisible());
        // The range is the part of the image that does not fit. The viewport is measured instead
        // of assuming 400 x 300, because the visible horizontal bar takes away some of its height,
        // which also moves the vertical centre checked below.
        QCOMPARE(across->maximum(), 800 - m_view->viewport()->width());
        QCOMPARE(m_view->verticalScrollBar()->maximum(), 0);
        across->setValue(150);
        const QRectF rect = m_view->imageRect();
        // Scrolling forward by 150 moves the image's left edge to -150 in viewport coordinates.
        QCOMPARE(rect.left(), -150.0);
        QCOMPARE(rect.center().y(), m_view->viewport()->height() / 2.0);
    }

    void wheelZoomsWithinLimits_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<QPoint>("angleDelta");
        QTest::addColumn<QPoint>("pixelDelta");
        QTest::addColumn<bool>("alt");
        QTest::addColumn<double>("expected");
        QTest::newRow("a notch in") << 1.0 << QPoint(0, 120) << QPoint() << false << 1.05;
        QTest::newRow("a notch out") << 2.0 << QPoint(0, -120) << QPoint() << false << 1.95;
        QTest::newRow("two notches at once") << 2.0 << QPoint(0, 240) << QPoint() << false << 2.1;
        QTest::newRow("at the maximum") << 10.0 << QPoint(0, 120) << QPoint() << false << 10.0;
        // 9.98 + 0.05 = 10.03 is cut to 10.0, so a step that crosses the limit lands on it rather
        // than being dropped.
        QTest::newRow("past the maximum") << 9.98 << QPoint(0, 120) << QPoint() << false << 10.0;
        QTest::newRow("at the minimum") << 0.5 << QPoint(0, -120) << QPoint() << false << 0.5;
        // With Alt the pixel delta counts, at 0.01 per pixel: 1.0 + 7 * 0.01 = 1.07. The angle
        // delta of 120 in the same event would have given 1.05.
        QTest::newRow("touchpad with Alt") << 1.0 << QPoint(0, 120) << QPoint(0, 7) << true << 1.07;
        // X11 hands Alt+wheel over on the horizontal axis.
        QTest::newRow("Alt moved to the horizontal axis") << 1.0 << QPoint(-120, 0) << QPoint() << true << 0.95;
        QTest::newRow("touchpad without Alt does not zoom") << 1.0 << QPoint(0, 120) << QPoint(0, 7) << false << 1.0;
    }
    void wheelZoomsWithinLimits()
    {
        QFETCH(double, start);
        QFETCH(QPoint, angleDelta);
        QFETCH(QPoint, pixelDelta);
        QFETCH(bool, alt);
        QFETCH(double, expected);
        QVERIFY(showView({400, 300}, {100, 100}));
        m_view->setMinMagnification(0.5);
        // The limits are set before the start value, because setMagnification clamps to the limits
        // in force at that moment.
        m_view->setMagnification(start);
        wheel(QPointF(50, 50), angleDelta, pixelDelta, alt ? Qt::AltModifier : Qt::NoModifier);
        QVERIFY2(qAbs(m_view->magnification() - expected) < 1e-9, qPrintable(QString::number(m_view->magnification())));
    }

    void wheelZoomKeepsThePointUnderThePointer_data()
    {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<int>("notches");
        QTest::newRow("in, near the top left") << QPointF(100, 50) << 3;
        QTest::newRow("out, lower right") << QPointF(300, 200) << -4;
        QTest::newRow("in, centre") << QPointF(200, 150) << 10;
    }
    void wheelZoomKeepsThePointUnderThePointer()
    {
        QFETCH(QPointF, pointer);
        QFETCH(int, notches);
        QVERIFY(showView({400, 300}, {2000, 2000}));
        m_view->setMagnification(2.0);
        // At 2.0 the image measures 4000 x 4000, so these positions lie far from the edges. Near
        // an edge the scroll range would cut the new offset and the point could not stay under the
        // pointer.
        m_view->horizontalScrollBar()->setValue(500);
        m_view->verticalScrollBar()->setValue(700);
        const QPointF before = imagePointAt(pointer);
        QSignalSpy changes(m_view.get(), &ZoomView::magnificationChanged);
        // All notches travel in a single event, so the view must announce one change, not one per
        // notch. Three notches give 2.0 + 3 * 0.05 = 2.15.
        wheel(pointer, QPoint(0, 120 * notches));
        QCOMPARE(changes.count(), 1);
        QVERIFY(qAbs(m_view->magnification() - (2.0 + 0.05 * notches)) < 1e-9);
        const QPointF after = imagePointAt(pointer);
        // Scroll positions are whole pixels: within half a pixel on screen.
        QVERIFY2((after - before).manhattanLength() * m_view->magnification() <= 1.0,
                 qPrintable(QStringLiteral("%1,%2 -> %3,%4").arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
    }

    void touchpadWithoutAltScrolls()
    {
        QVERIFY(showView({400, 300}, {2000, 2000}));
        const QPoint start = scrollValues();
        wheel(QPointF(100, 100), QPoint(0, -120), QPoint(0, -40));
        QCOMPARE(m_view->magnification(), 1.0);
        // Only the direction is checked, since the distance scrolled per event is not fixed here:
        // a negative vertical delta moves further down the image.
        QVERIFY(scrollValues().y() > start.y());
    }

    void dragPansWithClosedHand()
    {
        QVERIFY(showView({400, 300}, {2000, 2000}));
        m_view->setMagnification(2.0);
        m_view->horizontalScrollBar()->setValue(600);
        m_view->verticalScrollBar()->setValue(600);
        QWidget* viewport = m_view->viewport();
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(200, 150));
        QVERIFY(m_view->isPanning());
        // overrideCursor returns null when none is set, so this check must precede the dereference
        // in the next one.
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::ClosedHandCursor);
        QTest::mouseMove(viewport, QPoint(150, 120));
        // The pointer moved by (-50, -30), so the scroll values grow by (50, 30): dragging left
        // reveals what lies to the right.
        QCOMPARE(scrollValues(), QPoint(650, 630));
        // Not divided by the magnification: the image follows the pointer.
        QTest::mouseMove(viewport, QPoint(170, 160));
        // From the last position the pointer moved (+20, +40), giving 650 - 20 = 630 and 630 - 40
        // = 590. Counting from the press gives the same, so moves do not drift.
        QCOMPARE(scrollValues(), QPoint(630, 590));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(170, 160));
        QVERIFY(!m_view->isPanning());
        QVERIFY(!QGuiApplication::overrideCursor());
        // A move after the release pans no more.
        QTest::mouseMove(viewport, QPoint(10, 10));
        QCOMPARE(scrollValues(), QPoint(630, 590));
    }

    void aPanCutShortByHidingOrDestroyingLeavesNoClosedHand()
    {
        QVERIFY(showView({400, 300}, {2000, 2000}));
        QTest::mousePress(m_view->viewport(), Qt::LeftButton, {}, QPoint(200, 150));
        QVERIFY(QGuiApplication::overrideCursor());
        // No release ever arrives in this test, so hiding has to end the pan and restore the
        // cursor by itself.
        m_view->hide();
        QVERIFY(!m_view->isPanning());
        QVERIFY(!QGuiApplication::overrideCursor());

        m_view->show();
        // A second pan must be able to start after the interrupted one; this time the destructor
        // has to take the cursor back.
        QTest::mousePress(m_view->viewport(), Qt::LeftButton, {}, QPoint(200, 150));
        QVERIFY(QGuiApplication::overrideCursor());
        m_view.reset();
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void panningStopsAtTheEdgesAndKeepsSmallImagesCentred()
    {
        QVERIFY(showView({400, 300}, {200, 100}));
        const QRectF centred = m_view->imageRect();
        QWidget* viewport = m_view->viewport();
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(200, 150));
        QTest::mouseMove(viewport, QPoint(260, 190));
        // The image is smaller than the view on both axes, so there is no scroll range and a drag
        // of (60, 40) leaves it where it was.
        QCOMPARE(m_view->imageRect(), centred);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(260, 190));
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void whileAnnotatingDragDoesNotPanButTheWheelZooms()
    {
        QVERIFY(showView({400, 300}, {2000, 2000}));
        m_view->horizontalScrollBar()->setValue(300);
        m_view->verticalScrollBar()->setValue(300);
        m_view->setAnnotationActive(true);
        QWidget* viewport = m_view->viewport();
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(200, 150));
        QTest::mouseMove(viewport, QPoint(100, 50));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(100, 50));
        QVERIFY(!m_view->isPanning());
        QVERIFY(!QGuiApplication::overrideCursor());
        // A pan over this drag of (-100, -100) would have moved both values to 400.
        QCOMPARE(scrollValues(), QPoint(300, 300));
        wheel(QPointF(100, 100), QPoint(0, 120));
        QCOMPARE(m_view->magnification(), 1.05);
    }

    void fitToView_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<double>("fit");
        QTest::addColumn<double>("minimum");
        // The minimum is half the fit, 0.25 / 2 = 0.125, which leaves room to zoom out below the
        // fitted size.
        QTest::newRow("4000x2000 in 1000x600") << QSize(4000, 2000) << 0.25 << 0.125;
        QTest::newRow("200x100 is not enlarged") << QSize(200, 100) << 1.0 << 0.5;
    }
    void fitToView()
    {
        QFETCH(QSize, image);
        QFETCH(double, fit);
        QFETCH(double, minimum);
        QVERIFY(showView({1000, 600}, image));
        // At 1.0 the large image shows scroll bars that narrow the viewport. The expected 0.25 =
        // 1000 / 4000 holds only against the full size without them, which is what
        // maximumViewportSize reports.
        QCOMPARE(m_view->maximumViewportSize(), QSize(1000, 600));
        m_view->fitToView();
        QCOMPARE(m_view->magnification(), fit);
        QCOMPARE(m_view->minMagnification(), minimum);
        QCOMPARE(m_view->maxMagnification(), ZoomView::defaultMaxMagnification);
        // Fitted means no scroll bars and the image centred.
        QTRY_VERIFY(!m_view->horizontalScrollBar()->isVisible());
        QTRY_VERIFY(!m_view->verticalScrollBar()->isVisible());
        QCOMPARE(m_view->imageRect().center(), QRectF(m_view->viewport()->rect()).center());
    }

    void magnificationOutsideTheLimits_data()
    {
        QTest::addColumn<double>("requested");
        QTest::addColumn<double>("expected");
        // Without a call to setMinMagnification the lower limit is 1.0, so zero and negative
        // requests end there.
        QTest::newRow("zero") << 0.0 << 1.0;
        QTest::newRow("negative") << -2.0 << 1.0;
        QTest::newRow("beyond the maximum") << 11.0 << 10.0;
        QTest::newRow("inside") << 3.0 << 3.0;
    }
    void magnificationOutsideTheLimits()
    {
        QFETCH(double, requested);
        QFETCH(double, expected);
        QVERIFY(showView({400, 300}, {100, 100}));
        m_view->setMagnification(requested);
        QCOMPARE(m_view->magnification(), expected);
    }

    // A window of one point: the fit is tiny but positive, and zooming,
    // panning and painting there stay harmless.
    void onePointWindow()
    {
        QVERIFY(showView({400, 300}, {4000, 2000}));
        // resize cannot go below the widget's minimum size, so that is set to one point first.
        m_view->setMinimumSize(1, 1);
        m_view->resize(1, 1);
        QCOMPARE(m_view->size(), QSize(1, 1));
        m_view->fitToView();
        QVERIFY(m_view->magnification() > 0);
        QVERIFY(m_view->magnification() <= 0.00025);
        // A full notch out is 0.05, far more than the magnification of at most 0.00025, so the
        // unclamped result would be negative.
        wheel(QPointF(0, 0), QPoint(0, -120));
        QVERIFY(m_view->magnification() > 0);
        QTest::mousePress(m_view->viewport(), Qt::LeftButton, {}, QPoint(0, 0));
        QTest::mouseRelease(m_view->viewport(), Qt::LeftButton, {}, QPoint(0, 0));
        // grab renders the widget at once, which runs the paint code at this tiny scale.
        QVERIFY(!m_view->grab().isNull());
    }

    void paintsTheImageInItsRectangle()
    {
        QVERIFY(showView({400, 300}, {200, 100}));
        const QImage shot = m_view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The image is centred at (100, 100) to (300, 200). The first probe is its middle, (50,
        // 50) lies outside on both axes, and (200, 80) lies within its width but above its top
        // edge.
        QCOMPARE(shot.pixelColor(200, 150), QColor(Qt::red));
        QVERIFY(shot.pixelColor(50, 50) != QColor(Qt::red));
        QVERIFY(shot.pixelColor(200, 80) != QColor(Qt::red));
    }

    void overlayFollowsTheImage()
    {
        QVERIFY(showView({400, 300}, {2000, 1000}));
        auto* overlay = new QWidget;
        m_view->setOverlay(overlay);
        // As a child of the viewport the overlay uses the same coordinates as imageRect, so the
        // two can be compared directly.
        QCOMPARE(overlay->parentWidget(), m_view->viewport());
        QVERIFY(overlay->isVisible());
        QCOMPARE(QRectF(overlay->geometry()), m_view->imageRect());

        m_view->horizontalScrollBar()->setValue(250);
        QCOMPARE(overlay->geometry().left(), -250);
        wheel(QPointF(100, 100), QPoint(0, 240));
        QCOMPARE(m_view->magnification(), 1.1);
        // Widget geometry is whole pixels while the image rectangle may have fractions;
        // toAlignedRect rounds outwards so that the overlay covers the image completely, hence
        // qCeil for the width.
        QCOMPARE(overlay->geometry(), m_view->imageRect().toAlignedRect());
        QCOMPARE(overlay->width(), qCeil(2000 * m_view->magnification()));

        // The wheel over the overlay, which takes no wheel events, still zooms.
        const double before = m_view->magnification();
        QWheelEvent event(QPointF(20, 20), overlay->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // As the window system delivers it (sendEvent would make it a
        // synthesized event, which Qt does not pass up to the parents).
        QSpontaneKeyEvent::setSpontaneous(&event);
        qApp->notify(overlay, &event);
        QVERIFY2(m_view->magnification() > before, qPrintable(QString::number(m_view->magnification())));

        m_view->setOverlay(nullptr);
        // Clearing the overlay hands it back without a parent, so the test has to delete it. Until
        // then it is a child of the viewport and would be destroyed along with the view.
        QVERIFY(!overlay->parentWidget());
        QVERIFY(!m_view->overlay());
        delete overlay;
    }

    // The owner deletes its layer without telling the view.
    void deletedOverlayIsForgotten()
    {
        QVERIFY(showView({400, 300}, {200, 100}));
        auto* overlay = new QWidget;
        m_view->setOverlay(overlay);
        delete overlay;
        QVERIFY(!m_view->overlay());
        // Changing the magnification moves and resizes an overlay, so this would touch the deleted
        // widget if the view still held its pointer.
        m_view->setMagnification(2.0);
    }
};

ZX_TEST_MAIN(TestZoomView)
#include "TestZoomView.moc"
