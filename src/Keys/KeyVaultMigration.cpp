/*
 * Copies items from the login store into the vault and marks them verified one by one. Events lead
 * through startObserving and runInBackground to runIfNeeded, whose checks decide whether a pass
 * goes ahead. A pass calls migrate for each account and ends with allSettled, whose answer can
 * stop further passes by this instance. The run lock keeps passes from overlapping, while the
 * finished flag is atomic so that it can be read during one.
 */
#include "KeyVaultMigration.h"

#include "Keys/KeyVault.h"
#include "Keys/LegacyKeychain.h"
#include "Keys/VaultKeychain.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/SessionPresence.h"
#include "Platform/SystemEvents.h"

#include <QGuiApplication>
#include <QSet>

namespace {

QString itemName(const QString& service, const QString& account)
{
    return QStringLiteral("[KeyVault] ") + service + QLatin1Char('/') + account;
}

} // namespace

KeyVaultMigration& KeyVaultMigration::shared()
{
    // Held by a shared pointer that is never released, so that the passes it
    // starts can hold it weakly like any other instance.
    static auto* instance = new std::shared_ptr<KeyVaultMigration>(std::make_shared<KeyVaultMigration>());
    return **instance;
}

const QStringList& KeyVaultMigration::services()
{
    static const QStringList names{
        QStringLiteral("pro.korvinta.Quarvelline.e2ee"),     QStringLiteral("pro.korvinta.Quarvelline.devicekey"),
        QStringLiteral("pro.korvinta.Quarvelline.identity"), QStringLiteral("pro.korvinta.Quarvelline.sync"),
        QStringLiteral("pro.korvinta.Quarvelline.groq"),
    };
    return names;
}

const QHash<QString, KeyVaultMigration::CataloguedService>& KeyVaultMigration::catalogue()
{
    static const QHash<QString, CataloguedService> known = [] {
        // Matched to services() by position, so both lists must change together: index 1, the
        // devicekey service, gets p256-private. A service added without a row here would take
        // accounts.at(i) out of range.
        const QList<QStringList> accounts{
            {QStringLiteral("encryptionKey"), QStringLiteral("encryptionKeyLegacy"), QStringLiteral("keyring"),
             QStringLiteral("activeEpoch"), QStringLiteral("keyState")},
            {QStringLiteral("p256-private")},
            {QStringLiteral("ed25519-seed"), QStringLiteral("x25519-private")},
            {QStringLiteral("accessToken"), QStringLiteral("refreshToken")},
            {QStringLiteral("apiKey")},
        };
        QHash<QString, CataloguedService> byService;
        for (qsizetype i = 0; i < services().size(); ++i) {
            const QString& service = services().at(i);
            byService.insert(service, {accounts.at(i), KeyVault::keyClass(service)});
        }
        return byService;
    }();
    return known;
}

// The function-local statics are shared by every instance built this way and never deleted, which
// meets the other constructor's rule that stores and probe outlive the migration.
KeyVaultMigration::KeyVaultMigration()
    : KeyVaultMigration(
          []() -> RawKeychain& {
              static auto* legacy = new LegacyKeychain;
              return *legacy;
          }(),
          []() -> RawKeychain& {
              static auto* vault = new VaultKeychain;
              return *vault;
          }(),
          VerificationMarkers(),
          []() -> const PresenceProbe& {
              static auto* presence = new SessionPresence;
              return *presence;
          }(),
          &Clock::now)
{
}

KeyVaultMigration::KeyVaultMigration(RawKeychain& legacy, RawKeychain& vault, VerificationMarkers markers,
                                     const PresenceProbe& presence, std::function<QDateTime()> now)
    : m_legacy(legacy), m_vault(vault), m_markers(markers), m_presence(presence), m_now(std::move(now))
{
}

KeyVaultMigration::~KeyVaultMigration()
{
    // Without this the application state slot would go on setting appActive after the instance is
    // gone; only the starting of passes depends on the weak pointer.
    for (const QMetaObject::Connection& connection : std::as_const(m_connections))
        QObject::disconnect(connection);
}

std::optional<QDateTime> KeyVaultMigration::lastRun() const
{
    std::lock_guard guard(m_lastRunLock);
    return m_lastRun;
}

