#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QTimer;

// What the set-up window's permissions page does, without its widgets: the
// rows and their checks and requests, the poll while the user is away in a
// prompt, and completion. Main thread only.
class PermissionsOnboarding : public QObject {
    Q_OBJECT
public:
    enum class PermissionStatus { notChecked, granted, denied, notApplicable };

    struct PermissionItem {
        QString name;
        QString description;
        QString icon;
        PermissionStatus status = PermissionStatus::notChecked;
        std::function<bool()> check;
        std::function<void()> request;
        // Why the row's last request got nothing, shown in the row; empty
        // otherwise and once the row is granted.
        QString note = {};
    };

    explicit PermissionsOnboarding(bool appStoreBuild, QObject* parent = nullptr);
    ~PermissionsOnboarding() override;

    const QList<PermissionItem>& permissions() const { return m_permissions; }

    void setupPermissions();
    void checkAllPermissions();
    void updateStatus();
    void startPermissionPolling();
    // One tick of the poll.
    void checkForChanges();
    bool isPolling() const { return !m_permissionCheckTimer.isNull(); }

    // A row's button; a tag outside the rows does nothing.
    void grantPermissionClicked(int tag);
    // Continue and Skip alike.
    void completeSetup();

    void requestAccessibility();
    void requestMicrophone();
    void requestAppManagement();
    void requestHelperFileAccess();
    bool probeAppManagement() const;
    bool helperCheck() const;

    // What updateStatus decided.
    bool continueEnabled() const { return m_continueEnabled; }
    QString statusText() const { return m_statusText; }
    // The status line follows the rows: all granted (green), nothing
    // granted, Accessibility still to grant, or the rows still to grant.
    bool statusIsPositive() const { return m_statusIsPositive; }

    static QString symbol(PermissionStatus status);

    static inline const QString accessibilitySettingsURL =
        QStringLiteral("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility");
    static inline const QString appManagementSettingsURL =
        QStringLiteral("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AppManagement");

    // The helper's bundle at its fixed install location; tests point it at a
    // folder of their own.
    QString helperBundlePath = QStringLiteral("/Applications/ZephraxisHelper.app");

    // Intervals; tests shorten them.
    static constexpr int pollDelayMs = 500;
    int pollIntervalMs = pollDelayMs;
    static constexpr int helperRevealDelayMs = 1000;
    int helperRevealIntervalMs = helperRevealDelayMs;
    static constexpr int helperPromptsDelayMs = 30'000;
    int helperPromptsIntervalMs = helperPromptsDelayMs;

    // Closes the window showing the page; set by the page.
    std::function<void()> closeWindow;

signals:
    // The rows' states or the status line changed: repaint them.
    void permissionsChanged();

private:
    void invalidateTimer();

    bool appStoreBuild;
    QList<PermissionItem> m_permissions;
    QPointer<QTimer> m_permissionCheckTimer;
    bool m_continueEnabled = false;
    QString m_statusText = QStringLiteral("Click on permissions to grant access");
    bool m_statusIsPositive = false;
};
