/*
 * Keeps the clipboard in plain fields and raises a change count on each accepted write, so polling
 * code can be driven step by step.
 */
#include "FakePasteboard.h"

#include <QFile>

void FakePasteboard::copy(const Content& content)
{
    text = content.text;
    picture = content.picture;
    url = content.url;
    rtf = content.rtf;
    // A new owner's content replaces everything, so the file offered earlier must go too.
    imageFile.reset();
    imageFileType.clear();
    ++count;
}

std::optional<QString> FakePasteboard::string() const
{
    ++reads;
    return text;
}

void FakePasteboard::clearContents()
{
    copy({});
}

bool FakePasteboard::writeString(const QString& value)
{
    // Other kinds of content stay as they are; clearing first and then writing counts as two
    // changes.
    text = value;
    ++count;
    return true;
}

bool FakePasteboard::writeImage(const QImage& value)
{
    if (value.isNull())
        return false;
    picture = value;
    ++count;
    return true;
}

bool FakePasteboard::writeImageFile(const QString& path, const QString& mimeType, ImageDecode decode)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The decode runs at once. Without one, or if it yields a null image, the offer still succeeds
    // and counts.
    picture = decode ? decode(file.readAll()) : QImage();
    imageFile = path;
    imageFileType = mimeType;
    ++count;
    return true;
}
