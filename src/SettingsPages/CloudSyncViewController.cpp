/*
 * Hosts the account page in a web view and carries messages both ways. A request enters at
 * userContentController, which checks its form, looks its name up in the action table and either
 * runs it at once or puts the presence gate in front; run then picks the handler. Answers leave
 * through reply, which turns a function name and JSON arguments into a script call. A sync state
 * change takes the same way out without a request: the observer queues sendSyncStatus on the main
 * thread.
 */
#include "CloudSyncViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "Keys/PresenceGate.h"
#include "Kit/PageLook.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Dispatch.h"
#include "Platform/FolderSchemeHandler.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/WebHost.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"
#include "SettingsPages/CloudSyncAction.h"
#include "SettingsPages/CloudSyncStats.h"
#include "SettingsPages/CloudSyncStatus.h"
#include "SettingsPages/PageReplyScript.h"
#include "Sync/SyncService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVBoxLayout>

namespace {

// The account page shares no storage with the plug-in pages.
const QString profileName = QStringLiteral("cloudsync");
// The folder-scheme host that serves the page folder found beside the
// executable.
const QString pageHost = QStringLiteral("cloudsync");
const QString resourcePage = QStringLiteral(":/CloudSync/cloudsync.html");

} // namespace

CloudSyncViewController::CloudSyncViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
    resize(800, 500);
    // The web view has to exist before loadPage, which uses m_webView without a null check.
    setupWebView();
    loadPage();
    QPointer<CloudSyncViewController> self(this);
    m_stateObserver = NotificationCenter::shared().addObserver(
        QString::fromLatin1(SyncService::stateDidChangeNotification), [self](const QVariantMap&) {
            if (self)
                self->handleSyncStateChange();
        });
}

CloudSyncViewController::~CloudSyncViewController()
{
    // The closure's QPointer makes a late call harmless, but without the removal the closure would
    // stay registered in the shared centre after the page is gone.
    NotificationCenter::shared().removeObserver(m_stateObserver);
}

void CloudSyncViewController::setupWebView()
{
    // Passing this as the parent makes the controller own the web host, so the destructor needs no
    // delete for it.
    m_webView = new WebHost(profileName, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_webView);
    // Focus given to the controller goes on to the web view, so key presses reach the page.
    setFocusProxy(m_webView);
    QPointer<CloudSyncViewController> self(this);
    m_webView->addMessageHandler(handlerName(), [self](const QJsonValue& body) {
        if (self)
            self->userContentController(body);
    });
}

void CloudSyncViewController::loadPage()
{
    // A page compiled into the resources wins over one in the folder on disk.
    if (QFile::exists(resourcePage)) {
        // The resource path starts with ":/", so the prefix gives "qrc:/CloudSync/cloudsync.html".
        // Removing the path then leaves just "qrc:" as the origin, which is set before loading
        // starts.
        const QUrl url(QStringLiteral("qrc") + resourcePage);
        m_webView->setConfinedOrigin(url.adjusted(QUrl::RemovePath));
        m_webView->load(url);
        LOG(QStringLiteral("[CloudSync] Loaded cloudsync.html"));
        return;
    }
    const QString folder = QDir(AppPaths::resourcesDirectory()).filePath(QStringLiteral("CloudSync"));
    if (QFileInfo::exists(QDir(folder).filePath(QStringLiteral("cloudsync.html")))) {
        // The host must be tied to its folder before the load below, because the URL names only
        // the host and the file, not where the folder lies.
        FolderSchemeHandler::shared().serve(pageHost, folder);
        QUrl url;
        url.setScheme(WebHost::folderScheme());
        url.setHost(pageHost);
        url.setPath(QStringLiteral("/cloudsync.html"));
        m_webView->setConfinedOrigin(url);
        m_webView->load(url);
        return;
    }
    m_webView->setHtml(QStringLiteral("<h2>Cloud Sync page not found</h2>"));
}

void CloudSyncViewController::reply(const QString& function, const QJsonArray& arguments)
{
    if (m_webView)
        m_webView->evaluateScript(PageReplyScript::call(function, arguments));
}

PageReply CloudSyncViewController::pageReply()
{
    // The raw pointer is used only after PageReply's check that it is alive.
    return PageReply(this, [this](const QString& function, const QJsonArray& arguments) { reply(function, arguments); });
}

