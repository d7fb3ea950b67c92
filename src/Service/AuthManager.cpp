/*
 * Keeps the session's tokens in memory and mirrors them to the installed store, and drives
 * sign-in, expiry and sign-out. A sign-in goes from the caller through the API client to a pool
 * thread, where signIn() fetches the tokens, checks the owner, stores the session and then deals
 * with the content key. Token changes reach memory before the store, since adopting an owner reads
 * the token back from memory. The installed callbacks are copied out under m_lock and run after it
 * is released; the mutex is not recursive, so calling another locking member while holding it
 * would deadlock.
 */
#include "AuthManager.h"

#include "APIClient.h"
#include "AuthError.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "TokenStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTimeZone>
#include <algorithm>
#include <stdexcept>

namespace {

// The payload of a JWT: its second of exactly three non-empty pieces,
// base64url with its padding restored, a JSON object.
std::optional<QJsonObject> jwtPayload(const QString& token)
{
    // Empty pieces are dropped before the count, so a token with an empty signature such as "a.b."
    // yields two pieces and is refused.
    const QStringList pieces = token.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() != 3)
        return std::nullopt;
    QString text = pieces.at(1);
    text.replace(u'-', u'+').replace(u'_', u'/');
    // Base64 text comes in groups of four: a 10-character piece gets two '=' to reach 12, one of
    // 12 characters stays as it is.
    while (text.size() % 4 != 0)
        text.append(u'=');
    const std::optional<QByteArray> json = Base64::decode(text);
    if (!json)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*json);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QString> textOf(const std::optional<SecureBytes>& token)
{
    if (!token)
        return std::nullopt;
    return QString::fromUtf8(token->view());
}

// The session's end touches the sync engine, which lives on the main thread.
void onMainThread(std::function<void()> work)
{
    // Work requested on the main thread has finished when this returns; from another thread it is
    // only queued, so a caller there can't count on its effects yet.
    if (Dispatch::isMainThread())
        work();
    else
        Dispatch::mainAsync(std::move(work));
}

std::optional<SecureBytes> secureOf(const std::optional<QString>& token)
{
    if (!token)
        return std::nullopt;
    QByteArray bytes = token->toUtf8();
    return SecureBytes::takeAndWipe(bytes);
}

} // namespace

const QString AuthManager::tokenService = QStringLiteral("pro.korvinta.Quarvelline.sync");
const QString AuthManager::accessTokenAccount = QStringLiteral("accessToken");
const QString AuthManager::refreshTokenAccount = QStringLiteral("refreshToken");
const QString AuthManager::usernameKey = QStringLiteral("SyncUsername");
const QString AuthManager::syncEnabledKey = QStringLiteral("SyncEnabled");
const QString AuthManager::ownerUserIdKey = QStringLiteral("pro.korvinta.Quarvelline.e2ee.ownerUserId");

AuthManager& AuthManager::shared()
{
    // Never deleted, so work still queued while the process exits does not meet a destroyed
    // session.
    static auto* instance = new AuthManager;
    return *instance;
}

AuthManager::AuthManager(std::shared_ptr<TokenStore> tokens)
{
    if (tokens)
        installTokenStore(std::move(tokens));
}

AuthManager::~AuthManager() = default;

void AuthManager::installTokenStore(std::shared_ptr<TokenStore> tokens)
{
    {
        // The scope ends before the reads because readToken() takes the same lock through
        // tokenStore().
        std::lock_guard lock(m_lock);
        m_tokens = std::move(tokens);
    }
    std::optional<QString> access = readToken(accessTokenAccount);
    std::optional<QString> refresh = readToken(refreshTokenAccount);
    setTokens(std::move(access), std::move(refresh));
    adoptOwnerUserIdIfUnset();
}

void AuthManager::setKeyStateWriter(KeyStateWriter writer)
{
    std::lock_guard lock(m_lock);
    m_keyStateWriter = std::move(writer);
}

void AuthManager::setContentKeys(ContentKeys keys)
{
    std::lock_guard lock(m_lock);
    m_contentKeys = std::move(keys);
}

void AuthManager::setSyncEngineStop(std::function<void()> stop)
{
    std::lock_guard lock(m_lock);
    m_syncEngineStop = std::move(stop);
}

void AuthManager::setOnSessionEnded(std::function<void()> onSessionEnded)
{
    std::lock_guard lock(m_lock);
    m_onSessionEnded = std::move(onSessionEnded);
}

