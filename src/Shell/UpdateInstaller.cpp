/*
 * Each install runs under a fresh request id: start() sends one JSON request to the helper, shows
 * the panel and arms a single-shot deadline. Helper messages are filtered by type and id, then
 * queued to the main thread, where advance() swaps the deadline for that of the new stage or stops
 * it. A deadline that runs out, a lost helper and a "failed" stage all meet in fail(), which
 * forgets the id, alerts and opens the offered download in the browser.
 */
#include "UpdateInstaller.h"

#include "Kit/WindowLayering.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/UUIDString.h"
#include "Platform/Workspace.h"
#include "Shell/AppDelegate.h"
#include "Shell/UpdateProgressPanel.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Reasons carry no final full stop, because fail() appends one when it builds the alert text.
const QString silentHelper = QStringLiteral("the Helper did not answer; it may be an older version that cannot install updates");
} // namespace

UpdateInstaller& UpdateInstaller::shared()
{
    // Allocated once and not deleted here, so the timer and the delegate registration last as long
    // as the process.
    static UpdateInstaller* installer = new UpdateInstaller;
    return *installer;
}

UpdateInstaller::UpdateInstaller()
{
    m_deadline.setSingleShot(true);
    // One timer serves all stages, so silence gives the same reason whichever stage it falls in.
    connect(&m_deadline, &QTimer::timeout, this, [this] { fail(silentHelper); });
    HelperClient::shared().addDelegate(this);
}

int UpdateInstaller::pendingDeadlineMs() const
{
    return m_deadline.isActive() ? m_deadline.interval() : -1;
}

void UpdateInstaller::start(const UpdateChecker::Available& offer)
{
    // An install under way is replaced: its messages no longer match.
    m_requestId = UUIDString::newString();
    // Kept after a failure too, since fail() takes the browser download's URL from it.
    m_offered = offer;
    const QJsonObject request{
        {QStringLiteral("type"), QStringLiteral("install_update")},
        {QStringLiteral("requestId"), *m_requestId},
        {QStringLiteral("url"), offer.url.toString(QUrl::FullyEncoded)},
        {QStringLiteral("version"), offer.version},
        {QStringLiteral("appPath"), QCoreApplication::applicationFilePath()},
        {QStringLiteral("pid"), QCoreApplication::applicationPid()},
    };
    const QString text = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
    showPanel(QStringLiteral("Downloading Zephraxis ") + offer.version + QStringLiteral("..."));
    HelperClient::shared().sendRaw(text);
    armDeadline(firstAnswerDeadlineIntervalMs);
}

void UpdateInstaller::showPanel(const QString& text)
{
    // The guarded pointer reads null before the first use and again if the panel was destroyed, so
    // a new one is made in both cases.
    if (!m_panel)
        m_panel = new UpdateProgressPanel;
    m_panel->setText(text);
    WindowLayering::shared().lift(m_panel);
    // Shown and raised even while another application is in front.
    Workspace::shared().activateOwnWindow(m_panel);
}

// Replaces the pending deadline, so a stage gets its full time however much of the previous one
// was left.
void UpdateInstaller::armDeadline(int ms)
{
    m_deadline.stop();
    m_deadline.start(ms);
}

void UpdateInstaller::helperDidReceiveMessage(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject() || document.object().isEmpty())
        return;
    const QJsonObject message = document.object();
    if (message.value(QStringLiteral("type")) != QLatin1String("update_progress"))
        return;
    // Only the install under way; a stray or stale request id is dropped.
    const QJsonValue requestId = message.value(QStringLiteral("requestId"));
    if (!m_requestId || !requestId.isString() || requestId.toString() != *m_requestId)
        return;
    const QJsonValue stage = message.value(QStringLiteral("stage"));
    if (!stage.isString())
        return;
    // An error that is absent or not a string counts as none; the "failed" stage then falls back
    // to a general reason.
    const QJsonValue errorValue = message.value(QStringLiteral("error"));
    const std::optional<QString> error = errorValue.isString() ? std::optional(errorValue.toString()) : std::nullopt;
    // The stage and error are copied in because the step runs after this call has returned, and
    // the guarded pointer drops it if the installer is gone by then.
    Dispatch::mainAsync([self = QPointer(this), stage = stage.toString(), error] {
        if (self)
            self->advance(stage, error);
    });
}

void UpdateInstaller::helperDidDisconnect()
{
    // With no install started, or after one has failed, losing the helper is no news to the user.
    if (!m_requestId)
        return;
    Dispatch::mainAsync([self = QPointer(this)] {
        if (self)
            self->fail(QStringLiteral("the Helper went away before the update was installed"));
    });
}

void UpdateInstaller::advance(const QString& stage, const std::optional<QString>& error)
{
    if (stage == QLatin1String("downloading")) {
        // A repeated "downloading" message starts the full time again, so a long download goes on
        // as long as the helper keeps reporting.
        armDeadline(downloadingDeadlineIntervalMs);
    } else if (stage == QLatin1String("verifying")) {
        showPanel(QStringLiteral("Checking the new version..."));
        armDeadline(verifyingDeadlineIntervalMs);
    } else if (stage == QLatin1String("ready")) {
        m_deadline.stop();
        showPanel(QStringLiteral("Installing. Zephraxis will reopen in a moment."));
        LOG("[Update] the Helper is ready to replace the app; quitting");
        // The helper replaces the application once this process is gone.
        if (AppDelegate* delegate = AppDelegate::current())
            delegate->quitApp();
        else
            Dispatch::mainAsync([] { QCoreApplication::quit(); });
    } else if (stage == QLatin1String("failed")) {
        fail(error.value_or(QStringLiteral("the update could not be installed")));
    }
    // Any other stage changes nothing; the pending deadline keeps running.
}

void UpdateInstaller::fail(const QString& reason)
{
    m_deadline.stop();
    // Cleared before the modal alert, so that helper messages arriving while it is open no longer
    // match and are dropped.
    m_requestId.reset();
    if (m_panel)
        m_panel->hide();
    LOG("[Update] install failed: " + reason);
    UpdateChecker::runLiftedAlert({
        .title = QStringLiteral("The update was not installed"),
        .informativeText = reason + QStringLiteral(".\n\nThe download will open in your browser instead."),
        .style = AlertPresenter::Style::Warning,
        .buttons = {},
    });
    // Reached once the alert has been answered, so the browser does not open over it.
    if (m_offered)
        Workspace::shared().openURL(m_offered->url);
}
