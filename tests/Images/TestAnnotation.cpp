/*
 * Checks drawn marks without opening a window, mostly as numbers: which tool a raw value selects,
 * which points a drag leaves, where an arrow's head corners fall, and how a mark changes when
 * moved from view size to image size. Most tests come in pairs, a `_data` function that fills a
 * table and a test of the same name that QTest runs once for each row. The last pair paints into a
 * small image and compares it with a copy taken beforehand. The tests share no state, so they can
 * run in any order.
 */
#include "Images/Annotation.h"
#include "Images/AnnotationTool.h"
#include "Images/ArrowTool.h"
#include "Images/RectangleTool.h"
#include "Images/TextTool.h"
#include "TestMain.h"

#include <QLineF>
#include <QPainter>

#include <cmath>

// QTest passes table values through QVariant, so these types must be known to Qt's meta-type
// system before a column or QFETCH can use them.
Q_DECLARE_METATYPE(std::optional<AnnotationTool::Kind>)
Q_DECLARE_METATYPE(Annotation)

namespace {
// An absolute distance leaves room for rounding in sines and cosines even where a coordinate is
// zero, where a relative comparison would allow almost nothing.
bool near(QPointF a, QPointF b) { return QLineF(a, b).length() < 1e-9; }
}

// The pure geometry of the marks: tool kinds, arrow heads, rectangles and
// the scaling from the layer to the image.
class TestAnnotation : public QObject {
    Q_OBJECT

private slots:
    // The accepted raw values run from 0 to 3. The rows just outside, -1 and 4, and the distant 99
    // expect an empty optional rather than a fallback kind.
    void kindFromRawValue_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<std::optional<AnnotationTool::Kind>>("kind");
        QTest::newRow("-1") << -1 << std::optional<AnnotationTool::Kind>();
        QTest::newRow("arrow") << 0 << std::optional(AnnotationTool::Kind::arrow);
        QTest::newRow("rectangle") << 1 << std::optional(AnnotationTool::Kind::rectangle);
        QTest::newRow("freehand") << 2 << std::optional(AnnotationTool::Kind::freehand);
        QTest::newRow("text") << 3 << std::optional(AnnotationTool::Kind::text);
        QTest::newRow("4") << 4 << std::optional<AnnotationTool::Kind>();
        QTest::newRow("99") << 99 << std::optional<AnnotationTool::Kind>();
    }

    void kindFromRawValue()
    {
        QFETCH(int, raw);
        QFETCH(std::optional<AnnotationTool::Kind>, kind);
        QCOMPARE(AnnotationTool::kindFromRawValue(raw), kind);
        // An empty optional must not be dereferenced, so the out-of-range rows stop here. The
        // others go full circle: raw 2 gives freehand, its tool reports freehand, and that
        // converts back to 2.
        if (kind) {
            QCOMPARE(AnnotationTool::of(*kind).kind(), *kind);
            QCOMPARE(int(*kind), raw);
        }
    }

    void onlyTextOpensAField()
    {
        QVERIFY(AnnotationTool::of(AnnotationTool::Kind::arrow).drawsByDragging());
        QVERIFY(AnnotationTool::of(AnnotationTool::Kind::rectangle).drawsByDragging());
        QVERIFY(AnnotationTool::of(AnnotationTool::Kind::freehand).drawsByDragging());
        QVERIFY(!AnnotationTool::of(AnnotationTool::Kind::text).drawsByDragging());
    }

    // The samples include both ends of the drag. Arrow and rectangle reduce them to start and end,
    // freehand hands back all four unchanged, and text yields no points because it is not drawn by
    // dragging.
    void strokePoints()
    {
        const QPointF start(1, 2), end(30, 40);
        const QVector<QPointF> samples{{1, 2}, {5, 5}, {9, 20}, {30, 40}};
        using K = AnnotationTool::Kind;
        QCOMPARE(AnnotationTool::of(K::arrow).strokePoints(start, end, samples),
                 (QVector<QPointF>{start, end}));
        QCOMPARE(AnnotationTool::of(K::rectangle).strokePoints(start, end, samples),
                 (QVector<QPointF>{start, end}));
        QCOMPARE(AnnotationTool::of(K::freehand).strokePoints(start, end, samples), samples);
        QVERIFY(AnnotationTool::of(K::text).strokePoints(start, end, samples).isEmpty());
    }

    void arrowHead_data()
    {
        QTest::addColumn<QPointF>("p0");
        QTest::addColumn<QPointF>("p1");
        QTest::addColumn<QPointF>("c1");
        QTest::addColumn<QPointF>("c2");
        // A head side is 15 long and stands 30 degrees off the shaft, so a corner lies 15 * cos 30
        // = 12.99 back from the tip and 15 * sin 30 = 7.5 to the side. For a tip at (100, 0) that
        // gives (87.01, 7.5) and (87.01, -7.5).
        const double along = 15 * std::cos(M_PI / 6); // 12.99...
        QTest::newRow("rightwards") << QPointF(0, 0) << QPointF(100, 0)
                                    << QPointF(100 - along, 7.5) << QPointF(100 - along, -7.5);
        // The order of the corners matters. With y growing downwards, the first one is on the
        // right-hand side when going from p0 to p1, so reversing the shaft turns the first offset
        // from +7.5 to -7.5.
        QTest::newRow("leftwards") << QPointF(100, 50) << QPointF(0, 50)
                                   << QPointF(along, 50 - 7.5) << QPointF(along, 50 + 7.5);
        QTest::newRow("upwards on screen") << QPointF(0, 100) << QPointF(0, 0)
                                           << QPointF(7.5, along) << QPointF(-7.5, along);
        // A short shaft still gets the whole head: its size does not follow the shaft.
        QTest::newRow("shorter than the head") << QPointF(0, 0) << QPointF(4, 0)
                                               << QPointF(4 - along, 7.5) << QPointF(4 - along, -7.5);
    }

    // The side lengths and the opening angle are checked apart from the table's corners.
    // QLineF::angleTo counts counter-clockwise from 0 to 360, so the 60 degrees between the sides
    // read as 300 from first corner to second; swapped corners would read 60.
    void arrowHead()
    {
        QFETCH(QPointF, p0);
        QFETCH(QPointF, p1);
        QFETCH(QPointF, c1);
        QFETCH(QPointF, c2);
        const auto [h1, h2] = ArrowTool::headCorners(p0, p1);
        QVERIFY2(near(h1, c1), qPrintable(QStringLiteral("c1 %1,%2").arg(h1.x()).arg(h1.y())));
        QVERIFY2(near(h2, c2), qPrintable(QStringLiteral("c2 %1,%2").arg(h2.x()).arg(h2.y())));
        QCOMPARE(std::round(QLineF(p1, h1).length() * 1e9) / 1e9, 15.0);
        QCOMPARE(std::round(QLineF(p1, h2).length() * 1e9) / 1e9, 15.0);
        // 30 degrees either side of the shaft.
        QCOMPARE(std::round(QLineF(p1, h1).angleTo(QLineF(p1, h2))), 300.0);
    }

    void arrowHeadOfADiagonalShaft()
    {
        const QPointF p0(10, 10), p1(110, 60);
        const auto [c1, c2] = ArrowTool::headCorners(p0, p1);
        // Each corner lies 30 degrees off the shaft seen from the tip, on opposite sides.
        const QPointF back = (p0 - p1) / QLineF(p1, p0).length();
        // Both vectors have length 1, so their dot product is the cosine of the angle between
        // them. This holds only if the corner is exactly headLength from the tip; a wrong length
        // would also spoil the angle.
        auto angleDegrees = [&](QPointF corner) {
            const QPointF v = (corner - p1) / ArrowTool::headLength;
            return std::acos(v.x() * back.x() + v.y() * back.y()) * 180 / M_PI;
        };
        // The sign of this cross product tells on which side of the shaft a corner lies. Two
        // corners on opposite sides give opposite signs, hence the negative product expected
        // below.
        auto side = [&](QPointF corner) {
            const QPointF v = corner - p1;
            return back.x() * v.y() - back.y() * v.x();
        };
        QCOMPARE(std::round(angleDegrees(c1) * 1e6) / 1e6, 30.0);
        QCOMPARE(std::round(angleDegrees(c2) * 1e6) / 1e6, 30.0);
        QVERIFY(side(c1) * side(c2) < 0);
    }

    // Whichever way the drag went, the result has its origin at the top left and no negative size:
    // (50, 80) to (10, 20) gives the same 40 by 60 rectangle as the reverse drag.
    void spannedRect_data()
    {
        QTest::addColumn<QPointF>("p0");
        QTest::addColumn<QPointF>("p1");
        QTest::addColumn<QRectF>("rect");
        QTest::newRow("down right") << QPointF(10, 20) << QPointF(50, 80) << QRectF(10, 20, 40, 60);
        QTest::newRow("up left") << QPointF(50, 80) << QPointF(10, 20) << QRectF(10, 20, 40, 60);
        QTest::newRow("up right") << QPointF(10, 80) << QPointF(50, 20) << QRectF(10, 20, 40, 60);
        // A level drag keeps its width and gets height 0; it does not collapse to an empty default
        // rectangle.
        QTest::newRow("flat") << QPointF(10, 20) << QPointF(50, 20) << QRectF(10, 20, 40, 0);
    }

    void spannedRect()
    {
        QFETCH(QPointF, p0);
        QFETCH(QPointF, p1);
        QFETCH(QRectF, rect);
        QCOMPARE(RectangleTool::spannedRect(p0, p1), rect);
    }

    // Points scale separately on each axis, while line width and font size follow the smaller of
    // the two factors. With factors 2 and 1, x doubles but the width stays 2.5 and the font 16.
    void scaled_data()
    {
        QTest::addColumn<QSizeF>("view");
        QTest::addColumn<QSizeF>("image");
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<QPointF>("scaledPoint");
        QTest::addColumn<double>("lineWidth");
        QTest::addColumn<double>("fontSize");
        QTest::newRow("400x300 over 800x300") << QSizeF(400, 300) << QSizeF(800, 300)
                                              << QPointF(100, 50) << QPointF(200, 50) << 2.5 << 16.0;
        QTest::newRow("same size") << QSizeF(400, 300) << QSizeF(400, 300)
                                   << QPointF(100, 50) << QPointF(100, 50) << 2.5 << 16.0;
        QTest::newRow("twice on both axes") << QSizeF(400, 300) << QSizeF(800, 600)
                                            << QPointF(100, 50) << QPointF(200, 100) << 5.0 << 32.0;
        // The factors are 4 and 0.5, so the width becomes 1.25 and the font 8. Using the larger
        // factor, the average or x alone would fail this row.
        QTest::newRow("half in y") << QSizeF(400, 300) << QSizeF(1600, 150)
                                   << QPointF(100, 50) << QPointF(400, 25) << 1.25 << 8.0;
    }

    void scaled()
    {
        QFETCH(QSizeF, view);
        QFETCH(QSizeF, image);
        QFETCH(QPointF, point);
        QFETCH(QPointF, scaledPoint);
        QFETCH(double, lineWidth);
        QFETCH(double, fontSize);
        const double sx = image.width() / view.width();
        const double sy = image.height() / view.height();

        // The second point is twice the first, so it must land on twice the scaled point. This
        // shows that the whole list is scaled, and by pure multiplication without an offset.
        const Annotation arrow{AnnotationTool::Kind::arrow, Qt::red, 2.5, {point, point * 2},
                               std::nullopt, std::nullopt};
        const Annotation a = arrow.scaled(sx, sy);
        QCOMPARE(a.tool, AnnotationTool::Kind::arrow);
        QCOMPARE(a.color, QColor(Qt::red));
        QCOMPARE(a.points.size(), 2);
        QCOMPARE(a.points[0], scaledPoint);
        QCOMPARE(a.points[1], scaledPoint * 2);
        QCOMPARE(a.lineWidth, lineWidth);
        QVERIFY(!a.font);
        QVERIFY(!a.text);

        // A text mark has line width 0, which must stay 0 at any scale. Its string passes through
        // unchanged, and its font changes size but keeps its medium weight.
        const Annotation text{AnnotationTool::Kind::text, Qt::blue, 0, {point}, QStringLiteral("hi"),
                              TextTool::fontOfSize(TextTool::defaultFontSize)};
        const Annotation t = text.scaled(sx, sy);
        QCOMPARE(t.points, QVector<QPointF>{scaledPoint});
        QCOMPARE(t.lineWidth, 0.0);
        QCOMPARE(t.text, std::optional(QStringLiteral("hi")));
        QVERIFY(t.font);
        QCOMPARE(TextTool::fontSize(*t.font), fontSize);
        QCOMPARE(t.font->weight(), QFont::Medium);
    }

    // Marks without enough to draw leave the image as it was.
    void incompleteMarksDrawNothing_data()
    {
        QTest::addColumn<Annotation>("annotation");
        using K = AnnotationTool::Kind;
        const QFont font = TextTool::fontOfSize(16);
        QTest::newRow("arrow, one point") << Annotation{K::arrow, Qt::red, 4, {{10, 10}}, {}, {}};
        QTest::newRow("rectangle, one point") << Annotation{K::rectangle, Qt::red, 4, {{10, 10}}, {}, {}};
        QTest::newRow("freehand, one point") << Annotation{K::freehand, Qt::red, 4, {{10, 10}}, {}, {}};
        QTest::newRow("text, no text") << Annotation{K::text, Qt::red, 0, {{10, 10}}, std::nullopt, font};
        // This optional holds a string that is empty, unlike the row above, where there is no
        // string at all. Both must draw nothing.
        QTest::newRow("text, empty") << Annotation{K::text, Qt::red, 0, {{10, 10}}, QString(), font};
        QTest::newRow("text, no font") << Annotation{K::text, Qt::red, 0, {{10, 10}}, QStringLiteral("W"), std::nullopt};
    }

    void incompleteMarksDrawNothing()
    {
        QFETCH(Annotation, annotation);
        QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        // QImage shares its pixels until one copy is written to. Painting on `image` detaches it,
        // so this copy keeps the untouched white.
        const QImage before = image;
        {
            // The inner block ends the painter before the image is compared, so that no painting
            // is still active on it.
            QPainter painter(&image);
            annotation.draw(painter);
        }
        QCOMPARE(image, before);
    }
};

// The moc output is included after the class because a Q_OBJECT class declared in a source file
// needs its generated code compiled in the same place.
ZX_TEST_MAIN(TestAnnotation)
#include "TestAnnotation.moc"