void CloudSyncViewController::userContentController(const QJsonValue& body)
{
    const std::optional<QString> name = CloudSyncAction::actionOf(body);
    if (!name) {
        LOG(QStringLiteral("[CloudSync] Invalid message: ") + CloudSyncAction::describeInvalid(body));
        return;
    }
    // Only the name is logged, never the request, which may hold a password. Logging comes before
    // the lookup, so a name the table lacks still leaves a trace although the page gets no answer.
    LOG(QStringLiteral("[CloudSync] Action: ") + *name);
    const std::optional<CloudSyncAction> action = CloudSyncAction::find(*name);
    if (!action)
        return;
    const QJsonObject request = body.toObject();
    if (!action->gate) {
        run(*action, request);
        return;
    }
    QPointer<CloudSyncViewController> self(this);
    const CloudSyncAction::Reply denial = action->denial.value_or(CloudSyncAction::Reply{});
    // The closures own copies of the denial, the action and the request, because the owner may
    // answer after this function has returned and its locals are gone. Each checks the QPointer
    // first, as the page may have been closed while the question was open.
    PresenceGate::gate(
        *action->gate,
        [self, denial] {
            if (self)
                self->reply(denial.function, denial.arguments);
        },
        [self, action = *action, request] {
            if (self)
                self->run(action, request);
        });
}

// Does not look at the action's gate. A caller must have settled that first, as
// userContentController does by calling this directly only for ungated actions and otherwise from
// the gate's second closure.
void CloudSyncViewController::run(const CloudSyncAction& action, const QJsonObject& body)
{
    using H = CloudSyncAction::Handler;
    // With no default case, a compiler that warns about unhandled enumerators points here when a
    // Handler is added without a branch.
    switch (action.handler) {
    case H::login:
        return handleLogin(body);
    case H::registerAccount:
        return handleRegister(body);
    case H::logout:
        return handleLogout();
    case H::getAuthState:
        return sendAuthState();
    case H::getStats:
        return sendStats();
    case H::getSyncConfig:
        return sendSyncConfig();
    case H::setSyncConfig:
        return handleSetSyncConfig(body);
    case H::getSyncStatus:
        return sendSyncStatus();
    case H::nukeAndResync:
        return handleNukeAndResync();
    case H::changePassword:
        return handleChangePassword(body);
    case H::pairDevice:
        return handlePairDevice();
    case H::migrateToDeviceKey:
        return handleMigrateToDeviceKey();
    case H::rotateKey:
        return handleRotateKey();
    case H::deleteAccount:
        return handleDeleteAccount(body);
    case H::restoreKey:
        return handleRestoreKey(body);
    case H::restoreImages:
        return handleRestoreImages();
    case H::getVaultState:
        return handleGetVaultState();
    case H::getIdentity:
        return handleGetIdentity();
    case H::setVaultEnabled:
        return handleSetVaultEnabled(body);
    }
}

void CloudSyncViewController::sendAuthState()
{
    // The presence of an access token alone decides whether the user counts as signed in. The name
    // is read separately from the stored settings, with an empty text when none is stored.
    const bool signedIn = AuthManager::shared().accessToken().has_value();
    const QString username = UserDefaults::shared().string(AuthManager::usernameKey).value_or(QString());
    reply(QStringLiteral("authStateReceived"),
          {QJsonObject{{QStringLiteral("isLoggedIn"), signedIn}, {QStringLiteral("username"), username}}});
}

void CloudSyncViewController::sendSyncConfig()
{
    const bool syncEnabled = UserDefaults::shared().boolValue(AuthManager::syncEnabledKey, false);
    reply(QStringLiteral("syncConfigReceived"), {QJsonObject{{QStringLiteral("serverURL"), SyncConfiguration::serverURL()},
                                                             {QStringLiteral("syncEnabled"), syncEnabled}}});
}

void CloudSyncViewController::handleSyncStateChange()
{
    QPointer<CloudSyncViewController> self(this);
    // Queued even when the caller is already on the main thread. The state is read when the queued
    // call runs, not when the change was announced, so two quick changes may both report the later
    // state.
    Dispatch::mainAsync([self] {
        if (self)
            self->sendSyncStatus();
    });
}

void CloudSyncViewController::sendSyncStatus()
{
    const SyncService& engine = SyncService::shared();
    // The token is checked afresh for each report because an idle engine is labelled "Offline" or
    // "No Sync" depending on it.
    const CloudSyncStatus status = CloudSyncStatus::of(engine.state(), engine.syncProgress(),
                                                       AuthManager::shared().accessToken().has_value());
    if (status.loggedError)
        LOG(QStringLiteral("[CloudSync] Sync error: ") + *status.loggedError);
    reply(QStringLiteral("syncStatusReceived"), {status.toJson()});
}

void CloudSyncViewController::sendStats()
{
    ClipboardManager& clipboard = ClipboardManager::shared();
    // The favourites enter only as a number; text, image and byte totals come from the history
    // snapshot.
    const CloudSyncStats stats = CloudSyncStats::of(clipboard.historySnapshot(),
                                                    qsizetype(clipboard.favoritesSnapshot().size()),
                                                    CloudSyncStats::defaultImagesFolder());
    reply(QStringLiteral("statsReceived"), {stats.toJson(), QJsonValue::Null});
}
