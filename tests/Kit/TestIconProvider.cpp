/*
 * Checks the icons that IconProvider builds from the SVG resources: which names exist, and how
 * tint, device-pixel ratio, point size and weight show in the pixels. Most tests render an icon to
 * an image and inspect it pixel by pixel. Sharpness is judged against reference(), which draws the
 * same SVG directly at the target size, with verifySameAlpha() comparing the two. Only alpha is
 * compared there, because the tint changes the colour but not the coverage.
 */
#include "Kit/IconProvider.h"
#include "TestMain.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// The bundled symbols: present in the programs that link the core, drawn
// from the vector at the device-pixel ratio they are shown at, in one colour.
class TestIconProvider : public QObject {
    Q_OBJECT

    static QStringList symbolNames()
    {
        // A name listed here must have a matching :/icons/<name>.svg. The list drives both the
        // bundling test and the rendering test, so a new symbol added here is covered by both.
        return {"chevron.left", "chevron.right", "lock.fill", "lock.open", "gearshape", "xmark", "bell.fill",
                // The Screenshots page's buttons.
                "arrow.up.right", "arrow.uturn.backward", "camera.viewfinder", "doc.on.doc", "rectangle", "scribble",
                "textformat", "square.grid.2x2", "list.bullet"};
    }

    static QImage argb(const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32); }

    // The SVG drawn straight into `pixels`, the reference for a crisp icon.
    static QImage reference(const QString& name, const QSize& pixels)
    {
        QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has uninitialised pixels, so without the fill leftover memory would count
        // as ink.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), pixels));
        // Painting has to end before the image is converted and returned.
        painter.end();
        return argb(image);
    }

    static qint64 alphaSum(const QImage& image)
    {
        qint64 sum = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sum += qAlpha(image.pixel(x, y));
        return sum;
    }

    // The checks here return only from this helper when they fail. The failure is still recorded,
    // but the calling test carries on, so callers place this last.
    static void verifySameAlpha(const QImage& actual, const QImage& expected)
    {
        QCOMPARE(actual.size(), expected.size());
        for (int y = 0; y < actual.height(); ++y)
            for (int x = 0; x < actual.width(); ++x)
                if (qAbs(qAlpha(actual.pixel(x, y)) - qAlpha(expected.pixel(x, y))) > 1)
                    QFAIL(qPrintable(QStringLiteral("alpha differs at %1,%2").arg(x).arg(y)));
    }

