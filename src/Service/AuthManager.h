#pragma once

#include "Platform/SecureBytes.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QFuture>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class TokenStore;

// The account session: the access and refresh tokens of the signed-in user,
// held in memory (as SecureBytes, wiped when replaced or dropped) and in the
// keychain, and the owner id (the account whose content key this machine
// holds). Signed in exactly while an access token is held in memory.
//
// The keychain and the content key's manager sit above this subsystem: the
// launch installs the token store, the key-state writer and the content
// key steps of sign-in and sign-out (SessionKeychain::install), and the
// sync engine installs its stop. Until then the tokens live in memory only,
// the owner id is written without a key state and a sign-in derives no key.
//
// Every member may be called from any thread; one lock guards the tokens
// and the installed parts, and no keychain call or callback runs under it.
class AuthManager {
public:
    // The keychain service of the two token items and their accounts.
    static const QString tokenService;
    static const QString accessTokenAccount;
    static const QString refreshTokenAccount;
    // User defaults: the signed-in user name, whether sync is switched on,
    // and the owner id (an integer).
    static const QString usernameKey;
    static const QString syncEnabledKey;
    static const QString ownerUserIdKey;

    // The content key manager's part in the owner id: its key version and
    // its key-state write.
    struct KeyStateWriter {
        std::function<qint64()> keyVersion;
        std::function<void(qint64 version, std::optional<qint64> owner)> writeKeyState;
    };

    // The content key manager's part in sign-in and sign-out.
    struct ContentKeys {
        // The owner recorded in the stored key state; none without one.
        std::function<std::optional<qint64>()> keyStateOwner;
        // Reads the content key now, whatever the back-off after an earlier
        // miss; true when a key is held.
        std::function<bool()> loadContentKeyNow;
        // Derives the password key (off the GUI thread: it is slow on
        // purpose) and makes it the content key, unless the account is on a
        // device key.
        std::function<void(const SecureBytes& password, QByteArrayView salt)> deriveAndStoreKey;
        // Sign-out: the content and legacy keys, the owner id and the key
        // state go, as one step of the manager.
        std::function<void()> forgetAccountKeys;
    };

    // Created signed out, without a token store.
    static AuthManager& shared();

    // Over `tokens` (none: memory only), restored from it at once as
    // installTokenStore does. shared() is the one session of the
    // application; tests make their own.
    explicit AuthManager(std::shared_ptr<TokenStore> tokens = nullptr);
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // Takes `tokens` as the keychain of the session and restores the session
    // from it: both tokens are read back (replacing those in memory, which
    // are none at launch), then adoptOwnerUserIdIfUnset. An unavailable
    // keychain leaves that token absent for this run and its item untouched.
    void installTokenStore(std::shared_ptr<TokenStore> tokens);
    void setKeyStateWriter(KeyStateWriter writer);
    void setContentKeys(ContentKeys keys);
    // Run by the default session end; installed by the sync engine.
    void setSyncEngineStop(std::function<void()> stop);
    // Replaces what expireSession runs on the main thread. The default sets
    // "SyncEnabled" to false and stops the sync engine.
    void setOnSessionEnded(std::function<void()> onSessionEnded);

    // Present while the user is signed in.
    std::optional<QString> accessToken() const;
    std::optional<QString> refreshToken() const;

    // Replaces both tokens in memory only; none for either means it is
    // absent.
    void setTokens(std::optional<QString> accessToken, std::optional<QString> refreshToken);
    // Signed out in memory: both tokens absent; the keychain is not touched.
    void clearTokens();

    // A new token pair (sign-in, token refresh): both set in memory, then
    // written to the keychain, access token first, then
    // adoptOwnerUserIdIfUnset. A failed write is logged and the token stays
    // in memory for this run.
    void storeTokens(const QString& accessToken, const QString& refreshToken);
    // Both tokens gone from memory and from the keychain (sign-out).
    void forgetTokens();

    // The token under `account` in the token store: none when absent, not
    // UTF-8, or unreadable (logged, the item untouched), or without a store.
    std::optional<QString> readToken(const QString& account);
    // Writes the token's UTF-8 bytes under `account`; a failure is logged
    // and otherwise ignored.
    void writeToken(const QString& token, const QString& account);

    // The service no longer accepts the session: the owner id is recorded
    // from the access token when none is, both tokens are forgotten, and
    // onSessionEnded runs on the main thread (at once when called there,
    // else queued). The user name, the owner id and every key stay.
    void expireSession();

    // Signs in through APIClient::shared() (whose requests carry the token
    // of AuthManager::shared(), the session to sign in with). Fails with the
    // login's APIError, or AuthError::foreignAccount when this machine
    // holds another account's device key (nothing is stored then). Then the
    // tokens, the user name and "SyncEnabled" are stored, the content key is
    // derived from the password and the account's salt unless the account is
    // on a device key (a failure there is logged, the sign-in stands), and
    // the token's user becomes the owner. Runs on the global pool; the
    // future finishes as APIClient's futures do.
    QFuture<void> login(const QString& username, const QString& password);
    // Signs out on the caller's thread: the tokens, the user name, the
    // account's keys and the owner id go, "SyncEnabled" turns false and the
    // sync engine stops (on the main thread). onSessionEnded does not run.
    void logout();

    // The integer in the user defaults under ownerUserIdKey.
    std::optional<qint64> ownerUserId() const;
    // Writes (or removes, for none) the owner id, then, on the global pool,
    // the content key's state with this owner and the key version (at least
    // 1) through the installed writer.
    void setOwnerUserId(std::optional<qint64> owner);
    // With no value under ownerUserIdKey and an access token whose user id
    // decodes: stores that id in the user defaults only (no key state).
    void adoptOwnerUserIdIfUnset();

    // The claim `name` of the held access token; none when signed out, when
    // the token is no readable JWT or has no such claim.
    std::optional<QJsonValue> jwtClaim(const QString& name) const;
    // The "exp" claim as a time; none when absent or not a number.
    std::optional<QDateTime> accessTokenExpiry() const;
    // The "user_id" claim of `token`: an integer, or a text holding a decimal
    // integer (optional sign, digits only, no overflow); none otherwise.
    static std::optional<qint64> userID(const QString& token);

private:
    std::shared_ptr<TokenStore> tokenStore() const;
    void removeToken(const QString& account);
    void runOnSessionEnded();
    // What the session's end does to sync unless replaced: "SyncEnabled"
    // false and the engine stopped.
    std::function<void()> syncEnd() const;
    // The sign-in after the caller's thread; throws what fails it.
    void signIn(const QString& username, const SecureBytes& password);
    void deriveContentKey(const SecureBytes& password, const ContentKeys& keys);

    mutable std::mutex m_lock;
    std::optional<SecureBytes> m_accessToken;
    std::optional<SecureBytes> m_refreshToken;
    std::shared_ptr<TokenStore> m_tokens;
    KeyStateWriter m_keyStateWriter;
    ContentKeys m_contentKeys;
    std::function<void()> m_syncEngineStop;
    std::function<void()> m_onSessionEnded;
};
