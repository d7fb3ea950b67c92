/*
 * Decodes a picture in three steps: inspect reads the header and turns down a format or size that
 * is not allowed, the shared budget then grants the bytes the decode will take, and only after
 * that are pixels read, at the size the caller's fit asks for. decode and decodeData wrap a file
 * or a byte array in a device and leave the rest to decodeDevice. A failure at any step gives a
 * null image.
 */
#include "Clipboard/ImageFileDecoder.h"

#include "Logging/Logger.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <algorithm>
#include <cmath>

static_assert(ImageDecodeBudget::defaultLargeLaneBytes == ImageFileDecoder::maxDecodeBytes,
              "the largest picture taken in decodes alone");

QImage ImageFileDecoder::decode(const QString& path, const Fit& fit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return decodeDevice(file, QStringLiteral("Image file ") + QFileInfo(path).fileName(), fit);
}

QImage ImageFileDecoder::decodeDevice(QIODevice& device, const QString& what, const Fit& fit, bool* tooLarge,
                                      ImageDecodeBudget::Permit* held)
{
    const std::optional<PictureHeader> header = inspect(device, what, tooLarge);
    if (!header)
        return {};
    // Asked for after inspect, so a refused picture never waits for its turn, and for the
    // full-size decode even when fit wants less.
    ImageDecodeBudget::Permit permit = ImageDecodeBudget::shared().acquire(header->decodeBytes);
    // The format its signature shows, and no other: never one Qt guesses.
    QImageReader reader(&device, header->readerFormat());
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    const QSize wanted = fit(header->size);
    if (wanted != header->size)
        reader.setScaledSize(wanted);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // fit is asked again about the real result, since the reader may not have scaled, or an
    // orientation turn may have swapped the sides (667x500 to 500x667). It must therefore cope
    // with its own result and with either orientation.
    const QSize fitted = fit(image.size());
    if (fitted != image.size())
        image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Without held the permit ends on return, while the image lives on uncounted.
    if (held)
        *held = std::move(permit);
    return image;
}

QImage ImageFileDecoder::decodeData(const QByteArray& bytes, const QString& what, bool* tooLarge,
                                    ImageDecodeBudget::Permit* held)
{
    // inspect resets this too, but an empty array returns before reaching it.
    if (tooLarge)
        *tooLarge = false;
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return decodeDevice(buffer, what, [](const QSize& size) { return size; }, tooLarge, held);
}

std::optional<PictureHeader> ImageFileDecoder::inspect(QIODevice& device, const QString& what, bool* tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    const std::optional<PictureHeader> header = PictureHeader::read(device);
    if (!header)
        return std::nullopt;
    const int width = header->size.width();
    const int height = header->size.height();
    if (header->pixels() > maxDecodedPixels) {
        LOG(QStringLiteral("%1 declares a picture of %2x%3 pixels, more than %4; not decoded")
                .arg(what)
                .arg(width)
                .arg(height)
                .arg(maxDecodedPixels));
    } else if (header->decodeBytes > maxDecodeBytes) {
        // At the pixel cap, 8 bytes a pixel come to exactly maxDecodeBytes and pass; a quarter
        // turn needs two such frames, so that picture is refused here.
        LOG(QStringLiteral("%1 is a %2 picture of %3x%4 pixels that takes %5 bytes to decode, more than %6; not decoded")
                .arg(what, header->formatName())
                .arg(width)
                .arg(height)
                .arg(header->decodeBytes)
                .arg(maxDecodeBytes));
    } else {
        return header;
    }
    if (tooLarge)
        *tooLarge = true;
    return std::nullopt;
}

QSize ImageFileDecoder::fitArea(const QSize& size, qint64 maxPixels)
{
    const qint64 area = qint64(size.width()) * size.height();
    if (size.isEmpty() || area <= maxPixels)
        return size;
    // Both sides shrink by the root of the area ratio: 1000x1 under a cap of 100 scales by 0.316
    // to 316x1, still too many, so the longer side is then cut to 100 / 1 = 100.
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
