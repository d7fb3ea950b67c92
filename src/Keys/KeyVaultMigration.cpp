#include "KeyVaultMigration.h"

#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemEvents.h"

#include <QObject>

KeyVaultMigration& KeyVaultMigration::shared()
{
    // Held by a shared pointer that is never released, so that the passes it
    // starts can hold it weakly like any other instance.
    static auto* instance = new std::shared_ptr<KeyVaultMigration>(std::make_shared<KeyVaultMigration>());
    return **instance;
}

KeyVaultMigration::KeyVaultMigration() = default;

KeyVaultMigration::~KeyVaultMigration()
{
    QObject::disconnect(m_sessionConnection);
    QObject::disconnect(m_unlockConnection);
}

bool KeyVaultMigration::allSettled() const
{
    return true;
}

bool KeyVaultMigration::runIfNeeded()
{
    if (Dispatch::isMainThread()) {
        LOG("[KeyVault] migration asked for on the main thread; skipped");
        return false;
    }
    // Passes asked for at the same time do not wait for each other: one runs.
    std::unique_lock lock(m_runLock, std::try_to_lock);
    if (!lock.owns_lock() || m_finished.load())
        return false;
    const QDateTime now = Clock::now();
    if (m_lastRun && m_lastRun->msecsTo(now) < minimumPassInterval * 1000)
        return false;
    m_lastRun = now;
    ++m_passCount;

    // No item is held in an older place, so none is verified or carried.
    const int verified = 0;
    const int carriedForward = 0;
    m_finished.store(allSettled());
    LOG(QStringLiteral("[KeyVault] migration pass: %1 verified, %2 carried forward, done=%3")
            .arg(verified)
            .arg(carriedForward)
            .arg(m_finished.load() ? QStringLiteral("true") : QStringLiteral("false")));
    return true;
}

void KeyVaultMigration::runInBackground()
{
    std::weak_ptr<KeyVaultMigration> weak = weak_from_this();
    Dispatch::globalAsync([weak] {
        if (auto self = weak.lock())
            self->runIfNeeded();
    });
}

void KeyVaultMigration::startObserving()
{
    if (m_observing)
        return;
    m_observing = true;
    SystemEvents& events = SystemEvents::shared();
    m_sessionConnection = QObject::connect(&events, &SystemEvents::sessionDidBecomeActive, [this] { runInBackground(); });
    m_unlockConnection = QObject::connect(&events, &SystemEvents::screenDidUnlock, [this] { runInBackground(); });
}
