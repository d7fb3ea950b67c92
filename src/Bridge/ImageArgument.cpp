#include "Bridge/ImageArgument.h"

#include "Bridge/CallArguments.h"
#include "Platform/Base64.h"

#include <QBuffer>
#include <QImageReader>

QImage ImageArgument::decode(const QJsonObject& args, const QString& key)
{
    const std::optional<QString> text = CallArguments(args).string(key);
    if (!text)
        return {};
    std::optional<QByteArray> bytes = Base64::decode(*text);
    if (!bytes || bytes->isEmpty())
        return {};
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}
