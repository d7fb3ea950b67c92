/*
 * Picks an encoder from the file name, encodes the picture in memory and only then opens the
 * target file. performSave keeps to that order, so a picture that cannot be encoded leaves an
 * existing file untouched. Both failure paths report through ClipboardSharing::showAlert, which
 * lowers the main window around the message.
 */
#include "Kit/ClipboardImageSaver.h"

#include "Clipboard/ClipboardPersistence.h"
#include "Kit/ClipboardSharing.h"
#include "Logging/Logger.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>

ClipboardImageSaver::Format ClipboardImageSaver::formatForPath(const QString& path)
{
    // suffix() is the part after the last dot, lowercased here: "Photo.JPG" gives JPEG, while
    // "photo.jpg.png" and a name without a dot give PNG.
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") ? Format::jpeg : Format::png;
}

std::optional<QByteArray> ClipboardImageSaver::encode(const QImage& image, Format format)
{
    if (format == Format::png)
        return ClipboardPersistence::pngData(image);
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    if (!writer.write(image))
        return std::nullopt;
    return bytes;
}

bool ClipboardImageSaver::performSave(const QImage& image, const QString& path)
{
    const Format format = formatForPath(path);
    const std::optional<QByteArray> data = encode(image, format);
    if (!data) {
        ClipboardSharing::showAlert({QStringLiteral("Export Error"),
                                     format == Format::png ? QStringLiteral("Failed to convert image to PNG format.")
                                                           : QStringLiteral("Failed to convert image to JPEG format."),
                                     AlertPresenter::Style::Warning,
                                     {QStringLiteral("OK")}});
        return false;
    }
    QFile file(path);
    // write() answers -1 on an error and may answer fewer bytes than asked, so comparing with the
    // full size catches both; a failed open skips the write.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(*data) != data->size()) {
        const QString error = file.errorString();
        LOG(QStringLiteral("Failed to save image: ") + error);
        ClipboardSharing::showAlert({QStringLiteral("Save Error"),
                                     QStringLiteral("Failed to save image: ") + error,
                                     AlertPresenter::Style::Critical,
                                     {QStringLiteral("OK")}});
        return false;
    }
    LOG(QStringLiteral("Image saved to: ") + path);
    return true;
}
