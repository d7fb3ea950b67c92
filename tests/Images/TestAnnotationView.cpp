/*
 * Drives an AnnotationView through mouse and key events, then inspects the marks it stores, the
 * text field it opens and the pixels it paints. A test usually calls makeView, picks a tool, sends
 * a stroke or opens a field, and checks the list of marks and the count of change reports. Two
 * kinds of picture are examined: `grab` shows the widget as displayed, `render` gives the image
 * with the marks scaled onto it. The last tests give the layer a bounds size different from the
 * widget's, so that widget pixels and stored points differ.
 */
#include "Images/AnnotationView.h"
#include "Images/ArrowTool.h"
#include "Images/TextTool.h"
#include "Kit/SystemColors.h"
#include "TestMain.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include <memory>

// Needed for the tool column in the threshold table, which QTest stores as a QVariant.
Q_DECLARE_METATYPE(AnnotationTool::Kind)

namespace {

// The event goes straight to the given widget, with no hit testing, so the view receives it even
// where a text field covers that position.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons,
               Qt::MouseButton button = Qt::LeftButton)
{
    const QPointF global = widget->mapToGlobal(pos);
    // Qt's convention is that a move names no causing button and shows the held ones only in
    // `buttons`. A view that checks `button` on a move would otherwise be tested with input that
    // never occurs.
    QMouseEvent event(type, pos, global, type == QEvent::MouseMove ? Qt::NoButton : button,
                      buttons, Qt::NoModifier);
    // sendEvent delivers before it returns and does not take ownership, so an event on the stack
    // is fine and the caller can check the result at once.
    QCoreApplication::sendEvent(widget, &event);
}

void press(QWidget* w, QPointF p) { sendMouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton); }
void drag(QWidget* w, QPointF p) { sendMouse(w, QEvent::MouseMove, p, Qt::LeftButton); }
// `buttons` describes the state after the event, so it is empty once the left button is up.
void release(QWidget* w, QPointF p) { sendMouse(w, QEvent::MouseButtonRelease, p, Qt::NoButton); }

// The path needs at least one point. The last point is sent twice, as a drag and as the release; a
// one-point path becomes a plain click without a move.
void stroke(QWidget* w, const QVector<QPointF>& path)
{
    press(w, path.first());
    for (qsizetype i = 1; i < path.size(); ++i)
        drag(w, path[i]);
    release(w, path.last());
}

QImage filled(QSize size, QColor color)
{
    // A new QImage has undefined pixels, so it must be filled before anything is compared with it.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

// The ranges accept slightly blended edges, yet the two tests leave a gap between them: pure red
// covering half of a white pixel gives about (255, 128, 128), which is neither red nor white.
bool isRed(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) < 120 && qBlue(pixel) < 120; }
bool isWhite(QRgb pixel) { return qRed(pixel) > 240 && qGreen(pixel) > 240 && qBlue(pixel) > 240; }

} // namespace

// The drawing layer driven by real mouse and key events, offscreen.
class TestAnnotationView : public QObject {
    Q_OBJECT

    std::unique_ptr<AnnotationView> view;
    // Counts calls of onAnnotationsChanged since the last makeView.
    int changes = 0;

    // `size` is the widget's size and `imageSize` the picture's in pixels; making them differ is
    // how tests get a scale. The fixture owns the view, and calling this again destroys the
    // earlier one along with its fields.
    AnnotationView* makeView(QSize size = {400, 300}, QSize imageSize = {400, 300})
    {
        view = std::make_unique<AnnotationView>();
        view->resize(size);
        view->setImage(filled(imageSize, Qt::white));
        // The counter and the callback are set after the image, so nothing reported during setup
        // is counted.
        changes = 0;
        view->onAnnotationsChanged = [this] { ++changes; };
        view->show();
        return view.get();
    }

    // Leaves the text tool selected, so a test that wants to draw a shape afterwards must choose a
    // tool again. A field that is already open is committed by this press. The view owns the
    // returned field.
    QLineEdit* openField(QPointF at)
    {
        view->setCurrentTool(AnnotationTool::Kind::text);
        press(view.get(), at);
        release(view.get(), at);
        return view->activeTextField();
    }

private slots:
    // QTest calls this after each test function and each data row, so no marks or open fields
    // carry over.
    void cleanup() { view.reset(); }

