#include "SyncService.h"

#include "Keys/DeviceIdentity.h"
#include "Keys/IdentityRequestSigner.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/WebSocketClient.h"
#include "SyncApplication.h"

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

namespace {
SyncApplication* installedApplication = nullptr;

// The owed blobs as stored: a dictionary whose values are all texts, else
// nothing at all.
QHash<QString, QString> storedPendingBlobEnvelopes()
{
    const std::optional<QVariantMap> stored =
        UserDefaults::shared().dictionary(QString::fromLatin1(SyncService::pendingBlobEnvelopesKey));
    if (!stored)
        return {};
    QHash<QString, QString> envelopes;
    for (auto entry = stored->cbegin(); entry != stored->cend(); ++entry) {
        if (entry.value().metaType().id() != QMetaType::QString)
            return {};
        envelopes.insert(entry.key(), entry.value().toString());
    }
    return envelopes;
}
} // namespace

void SyncService::setApplication(SyncApplication* application)
{
    installedApplication = application;
}

SyncApplication& SyncService::application()
{
    static SyncApplication none;
    return installedApplication ? *installedApplication : none;
}

SyncService::SyncService()
    : m_webSocket(std::make_unique<WebSocketClient>()), m_pendingBlobEnvelopes(storedPendingBlobEnvelopes())
{
    m_webSocket->setDelegate(this);
    // The service client signs its requests with this machine's identity key.
    IdentityRequestSigner::install();
    // The first use may come from a background write; the timer's slot must
    // still run on the main thread.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
    {
        moveToThread(app->thread());
        m_webSocket->moveToThread(app->thread());
    }
}

SyncService::~SyncService() = default;

WebSocketClient& SyncService::webSocket()
{
    return *m_webSocket;
}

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
    // While sync pauses on the stand-in database, or the push waits for a
    // key, the capsule keeps saying why rather than "connected" after every
    // pull; so it does, once envelopes were skipped for their size or as
    // unreadable.
    if (m_pausedOnFallback && state.kind == State::Kind::connected) {
        state = pausedOnFallbackState();
    } else if (m_pushHeldForKey && state.kind == State::Kind::connected) {
        m_stateBeforeHold = state;
        state = pushHeldState();
    } else if ((m_skippedEnvelopes > 0 || m_unreadableEnvelopes > 0) && state.kind == State::Kind::connected) {
        QStringList texts;
        if (m_skippedEnvelopes > 0)
            texts << skippedEnvelopesMessage(m_skippedEnvelopes, APIClient::shared().maxJSONBytes.load());
        if (m_unreadableEnvelopes > 0)
            texts << unreadableEnvelopesMessage(m_unreadableEnvelopes);
        state = {State::Kind::error, texts.join(QStringLiteral("; "))};
    }
    m_state = std::move(state);
    m_syncProgress = std::move(syncProgress);
    NotificationCenter::shared().post(QString::fromLatin1(stateDidChangeNotification));
}

void SyncService::pushUnsynced()
{
    ++m_firedPushes;
    pushUnsyncedItems();
}

