#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// A failure of the voice tab's own audio work, with the domain "VoiceManager"
// and a code. Derives from QException so it crosses QFuture.
class VoiceManagerError : public QException {
public:
    static inline const QString domain = QStringLiteral("VoiceManager");

    // The audio could not be cut into chunks.
    static VoiceManagerError splitFailed() { return VoiceManagerError(1, QStringLiteral("Failed to split audio")); }

    int code() const { return m_code; }
    QString localizedDescription() const { return m_description; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    VoiceManagerError* clone() const override { return new VoiceManagerError(*this); }

private:
    VoiceManagerError(int code, const QString& description)
        : m_code(code), m_description(description), m_what(description.toUtf8())
    {
    }

    int m_code;
    QString m_description;
    QByteArray m_what;
};