    void startsWithItsDefaults()
    {
        AnnotationView fresh;
        QVERIFY(fresh.image().isNull());
        QVERIFY(fresh.annotations().isEmpty());
        QCOMPARE(fresh.currentTool(), AnnotationTool::Kind::arrow);
        QCOMPARE(fresh.currentColor(), SystemColors::systemRed());
        QCOMPARE(fresh.lineWidth(), 2.5);
        QVERIFY(!fresh.activeTextField());
        QVERIFY(!fresh.isDrawing());
    }

    // A mark needs a drag of more than 3 points; exactly 3.0 is too short.
    void dragThreshold_data()
    {
        QTest::addColumn<AnnotationTool::Kind>("tool");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<bool>("added");
        using K = AnnotationTool::Kind;
        // The threshold applies to the straight distance, not to each axis: (-2, 2) is 2.83 long
        // and is dropped, while (3, 1) is 3.16 long and counts although neither axis exceeds 3.
        for (K tool : {K::arrow, K::rectangle, K::freehand}) {
            const QByteArray name = tool == K::arrow ? "arrow" : tool == K::rectangle ? "rectangle" : "freehand";
            QTest::newRow(name + ", click") << tool << QPointF(0, 0) << false;
            QTest::newRow(name + ", exactly 3 across") << tool << QPointF(3, 0) << false;
            QTest::newRow(name + ", exactly 3 up") << tool << QPointF(0, -3) << false;
            QTest::newRow(name + ", diagonally within 3") << tool << QPointF(-2, 2) << false;
            QTest::newRow(name + ", just over 3") << tool << QPointF(3.01, 0) << true;
            QTest::newRow(name + ", 3 and 1") << tool << QPointF(3, 1) << true;
            QTest::newRow(name + ", long") << tool << QPointF(120, -80) << true;
        }
    }

    void dragThreshold()
    {
        QFETCH(AnnotationTool::Kind, tool);
        QFETCH(QPointF, offset);
        QFETCH(bool, added);
        makeView();
        view->setCurrentTool(tool);
        const QPointF start(200, 150);
        press(view.get(), start);
        // Drawing starts with the press itself; the length is judged only when the button comes
        // up, so even a click that adds nothing passes through this state.
        QVERIFY(view->isDrawing());
        // The click row sends no move at all, which covers a press followed directly by a release.
        if (!offset.isNull())
            drag(view.get(), start + offset);
        release(view.get(), start + offset);
        QVERIFY(!view->isDrawing());
        QCOMPARE(view->annotations().size(), added ? 1 : 0);
        QCOMPARE(changes, added ? 1 : 0);
        if (added) {
            const Annotation& a = view->annotations().first();
            QCOMPARE(a.tool, tool);
            QCOMPARE(a.color, SystemColors::systemRed());
            QCOMPARE(a.lineWidth, 2.5);
            QCOMPARE(a.points.first(), start);
            QCOMPARE(a.points.last(), start + offset);
            QVERIFY(!a.text);
            QVERIFY(!a.font);
        }
    }

    void freehandKeepsEverySampleButNeedsToEndAway()
    {
        makeView();
        view->setCurrentTool(AnnotationTool::Kind::freehand);
        // The repeated (12, 11) must survive. The exact match also shows that the release adds no
        // seventh point, although it arrives at the position of the last drag.
        const QVector<QPointF> path{{10, 10}, {12, 11}, {12, 11}, {40, 60}, {90, 20}, {30, 30}};
        stroke(view.get(), path);
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(view->annotations().first().points, path);

        // A long loop that comes back within 3 points of its start is dropped.
        stroke(view.get(), {{100, 100}, {200, 100}, {200, 200}, {100, 200}, {102, 101}});
        // The loop ends at (102, 101), 2.24 from its start. Only that distance counts, not the
        // length of the path, so the first stroke remains the only mark and the only report.
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(changes, 1);
    }

    // The release is far from the last move on purpose: its position is ignored, and the rectangle
    // ends at (50, 60) rather than (300, 250).
    void theMarkEndsAtTheLastDragPoint()
    {
        makeView();
        view->setCurrentTool(AnnotationTool::Kind::rectangle);
        press(view.get(), {10, 10});
        drag(view.get(), {50, 60});
        release(view.get(), {300, 250});
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(view->annotations().first().points, (QVector<QPointF>{{10, 10}, {50, 60}}));
    }

