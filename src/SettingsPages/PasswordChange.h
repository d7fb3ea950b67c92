#pragma once

#include "KeyChangeServices.h"
#include "Platform/SecureBytes.h"

#include <QByteArray>
#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <optional>

class KeyChangeQueue;

// One change of the account password, from the account page's request.
//
// A device-key account (key version 2 or more) only changes the password at
// the service. A password-key account derives the old and the new key from
// the two passwords and the account's salt, changes the password at the
// service, stores the new key as the content key, re-seals the stored
// history from the old key to the new one and starts the sync engine.
//
// The new key is stored before the history is re-sealed under it, and a
// key the keychain refuses fails the change with the rows untouched: rows
// sealed under a key this machine does not hold would be lost. When the
// re-sealing fails, the old key is stored back, so key and rows agree again.
//
// The passwords live in wiping buffers and are never logged.
class PasswordChange {
public:
    // The page's reply function: changePasswordResult(ok, error text or null).
    static QString replyFunction() { return QStringLiteral("changePasswordResult"); }
    // The reply to a request without both texts.
    static QJsonArray missingFieldsReply() { return {false, QStringLiteral("Missing fields")}; }

    // The request's "oldPassword" and "newPassword"; none when either is
    // absent or not a text. Empty texts are taken as they are.
    static std::optional<PasswordChange> fromRequest(const QJsonObject& body);

    PasswordChange(SecureBytes oldPassword, SecureBytes newPassword);

    // Queued after every key change asked before; the future finishes off
    // the GUI thread with the reply's arguments: {true, null} or {false,
    // the failure's text}.
    static QFuture<QJsonArray> start(PasswordChange change, KeyChangeServices services, KeyChangeQueue& queue);

    // The whole change on the caller's thread (never the GUI thread).
    QJsonArray run(const KeyChangeServices& services);

private:
    // The password-key road; throws what fails it.
    void changeWithPasswordKey(const KeyChangeServices& services);
    void changeAtService(const KeyChangeServices& services);

    SecureBytes m_oldPassword;
    SecureBytes m_newPassword;
};
