#include "LogMark.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWorkspace.h"
#include "ScriptedAlerts.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include "HelperLink/HelperPermissions.h"
#include "Images/ScreenCaptureManager.h"
#include "Images/ScreenCaptureOverlayWindow.h"
#include "Keys/PresenceGate.h"
#include "Kit/HotKeyNames.h"
#include "Platform/KeyCodes.h"
#include "Platform/Permissions.h"
#include "Plugins/ScopeStore.h"
#include "Service/AuthError.h"
#include "SettingsPages/AccessLevels.h"
#include "SettingsPages/CloudSyncAction.h"
#include "SettingsPages/SettingsSchema.h"
#include "SettingsPages/VaultActions.h"
#include "Shell/AppDelegate.h"
#include "Shell/PermissionsViewController.h"
#include "VoiceCapture/AudioCaptureError.h"
#include "VoiceCapture/RecordingIndicator.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace {

// Names and signs of the other desktop, its settings panes, its services
// and its hardware, none of which a user here can find. "Open Settings" is a
// button to a pane that does not exist here either.
const QRegularExpression otherPlatform(
    QStringLiteral(R"(\bMac\b|macOS|Finder|System Settings|System Preferences|Spotlight|Keychain|Touch ID|)"
                   R"(Full Disk Access|Privacy & Security|Screen Recording|Neural Engine|\bMPS\b|Cmd\+|[⌘⌥⌃⇧]|^Open Settings$)"));

QStringList alertTexts(const ScriptedAlerts& alerts)
{
    QStringList texts;
    for (const AlertPresenter::Alert& alert : alerts.asked)
        texts << alert.title << alert.informativeText << alert.buttons;
    return texts;
}

// Every string in a JSON value, however deep.
void collectStrings(const QJsonValue& value, QStringList& into)
{
    if (value.isString()) {
        into << value.toString();
    } else if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            collectStrings(element, into);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            collectStrings(it.value(), into);
    }
}

// What a widget and its children show: labels, buttons, window title.
QStringList widgetTexts(const QWidget& root)
{
    QStringList texts{root.windowTitle()};
    for (const QLabel* label : root.findChildren<QLabel*>())
        texts << label->text();
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>())
        texts << button->text();
    return texts;
}

QStringList menuTexts(const QMenu& menu)
{
    QStringList texts{menu.title()};
    for (const QAction* action : menu.actions()) {
        texts << action->text() << action->toolTip();
        if (action->menu())
            texts << menuTexts(*action->menu());
    }
    return texts;
}

using Source = std::function<QStringList()>;

QStringList signInRefusal()
{
    return {AuthError::foreignAccount().errorDescription()};
}

QStringList ownerCheckReasons()
{
    using Action = PresenceGate::Action;
    QStringList texts;
    for (Action action : {Action::pairingQR, Action::recoveryCode, Action::logout, Action::vaultOff,
                          Action::deleteAccount, Action::restoreKey})
        texts << PresenceGate::reasonText(action);
    return texts;
}

QStringList accountPageDenials()
{
    QStringList texts{VaultActions::notConfirmed, VaultActions::needsEncryption};
    for (const CloudSyncAction& action : CloudSyncAction::table())
        if (action.denial)
            collectStrings(action.denial->arguments, texts);
    return texts;
}

QStringList audioCaptureErrors()
{
    using Kind = AudioCaptureError::Kind;
    return {AudioCaptureError(Kind::missingURL).errorDescription(),
            AudioCaptureError(Kind::systemAudioUnavailable).errorDescription()};
}

// The screenshot refused before it starts; the first button is answered, so
// a button that opens nothing would show in the log.
QStringList screenshotRefused()
{
    ScriptedAlerts alerts({0});
    Permissions::setScreenCaptureAnswer(false);
    ScreenCaptureManager::shared().startCapture();
    Permissions::setScreenCaptureAnswer(std::nullopt);
    return alertTexts(alerts);
}

// Offscreen there is no screen to read, as in a failed grab.
QStringList screenshotFailed()
{
    ScriptedAlerts alerts({0});
    ScreenCaptureOverlayWindow overlay(QGuiApplication::primaryScreen(), [] {});
    overlay.showCaptureFailedAlert();
    return alertTexts(alerts);
}

