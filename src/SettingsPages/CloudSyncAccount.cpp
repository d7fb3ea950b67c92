#include "CloudSyncViewController.h"

#include "Keys/E2EEManager.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/SecureBytes.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"
#include "SettingsPages/CloudSyncAction.h"
#include "SettingsPages/CloudSyncErrorText.h"
#include "Sync/SyncService.h"

#include <memory>

// Sign-in, registration, sign-out, account deletion, key restore, the sync
// settings and the wipe with its full re-upload. The account's work goes on
// when the page is gone (a sign-in still starts the engine, a deleted
// account is still signed out, a wipe still re-uploads); only the replies
// are dropped then.

namespace {

const QString serverURLKey = QStringLiteral("SyncServerURL");

QString field(const char* name)
{
    return QString::fromLatin1(name);
}

// The credentials of "login" and "register"; none when one is missing.
struct Credentials {
    QString server;
    QString username;
    QString password;
};

std::optional<Credentials> credentialsOf(const QJsonObject& body)
{
    std::optional<QString> server = CloudSyncAction::text(body, field("server"));
    std::optional<QString> username = CloudSyncAction::text(body, field("username"));
    std::optional<QString> password = CloudSyncAction::text(body, field("password"));
    if (!server || !username || !password) {
        if (password)
            SecureBytes::wipe(*password);
        return std::nullopt;
    }
    return Credentials{*server, *username, *password};
}

// The password kept for a later step, as bytes that are wiped when the last
// step lets go of them; the text it came from is wiped at once.
std::shared_ptr<const SecureBytes> keep(QString& password)
{
    QByteArray bytes = password.toUtf8();
    SecureBytes::wipe(password);
    return std::make_shared<const SecureBytes>(SecureBytes::takeAndWipe(bytes));
}

// Signs in with a kept password; the working text is wiped once handed on.
QFuture<void> signIn(const QString& username, const SecureBytes& password)
{
    QString text = QString::fromUtf8(password.view());
    QFuture<void> future = AuthManager::shared().login(username, text);
    SecureBytes::wipe(text);
    return future;
}

} // namespace

void CloudSyncViewController::handleLogin(const QJsonObject& body)
{
    std::optional<Credentials> credentials = credentialsOf(body);
    if (!credentials) {
        LOG(QStringLiteral("[CloudSync] handleLogin: missing fields"));
        return;
    }
    LOG(QStringLiteral("[CloudSync] Login attempt: ") + credentials->username + QStringLiteral(" @ ")
        + credentials->server);
    UserDefaults::shared().set(serverURLKey, credentials->server);
    const std::shared_ptr<const SecureBytes> password = keep(credentials->password);
    QPointer<CloudSyncViewController> self(this);
    signIn(credentials->username, *password).then(QCoreApplication::instance(), [self](QFuture<void> finished) {
        const std::optional<QString> failure = CloudSyncErrorText::of(finished);
        if (failure)
            LOG(QStringLiteral("[CloudSync] Login failed: ") + *failure);
        else
            LOG(QStringLiteral("[CloudSync] Login success"));
        finishSignIn(self, failure);
    });
}

void CloudSyncViewController::handleRegister(const QJsonObject& body)
{
    std::optional<Credentials> credentials = credentialsOf(body);
    if (!credentials)
        return;
    UserDefaults::shared().set(serverURLKey, credentials->server);
    QFuture<RegisterResponse> registered =
        APIClient::shared().registerAccount(credentials->username, credentials->password);
    const std::shared_ptr<const SecureBytes> password = keep(credentials->password);
    QPointer<CloudSyncViewController> self(this);
    registered.then(QCoreApplication::instance(),
                    [self, username = credentials->username, password](QFuture<RegisterResponse> finished) {
                        if (const std::optional<QString> failure = CloudSyncErrorText::of(finished)) {
                            finishSignIn(self, failure);
                            return;
                        }
                        signIn(username, *password).then(QCoreApplication::instance(), [self](QFuture<void> signedIn) {
                            finishSignIn(self, CloudSyncErrorText::of(signedIn));
                        });
                    });
}

