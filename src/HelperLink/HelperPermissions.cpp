/*
 * Asks the companion helper over the link what it can read, merges each answer into one stored
 * state and offers the Full Disk Access setup when that right is missing. A connect schedules a
 * silent probe; a valid result frame is parsed and applied on a later turn of the event loop,
 * which logs, posts the change and may open the modal offer. Accepting the offer opens the
 * settings, reveals the helper and starts a limited run of follow-up probes, whose answers take
 * the same path. Delayed steps hang on m_pending, so replacing that object cancels them.
 */
#include "HelperPermissions.h"

#include "Kit/SystemDialogGuard.h"
#include "Logging/Logger.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Clock.h"
#include "Platform/FileViewer.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Permissions.h"
#include "Platform/UUIDString.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

namespace {
const QString offerReason = QStringLiteral("Helper permissions offer");

// Runs `work` after `ms` on the main thread unless `owner` is gone by then.
void after(int ms, QObject* owner, std::function<void()> work)
{
    QTimer::singleShot(ms, owner, std::move(work));
}
} // namespace

bool HelperPermissions::State::canReadEverything() const
{
    // Full disk access is enough by itself; without it three granted folders out of four still
    // give false.
    return fullDiskAccess || (appContainer && documents && downloads && desktop);
}

QStringList HelperPermissions::State::missingItems() const
{
    QStringList missing;
    if (!fullDiskAccess)
        missing << QStringLiteral("Full Disk Access");
    // Until an interactive answer arrives the folder flags are only defaults, so they must not be
    // reported as missing. With nothing granted the list has one entry before that answer and five
    // after it.
    if (foldersChecked) {
        if (!appContainer)
            missing << QStringLiteral("app data folder");
        if (!documents)
            missing << QStringLiteral("Documents");
        if (!downloads)
            missing << QStringLiteral("Downloads");
        if (!desktop)
            missing << QStringLiteral("Desktop");
    }
    return missing;
}

HelperPermissions& HelperPermissions::shared()
{
    // Allocated once and not deleted, so no destructor runs during static destruction at exit.
    static HelperPermissions* instance = new HelperPermissions;
    return *instance;
}

HelperPermissions::HelperPermissions()
    : isLinkConnected([] { return HelperClient::shared().connected(); })
    , sendFrame([](const QString& text) { HelperClient::shared().sendRaw(text); })
    , m_pending(new QObject(this))
{
}

void HelperPermissions::reset()
{
    // Deleting the context object also cancels a queued apply(), which would otherwise overwrite
    // the cleared state.
    delete m_pending;
    m_pending = new QObject(this);
    m_state = {};
    m_hasOfferedSetup = false;
    m_pollsRemaining = 0;
}

void HelperPermissions::requestProbe(bool interactive)
{
    // A probe without a link is dropped, not queued; the next helperDidConnect() schedules a new
    // one.
    if (!isLinkConnected())
        return;
    const QJsonObject probe{
        {QStringLiteral("type"), QStringLiteral("permissions_probe")},
        {QStringLiteral("requestId"), UUIDString::newString()},
        {QStringLiteral("interactive"), interactive},
    };
    sendFrame(QString::fromUtf8(QJsonDocument(probe).toJson(QJsonDocument::Compact)));
}

void HelperPermissions::helperDidConnect()
{
    after(connectProbeIntervalMs, m_pending, [this] { requestProbe(false); });
}