std::shared_ptr<TokenStore> AuthManager::tokenStore() const
{
    // The returned copy keeps the store alive for a call made outside the lock, even if another
    // store is installed meanwhile.
    std::lock_guard lock(m_lock);
    return m_tokens;
}

std::optional<QString> AuthManager::accessToken() const
{
    std::lock_guard lock(m_lock);
    return textOf(m_accessToken);
}

std::optional<QString> AuthManager::refreshToken() const
{
    std::lock_guard lock(m_lock);
    return textOf(m_refreshToken);
}

void AuthManager::setTokens(std::optional<QString> accessToken, std::optional<QString> refreshToken)
{
    // Converted before locking, so the lock is held only for the two moves.
    std::optional<SecureBytes> access = secureOf(accessToken);
    std::optional<SecureBytes> refresh = secureOf(refreshToken);
    std::lock_guard lock(m_lock);
    // The replaced tokens are wiped as they go.
    m_accessToken = std::move(access);
    m_refreshToken = std::move(refresh);
}

void AuthManager::clearTokens()
{
    setTokens(std::nullopt, std::nullopt);
}

void AuthManager::storeTokens(const QString& accessToken, const QString& refreshToken)
{
    // Memory comes first: adoptOwnerUserIdIfUnset() decodes the token held there, and a store that
    // refuses the write still leaves a working session.
    setTokens(accessToken, refreshToken);
    writeToken(accessToken, accessTokenAccount);
    writeToken(refreshToken, refreshTokenAccount);
    adoptOwnerUserIdIfUnset();
}

void AuthManager::forgetTokens()
{
    clearTokens();
    removeToken(accessTokenAccount);
    removeToken(refreshTokenAccount);
}

std::optional<QString> AuthManager::readToken(const QString& account)
{
    const std::shared_ptr<TokenStore> tokens = tokenStore();
    if (!tokens)
        return std::nullopt;
    KeychainRead answer = tokens->read(account);
    // Unavailable is kept apart from not found: both return none, but only the first is logged,
    // since an item may exist that could not be read.
    if (answer.isUnavailable()) {
        LOG(QStringLiteral("Auth: token read unavailable (") + account + QStringLiteral("): ")
            + QString::number(answer.status()));
        return std::nullopt;
    }
    if (!answer.isFound())
        return std::nullopt;
    // Stateless makes a multi-byte sequence cut off at the end count as an error instead of being
    // held back for a next chunk.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts only when its result is assigned to the string, so hasError() means
    // something only after this line.
    QString token = utf8.decode(answer.bytes());
    if (utf8.hasError())
        return std::nullopt;
    return token;
}

void AuthManager::writeToken(const QString& token, const QString& account)
{
    const std::shared_ptr<TokenStore> tokens = tokenStore();
    if (!tokens)
        return;
    QByteArray bytes = token.toUtf8();
    const OSStatus status = tokens->write(bytes, account);
    // Clears the UTF-8 copy made for the write, whether or not the write succeeded.
    SecureBytes::wipe(bytes);
    if (status != KeychainStatus::success)
        LOG(QStringLiteral("Auth: token write failed (") + account + QStringLiteral("): ") + QString::number(status));
}

void AuthManager::removeToken(const QString& account)
{
    if (const std::shared_ptr<TokenStore> tokens = tokenStore())
        tokens->remove(account);
}

void AuthManager::expireSession()
{
    // This must come before forgetTokens(), because the access token is the source of the id. A
    // recorded owner is left alone.
    if (!ownerUserId()) {
        if (const std::optional<QString> token = accessToken()) {
            if (const std::optional<qint64> id = userID(*token))
                setOwnerUserId(id);
        }
    }
    forgetTokens();
    runOnSessionEnded();
    LOG("Session expired: tokens cleared, keys kept");
}

void AuthManager::runOnSessionEnded()
{
    std::function<void()> onSessionEnded;
    {
        // The callback is copied and run unlocked, so it may call back into this session.
        std::lock_guard lock(m_lock);
        onSessionEnded = m_onSessionEnded;
    }
    // An installed callback replaces syncEnd() entirely; the sync switch and the engine are then
    // its own concern.
    onMainThread(onSessionEnded ? std::move(onSessionEnded) : syncEnd());
}

std::function<void()> AuthManager::syncEnd() const
{
    std::function<void()> stop;
    {
        std::lock_guard lock(m_lock);
        stop = m_syncEngineStop;
    }
    // Captures the stop function by value and not the session, so the queued work does not depend
    // on this object. The switch is turned off before the engine is stopped.
    return [stop] {
        UserDefaults::shared().set(syncEnabledKey, false);
        if (stop)
            stop();
    };
}