QStringList automaticPaste(bool available)
{
    RecordingPasteSynthesizer synthesizer;
    synthesizer.available = available;
    RecordingWorkspace workspace;
    ScriptedAlerts alerts({0});
    AppDelegate delegate;
    delegate.resetAccessibilityPermission();
    QStringList texts = alertTexts(alerts);
    // Whatever the button opened: nothing is there to open.
    for (const QUrl& url : workspace.openedURLs)
        texts << url.toString();
    return texts;
}

QStringList helperFileAccessOffer()
{
    HelperPermissions::shared().reset();
    ScriptedAlerts alerts({1});
    HelperPermissions::shared().presentFullDiskAccessSetup();
    HelperPermissions::shared().reset();
    return alertTexts(alerts);
}

QStringList setupWindow()
{
    QWidget window;
    auto* page = new PermissionsViewController(&window);
    QStringList texts = widgetTexts(*page);
    for (const PermissionsOnboarding::PermissionItem& item : page->onboarding().permissions())
        texts << item.name << item.description << item.icon;
    return texts;
}

// Every modifier alone and all four together, as the status menu, the
// settings page and the log write a hot key.
QStringList hotKeys()
{
    QStringList texts;
    for (quint64 flags : {ModifierFlags::shift, ModifierFlags::control, ModifierFlags::option, ModifierFlags::command,
                          ModifierFlags::all})
        texts << hotkeyDisplayString(10, flags) << hotkeyDisplayString(122, flags);
    texts << AppDelegate().describeHotkey();
    return texts;
}

QStringList settingsPage()
{
    const std::unique_ptr<DatabasePool> pool = TestDatabase::migratedPool(QStringLiteral("platform-texts"));
    ScopeStore store(*pool);
    AccessLevels access(store, [] { return QList<PluginManifest>{}; });
    QTemporaryDir plugins;
    QStringList texts;
    collectStrings(SettingsSchema::buildDocument(access, {}, plugins.path()), texts);
    return texts;
}

QStringList recordingPanelMenu()
{
    const std::unique_ptr<QMenu> menu(RecordingIndicator::shared().makeMenu());
    return menuTexts(*menu);
}

const QList<std::pair<const char*, Source>>& sources()
{
    static const QList<std::pair<const char*, Source>> list{
        {"sign-in refusal", signInRefusal},
        {"owner-check reasons", ownerCheckReasons},
        {"account page denials", accountPageDenials},
        {"audio capture errors", audioCaptureErrors},
        {"screenshot refused alert", screenshotRefused},
        {"screenshot failed alert", screenshotFailed},
        {"automatic paste alert, available", [] { return automaticPaste(true); }},
        {"automatic paste alert, unavailable", [] { return automaticPaste(false); }},
        {"helper file access offer", helperFileAccessOffer},
        {"set-up window", setupWindow},
        {"hot keys", hotKeys},
        {"settings page", settingsPage},
        {"recording panel menu", recordingPanelMenu},
    };
    return list;
}

} // namespace

// What the user reads names this desktop, not the one the application was
// first written for: each row builds the texts of one source through the
// code that shows them and looks for the other platform's names and signs.
class TestPlatformTexts : public QObject {
    Q_OBJECT

private slots:
    void texts_data()
    {
        QTest::addColumn<int>("source");
        for (qsizetype i = 0; i < sources().size(); ++i)
            QTest::newRow(sources()[i].first) << int(i);
    }
    void texts()
    {
        QFETCH(int, source);
        LogMark log;
        const QStringList texts = sources()[source].second();
        QVERIFY(!texts.isEmpty());
        QStringList named;
        for (const QString& text : texts)
            if (text.contains(otherPlatform))
                named << text;
        QVERIFY2(named.isEmpty(), qPrintable(named.join(QStringLiteral("\n"))));
        // No button of these offers a settings pane that is not there.
        for (const QString& line : log.messages())
            QVERIFY2(!line.startsWith(QStringLiteral("[Permissions] No System Settings here")), qPrintable(line));
    }
};

ZX_TEST_MAIN(TestPlatformTexts)
#include "TestPlatformTexts.moc"