    void strayEventsAreIgnored()
    {
        makeView();
        // Without an earlier press, neither a move nor a release may start or finish a mark.
        drag(view.get(), {50, 50});
        release(view.get(), {80, 80});
        QVERIFY(!view->isDrawing());
        QVERIFY(view->annotations().isEmpty());
        QCOMPARE(changes, 0);
        // A press with another button draws nothing.
        sendMouse(view.get(), QEvent::MouseButtonPress, {10, 10}, Qt::RightButton, Qt::RightButton);
        QVERIFY(!view->isDrawing());
    }

    // Each mark carries its own colour and width, so changing the settings between two strokes
    // must leave the first one red and 2.5 wide.
    void colourAndWidthApplyToLaterMarksOnly()
    {
        makeView();
        stroke(view.get(), {{10, 10}, {60, 10}});
        view->setCurrentColor(Qt::green);
        view->setLineWidth(6);
        stroke(view.get(), {{10, 50}, {60, 50}});
        QCOMPARE(view->annotations().size(), 2);
        QCOMPARE(view->annotations()[0].color, SystemColors::systemRed());
        QCOMPARE(view->annotations()[0].lineWidth, 2.5);
        QCOMPARE(view->annotations()[1].color, QColor(Qt::green));
        QCOMPARE(view->annotations()[1].lineWidth, 6.0);
    }

    void undo()
    {
        makeView();
        QVERIFY(!view->undo()); // nothing to undo
        QVERIFY(view->annotations().isEmpty());

        stroke(view.get(), {{10, 10}, {60, 10}});
        view->setCurrentTool(AnnotationTool::Kind::rectangle);
        stroke(view.get(), {{10, 50}, {60, 90}});
        // The open field's text is not yet a mark, so the first undo removes the rectangle, the
        // newest entry in the list, and leaves the arrow.
        QLineEdit* field = openField({100, 100});
        field->setText(QStringLiteral("kept"));

        QVERIFY(view->undo());
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(view->annotations().first().tool, AnnotationTool::Kind::arrow);
        QCOMPARE(view->activeTextField(), field); // the open field is not touched
        QVERIFY(view->undo());
        QVERIFY(!view->undo());
        QVERIFY(view->annotations().isEmpty());
        QCOMPARE(changes, 2); // undo reports nothing itself
    }

    void textFieldOpensAtThePress()
    {
        makeView();
        // Widget and layer have the same size here, so the field's place and size in pixels equal
        // those in points.
        QLineEdit* field = openField({120, 80});
        QVERIFY(field);
        QCOMPARE(field->parentWidget(), view.get());
        QCOMPARE(field->geometry(), QRect(120, 80, 200, 24));
        QCOMPARE(field->placeholderText(), QStringLiteral("Type text..."));
        QCOMPARE(TextTool::fontSize(field->font()), 16.0);
        QCOMPARE(field->font().weight(), QFont::Medium);
        QVERIFY(!field->hasFrame());
        QCOMPARE(field->palette().color(QPalette::Text), SystemColors::systemRed());
        QVERIFY(!view->isDrawing());
        QVERIFY(view->annotations().isEmpty());
    }

    void returnCommitsTheText()
    {
        makeView();
        QLineEdit* field = openField({120, 80});
        QTest::keyClicks(field, QStringLiteral("Hello"));
        QTest::keyClick(field, Qt::Key_Return);
        // The view forgets the field as soon as Return is handled, while the widget itself may
        // live until events have run. Later code should ask the view and not use the old pointer.
        QVERIFY(!view->activeTextField());
        QCOMPARE(view->annotations().size(), 1);
        const Annotation& a = view->annotations().first();
        QCOMPARE(a.tool, AnnotationTool::Kind::text);
        QCOMPARE(a.text, std::optional(QStringLiteral("Hello")));
        QCOMPARE(a.points, QVector<QPointF>{QPointF(120, 80)});
        QCOMPARE(a.lineWidth, 0.0);
        QCOMPARE(a.color, SystemColors::systemRed());
        QVERIFY(a.font);
        QCOMPARE(TextTool::fontSize(*a.font), 16.0);
        QCOMPARE(changes, 1);
    }

