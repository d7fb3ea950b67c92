/*
 * Walks the supply folders below a root and decides from their small text files whether the
 * machine runs on mains.
 */
#include "PowerSource.h"

#include <QDir>
#include <QFile>
#include <optional>

namespace {

std::optional<QByteArray> readValue(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The kernel's attributes are short; a longer file is not one of them.
    const QByteArray value = file.read(64);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // The kernel ends a value with a newline, which would spoil the comparisons below.
    return value.trimmed();
}

} // namespace

bool PowerSource::isOnExternalPower(const QString& root)
{
    const QStringList supplies = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    bool sawMains = false;
    for (const QString& name : supplies) {
        const QString folder = root + u'/' + name;
        if (readValue(folder + QStringLiteral("/type")) != QByteArrayLiteral("Mains"))
            continue;
        sawMains = true;
        // An unreadable file gives no value, which differs from "0" and so counts as online.
        if (readValue(folder + QStringLiteral("/online")) != QByteArrayLiteral("0"))
            return true;
    }
    return !sawMains;
}
