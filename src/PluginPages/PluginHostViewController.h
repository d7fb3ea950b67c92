#pragma once

#include "Platform/NotificationCenter.h"
#include "Plugins/PluginManifest.h"

#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class PluginBridge;
#include "Platform/WebHost.h"

// The page of a plug-in's tab: the plug-in's own page in a web view, served
// from the plug-in's folder under its own origin, with the page scripts and
// the page bridge. Everything is built when the tab is first shown, so a tab
// never opened starts no renderer.
class PluginHostViewController : public QWidget {
    Q_OBJECT
public:
    // Where the page learns its back end's port from once the tab opens;
    // unset, the ports the plug-in manager keeps (tests set their own).
    static inline std::function<std::optional<qint64>(const QString& pluginId)> backendPortLookup;
    // How long after the page is set up a known port is handed to it.
    static constexpr int backendPortDelayMs = 500;
    // The disk profile all plug-in pages share.
    static QString profileName() { return QStringLiteral("Plugins"); }

    PluginHostViewController(const QString& pluginId, const PluginManifest& manifest, QWidget* parent = nullptr);
    ~PluginHostViewController() override;

    QString pluginId() const { return m_pluginId; }
    const PluginManifest& manifest() const { return m_manifest; }
    WebHost* webView() const { return m_webView; }
    std::shared_ptr<PluginBridge> bridge() const { return m_bridge; }

    void backendDidStart(const QVariantMap& userInfo);
    void injectBackendPort(qint64 port);
    void filesDataDidChange();
    void claudeDataDidChange(const QVariantMap& userInfo);
    void setupWebView();
    void loadPlugin();
    // The page's "console" and "pluginRecover" messages. "pluginRecover" is
    // the recovery page's: the plug-in's own page cannot reinstall anything.
    void userContentController(const QString& name, const QJsonValue& body);
    // Whether the tab shows its recovery page rather than the plug-in's.
    bool showsRecoveryPage() const { return m_showsRecoveryPage; }

    // The page shown when the plug-in's page cannot load; both texts are
    // escaped for HTML.
    static QString recoveryPage(const QString& lead, const QString& detail);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void viewDidLoad();
    // The page and its bridge go: nothing it posts is handled any more and
    // the bridge leaves the registry. Before a plug-in's files, origin or
    // grants change, so its calls are answered only under the standing it
    // was made with.
    void takePageDown();
    // After such a change: a new page, with a new bridge, for the copy now
    // installed.
    void bringPageBack();
    // Injects the port now, or once the page has finished loading.
    void handPortToPage(qint64 port);
    // Whether the page may read the channel a push tells it about.
    bool mayHearOf(const QString& channel) const;

    const QString m_pluginId;
    PluginManifest m_manifest;
    QPointer<WebHost> m_webView;
    std::shared_ptr<PluginBridge> m_bridge;
    QList<NotificationCenter::Token> m_observers;
    bool m_loaded = false;
    // Cleared when the page is taken down: what its web view still
    // delivers afterwards is dropped.
    std::shared_ptr<bool> m_pageLive;
    bool m_showsRecoveryPage = false;
    // The tab's own reinstall is under way: it builds the page again itself.
    bool m_reinstalling = false;
    bool m_pageLoaded = false;
    std::optional<qint64> m_portAfterLoad;
};
