#pragma once

// Spoken audio for recogniser tests, made at test time with flite and sox,
// and the check that a transcript holds a sentence's content words (the
// engine misses the odd word, so exact text is never asserted).

#include "AudioFixtures.h"
#include "Platform/SpeechRecognizer.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace SpeechFixtures {

inline const QString firstSentence = QStringLiteral("Please call my mother tomorrow morning.");
inline const QStringList firstWords{QStringLiteral("call"), QStringLiteral("mother"), QStringLiteral("tomorrow"),
                                    QStringLiteral("morning")};
inline const QString secondSentence = QStringLiteral("The weather is cold and windy today.");
inline const QStringList secondWords{QStringLiteral("weather"), QStringLiteral("cold"), QStringLiteral("windy"),
                                     QStringLiteral("today")};

// The sentences spoken one after another as one WAV file, with `pauseSeconds`
// of silence after each but the last.
inline bool sentences(const QString& path, const QStringList& texts, double pauseSeconds)
{
    QStringList parts;
    bool ok = true;
    for (qsizetype i = 0; ok && i < texts.size(); ++i) {
        const QString spoken = path + QStringLiteral(".spoken%1.wav").arg(i);
        const QString part = path + QStringLiteral(".part%1.wav").arg(i);
        ok = AudioFixtures::speech(spoken, texts[i]);
        QStringList args{spoken, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                         QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), part};
        if (i + 1 < texts.size())
            args << QStringLiteral("pad") << QStringLiteral("0") << QString::number(pauseSeconds);
        ok = ok && AudioFixtures::run(QStringLiteral("sox"), args);
        QFile::remove(spoken);
        parts << part;
    }
    ok = ok && AudioFixtures::run(QStringLiteral("sox"), parts + QStringList{path});
    for (const QString& part : parts)
        QFile::remove(part);
    return ok;
}

// Everything the recogniser heard in the file, as one text.
inline QString transcriptOf(SpeechRecognizer& recognizer, const QString& path)
{
    QStringList texts;
    for (const TranscriptionResult& result : recognizer.transcribe(path, DecodingOptions{}))
        texts << result.text;
    return texts.join(u' ');
}

// How many of `words` the text holds as whole words (case-blind).
inline int wordsFound(const QString& text, const QStringList& words)
{
    const QStringList said = text.toLower().split(QRegularExpression(QStringLiteral("[^a-z']+")), Qt::SkipEmptyParts);
    int found = 0;
    for (const QString& word : words)
        found += said.contains(word.toLower()) ? 1 : 0;
    return found;
}

// Most content words heard: all but at most one.
inline bool heard(const QString& text, const QStringList& words)
{
    return wordsFound(text, words) >= words.size() - 1;
}

} // namespace SpeechFixtures
