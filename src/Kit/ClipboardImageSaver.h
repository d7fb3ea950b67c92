#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

// Writes a picture to the file the user chose, in the format its name asks
// for: JPEG for ".jpg"/".jpeg", PNG for anything else. Failures are logged
// and shown in an alert; success is only logged.
class ClipboardImageSaver {
public:
    enum class Format { png, jpeg };

    static Format formatForPath(const QString& path);
    // The encoded picture; nothing when it cannot be encoded (a null image).
    static std::optional<QByteArray> encode(const QImage& image, Format format);
    // Encodes and writes, replacing an existing file. True when written.
    static bool performSave(const QImage& image, const QString& path);
};
