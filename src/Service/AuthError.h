#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

// Why a sign-in was refused, with the text the account page shows. Derives
// from QException so it crosses QFuture unchanged.
class AuthError : public QException {
public:
    enum class Kind {
        // This machine holds the device-generated content key of another
        // account.
        foreignAccount,
    };

    static AuthError foreignAccount();

    Kind kind() const { return m_kind; }
    QString errorDescription() const;

    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    AuthError* clone() const override { return new AuthError(*this); }

private:
    explicit AuthError(Kind kind);

    Kind m_kind;
    QByteArray m_what;
};
