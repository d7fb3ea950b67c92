#pragma once

#include <QImage>
#include <QJsonObject>
#include <QString>

// An image a plug-in hands over: standard base64 (no data-URL prefix, no
// white space) of a PNG, JPEG, GIF, BMP or WebP file (ImageFileDecoder). A
// small file whose frame needs more than ImageFileDecoder's caps is refused
// (logged) before anything that size is allocated. Slow for big input:
// never on the GUI thread.
class ImageArgument {
public:
    ImageArgument() = delete;

    // The decoded image of args[key]; a null image when it is absent, not a
    // text, not base64, not an image or too large.
    static QImage decode(const QJsonObject& args, const QString& key);
};