void CloudSyncViewController::finishSignIn(const QPointer<CloudSyncViewController>& page,
                                           const std::optional<QString>& failure)
{
    if (failure) {
        if (page)
            page->reply(QStringLiteral("authResult"), {false, *failure});
        return;
    }
    SyncService::shared().start();
    if (!page)
        return;
    page->reply(QStringLiteral("authResult"), {true, QJsonValue::Null});
    page->sendAuthState();
    page->sendSyncStatus();
}

void CloudSyncViewController::handleLogout()
{
    AuthManager::shared().logout();
    SyncService::shared().stop();
    sendAuthState();
    sendSyncStatus();
}

void CloudSyncViewController::handleDeleteAccount(const QJsonObject& body)
{
    QString password = CloudSyncAction::text(body, field("password")).value_or(QString());
    QFuture<void> deleted = APIClient::shared().deleteAccount(password);
    SecureBytes::wipe(password);
    QPointer<CloudSyncViewController> self(this);
    deleted.then(QCoreApplication::instance(), [self](QFuture<void> finished) {
        if (const std::optional<QString> failure = CloudSyncErrorText::of(finished)) {
            if (self)
                self->reply(QStringLiteral("deleteAccountResult"), {false, *failure});
            return;
        }
        // The account is gone from the service: its session goes too.
        AuthManager::shared().logout();
        if (!self)
            return;
        self->reply(QStringLiteral("deleteAccountResult"), {true, QString()});
        self->sendAuthState();
    });
}

void CloudSyncViewController::handleRestoreKey(const QJsonObject& body)
{
    QString code = CloudSyncAction::text(body, field("code")).value_or(QString());
    const bool applied = E2EEManager::shared().importRecoveryCode(code);
    SecureBytes::wipe(code);
    if (applied)
        SyncService::shared().start();
    reply(QStringLiteral("restoreKeyResult"), {applied, QString()});
}

void CloudSyncViewController::handleSetSyncConfig(const QJsonObject& body)
{
    const std::optional<QString> key = CloudSyncAction::text(body, field("key"));
    if (!key)
        return;
    if (*key == serverURLKey) {
        if (const std::optional<QString> value = CloudSyncAction::text(body, field("value")))
            UserDefaults::shared().set(serverURLKey, *value);
    } else if (*key == AuthManager::syncEnabledKey) {
        if (const std::optional<bool> value = CloudSyncAction::flag(body, field("value")))
            UserDefaults::shared().set(AuthManager::syncEnabledKey, *value);
    }
}

void CloudSyncViewController::handleNukeAndResync()
{
    if (SyncConfiguration::serverURL().isEmpty() || !AuthManager::shared().accessToken()) {
        reply(QStringLiteral("syncActionResult"), {false, QStringLiteral("Please login first")});
        return;
    }
    AlertPresenter::Alert alert;
    alert.title = QStringLiteral("Nuke & Re-sync");
    alert.informativeText =
        QStringLiteral("This will DELETE ALL items on the server and re-upload everything from this computer. Continue?");
    alert.style = AlertPresenter::Style::Critical;
    alert.buttons = {QStringLiteral("Nuke & Re-sync"), QStringLiteral("Cancel")};
    alert.cancelButton = 1;
    QPointer<CloudSyncViewController> self(this);
    const int answer = AlertPresenter::runModal(alert);
    if (!self)
        return;
    if (answer != 0) {
        reply(QStringLiteral("syncActionResult"), {false, QStringLiteral("Cancelled")});
        return;
    }
    APIClient::shared()
        .deletePath(QStringLiteral("/items/clear/"))
        .then(QCoreApplication::instance(), [self](QFuture<void> finished) {
            if (const std::optional<QString> failure = CloudSyncErrorText::of(finished)) {
                if (self)
                    self->reply(QStringLiteral("syncActionResult"), {false, *failure});
                return;
            }
            SyncService::shared().performInitialSync();
            if (self)
                self->reply(QStringLiteral("syncActionResult"), {true, QJsonValue::Null});
        });
}
