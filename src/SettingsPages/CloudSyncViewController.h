#pragma once

#include "PageReply.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <utility>

class WebHost;
class CloudSyncAction;

// The account and sync page, shown by the sync capsule: a local web page
// that posts {action, …} requests to the handler "cloudsync" and is
// answered through calls of its own window functions. The controller is
// thin: the action table, the reports and the services do the work; the
// handlers read the request, call a service and answer.
//
// Threads: requests, the gate's closures and every reply run on the main
// thread. Service calls return futures; their answers come back to the main
// thread behind a QPointer to this controller, so a page gone meanwhile
// drops them (PageReply). Work that must happen whatever the page (a due
// sync start) is written outside that guard.
class CloudSyncViewController : public QWidget {
    Q_OBJECT
public:
    static QString handlerName() { return QStringLiteral("cloudsync"); }

    explicit CloudSyncViewController(QWidget* parent = nullptr);
    ~CloudSyncViewController() override;

    // The page's web host (its engine view is made at first show).
    WebHost* webView() const { return m_webView; }

    // The dispatcher: one request of the page, on the main thread. Public so
    // tests and the web host's handler call the same entry.
    void userContentController(const QJsonValue& body);

    // Every answer to the page goes through here: "window.<function>(…)" with
    // the arguments as JSON values (texts as JSON strings, never spliced into
    // quotes), evaluated in the page; its result and errors are ignored.
    // Dropped when there is no page yet.
    void reply(const QString& function, const QJsonArray& arguments = {});

    // The way back to this page for service answers: replies through
    // reply() on the main thread, only while this controller still exists.
    PageReply pageReply();

    // ---- CloudSyncViewController.cpp: host, dispatcher, the four reports.
    void setupWebView();
    void loadPage();
    void sendAuthState();
    void sendSyncConfig();
    // May be called from any thread: only queues sendSyncStatus on the main
    // thread, behind a QPointer.
    void handleSyncStateChange();
    void sendSyncStatus();
    void sendStats();

    // ---- CloudSyncAccount.cpp: sign-in, account and sync actions.
    void handleLogin(const QJsonObject& body);
    void handleRegister(const QJsonObject& body);
    void handleLogout();
    void handleDeleteAccount(const QJsonObject& body);
    void handleRestoreKey(const QJsonObject& body);
    void handleSetSyncConfig(const QJsonObject& body);
    void handleNukeAndResync();

    // ---- CloudSyncPassword.cpp: "changePassword".
    void handleChangePassword(const QJsonObject& body);

    // ---- CloudSyncKeys.cpp: "migrateToDeviceKey", "rotateKey".
    void handleMigrateToDeviceKey();
    void handleRotateKey();

    // ---- CloudSyncVault.cpp: "pairDevice", "restoreImages", "getVaultState",
    // "getIdentity", "setVaultEnabled".
    void handlePairDevice();
    void handleRestoreImages();
    void handleGetVaultState();
    void handleGetIdentity();
    void handleSetVaultEnabled(const QJsonObject& body);

private:
    // Runs the handler an action names, with the request's body.
    void run(const CloudSyncAction& action, const QJsonObject& body);
    // Sign-in and registration end here: on success the engine starts
    // whether or not the page is still there, then the page hears it.
    static void finishSignIn(const QPointer<CloudSyncViewController>& page, const std::optional<QString>& failure);

    WebHost* m_webView = nullptr;
    // Subscription to "SyncServiceStateDidChange".
    quint64 m_stateObserver = 0;
};
