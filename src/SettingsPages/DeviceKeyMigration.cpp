/*
 * Replaces the content key with a random one and re-seals the history under it, one queued job per
 * request. The order matters: the current key is saved as the legacy key, then the new key is
 * activated, then the history is rewritten. Failures before activation return no result object,
 * later ones include the recovery code.
 */
#include "DeviceKeyMigration.h"

#include "CloudSyncErrorText.h"
#include "KeyChangeQueue.h"
#include "Platform/SecureBytes.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabaseError.h"
#include "Keys/E2EEManager.h"
#include "Logging/Logger.h"
#include "Platform/Base64.h"

#include <QScopeGuard>

namespace {

QJsonObject migrationResult(const ClipboardManager::ReEncryptionCounts& counts, const QString& recovery)
{
    return {{QStringLiteral("reencrypted"), counts.reEncrypted},
            {QStringLiteral("total"), counts.processed},
            {QStringLiteral("skipped"), counts.skipped},
            {QStringLiteral("recovery"), recovery}};
}

// For failures of the move itself, which are logged; the two early refusals in run build their
// reply directly and leave no log entry.
QJsonArray failed(const QString& text, const QJsonValue& result = QJsonValue::Null)
{
    LOG(QStringLiteral("[CloudSync] Migration failed: ") + text);
    return {false, text, result};
}

} // namespace

QFuture<QJsonArray> DeviceKeyMigration::start(KeyChangeServices services, KeyChangeQueue& queue)
{
    return queue.run([services] { return run(services); });
}

QJsonArray DeviceKeyMigration::run(const KeyChangeServices& services)
{
    E2EEManager& keys = services.keys;
    if (keys.keyVersion() > 1)
        return {false, alreadyDeviceKeyText(), QJsonValue::Null};
    const std::optional<SecureBytes> currentKey = keys.loadContentKey();
    if (!currentKey)
        return {false, noKeyText(), QJsonValue::Null};

    const std::optional<SecureBytes> newKey = keys.generateRandomKey();
    if (!newKey)
        return failed(newKeyNotStoredText());
    // Must come before activation: if saving the old key fails, the move ends here with the
    // content key not yet replaced.
    if (!keys.storeLegacyKey(*currentKey))
        return failed(legacyNotStoredText());
    if (!keys.activateRandomKey(*newKey))
        return failed(newKeyNotStoredText());
    // The code of the key in hand: what the user must keep from now on.
    QString recovery = Base64::encode(newKey->view());
    // Runs on every return from here on. A return value is built before local guards fire, so the
    // replies below still read the intact code.
    const auto wipe = qScopeGuard([&] { SecureBytes::wipe(recovery); });

    ClipboardManager::ReEncryptionCounts counts;
    try {
        counts = services.history.reEncryptAllEvents(*currentKey, *newKey);
    } catch (const DatabaseError& error) {
        // Caught apart from the rest because CloudSyncErrorText has no clause for DatabaseError
        // and would not use its localized text. The empty counts give reencrypted, total and
        // skipped as 0.
        return failed(error.localizedDescription(), migrationResult({}, recovery));
    } catch (...) {
        return failed(CloudSyncErrorText::of(std::current_exception()), migrationResult({}, recovery));
    }
    LOG(QStringLiteral("[CloudSync] Migrated: reencrypted %1/%2, skipped %3")
            .arg(counts.reEncrypted)
            .arg(counts.processed)
            .arg(counts.skipped));
    // Reached only once the history is re-sealed, so a failed move starts no sync. The callback is
    // optional and is posted to the main thread because this code runs off it.
    if (services.startSync)
        Dispatch::mainAsync(services.startSync);
    return {true, QJsonValue::Null, migrationResult(counts, recovery)};
}