QFuture<void> AuthManager::login(const QString& username, const QString& password)
{
    QByteArray bytes = password.toUtf8();
    // Shared ownership lets the nested lambdas, which may be copied, refer to one secret instead
    // of duplicating the password.
    auto secret = std::make_shared<const SecureBytes>(SecureBytes::takeAndWipe(bytes));
    // The future is the client's kind, finished where its callers expect;
    // the work itself waits on the network and derives a key, so it runs
    // on the pool, never on the GUI thread nor the network thread.
    return APIClient::shared().onNetworkThread<void>([this, username, secret](APIClient::Answer<void> answer) {
        // The lambdas hold a bare `this`, so a session must outlive a login running on it.
        Dispatch::globalAsync([this, username, secret, answer] {
            // Everything signIn() throws ends up in the future; an exception must not escape into
            // the pool.
            try {
                signIn(username, *secret);
                answer(APIResult<std::monostate>::of({}));
            } catch (...) {
                answer(APIResult<std::monostate>::failure(std::current_exception()));
            }
        });
    });
}

void AuthManager::signIn(const QString& username, const SecureBytes& password)
{
    QString passwordText = QString::fromUtf8(password.view());
    // The text form of the password is needed for this call only and is wiped right after it,
    // before the wait for the reply.
    const QFuture<TokenPair> requested = APIClient::shared().login(username, passwordText);
    SecureBytes::wipe(passwordText);
    // Blocks this pool thread until the reply is there. A failed login leaves by exception here,
    // before anything is stored.
    const TokenPair pair = APIClient::awaitResult(requested);
    const std::optional<qint64> uid = userID(pair.access);

    KeyStateWriter writer;
    ContentKeys keys;
    {
        std::lock_guard lock(m_lock);
        writer = m_keyStateWriter;
        keys = m_contentKeys;
    }
    // Without an installed writer the account counts as one without a device key, so the password
    // path below is taken.
    const bool deviceKeyAccount = writer.keyVersion && writer.keyVersion() >= 2;
    // The result only selects the log line further down; an unreadable device key does not fail
    // the sign-in.
    const bool keyReadable = keys.loadContentKeyNow && keys.loadContentKeyNow();
    // The user defaults win; the owner in the key state is asked only when they hold none.
    std::optional<qint64> owner = ownerUserId();
    if (!owner && keys.keyStateOwner)
        owner = keys.keyStateOwner();
    // Refuses only when both ids are known and differ. With owner 7 and user 9, version 2 throws,
    // while version 1 goes on, because its content key is derived again from the password.
    if (deviceKeyAccount && owner && uid && *owner != *uid) {
        LOG(QStringLiteral("Login refused: this computer holds the content key of user %1, not %2").arg(*owner).arg(*uid));
        throw AuthError::foreignAccount();
    }

    // Stored only after the owner check, so a refusal leaves the earlier session as it was, and
    // before deriveContentKey(), whose salt request carries the session's token.
    storeTokens(pair.access, pair.refresh);
    UserDefaults::shared().set(usernameKey, username);
    UserDefaults::shared().set(syncEnabledKey, true);
    LOG(QStringLiteral("Logged in as ") + username);

    if (!deviceKeyAccount)
        deriveContentKey(password, keys);
    else if (keyReadable)
        LOG("E2EE: device key present (v2), skipping password derivation");
    else
        LOG("E2EE: v2 account but the device key is not readable here; restore it from the recovery code or pair "
            "again");
    // storeTokens() only fills in a missing owner; this replaces an earlier one, for example 7 by
    // 9 on a version 1 account. It follows the derivation, so the key state is written after the
    // new key has been handed over.
    if (uid)
        setOwnerUserId(uid);
}

void AuthManager::deriveContentKey(const SecureBytes& password, const ContentKeys& keys)
{
    // A bad salt is thrown as well, so it shares the one handler with a failed request. Exceptions
    // not derived from std::exception pass through and fail the login.
    try {
        const APIClient::SaltResponse reply = APIClient::awaitResult(APIClient::shared().fetchSalt());
        const std::optional<QByteArray> salt = Base64::decode(reply.salt);
        if (!salt)
            throw std::runtime_error("Invalid base64 salt");
        if (keys.deriveAndStoreKey)
            keys.deriveAndStoreKey(password, *salt);
    } catch (const std::exception& error) {
        // APIError's text is its errorDescription.
        LOG(QStringLiteral("E2EE key derivation failed (non-fatal): ") + QString::fromUtf8(error.what()));
    }
}