void HelperPermissions::helperDidReceiveMessage(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject message = document.object();
    if (message.value(QStringLiteral("type")) != QStringLiteral("permissions_probe_result"))
        return;
    const QJsonValue resultsValue = message.value(QStringLiteral("results"));
    if (!resultsValue.isObject())
        return;
    const QJsonObject results = resultsValue.toObject();
    // One value that is not a boolean rejects the whole answer before any state is touched. A key
    // that is absent passes this check and reads as false below.
    for (const QJsonValue& value : results)
        if (!value.isBool())
            return;
    const bool interactive = message.value(QStringLiteral("interactive")).toBool(false);
    auto flag = [&results](const char* key) { return results.value(QLatin1String(key)).toBool(false); };

    // A background probe cannot raise the system's folder prompts, so its
    // folder answers say nothing; only an interactive answer replaces them.
    State next = m_state;
    if (interactive) {
        next.appContainer = flag("app_container");
        next.documents = flag("documents");
        next.downloads = flag("downloads");
        next.desktop = flag("desktop");
        next.foldersChecked = true;
    }
    // Either kind of answer replaces this flag, unlike the folder flags above.
    next.fullDiskAccess = flag("full_disk_access");
    const QJsonValue bundlePath = message.value(QStringLiteral("bundle_path"));
    // An answer without a path clears the earlier one, and revealHelperInFinder() then falls back
    // to the default path.
    next.helperBundlePath = bundlePath.isString() ? std::optional<QString>(bundlePath.toString()) : std::nullopt;
    next.lastChecked = Clock::now();

    // apply() can open a modal dialog, so it runs from the event loop instead of holding up the
    // delivery of this frame.
    QTimer::singleShot(0, m_pending, [this, next] { apply(next); });
}

void HelperPermissions::apply(const State& state)
{
    m_state = state;
    if (m_state.canReadEverything())
        LOG("[Permissions] Helper can read everything it needs");
    else
        LOG("[Permissions] Helper is missing: " + m_state.missingItems().join(QStringLiteral(", ")));
    // Posted after m_state is replaced, so listeners read the new answer, and before the offer,
    // whose modal dialog would delay the news.
    NotificationCenter::shared().post(QStringLiteral("HelperPermissionsDidChange"));
    if (!m_state.fullDiskAccess)
        presentFullDiskAccessSetup();
}

void HelperPermissions::presentFullDiskAccessSetup()
{
    if (m_hasOfferedSetup)
        return;
    // Set before the dialog runs, because an answer handled while it is open would otherwise start
    // a second offer. Declining uses up the offer too.
    m_hasOfferedSetup = true;

    SystemDialogGuard::shared().begin(offerReason);
    const int choice = AlertPresenter::runModal({
        .title = QStringLiteral("Let the Helper read your files?"),
        .informativeText =
            QStringLiteral("File search and previews cover only the folders the Helper can read. Everything else "
                           "already works: plugin backends, sync, and any folder it can already read.\n\nThe "
                           "Helper reads what your user account may read. Show Helper opens its folder in the "
                           "file manager and checks its access again for a minute."),
        .style = AlertPresenter::Style::Informational,
        .buttons = {QStringLiteral("Show Helper"), QStringLiteral("Not Now")},
        .cancelButton = 1,
    });
    SystemDialogGuard::shared().end(offerReason);
    if (choice != 0) {
        LOG("[Permissions] User declined the Full Disk Access offer");
        return;
    }
    openFullDiskAccessSettings();
    after(revealIntervalMs, m_pending, [this] { revealHelperInFinder(); });
    // Twelve probes at the default 5000 ms spacing cover the minute that the dialog text promises.
    m_pollsRemaining = followUpProbeLimit;
    scheduleFollowUpProbe();
}

void HelperPermissions::scheduleFollowUpProbe()
{
    if (m_pollsRemaining <= 0 || m_state.fullDiskAccess) {
        m_pollsRemaining = 0;
        return;
    }
    // The probe is counted before its wait. Starting from 12, the last one goes out with the count
    // at 0, and the call after it ends the chain.
    --m_pollsRemaining;
    after(followUpProbeIntervalMs, m_pending, [this] {
        // An answer may have shown the access during the wait, which makes another probe
        // pointless.
        if (m_state.fullDiskAccess)
            return;
        requestProbe(false);
        scheduleFollowUpProbe();
    });
}

void HelperPermissions::openFullDiskAccessSettings()
{
    SystemDialogGuard::shared().begin(QStringLiteral("Full Disk Access settings"));
    Permissions::openSystemSettings(fullDiskAccessSettingsURL);
}

void HelperPermissions::revealHelperInFinder()
{
    const QString path = m_state.helperBundlePath.value_or(defaultHelperBundlePath);
    if (!QFileInfo::exists(path))
        return;
    SystemDialogGuard::shared().begin(QStringLiteral("reveal Helper"));
    FileViewer::reveal(path);
}