    void returnOrEscapeAddNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("key");
        QTest::newRow("Return, empty") << QString() << int(Qt::Key_Return);
        // The keypad's Enter has a key code of its own, separate from Return, and has to close the
        // field just the same.
        QTest::newRow("Enter, empty") << QString() << int(Qt::Key_Enter);
        QTest::newRow("Escape, empty") << QString() << int(Qt::Key_Escape);
        // Escape throws away typed text, whereas Return would commit it.
        QTest::newRow("Escape, filled") << QStringLiteral("lost") << int(Qt::Key_Escape);
    }

    void returnOrEscapeAddNothing()
    {
        QFETCH(QString, text);
        QFETCH(int, key);
        makeView();
        QLineEdit* field = openField({20, 20});
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key(key));
        QVERIFY(!view->activeTextField());
        QVERIFY(view->annotations().isEmpty());
        QCOMPARE(changes, 0);
        // The field is gone from the layer once events have run.
        QTRY_VERIFY(view->findChildren<QLineEdit*>().isEmpty());
    }

    void aTextPressCommitsTheOpenField()
    {
        makeView();
        QLineEdit* first = openField({10, 10});
        QTest::keyClicks(first, QStringLiteral("one"));
        // A field takes its colour when it opens. The first text is committed red although blue is
        // current by then, and only the second field shows blue.
        view->setCurrentColor(Qt::blue); // the open field keeps its colour
        QLineEdit* second = openField({200, 150});
        QVERIFY(second && second != first);
        QCOMPARE(second->geometry().topLeft(), QPoint(200, 150));
        QCOMPARE(second->palette().color(QPalette::Text), QColor(Qt::blue));
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(view->annotations().first().text, std::optional(QStringLiteral("one")));
        QCOMPARE(view->annotations().first().color, SystemColors::systemRed());
        QCOMPARE(changes, 1);
    }

    // Only a press with the text tool commits an open field. Here the arrow becomes the single
    // mark, and the typed text stays pending in its field.
    void aShapePressLeavesTheFieldOpen()
    {
        makeView();
        QLineEdit* field = openField({10, 10});
        QTest::keyClicks(field, QStringLiteral("later"));
        view->setCurrentTool(AnnotationTool::Kind::arrow);
        stroke(view.get(), {{100, 100}, {200, 200}});
        QCOMPARE(view->activeTextField(), field);
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(view->annotations().first().tool, AnnotationTool::Kind::arrow);
    }

    void aLongText()
    {
        makeView();
        QLineEdit* field = openField({5, 5});
        const QString text(5000, QLatin1Char('W'));
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(view->annotations().first().text->size(), 5000);
        const QImage rendered = view->render();
        QCOMPARE(rendered.size(), QSize(400, 300));
        // The text runs off the right edge; what is inside the image is drawn.
        int red = 0;
        // The scan runs along y 17, halfway down a 24-pixel field that starts at y 5, where the
        // letters should cross it.
        for (int x = 0; x < rendered.width(); ++x)
            red += isRed(rendered.pixel(x, 5 + 12));
        QVERIFY(red > 20);
    }

    // The layer shows its image stretched over its area, marks on top.
    void paintsTheStretchedImageAndTheShapeInProgress()
    {
        makeView();
        QImage twoColours(2, 1, QImage::Format_ARGB32_Premultiplied);
        twoColours.setPixel(0, 0, qRgb(0, 0, 255));
        twoColours.setPixel(1, 0, qRgb(0, 255, 0));
        view->setImage(twoColours);
        // Two pixels stretched over 400 columns take 200 each. The samples at x 100 and 300 sit in
        // the middle of each half, away from any blending at the seam.
        QImage shown = view->grab().toImage();
        QCOMPARE(shown.pixel(100, 150), qRgb(0, 0, 255));
        QCOMPARE(shown.pixel(300, 150), qRgb(0, 255, 0));

        view->setImage(filled({400, 300}, Qt::white));
        view->setCurrentTool(AnnotationTool::Kind::rectangle);
        press(view.get(), {100, 100});
        drag(view.get(), {200, 200});
        // The button is still down, so this picture shows the unfinished shape. Its left edge at x
        // 100 must be red and its middle white, as a rectangle is only outlined.
        shown = view->grab().toImage();
        QVERIFY(isRed(shown.pixel(100, 150)));
        QVERIFY(isWhite(shown.pixel(150, 150)));
        release(view.get(), {200, 200});
        shown = view->grab().toImage();
        QVERIFY(isRed(shown.pixel(100, 150))); // now as a committed mark
    }

    // 400x300 marks over an 800x300 image: x doubles, y stays, widths stay.
    void renderScalesToTheImagePixels()
    {
        makeView({400, 300}, {800, 300});
        view->setCurrentTool(AnnotationTool::Kind::rectangle);
        view->setLineWidth(4);
        stroke(view.get(), {{50, 100}, {150, 200}});
        view->setCurrentTool(AnnotationTool::Kind::arrow);
        stroke(view.get(), {{200, 250}, {300, 250}});

        const QImage before = view->image();
        const QImage rendered = view->render();
        QCOMPARE(rendered.size(), QSize(800, 300));
        QCOMPARE(view->image(), before); // the image itself is not drawn on
        QCOMPARE(view->annotations().size(), 2);

        // Rectangle edges at x 100 and 300, y 100 and 200, 4 pixels wide.
        QVERIFY(isRed(rendered.pixel(100, 150)));
        QVERIFY(isRed(rendered.pixel(300, 150)));
        QVERIFY(isRed(rendered.pixel(200, 100)));
        QVERIFY(isRed(rendered.pixel(200, 200)));
        // A 4-pixel line centred on x 100 covers 98 to 102, so 103 is the first column outside. A
        // width doubled along with x would colour it.
        QVERIFY(isWhite(rendered.pixel(103, 150)));
        QVERIFY(isWhite(rendered.pixel(50, 150)));  // where the unscaled edge would be
        QVERIFY(isWhite(rendered.pixel(200, 150)));

        // Arrow from (400, 250) to (600, 250): the head keeps 15-pixel sides.
        const double back = ArrowTool::headLength * std::cos(M_PI / 6); // 12.99
        // Ten pixels behind the tip the head's sides are 10 * tan 30, about 5.8, above and below y
        // 250. The shaft covers only 248 to 252, so red in rows 254 and 246 must come from the
        // head.
        QVERIFY(isRed(rendered.pixel(600 - 10, 254)));
        QVERIFY(isRed(rendered.pixel(600 - 10, 246)));
        // This pixel is 16 behind the tip, just past the 12.99 the head reaches. A head stretched
        // with the image would reach 26 back and colour it.
        QVERIFY(isWhite(rendered.pixel(600 - int(back) - 4, 255)));
        QVERIFY(isWhite(rendered.pixel(605, 250)));
        QVERIFY(isRed(rendered.pixel(500, 250)));
        QVERIFY(isWhite(rendered.pixel(500, 255)));
    }

    void renderCommitsTheOpenText()
    {
        makeView();
        QLineEdit* field = openField({40, 40});
        QTest::keyClicks(field, QStringLiteral("MMMM"));
        // No key closes the field first: render itself commits the text before drawing, which also
        // counts as one change.
        const QImage rendered = view->render();
        QVERIFY(!view->activeTextField());
        QCOMPARE(view->annotations().size(), 1);
        QCOMPARE(changes, 1);
        int red = 0;
        // The box spans the field's 24 rows and its first 60 columns. The limit of 20 red pixels
        // is loose because glyph shapes depend on the installed font.
        for (int y = 40; y < 64; ++y)
            for (int x = 40; x < 100; ++x)
                red += isRed(rendered.pixel(x, y));
        QVERIFY(red > 20);
        // Nothing drawn above or left of the field.
        for (int y = 0; y < 38; ++y)
            QVERIFY(isWhite(rendered.pixel(60, y)));
    }

    void renderKeepsTheImageDevicePixelRatio()
    {
        makeView({400, 300}, {800, 600});
        QImage image = filled({800, 600}, Qt::white);
        image.setDevicePixelRatio(2);
        view->setImage(image);
        // The line goes to y 20 in the image, twice its y of 10. If the device pixel ratio were
        // applied on top of the scaling, it would land at y 40, where the last check expects
        // white.
        stroke(view.get(), {{10, 10}, {100, 10}});
        const QImage rendered = view->render();
        QCOMPARE(rendered.size(), QSize(800, 600));
        QCOMPARE(rendered.devicePixelRatio(), 2.0);
        QVERIFY(isRed(rendered.pixel(100, 20)));
        QVERIFY(isWhite(rendered.pixel(100, 40)));
    }

    // With nothing to scale by there is no image to give back.
    void renderRefusesZeroBounds_data()
    {
        QTest::addColumn<QSize>("viewSize");
        QTest::addColumn<QSize>("imageSize");
        QTest::newRow("0x0 layer") << QSize(0, 0) << QSize(800, 300);
        QTest::newRow("no width") << QSize(0, 300) << QSize(800, 300);
        QTest::newRow("no height") << QSize(400, 0) << QSize(800, 300);
        QTest::newRow("no image") << QSize(400, 300) << QSize(0, 0);
    }

    void renderRefusesZeroBounds()
    {
        QFETCH(QSize, viewSize);
        QFETCH(QSize, imageSize);
        // The view starts at a normal size so that a mark can be drawn. Only then is the layer or
        // the image reduced to nothing.
        makeView({400, 300}, {400, 300});
        stroke(view.get(), {{10, 10}, {100, 10}});
        view->setImage(imageSize.isEmpty() ? QImage() : filled(imageSize, Qt::white));
        view->resize(viewSize);
        QVERIFY(view->render().isNull());
        // A refused render returns a null image but must not lose the marks.
        QCOMPARE(view->annotations().size(), 1);
    }

    // Over a magnified preview the layer's points are the image's: a drag
    // on the widget lands in layer points, the threshold is in points, and
    // a change of magnification after drawing leaves the marks on the image.
    void marksAreKeptInLayerPointsWhateverTheMagnification()
    {
        makeView({800, 600}, {400, 300});
        // The layer now measures 400 by 300 points on an 800 by 600 widget, so one point covers
        // two widget pixels.
        view->setBoundsSize(QSizeF(400, 300));
        view->setCurrentTool(AnnotationTool::Kind::rectangle);
        // 5 widget pixels are 2.5 points: too short.
        stroke(view.get(), {QPointF(100, 100), QPointF(105, 100)});
        QVERIFY(view->annotations().isEmpty());
        stroke(view.get(), {QPointF(100, 100), QPointF(300, 200)});
        QCOMPARE(view->annotations().size(), 1);
        // Positions are halved on the way in, (300, 200) becoming (150, 100), but the line width
        // is stored as set, in points, and not divided.
        QCOMPARE(view->annotations().first().points, (QVector<QPointF>{QPointF(50, 50), QPointF(150, 100)}));
        QCOMPARE(view->annotations().first().lineWidth, AnnotationView::defaultLineWidth);

        const QImage atTwo = view->render();
        view->resize(200, 150);
        const QImage atHalf = view->render();
        // Bounds and image are both 400 by 300, so rendering scales by 1 whatever the widget's
        // size, and the two results must match pixel for pixel.
        QCOMPARE(atHalf, atTwo);
        QCOMPARE(atTwo.size(), QSize(400, 300));
        QVERIFY(isRed(atTwo.pixel(50, 75)));
        QVERIFY(isWhite(atTwo.pixel(100, 75)));

        // The widget shows the mark where the image shows it, at any size.
        for (const QSize size : {QSize(200, 150), QSize(800, 600)}) {
            view->resize(size);
            const QImage shown = view->grab().toImage();
            // Widget pixels per point, 0.5 and then 2. The edge point (50, 75) is looked up at
            // (25, 38) and at (100, 150).
            const double m = size.width() / 400.0;
            // At half size the line is a little over a pixel wide: tinted, not pure.
            QVERIFY2(!isWhite(shown.pixel(qRound(50 * m), qRound(75 * m))), qPrintable(QString::number(m)));
            QVERIFY(isWhite(shown.pixel(qRound(100 * m), qRound(75 * m))));
        }
    }

    void textFieldFollowsTheMagnificationAndCommitsInPoints()
    {
        makeView({800, 600}, {400, 300});
        view->setBoundsSize(QSizeF(400, 300));
        QLineEdit* field = openField(QPointF(100, 60));
        QVERIFY(field);
        QCOMPARE(field->geometry().topLeft(), QPoint(100, 60));
        // At magnification 2 the field is shown twice as large, with a 32 font for a default of
        // 16, so that it matches the marks around it.
        QCOMPARE(field->size(), AnnotationView::textFieldSize * 2);
        QCOMPARE(TextTool::fontSize(field->font()), TextTool::defaultFontSize * 2);
        // Resizing with the field open moves it and shrinks its font at once. The press at widget
        // (100, 60) is point (50, 30), which at magnification 1 is also its widget position.
        view->resize(400, 300);
        QCOMPARE(field->geometry().topLeft(), QPoint(50, 30));
        QCOMPARE(TextTool::fontSize(field->font()), TextTool::defaultFontSize);

        field->setText(QStringLiteral("zoomed"));
        view->commitActiveText();
        QCOMPARE(view->annotations().size(), 1);
        const Annotation& text = view->annotations().first();
        // The mark keeps the position in points and the unmagnified font size, not the doubled
        // values the field had when it opened.
        QCOMPARE(text.points, QVector<QPointF>{QPointF(50, 30)});
        QVERIFY(text.font);
        QCOMPARE(TextTool::fontSize(*text.font), TextTool::defaultFontSize);
    }
};

ZX_TEST_MAIN(TestAnnotationView)
#include "TestAnnotationView.moc"
