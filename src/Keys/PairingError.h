#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// Why a pairing link could not be made, with the text the account page
// shows. Derives from QException so it crosses QFuture unchanged.
class PairingError : public QException {
public:
    enum class Kind {
        serverFailed,   // the service refused or answered unusably; the text says how
        notLoggedIn,
        noE2EEKey,
        encryptFailed,
        unauthorized,   // a 401 even after a token refresh
    };

    static PairingError serverFailed(const QString& message);
    static PairingError notLoggedIn();
    static PairingError noE2EEKey();
    static PairingError encryptFailed();
    static PairingError unauthorized();

    Kind kind() const { return m_kind; }
    // The user-facing text.
    QString localizedDescription() const { return m_text; }

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    PairingError* clone() const override { return new PairingError(*this); }

private:
    PairingError(Kind kind, const QString& text);

    Kind m_kind;
    QString m_text;
    QByteArray m_what;
};
