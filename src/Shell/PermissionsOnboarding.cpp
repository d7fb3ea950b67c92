/*
 * Keeps a list of permission rows, each carrying its own check and request function, and derives
 * the status text from them. The rows must be set up before a check can report anything. A click
 * runs the row's request, which usually opens a prompt or the system settings and then starts a
 * poll. When a tick finds a row whose check disagrees with its stored status, all rows are checked
 * again and permissionsChanged is emitted.
 */
#include "PermissionsOnboarding.h"

#include "HelperLink/HelperPermissions.h"
#include "Kit/SystemDialogGuard.h"
#include "Logging/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Permissions.h"
#include "Platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {
// Used by both begin and end of the dialog guard, so the two calls name the same reason.
const QString helperPromptsReason = QStringLiteral("Helper file access prompts");

bool isGranted(const PermissionsOnboarding::PermissionItem& item)
{
    return item.status == PermissionsOnboarding::PermissionStatus::granted;
}
} // namespace

PermissionsOnboarding::PermissionsOnboarding(bool appStoreBuild, QObject* parent)
    : QObject(parent), appStoreBuild(appStoreBuild)
{
}

PermissionsOnboarding::~PermissionsOnboarding()
{
    invalidateTimer();
}

void PermissionsOnboarding::invalidateTimer()
{
    // The tick that stops the poll runs inside the timer's own signal.
    if (QTimer* timer = m_permissionCheckTimer.data()) {
        timer->stop();
        timer->deleteLater();
    }
    // Cleared at once, because the old timer lives on until the event loop deletes it.
    m_permissionCheckTimer = nullptr;
}

QString PermissionsOnboarding::symbol(PermissionStatus status)
{
    switch (status) {
    case PermissionStatus::notChecked:
        return QStringLiteral("○");
    case PermissionStatus::granted:
        return QStringLiteral("✓");
    case PermissionStatus::denied:
        return QStringLiteral("✗");
    case PermissionStatus::notApplicable:
        return QStringLiteral("—");
    }
    return {};
}

void PermissionsOnboarding::setupPermissions()
{
    // Accessibility has to stay first: the status text and the end of polling both look at the
    // first row. The name "Microphone" is also matched when its request is answered.
    m_permissions = {
        {QStringLiteral("Accessibility"), QStringLiteral("Recommended: Enables paste simulation when selecting items"),
         QStringLiteral("⌨"), PermissionStatus::notChecked, [] { return Permissions::isAccessibilityTrusted(); },
         [this] { requestAccessibility(); }},
        {QStringLiteral("Microphone"), QStringLiteral("Optional: Voice recording in Voice tab"), QStringLiteral("◉"),
         PermissionStatus::notChecked,
         [] { return Permissions::microphoneAuthorizationStatus() == Permissions::MicrophoneStatus::authorized; },
         [this] { requestMicrophone(); }},
    };
    if (appStoreBuild)
        return;
    m_permissions.append({QStringLiteral("Helper File Access"),
                          QStringLiteral("Checks which app data and folders the Helper can read. It reads what your "
                                         "user account may read; the check runs when you press this."),
                          QStringLiteral("▤"), PermissionStatus::notChecked, [this] { return helperCheck(); },
                          [this] { requestHelperFileAccess(); }});
    m_permissions.append({QStringLiteral("App Management"),
                          QStringLiteral("Optional: Allows updating companion apps (Helper)"), QStringLiteral("▦"),
                          PermissionStatus::notChecked, [this] { return probeAppManagement(); },
                          [this] { requestAppManagement(); }});
}

bool PermissionsOnboarding::helperCheck() const
{
    // Without the helper nothing is known about its access: the row stays
    // unchecked rather than claiming a grant it cannot see.
    if (!HelperPermissions::shared().isLinkConnected())
        return false;
    return HelperPermissions::shared().state().canReadEverything();
}

// Finds out by trying: it creates a file inside the helper's bundle and removes it again. Polling
// repeats this on each tick that reaches the row, so nothing may be left behind. A missing bundle
// also counts as not granted.
bool PermissionsOnboarding::probeAppManagement() const
{
    const QString contents = helperBundlePath + QStringLiteral("/Contents");
    if (!QFileInfo::exists(contents))
        return false;
    QFile probe(contents + QStringLiteral("/.korvinta_appmgmt_probe"));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    probe.close();
    probe.remove();
    return true;
}

void PermissionsOnboarding::checkAllPermissions()
{
    for (PermissionItem& item : m_permissions) {
        // A failed check gives notChecked, not denied, since a yes or no answer can't tell a
        // refusal from a question never asked.
        item.status = item.check() ? PermissionStatus::granted : PermissionStatus::notChecked;
        // Only a grant clears the note, so the reason for a refusal survives later checks.
        if (isGranted(item))
            item.note.clear();
    }
    updateStatus();
}

