#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// A recognition that could not run: the model is missing or broken, the
// audio cannot be read, or the request asks for what the engine cannot do
// (another language). Derives from QException so it crosses QFuture.
class SpeechRecognitionError : public QException {
public:
    enum class Kind { modelUnavailable, unreadableAudio, notAvailable, decodingFailed };

    SpeechRecognitionError(Kind kind, const QString& description)
        : m_kind(kind), m_description(description), m_what(description.toUtf8())
    {
    }

    Kind kind() const { return m_kind; }
    QString localizedDescription() const { return m_description; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    SpeechRecognitionError* clone() const override { return new SpeechRecognitionError(*this); }

private:
    Kind m_kind;
    QString m_description;
    QByteArray m_what;
};
