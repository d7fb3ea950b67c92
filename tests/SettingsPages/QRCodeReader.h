#pragma once

// Reads a QR code back as a phone's camera would: zbarimg over the PNG.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

namespace QRCodeReader {

inline bool available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty();
}

// The text of the code in `png`; empty when zbarimg reads none.
inline QString read(const QByteArray& png, int timeoutMs = 15'000)
{
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("code.png")));
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size())
        return {};
    file.close();
    QProcess zbar;
    zbar.start(QStandardPaths::findExecutable(QStringLiteral("zbarimg")),
               {QStringLiteral("--raw"), QStringLiteral("-q"), file.fileName()});
    if (!zbar.waitForFinished(timeoutMs) || zbar.exitCode() != 0)
        return {};
    QString text = QString::fromUtf8(zbar.readAllStandardOutput());
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

} // namespace QRCodeReader
