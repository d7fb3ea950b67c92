#pragma once

// Speech placed at known times: flite sentences laid on silence, as mono
// 16 kHz WAV, and two such tracks merged into one stereo file (left first).

#include "AudioFixtures.h"

#include <QFile>
#include <QList>
#include <QStringList>
#include <utility>

namespace SpeechLayout {

// Each sentence starting at its time (seconds), on silence `total` seconds
// long; an empty list gives silence.
inline bool placed(const QString& path, const QList<std::pair<QString, double>>& sentences, double total)
{
    const QString seconds = QString::number(total);
    if (sentences.isEmpty())
        return AudioFixtures::run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("16000"),
                                                          QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                                                          QStringLiteral("16"), path, QStringLiteral("trim"), QStringLiteral("0"),
                                                          seconds});
    QStringList mix{QStringLiteral("-m")};
    QStringList parts;
    bool ok = true;
    for (qsizetype i = 0; ok && i < sentences.size(); ++i) {
        const QString spoken = path + QStringLiteral(".spoken%1.wav").arg(i);
        const QString part = path + QStringLiteral(".part%1.wav").arg(i);
        ok = AudioFixtures::speech(spoken, sentences[i].first)
             && AudioFixtures::run(QStringLiteral("sox"),
                                   {spoken, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                    QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), part,
                                    QStringLiteral("pad"), QString::number(sentences[i].second), seconds,
                                    QStringLiteral("trim"), QStringLiteral("0"), seconds});
        QFile::remove(spoken);
        parts << part;
        mix << QStringLiteral("-v") << QStringLiteral("1") << part;
    }
    if (ok && parts.size() == 1)
        ok = QFile::rename(parts.first(), path);
    else if (ok)
        ok = AudioFixtures::run(QStringLiteral("sox"), mix + QStringList{path});
    for (const QString& part : parts)
        QFile::remove(part);
    return ok;
}

// Two mono files as the left and right channels of one stereo WAV at
// `sampleRate`.
inline bool stereo(const QString& path, const QString& left, const QString& right, int sampleRate = 44100)
{
    return AudioFixtures::run(QStringLiteral("sox"), {QStringLiteral("-M"), left, right, QStringLiteral("-r"),
                                                      QString::number(sampleRate), path});
}

} // namespace SpeechLayout
