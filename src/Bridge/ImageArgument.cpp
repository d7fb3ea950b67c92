/*
 * Turns a base64 text argument into an image by way of its raw bytes; a missing, undecodable or
 * empty text ends early as a null image.
 */
#include "Bridge/ImageArgument.h"

#include "Bridge/CallArguments.h"
#include "Clipboard/ImageFileDecoder.h"
#include "Platform/Base64.h"

QImage ImageArgument::decode(const QJsonObject& args, const QString& key)
{
    const std::optional<QString> text = CallArguments(args).string(key);
    if (!text)
        return {};
    std::optional<QByteArray> bytes = Base64::decode(*text);
    if (!bytes || bytes->isEmpty())
        return {};
    return ImageFileDecoder::decodeData(*bytes, QStringLiteral("[Bridge] Image from a page"));
}
