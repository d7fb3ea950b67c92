#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// Why a recording could not start, with the text the user sees. Derives
// from QException so it crosses QFuture unchanged.
class AudioCaptureError : public QException {
public:
    enum class Kind {
        missingURL,
        systemAudioUnavailable,
    };

    explicit AudioCaptureError(Kind kind);

    Kind kind() const { return m_kind; }
    QString errorDescription() const;

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    AudioCaptureError* clone() const override { return new AudioCaptureError(*this); }

private:
    Kind m_kind;
    QByteArray m_what;
};
