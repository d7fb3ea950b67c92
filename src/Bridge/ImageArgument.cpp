#include "Bridge/ImageArgument.h"

#include "Platform/Base64.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonValue>

QImage ImageArgument::decode(const QJsonObject& args, const QString& key)
{
    const QJsonValue value = args.value(key);
    if (!value.isString())
        return {};
    std::optional<QByteArray> bytes = Base64::decode(value.toString());
    if (!bytes || bytes->isEmpty())
        return {};
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}
