#pragma once

#include "SettingsPages/HotkeyRecorder.h"

#include <QPointer>
#include <QWidget>
#include <memory>

class AccessLevels;
class SettingsActions;
class SettingsMessage;
class WebHost;

// The Settings page, shown by the gear in the title bar: a local web page
// answered on the handler "settings". Its web view, its schema and its page
// are made when it is first shown, never at launch.
class SettingsViewController : public QWidget {
    Q_OBJECT
public:
    // Notifications this page and the plug-in platform post.
    static inline const QString settingsChangedNotification = QStringLiteral("SettingsChanged");
    static inline const QString pluginBackendStartedNotification = QStringLiteral("PluginBackendStarted");
    static inline const QString pluginBackendFailedNotification = QStringLiteral("PluginBackendFailed");
    static inline const QString pluginUninstalledNotification = QStringLiteral("PluginUninstalled");

    explicit SettingsViewController(QWidget* parent = nullptr);
    ~SettingsViewController() override;

    // Absent until the page is first shown.
    WebHost* webView() const;

protected:
    void showEvent(QShowEvent* event) override;
    // A hot-key recording ends when the page is hidden or left, or its
    // window loses the focus: the next key is then typed somewhere else.
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    void setupWebView();
    void loadSettings();
    void handleOpenFile(const SettingsMessage& message);
    void evaluate(const QString& script);

    QPointer<WebHost> m_webView;
    std::unique_ptr<AccessLevels> m_access;
    std::unique_ptr<SettingsActions> m_actions;
    HotkeyRecorder m_recorder;
};
