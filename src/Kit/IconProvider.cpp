/*
 * Turns a bundled SVG symbol into a QIcon of one colour that is drawn afresh for each size. icon()
 * reads the file, rewrites the stroke width in its text when the weight is not normal, and parses
 * the result once into a renderer. The icon's engine holds that renderer, and its paint and pixmap
 * calls all go through rendered(), which draws only on a cache miss.
 */
#include "Kit/IconProvider.h"

#include "Logging/Logger.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <cmath>
#include <memory>

namespace {

QString resourcePath(const QString& symbolName)
{
    return QStringLiteral(":/icons/") + symbolName + QStringLiteral(".svg");
}

constexpr qreal normalStrokeWidth = 2;

// Renders one tinted SVG symbol at the exact pixel size asked for.
class TintedSvgIconEngine : public QIconEngine {
public:
    TintedSvgIconEngine(std::shared_ptr<QSvgRenderer> renderer, const QString& name, const QColor& tint,
                        qreal pointSize)
        : m_renderer(std::move(renderer))
        , m_name(name)
        , m_tint(tint)
        , m_pointSize(pointSize)
    {
    }

    // The copy shares the parsed renderer through its shared_ptr, so the SVG is not parsed again.
    QIconEngine* clone() const override { return new TintedSvgIconEngine(*this); }
    QString key() const override { return QStringLiteral("TintedSvgIconEngine"); }
    QString iconName() override { return m_name; }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // Rounded up so that a fractional ratio leaves no pixel short: 18 wide at 1.25 is 22.5,
        // drawn as 23.
        const QSize pixels(qCeil(rect.width() * dpr), qCeil(rect.height() * dpr));
        painter->drawPixmap(rect, rendered(pixels, dpr));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override { return rendered(size, 1.0); }

    // QIcon asks here when it draws for a ratio above 1: `size` is in
    // device pixels, `scale` the ratio it will be shown at.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override
    {
        return rendered(size, scale > 0 ? scale : 1.0);
    }

private:
    // Tint and point size are left out because they never change within an engine. The scale
    // counts besides the pixel size, since it sets both the symbol's side and the pixmap's ratio;
    // as a whole percentage (1.25 is 125) it compares exactly.
    struct CacheKey {
        int width, height, scalePercent;
        bool operator==(const CacheKey&) const = default;
    };
    friend size_t qHash(const CacheKey& key, size_t seed) { return qHashMulti(seed, key.width, key.height, key.scalePercent); }
    static constexpr int maxCachedSizes = 8;

    QPixmap rendered(const QSize& pixels, qreal scale)
    {
        const CacheKey cacheKey{pixels.width(), pixels.height(), qRound(scale * 100)};
        if (auto it = m_cache.constFind(cacheKey); it != m_cache.constEnd())
            return it.value();
        QPixmap pixmap = QPixmap::fromImage(render(pixels, scale));
        // The ninth distinct size empties the cache before it is stored, which bounds the memory
        // without tracking use.
        if (m_cache.size() >= maxCachedSizes)
            m_cache.clear();
        m_cache.insert(cacheKey, pixmap);
        return pixmap;
    }

    QImage render(const QSize& pixels, qreal scale) const
    {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull())
            return image;
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            // The view box is square: the symbol takes the largest centred
            // square, or its point size when one is given.
            const qreal side = m_pointSize > 0 ? m_pointSize * scale : qMin(pixels.width(), pixels.height());
            // A point size of 16 at scale 2 gives a side of 32; in 48 by 48 pixels the symbol
            // starts at 8, 8. A side larger than the image makes the offset negative, and the
            // edges are cut off.
            const QRectF target((pixels.width() - side) / 2, (pixels.height() - side) / 2, side, side);
            m_renderer->render(&painter, target);
            // SourceIn keeps the coverage already drawn and replaces its colour, so the SVG's own
            // colours do not matter and a half-transparent tint halves the alpha.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), m_tint);
        }
        // Set only after drawing: a painter opened on an image with a ratio of 2 would scale the
        // pixel coordinates above a second time.
        image.setDevicePixelRatio(scale);
        return image;
    }

    std::shared_ptr<QSvgRenderer> m_renderer;
    QString m_name;
    QColor m_tint;
    qreal m_pointSize;
    QHash<CacheKey, QPixmap> m_cache;
};

} // namespace

bool IconProvider::hasIcon(const QString& symbolName)
{
    return !symbolName.isEmpty() && QFile::exists(resourcePath(symbolName));
}

// Weight 700 gives 2 * (1 + 300 / 600) = 3. Weights are held to 100 to 1000, so the result runs
// from 1 to 4.
qreal IconProvider::strokeWidth(int weight)
{
    // Normal (400) is the drawn width; each step of 100 adds or takes a sixth.
    return normalStrokeWidth * (1 + (qBound(100, weight, 1000) - int(QFont::Normal)) / 600.0);
}

QIcon IconProvider::icon(const QString& symbolName, const QColor& tint, qreal pointSize, int weight)
{
    QFile file(resourcePath(symbolName));
    if (symbolName.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        LOG("IconProvider: no symbol named " + symbolName);
        return QIcon();
    }
    QByteArray svg = file.readAll();
    if (weight != QFont::Normal) {
        // The outlines take their width from the root element's stroke-width.
        static const QRegularExpression rootStroke(QStringLiteral("(<svg[^>]*\\sstroke-width=\")[0-9.]+\""));
        // Weight 700 turns stroke-width="2" into stroke-width="3". The pattern must keep its
        // single group: the digits of the width directly follow \1. A root without the attribute
        // passes unchanged.
        svg = QString::fromUtf8(svg)
                  .replace(rootStroke, QStringLiteral("\\1%1\"").arg(strokeWidth(weight), 0, 'g', 4))
                  .toUtf8();
    }
    auto renderer = std::make_shared<QSvgRenderer>(svg);
    if (!renderer->isValid()) {
        LOG("IconProvider: symbol " + symbolName + " is not a valid SVG");
        return QIcon();
    }
    // QIcon takes ownership of the engine.
    return QIcon(new TintedSvgIconEngine(std::move(renderer), symbolName, tint, pointSize));
}