private slots:
    void everySymbolIsBundled()
    {
        for (const QString& name : symbolNames()) {
            QVERIFY2(IconProvider::hasIcon(name), qPrintable(name));
            QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
            QVERIFY(QSvgRenderer(file.readAll()).isValid());
        }
    }

    void unknownNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("unknown") << "no.such.symbol";
        QTest::newRow("empty") << "";
        // This is only the start of "chevron.left" and "chevron.right"; a lookup by prefix would
        // wrongly find it.
        QTest::newRow("without extension part") << "chevron";
    }

    void unknownNames()
    {
        QFETCH(QString, name);
        QVERIFY(!IconProvider::hasIcon(name));
        QVERIFY(IconProvider::icon(name, Qt::black).isNull());
    }

    void rendersTintedAtEachRatio_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qreal>("ratio");
        for (const QString& name : symbolNames())
            for (qreal ratio : {1.0, 1.5, 2.0})
                QTest::addRow("%s at %.1f", qPrintable(name), ratio) << name << ratio;
    }

    void rendersTintedAtEachRatio()
    {
        QFETCH(QString, name);
        QFETCH(qreal, ratio);

        const QColor tint(200, 30, 40);
        const QIcon icon = IconProvider::icon(name, tint);
        QVERIFY(!icon.isNull());
        const QPixmap pixmap = icon.pixmap(QSize(24, 24), ratio);
        // The box is 24 points, so ratio 1.5 asks for 36 pixels and ratio 2 for 48.
        const QSize pixels = QSize(24, 24) * ratio;
        QCOMPARE(pixmap.size(), pixels);
        QCOMPARE(pixmap.devicePixelRatio(), ratio);

        const QImage image = argb(pixmap.toImage());
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Only fully opaque pixels must match the tint exactly. On soft edges,
                // premultiplied storage rounds the channels and the colour can come back slightly
                // off.
                if (qAlpha(pixel) == 255) {
                    ++opaque;
                    QCOMPARE(QColor::fromRgb(pixel), tint);
                }
            }
        }
        // Without a minimum, an empty picture would pass the loop above untested. The limit grows
        // with the area: 8 pixels at ratio 1, 18 at 1.5 and 32 at 2.
        QVERIFY2(opaque > 8 * ratio * ratio, qPrintable(QString::number(opaque)));
        // Drawn from the vector at the device size, not scaled from a smaller picture.
        verifySameAlpha(image, reference(name, pixels));
    }

    // QIcon::paint (as buttons and delegates draw) takes the painter's ratio.
    void paintsAtThePaintersRatio()
    {
        const QIcon icon = IconProvider::icon(QStringLiteral("gearshape"), Qt::black);
        QImage canvas(QSize(48, 48), QImage::Format_ARGB32_Premultiplied);
        // With ratio 2 the 48-pixel canvas measures 24 logical units, so the 24 by 24 rectangle
        // painted below fills it and must match a 48-pixel reference.
        canvas.setDevicePixelRatio(2);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        icon.paint(&painter, QRect(0, 0, 24, 24));
        painter.end();
        verifySameAlpha(argb(canvas), reference(QStringLiteral("gearshape"), QSize(48, 48)));
    }

    void tintKeepsItsAlpha()
    {
        const QIcon icon = IconProvider::icon(QStringLiteral("lock.fill"), QColor(0, 0, 0, 128));
        const QImage image = argb(icon.pixmap(QSize(24, 24), 1.0).toImage());
        int maxAlpha = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                maxAlpha = qMax(maxAlpha, qAlpha(image.pixel(x, y)));
        // The strongest pixel is one the shape covers completely, so it shows the tint's own
        // alpha. A tint applied as opaque would give 255 here, and one applied twice about 64.
        QVERIFY(qAbs(maxAlpha - 128) <= 1);
    }

    void pointSizeIsCentred_data()
    {
        QTest::addColumn<qreal>("ratio");
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }

    void pointSizeIsCentred()
    {
        QFETCH(qreal, ratio);
        const QIcon icon = IconProvider::icon(QStringLiteral("xmark"), Qt::black, 12);
        const QImage image = argb(icon.pixmap(QSize(32, 32), ratio).toImage());
        QCOMPARE(image.size(), QSize(32, 32) * ratio);
        // The 12-point square sits at 10..22 of the 32-point box.
        const QRect square(QPoint(10, 10) * ratio, QSize(12, 12) * ratio);
        // Uniting a null QRect with a pixel gives just that pixel, so the loop grows this into the
        // bounding box of all the ink.
        QRect painted;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0)
                    painted |= QRect(x, y, 1, 1);
        QVERIFY(!painted.isEmpty());
        QVERIFY2(square.contains(painted), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(painted.x()).arg(painted.y())
                                                          .arg(painted.width()).arg(painted.height())));
        // QRect::center() rounds down: at 1x the square covers pixels 10 to 21, so its centre is
        // 15. The ink may be smaller than the square but has to share that centre.
        QCOMPARE(painted.center(), square.center());
    }

    void weightThickensStrokes_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"chevron.left", "xmark", "gearshape", "lock.open", "arrow.up.right", "camera.viewfinder",
                                 "doc.on.doc", "rectangle", "scribble", "textformat"})
            QTest::newRow(name) << name;
    }

    void weightThickensStrokes()
    {
        QFETCH(QString, name);
        auto inkAt = [&](int weight) {
            // The alpha sum also counts partly covered pixels, so a stroke that widens by less
            // than a pixel still changes the result.
            return alphaSum(argb(IconProvider::icon(name, Qt::black, 0, weight).pixmap(QSize(48, 48), 1.0).toImage()));
        };
        const qint64 light = inkAt(QFont::Light);
        const qint64 normal = inkAt(QFont::Normal);
        const qint64 bold = inkAt(QFont::Bold);
        // Both steps must be strict. A weight that was ignored, or rounded to a neighbouring one,
        // would give equal sums and fail.
        QVERIFY2(light < normal && normal < bold,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(light).arg(normal).arg(bold)));
    }
};

ZX_TEST_MAIN(TestIconProvider)
#include "TestIconProvider.moc"
