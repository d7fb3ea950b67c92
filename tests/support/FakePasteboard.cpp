#include "FakePasteboard.h"

void FakePasteboard::copy(const Content& content)
{
    text = content.text;
    picture = content.picture;
    url = content.url;
    rtf = content.rtf;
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
