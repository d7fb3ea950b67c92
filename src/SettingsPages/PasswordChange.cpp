/*
 * Changes the account password on a worker queue and turns the outcome into the reply arguments
 * for the page. The key version picks the road: from 2 on only the service is asked, below that
 * the content key and the stored history move to the new password as well. That second road has a
 * fixed order: derive both keys, change at the service, store the new key, re-seal the rows, start
 * the sync. Failures travel as exceptions up to run(), which makes them text.
 */
#include "PasswordChange.h"

#include "CloudSyncErrorText.h"
#include "KeyChangeQueue.h"
#include "Platform/SecureBytes.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseError.h"
#include "Keys/E2EEManager.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"
#include "Service/APIClient.h"

#include <QScopeGuard>
#include <stdexcept>

namespace {

// An absent field reads as undefined and so fails the same test as a number or null. An empty text
// passes and yields a buffer that is present but empty.
std::optional<SecureBytes> passwordField(const QJsonObject& body, QLatin1StringView key)
{
    const QJsonValue value = body.value(key);
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString();
    QByteArray utf8 = text.toUtf8();
    SecureBytes::wipe(text);
    return SecureBytes::takeAndWipe(utf8);
}

// Turns a missing key into an exception, so callers can use the result without a check.
SecureBytes derived(E2EEManager& keys, const QString& password, QByteArrayView salt)
{
    std::optional<SecureBytes> key = keys.deriveKey(password, salt);
    if (!key)
        throw std::runtime_error("The key could not be derived from the password.");
    return std::move(*key);
}

} // namespace

std::optional<PasswordChange> PasswordChange::fromRequest(const QJsonObject& body)
{
    std::optional<SecureBytes> oldPassword = passwordField(body, QLatin1StringView("oldPassword"));
    std::optional<SecureBytes> newPassword = passwordField(body, QLatin1StringView("newPassword"));
    if (!oldPassword || !newPassword)
        return std::nullopt;
    return PasswordChange(std::move(*oldPassword), std::move(*newPassword));
}

PasswordChange::PasswordChange(SecureBytes oldPassword, SecureBytes newPassword)
    : m_oldPassword(std::move(oldPassword)), m_newPassword(std::move(newPassword))
{
}

QFuture<QJsonArray> PasswordChange::start(PasswordChange change, KeyChangeServices services, KeyChangeQueue& queue)
{
    // The queued work holds the passwords through one shared object, so the resets below empty the
    // only instance it uses.
    auto shared = std::make_shared<PasswordChange>(std::move(change));
    return queue.run([shared, services] {
        QJsonArray reply = shared->run(services);
        // The passwords go as soon as the run ends, not when Qt drops the
        // queued work.
        shared->m_oldPassword.reset();
        shared->m_newPassword.reset();
        return reply;
    });
}

QJsonArray PasswordChange::run(const KeyChangeServices& services)
{
    try {
        if (services.keys.keyVersion() >= 2) {
            changeAtService(services);
            LOG("[CloudSync] Password changed on server (v2: keys untouched)");
        } else {
            changeWithPasswordKey(services);
        }
        return {true, QJsonValue::Null};
    } catch (...) {
        // Everything thrown ends here as text, so the future delivers an ordinary {false, text}
        // reply instead of an exception.
        const QString text = CloudSyncErrorText::of(std::current_exception());
        LOG(QStringLiteral("[CloudSync] Password change failed: ") + text);
        return {false, text};
    }
}

void PasswordChange::changeAtService(const KeyChangeServices& services)
{
    QString oldPassword = QString::fromUtf8(m_oldPassword.view());
    QString newPassword = QString::fromUtf8(m_newPassword.view());
    // The guard also runs when the service call throws, so the plain-text copies do not outlast a
    // refusal.
    const auto wipe = qScopeGuard([&] {
        SecureBytes::wipe(oldPassword);
        SecureBytes::wipe(newPassword);
    });
    // Blocks this thread until the service has answered, which is why run() must stay off the GUI
    // thread.
    APIClient::awaitResult(services.api.changePassword(oldPassword, newPassword));
}

void PasswordChange::changeWithPasswordKey(const KeyChangeServices& services)
{
    // Both keys use the salt the service holds for the account; a salt that does not decode ends
    // the change before anything is altered.
    const APIClient::SaltResponse answer = APIClient::awaitResult(services.api.fetchSalt());
    const std::optional<QByteArray> salt = Base64::decode(answer.salt);
    if (!salt)
        throw std::runtime_error("Invalid base64 salt");

    E2EEManager& keys = services.keys;
    QString oldPassword = QString::fromUtf8(m_oldPassword.view());
    QString newPassword = QString::fromUtf8(m_newPassword.view());
    const auto wipe = qScopeGuard([&] {
        SecureBytes::wipe(oldPassword);
        SecureBytes::wipe(newPassword);
    });
    // Both keys are derived before the service is asked, so a failed derivation leaves password,
    // stored key and rows as they were.
    const SecureBytes oldKey = derived(keys, oldPassword, *salt);
    const SecureBytes newKey = derived(keys, newPassword, *salt);

    // From here on the service has the new password. Later failures put back only the local key,
    // not the password.
    changeAtService(services);
    LOG("[CloudSync] Password changed on server");

    // The rows are under the old key again (or still): so is the content key.
    const auto restoreOldKey = [&] {
        // Deriving from the old password with the same salt gives the old key again. A failure
        // here is only logged, so the error that led here is the one reported.
        if (!keys.deriveAndStoreKey(oldPassword, *salt))
            LOG("[CloudSync] The previous key could not be stored back");
    };

    // The key first: rows re-sealed under a key this machine does not hold
    // would be lost. The replaced key is kept aside by the manager.
    if (!keys.deriveAndStoreKey(newPassword, *salt)) {
        // The old key is stored again even though storing the new one failed, so the content key
        // matches the rows, which have not been touched yet.
        restoreOldKey();
        throw std::runtime_error(
            "The password was changed, but the new key could not be stored on this computer; your items stay under the "
            "old key.");
    }

    ClipboardManager::ReEncryptionCounts counts;
    try {
        // Needs both keys: each row is opened with the old one and sealed with the new one.
        counts = services.history.reEncryptAllEvents(oldKey, newKey);
    } catch (const std::exception& error) {
        // The write was undone; the old key goes back before the page hears
        // of the failure.
        restoreOldKey();
        // A database error is rethrown with its localized text as the message, since run() builds
        // the page's reply from the exception.
        if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
            throw std::runtime_error(database->localizedDescription().toStdString());
        // The bare throw keeps the original exception type for CloudSyncErrorText.
        throw;
    }
    LOG(QStringLiteral("[CloudSync] Re-encrypted %1/%2 events").arg(counts.reEncrypted).arg(counts.processed));
    // Reached only once key and rows agree on the new password. The hook may be empty, and it is
    // posted because this code runs on a worker.
    if (services.startSync)
        Dispatch::mainAsync(services.startSync);
}