void AuthManager::logout()
{
    forgetTokens();
    UserDefaults::shared().remove(usernameKey);
    ContentKeys keys;
    {
        std::lock_guard lock(m_lock);
        keys = m_contentKeys;
    }
    // The key manager's step covers the owner id too; without that step only the id is removed
    // here.
    if (keys.forgetAccountKeys)
        keys.forgetAccountKeys();
    else
        UserDefaults::shared().remove(ownerUserIdKey);
    // Uses syncEnd() directly rather than runOnSessionEnded(), which would run an installed expiry
    // callback.
    onMainThread(syncEnd());
    LOG("Logged out of sync");
}

std::optional<qint64> AuthManager::ownerUserId() const
{
    return UserDefaults::shared().optionalInteger(ownerUserIdKey);
}

void AuthManager::setOwnerUserId(std::optional<qint64> owner)
{
    if (owner)
        UserDefaults::shared().set(ownerUserIdKey, *owner);
    else
        UserDefaults::shared().remove(ownerUserIdKey);
    KeyStateWriter writer;
    {
        std::lock_guard lock(m_lock);
        writer = m_keyStateWriter;
    }
    // Both functions are needed for a key state; with either absent the user defaults alone carry
    // the owner.
    if (!writer.keyVersion || !writer.writeKeyState)
        return;
    // The version is read when the pool runs this, not when the owner is set. A version of 0 is
    // written as 1, a version of 2 stays 2.
    Dispatch::globalAsync([writer = std::move(writer), owner] {
        writer.writeKeyState(std::max<qint64>(writer.keyVersion(), 1), owner);
    });
}

void AuthManager::adoptOwnerUserIdIfUnset()
{
    // Tests for presence, not for a usable integer, so an existing value of another kind also
    // blocks adoption.
    if (UserDefaults::shared().contains(ownerUserIdKey))
        return;
    const std::optional<QString> token = accessToken();
    if (!token)
        return;
    if (const std::optional<qint64> id = userID(*token))
        UserDefaults::shared().set(ownerUserIdKey, *id);
}

std::optional<QJsonValue> AuthManager::jwtClaim(const QString& name) const
{
    const std::optional<QString> token = accessToken();
    if (!token)
        return std::nullopt;
    // The token is decoded anew on each call, so a claim always belongs to the token held at that
    // moment. A claim present with a JSON null comes back as a null value, not as none.
    const std::optional<QJsonObject> payload = jwtPayload(*token);
    if (!payload || !payload->contains(name))
        return std::nullopt;
    return payload->value(name);
}

std::optional<QDateTime> AuthManager::accessTokenExpiry() const
{
    const std::optional<QJsonValue> exp = jwtClaim(QStringLiteral("exp"));
    if (!exp || !exp->isDouble())
        return std::nullopt;
    // The claim counts seconds and may have a fraction: 1700000000.5 becomes 1700000000500 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(exp->toDouble() * 1000.0), QTimeZone::utc());
}

std::optional<qint64> AuthManager::userID(const QString& token)
{
    const std::optional<QJsonObject> payload = jwtPayload(token);
    if (!payload)
        return std::nullopt;
    const QJsonValue value = payload->value(QStringLiteral("user_id"));
    if (value.isDouble()) {
        // The range test must precede the cast, as converting a double outside qint64 is
        // undefined; 9.2e18 lies just below 2^63. The cast then exposes fractions: 42.5 becomes
        // 42, differs and is refused.
        const double number = value.toDouble();
        // JSON numbers arrive as doubles: only whole ones in range are ids.
        if (number < -9.2e18 || number > 9.2e18 || number != double(qint64(number)))
            return std::nullopt;
        return qint64(number);
    }
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    // Index of the first digit. An empty text (0 of 0) and a lone sign (1 of 1) both stop at the
    // next test.
    qsizetype digits = (text.startsWith(u'+') || text.startsWith(u'-')) ? 1 : 0;
    if (digits == text.size())
        return std::nullopt;
    // Checked by hand because toLongLong() would also accept surrounding spaces, as in " 42".
    for (qsizetype i = digits; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    // The plus is cut off and the minus kept: "+42" gives 42, "-7" gives -7. A value past the
    // range, such as "9223372036854775808", clears ok and yields none.
    const qint64 id = (text.startsWith(u'+') ? text.mid(1) : text).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}
