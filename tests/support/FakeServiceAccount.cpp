/*
 * Answers the account requests of a test HTTP server from a list of accounts held in memory.
 * Nothing is served until addAccount has run once; after that answerAccount matches the exact
 * path, reads the JSON body and writes one reply to the socket. Registration and login work
 * without a token, while the other routes first go through signedInAccount, which ties the current
 * access token to an account. The service holds a single token pair and a single signed-in user
 * id, so each login replaces the session before it.
 */
#include "FakeService.h"

#include "Platform/Crypto.h"

#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kRegister = QStringLiteral("/api/auth/register/");
const QString kLogin = QStringLiteral("/api/auth/login/");
const QString kSalt = QStringLiteral("/api/auth/e2ee-salt/");
const QString kChangePassword = QStringLiteral("/api/auth/change-password/");
const QString kAccount = QStringLiteral("/api/auth/account/");
const QString kClearItems = QStringLiteral("/api/items/clear/");
const QString kSyncSettings = QStringLiteral("/api/sync/settings/");
const QString kVaultStats = QStringLiteral("/api/vault/stats/");

// Gives the value of the first header whose name matches in any letter case. A missing header and
// one with an empty value look the same to the caller.
QByteArray headerOf(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& [key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QJsonArray errors(const char* text)
{
    return QJsonArray{QString::fromUtf8(text)};
}

} // namespace

void FakeService::addAccount(const QString& username, const QString& password, qint64 userID, QByteArray salt)
{
    m_accountsServed = true;
    // An empty salt is replaced by 16 random bytes, or by a fixed 16-byte filler when no random
    // bytes can be had, so a stored salt has content either way.
    if (salt.isEmpty())
        salt = Crypto::randomBytes(16).value_or(QByteArray(16, '\x5a'));
    m_accounts.append(Account{username, password, userID, salt});
}

// Hands out a copy, so changing the result does not change the stored account. Handlers that
// modify an account go through signedInAccount instead.
std::optional<FakeService::Account> FakeService::account(const QString& username) const
{
    for (const Account& account : m_accounts)
        if (account.username == username)
            return account;
    return std::nullopt;
}

// The pointer leads into m_accounts and holds only until that list gains or loses an entry.
FakeService::Account* FakeService::signedInAccount(const QHttpServerRequest& request)
{
    // The empty check comes first because after an account is deleted the expected text would
    // otherwise be a bare "Token ", which a header could equal.
    if (m_accessToken.isEmpty() || headerOf(request, "Authorization") != "Token " + m_accessToken.toUtf8())
        return nullptr;
    for (Account& account : m_accounts)
        if (account.userID == m_userID)
            return &account;
    return nullptr;
}

// True means the request was dealt with here; false means nothing was written and the caller may
// try something else.
bool FakeService::answerAccount(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const auto answer = [](int status, const QJsonObject& object) {
        return serialise({.status = status, .body = QJsonDocument(object).toJson(QJsonDocument::Compact)});
    };
    const QString path = request.url().path();
    static const QStringList routes{kRegister,  kLogin,      kSalt,          kChangePassword,
                                    kAccount,   kClearItems, kSyncSettings, kVaultStats};
    if (!m_accountsServed || !routes.contains(path))
        return false;
    // A body that is not a JSON object turns into an empty object, so missing fields read as empty
    // strings and are refused by the checks below.
    const QJsonObject body = QJsonDocument::fromJson(request.body()).object();
    const QString username = body.value(u"username").toString();
    const QString password = body.value(u"password").toString();

    if (path == kRegister) {
        // Both fields are checked before replying, so one 400 can carry two problems: an empty
        // username with password "a" and password2 "b" reports both keys.
        QJsonObject problems;
        if (username.isEmpty())
            problems.insert("username", errors("This field may not be blank."));
        else if (account(username))
            problems.insert("username", errors("A user with that username already exists."));
        if (password.isEmpty())
            problems.insert("password", errors("This field may not be blank."));
        else if (password != body.value(u"password2").toString())
            problems.insert("password", errors("Password fields didn't match."));
        if (!problems.isEmpty()) {
            socket->write(answer(400, problems));
            return true;
        }
        addAccount(username, password, m_nextUserID++);
        socket->write(answer(201, {{"username", username}, {"email", ""}}));
        return true;
    }
    if (path == kLogin) {
        const std::optional<Account> known = account(username);
        if (!known || known->password != password) {
            socket->write(answer(401, {{"detail", "No active account found with the given credentials"}}));
            return true;
        }
        // Must run before the reply is built, since the reply reads the two new tokens from the
        // members.
        issueTokens(known->userID);
        socket->write(answer(200, {{"access", m_accessToken}, {"refresh", m_refreshToken}}));
        return true;
    }

    Account* signedIn = signedInAccount(request);
    if (!signedIn) {
        socket->write(answer(401, {{"detail", "Given token not valid for any token type"},
                                   {"code", "token_not_valid"}}));
        return true;
    }
    if (path == kSalt) {
        socket->write(answer(200, {{"salt", QString::fromLatin1(signedIn->salt.toBase64())}}));
    } else if (path == kChangePassword) {
        if (body.value(u"old_password").toString() != signedIn->password) {
            socket->write(answer(400, {{"old_password", "Wrong password."}}));
            return true;
        }
        signedIn->password = body.value(u"new_password").toString();
        socket->write(answer(200, {{"detail", "Password updated successfully"}}));
    } else if (path == kAccount) {
        if (password != signedIn->password) {
            socket->write(answer(400, {{"password", "Incorrect password."}}));
            return true;
        }
        // The id is copied out first because signedIn points into the list that removeIf is about
        // to change. Clearing both tokens afterwards ends the session, and an empty refresh token
        // also turns off the refresh branch in answerRest.
        const qint64 gone = signedIn->userID;
        m_accounts.removeIf([gone](const Account& account) { return account.userID == gone; });
        m_accessToken.clear();
        m_refreshToken.clear();
        socket->write(answer(200, {{"detail", "Account deleted"}}));
    } else if (path == kClearItems) {
        ++signedIn->itemClears;
        socket->write(answer(200, {{"deleted", 0}}));
    } else if (path == kSyncSettings) {
        // Only a PUT stores the setting, and a missing or non-boolean value counts as false. Any
        // other method just reads the current value back.
        if (request.method() == QHttpServerRequest::Method::Put)
            signedIn->keepBackup = body.value(u"keep_backup").toBool();
        socket->write(answer(200, {{"keep_backup", signedIn->keepBackup}}));
    } else {
        // Only the stats path can get here, as the route list was checked at the top.
        socket->write(answer(200, m_vaultStats));
    }
    return true;
}