void PermissionsOnboarding::updateStatus()
{
    // No permission is required, so setup can continue whatever is missing.
    m_continueEnabled = true;
    QStringList missing;
    for (const PermissionItem& item : m_permissions) {
        if (!isGranted(item))
            missing << item.name;
    }
    const QString recommended = QStringLiteral("Accessibility is optional but recommended for paste simulation");
    // With four rows and only the first two granted, the text is "Not granted yet: Helper File
    // Access, App Management". If Accessibility is missing but another row is granted, the
    // recommendation appears instead of the list. An empty list counts as positive, so first() is
    // not reached without rows.
    m_statusIsPositive = missing.isEmpty();
    if (m_statusIsPositive)
        m_statusText = QStringLiteral("All permissions granted!");
    else if (missing.size() == m_permissions.size())
        m_statusText = QStringLiteral("Nothing granted yet. ") + recommended;
    else if (!isGranted(m_permissions.first()))
        m_statusText = recommended;
    else
        m_statusText = QStringLiteral("Not granted yet: ") + missing.join(QStringLiteral(", "));
    emit permissionsChanged();
}

void PermissionsOnboarding::startPermissionPolling()
{
    // Stops an earlier poll first, so repeated requests don't leave several timers running.
    invalidateTimer();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &PermissionsOnboarding::checkForChanges);
    timer->start(pollIntervalMs);
    m_permissionCheckTimer = timer;
}

void PermissionsOnboarding::checkForChanges()
{
    for (const PermissionItem& item : m_permissions) {
        // Compares the live answer with the stored status; ticks without a change emit nothing.
        if (item.check() == isGranted(item))
            continue;
        checkAllPermissions();
        // Polling ends only on a tick that found a change, and only if Accessibility is granted by
        // then.
        if (isGranted(m_permissions.first()))
            invalidateTimer();
        return;
    }
}

void PermissionsOnboarding::grantPermissionClicked(int tag)
{
    // A tag is a row index; one outside the list is ignored.
    if (tag >= 0 && tag < m_permissions.size())
        m_permissions[tag].request();
}

void PermissionsOnboarding::completeSetup()
{
    // Stored before the window closes and the notification goes out, so whoever reacts to either
    // already finds it set.
    UserDefaults::shared().set(QStringLiteral("SetupComplete"), true);
    if (closeWindow)
        closeWindow();
    NotificationCenter::shared().post(QStringLiteral("SetupComplete"));
}

void PermissionsOnboarding::requestAccessibility()
{
    SystemDialogGuard::shared().begin(QStringLiteral("accessibility prompt"));
    if (Permissions::requestAccessibilityTrust()) {
        checkAllPermissions();
        return;
    }
    Permissions::openSystemSettings(accessibilitySettingsURL);
    startPermissionPolling();
}

void PermissionsOnboarding::requestMicrophone()
{
    SystemDialogGuard::shared().begin(QStringLiteral("microphone prompt"));
    // The next check or tick picks up the state; a refusal says why in the
    // row, since there is no prompt here that would have.
    Permissions::requestMicrophoneAccess([self = QPointer<PermissionsOnboarding>(this)](bool granted) {
        // Ended before the check on self, so the guard is released even if this object is gone
        // when the answer arrives.
        SystemDialogGuard::shared().end(QStringLiteral("microphone prompt"));
        if (!self)
            return;
        // Looks the row up again by name, as the list may have been rebuilt while the prompt was
        // open.
        for (PermissionItem& item : self->m_permissions) {
            if (item.name == QLatin1String("Microphone"))
                item.note = granted ? QString() : Permissions::microphoneMissingReason();
        }
        emit self->permissionsChanged();
        self->startPermissionPolling();
    });
}

void PermissionsOnboarding::requestAppManagement()
{
    SystemDialogGuard::shared().begin(QStringLiteral("app management prompt"));
    // The result is dropped here; the poll's own check updates the row.
    probeAppManagement();
    Permissions::openSystemSettings(appManagementSettingsURL);
    startPermissionPolling();
}

void PermissionsOnboarding::requestHelperFileAccess()
{
    HelperPermissions& helper = HelperPermissions::shared();
    // Returns before the guard begins, since the timer that ends it would not be started.
    if (!helper.isLinkConnected()) {
        LOG("[Permissions] Helper not running; cannot probe file access");
        return;
    }
    SystemDialogGuard::shared().begin(helperPromptsReason);
    helper.requestProbe(true);
    helper.openFullDiskAccessSettings();
    // Both timers hang on objects other than this one, so the reveal and the end of the guard
    // still happen if the onboarding is closed meanwhile.
    QTimer::singleShot(helperRevealIntervalMs, &helper, [&helper] { helper.revealHelperInFinder(); });
    QTimer::singleShot(helperPromptsIntervalMs, qApp, [] { SystemDialogGuard::shared().end(helperPromptsReason); });
    startPermissionPolling();
}
