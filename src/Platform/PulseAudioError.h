#pragma once

#include <QException>
#include <QString>

// The sound server refused or ended something we asked of it; carries the
// server's own description.
class PulseAudioError : public QException {
public:
    explicit PulseAudioError(const QString& description)
        : m_description(description), m_what(description.toUtf8())
    {
    }

    QString localizedDescription() const { return m_description; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    PulseAudioError* clone() const override { return new PulseAudioError(*this); }

private:
    QString m_description;
    QByteArray m_what;
};
