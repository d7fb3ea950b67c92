#include "Clipboard/ImageFileDecoder.h"

#include "Logging/Logger.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <algorithm>
#include <cmath>

QImage ImageFileDecoder::decode(const QString& path, const Fit& fit)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (declaresTooManyPixels(reader, QStringLiteral("Image file ") + QFileInfo(path).fileName()))
        return {};
    const QSize original = reader.size();
    if (original.isValid()) {
        const QSize wanted = fit(original);
        if (wanted != original)
            reader.setScaledSize(wanted);
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    const QSize wanted = fit(image.size());
    if (wanted != image.size())
        image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QImage ImageFileDecoder::decodeData(const QByteArray& bytes, const QString& what, bool* tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (declaresTooManyPixels(reader, what)) {
        if (tooLarge)
            *tooLarge = true;
        return {};
    }
    return reader.read();
}

bool ImageFileDecoder::declaresTooManyPixels(QImageReader& reader, const QString& what)
{
    const QSize size = reader.size();
    if (!size.isValid() || qint64(size.width()) * size.height() <= maxDecodedPixels)
        return false;
    LOG(QStringLiteral("%1 declares a picture of %2x%3 pixels, more than %4; not decoded")
            .arg(what)
            .arg(size.width())
            .arg(size.height())
            .arg(maxDecodedPixels));
    return true;
}

QSize ImageFileDecoder::fitArea(const QSize& size, qint64 maxPixels)
{
    const qint64 area = qint64(size.width()) * size.height();
    if (size.isEmpty() || area <= maxPixels)
        return size;
    const double scale = std::sqrt(double(maxPixels) / double(area));
    int width = std::max(1, int(size.width() * scale));
    int height = std::max(1, int(size.height() * scale));
    // A side kept at 1 pixel leaves the other one too long: cut it to the cap.
    if (qint64(width) * height > maxPixels) {
        if (width >= height)
            width = int(std::max<qint64>(1, maxPixels / height));
        else
            height = int(std::max<qint64>(1, maxPixels / width));
    }
    return {width, height};
}