bool KeyVaultMigration::runIfNeeded()
{
    if (Dispatch::isMainThread()) {
        LOG("[KeyVault] migration asked for on the main thread; skipped");
        return false;
    }
    // Passes asked for at the same time do not wait for each other: one runs.
    std::unique_lock lock(m_runLock, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    // Checked under the run lock, so a caller that gets the lock just after another pass sees what
    // that pass concluded.
    if (m_finished.load() || KeyVault::entitlementMissing())
        return false;
    const QDateTime now = m_now();
    // The first pass has no earlier start and is let through. With the default interval of 60, a
    // request 59,999 ms after the last start is skipped and one at 60,000 ms goes on.
    if (const std::optional<QDateTime> last = lastRun(); last && last->msecsTo(now) < minimumPassInterval * 1000)
        return false;
    // Asked before the start time is recorded, so a request made while the user is away does not
    // use up the interval and the next event can try at once.
    if (!m_presence.isPresent())
        return false;
    {
        std::lock_guard guard(m_lastRunLock);
        m_lastRun = now;
    }

    int verified = 0;
    int carriedForward = 0;
    for (const QString& service : services()) {
        const QStringList catalogued = catalogue().value(service).accounts;
        // Catalogued accounts are tried even when neither store lists them, and listing adds the
        // names the catalogue does not know. The set drops names that turn up in more than one
        // place.
        QSet<QString> accounts(catalogued.cbegin(), catalogued.cend());
        for (const QString& account : m_legacy.list(service))
            accounts.insert(account);
        for (const QString& account : m_vault.list(service))
            accounts.insert(account);
        QStringList ordered(accounts.cbegin(), accounts.cend());
        // A QSet has no fixed order; sorting makes passes walk the accounts in the same sequence.
        ordered.sort();
        for (const QString& account : std::as_const(ordered)) {
            switch (migrate(service, account).kind()) {
            case MigrationOutcome::Kind::failed:
                break;
            case MigrationOutcome::Kind::verified:
                ++verified;
                break;
            case MigrationOutcome::Kind::carriedForward:
                ++carriedForward;
                break;
            case MigrationOutcome::Kind::entitlementMissing:
                // A refusal concerns the whole process, not this item, so the remaining accounts,
                // the settled check and the summary are all dropped. The start time stays
                // recorded.
                return true;
            }
        }
    }

    // Asks the stores again instead of counting failures: a catalogued account absent from both
    // fails in migrate with itemNotFound, yet counts as settled here.
    m_finished.store(allSettled());
    LOG(QStringLiteral("[KeyVault] migration pass: %1 verified, %2 carried forward, done=%3")
            .arg(verified)
            .arg(carriedForward)
            .arg(m_finished.load() ? QStringLiteral("true") : QStringLiteral("false")));
    return true;
}

MigrationOutcome KeyVaultMigration::migrate(const QString& service, const QString& account)
{
    // The marker is final: neither store is read again, so login bytes that change after it was
    // set are not carried over.
    if (m_markers.isVerified(service, account))
        return MigrationOutcome::verified();
    const VaultItem item = KeyVault::item(service, account);

    const KeychainRead vaulted = m_vault.read(item);
    // An unavailable vault says nothing about what it holds, so nothing is written on the strength
    // of that answer. Only missingEntitlement ends the pass; other statuses fail this item alone.
    if (vaulted.isUnavailable()) {
        if (vaulted.status() == KeychainStatus::missingEntitlement)
            return MigrationOutcome::entitlementMissing();
        return MigrationOutcome::failed(vaulted.status());
    }
    const KeychainRead login = m_legacy.read(item);

    if (vaulted.isNotFound()) {
        if (login.isUnavailable())
            return MigrationOutcome::failed(login.status());
        if (login.isNotFound())
            return MigrationOutcome::failed(KeychainStatus::itemNotFound);
        const OSStatus added = m_vault.add(login.bytes(), item);
        if (added == KeychainStatus::success) {
            // A successful add is not enough for the marker: the item must read back with the same
            // bytes. On a mismatch it stays unmarked, so a later pass looks at both stores again.
            const KeychainRead copy = m_vault.read(item);
            if (copy.isFound() && copy.bytes() == login.bytes()) {
                m_markers.setVerified(service, account);
                return MigrationOutcome::verified();
            }
            LOG(itemName(service, account) +
                QStringLiteral(" did not read back; the login keychain item stays in use"));
            return MigrationOutcome::failed(KeychainStatus::io);
        }
        if (added == KeychainStatus::duplicateItem) {
            // Another writer put the item there in between: it counts only
            // when it holds the same bytes, and stays unmarked until a pass
            // finds both stores agreeing.
            const KeychainRead other = m_vault.read(item);
            if (other.isFound() && other.bytes() == login.bytes())
                return MigrationOutcome::verified();
            return MigrationOutcome::failed(KeychainStatus::duplicateItem);
        }
        if (added == KeychainStatus::missingEntitlement)
            return MigrationOutcome::entitlementMissing();
        return MigrationOutcome::failed(added);
    }

    if (!login.isFound() || login.bytes() == vaulted.bytes()) {
        m_markers.setVerified(service, account);
        return MigrationOutcome::verified();
    }

    // The stores differ: the vault's bytes are saved aside (and proven there)
    // before the login store's bytes replace them.
    const VaultItem aside =
        KeyVault::item(service, account + QStringLiteral(".vault-") + QString::number(m_now().toSecsSinceEpoch()));
    // The name ends in the current epoch second: keyring at 1700000000 is saved as
    // keyring.vault-1700000000. A refused add, such as a duplicate name within the same second, is
    // accepted if the item there already holds exactly these bytes. Otherwise the method returns
    // before the vault's item is touched.
    if (const OSStatus saved = m_vault.add(vaulted.bytes(), aside); saved != KeychainStatus::success) {
        const KeychainRead kept = m_vault.read(aside);
        if (!kept.isFound() || kept.bytes() != vaulted.bytes())
            return MigrationOutcome::failed(saved);
    }
    // Failures from here on return before the marker is set, so a later pass compares the stores
    // again.
    if (const OSStatus updated = m_vault.update(login.bytes(), item); updated != KeychainStatus::success)
        return MigrationOutcome::failed(updated);
    const KeychainRead copy = m_vault.read(item);
    if (!copy.isFound() || copy.bytes() != login.bytes())
        return MigrationOutcome::failed(KeychainStatus::io);
    LOG(itemName(service, account) + QStringLiteral(": the login keychain held other bytes; kept both"));
    m_markers.setVerified(service, account);
    return MigrationOutcome::carriedForward();
}

bool KeyVaultMigration::allSettled()
{
    for (const QString& service : services()) {
        const CataloguedService known = catalogue().value(service);
        for (const QString& account : known.accounts) {
            if (m_markers.isVerified(service, account))
                continue;
            const VaultItem item{service, account, known.cls};
            // Only notFound from both stores settles an unmarked account. An unavailable answer
            // cannot prove the item absent, so it keeps the migration open for another pass.
            if (!m_legacy.read(item).isNotFound() || !m_vault.read(item).isNotFound())
                return false;
        }
    }
    return true;
}

void KeyVaultMigration::runInBackground()
{
    // A queued pass does not keep the instance alive, but once started it holds it until the pass
    // ends. For an instance not owned by a shared pointer the weak pointer is empty and no pass
    // runs.
    std::weak_ptr<KeyVaultMigration> weak = weak_from_this();
    Dispatch::globalAsync([weak] {
        if (auto self = weak.lock())
            self->runIfNeeded();
    });
}

// Only connects the events; no pass starts until one of them arrives.
void KeyVaultMigration::startObserving()
{
    // Connecting twice would start two passes per event. The flag is a plain bool, hence the
    // single calling thread.
    if (m_observing)
        return;
    m_observing = true;
    const std::weak_ptr<KeyVaultMigration> weak = weak_from_this();
    const auto startPass = [weak] {
        if (auto self = weak.lock())
            self->runInBackground();
    };
    SystemEvents& events = SystemEvents::shared();
    m_connections << QObject::connect(&events, &SystemEvents::sessionDidBecomeActive, startPass)
                  << QObject::connect(&events, &SystemEvents::screensDidWake, startPass)
                  << QObject::connect(&events, &SystemEvents::screenDidUnlock, startPass);
    // The cast gives null without an application object or with a plain QCoreApplication; the
    // three session events above still start passes then.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_connections << QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                                          [startPass](Qt::ApplicationState state) {
                                              const bool active = state == Qt::ApplicationActive;
                                              // Updated on every state change and before a pass is
                                              // queued, so that pass cannot meet the value from
                                              // before the activation.
                                              SessionPresence::appActive().set(active);
                                              if (active)
                                                  startPass();
                                          });
    }
}
