/*
 * Converts UUIDs to and from text, checking the exact shape before QUuid parses it, since QUuid
 * alone would also take braces.
 */
#include "UUIDString.h"

std::optional<QUuid> UUIDString::parse(const QString& text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    return QUuid::fromString(text);
}

QString UUIDString::string(const QUuid& uuid)
{
    // QUuid writes its digits in lower case, hence the conversion.
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}
