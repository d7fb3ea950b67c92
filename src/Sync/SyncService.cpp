#include "SyncService.h"

#include "Keys/DeviceIdentity.h"
#include "Keys/IdentityRequestSigner.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Service/AuthManager.h"

#include <QCoreApplication>
#include <QPointer>

SyncService& SyncService::shared()
{
    static auto* instance = [] {
        auto* service = new SyncService;
        DeviceIdentity::setReconnectForNewDeviceId([service] { service->reconnectForNewDeviceId(); });
        AuthManager::shared().setSyncEngineStop([service] { service->stop(); });
        return service;
    }();
    return *instance;
}

SyncService::SyncService()
{
    // The service client signs its requests with this machine's identity key.
    IdentityRequestSigner::install();
    // The first use may come from a background write; the timer's slot must
    // still run on the main thread.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

SyncService::~SyncService() = default;

void SyncService::schedulePush()
{
    if (!Dispatch::isMainThread()) {
        // The timer lives on the main thread; the service outlives the queue
        // hop (shared() is never destroyed, test instances are checked).
        QPointer<SyncService> self(this);
        Dispatch::mainAsync([self] {
            if (self)
                self->schedulePush();
        });
        return;
    }
    if (!m_pushTimer) {
        m_pushTimer = std::make_unique<QTimer>();
        m_pushTimer->setSingleShot(true);
        connect(m_pushTimer.get(), &QTimer::timeout, this, &SyncService::pushUnsynced);
    }
    m_pushTimer->stop();
    m_pushTimer->start(pushDebounceIntervalMs);
}

void SyncService::publishState(State state, QString syncProgress)
{
    if (!Dispatch::isMainThread()) {
        QPointer<SyncService> self(this);
        Dispatch::mainAsync([self, state = std::move(state), syncProgress = std::move(syncProgress)]() mutable {
            if (self)
                self->publishState(std::move(state), std::move(syncProgress));
        });
        return;
    }
    m_state = std::move(state);
    m_syncProgress = std::move(syncProgress);
    NotificationCenter::shared().post(QString::fromLatin1(stateDidChangeNotification));
}

void SyncService::pushUnsynced()
{
    ++m_firedPushes;
    // Not started: without a session there is no mailbox to push to, and the
    // unsynced rows stay for the first push after sign-in.
}

void SyncService::start()
{
    LOG("[Sync] The sync engine is not available in this build; nothing is synced");
}

void SyncService::stop()
{
}

void SyncService::reconnectForNewDeviceId()
{
    if (!AuthManager::shared().accessToken())
        return;
    LOG("SyncService: reconnecting under the new device id");
}

void SyncService::requestMissingMedia(std::function<void(int requested)> completion)
{
    if (!completion)
        return;
    Dispatch::mainAsync([completion = std::move(completion)] { completion(0); });
}
