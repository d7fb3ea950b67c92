#include "AppDelegate.h"

#include "Bridge/PluginBridge.h"
#include "Bridge/SyncApplicationBridge.h"
#include "Clipboard/ClipboardManager.h"
#include "Clipboard/SpotlightIndexer.h"
#include "Database/DatabaseManager.h"
#include "Database/JSONMigration.h"
#include "HelperLink/FileIndexer.h"
#include "HelperLink/FileScanManager.h"
#include "HelperLink/HelperClient.h"
#include "HelperLink/HelperPermissions.h"
#include "Keys/KeyVaultMigration.h"
#include "Keys/SessionKeychain.h"
#include "Kit/KeyableWindow.h"
#include "Kit/SystemDialogGuard.h"
#include "Kit/WindowLayering.h"
#include "Logging/CrashReporter.h"
#include "Logging/Logger.h"
#include "Platform/CrashReportClient.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowLevel.h"
#include "Plugins/PluginAccessLostAlert.h"
#include "Plugins/PluginManager.h"
#include "Plugins/ScopeStore.h"
#include "Service/AuthManager.h"
#include "Service/ServiceConstants.h"
#include "Service/SyncConfiguration.h"
#include "Shell/ClipboardServices.h"
#include "Shell/LegacyStoreDecoders.h"
#include "Shell/PermissionsViewController.h"
#include "Shell/SalvageNoticeWindow.h"
#include "Shell/SingleInstance.h"
#include "Shell/UnreadableSettingsAlert.h"
#include "Shell/UpdateChecker.h"
#include "Sync/SyncService.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
AppDelegate* currentDelegate = nullptr;

// Stored history sizes below this are raised at launch.
constexpr int minimumHistorySize = 1000;
const QString setupCompleteName = QStringLiteral("SetupComplete");
const QString spotlightActivityType = QStringLiteral("com.apple.corespotlightitem");
const QString spotlightIdentifierKey = QStringLiteral("kCSSearchableItemActivityIdentifier");

// Whether the launch started the clipboard poll, so that termination stops it
// without creating the clipboard manager just for that.
bool clipboardMonitoringStarted = false;

// The chosen speech engine gets its model ready in the background.
void preloadSpeechEngine()
{
    const QString engine = UserDefaults::shared().string(QStringLiteral("SpeechEngine")).value_or(QStringLiteral("whisper"));
    if (engine == QLatin1String("parakeet")) {
        ParakeetService& parakeet = ParakeetService::shared();
        if (!parakeet.hasManager() && !parakeet.isLoading())
            Dispatch::globalAsync([] { ParakeetService::shared().ensureReady(); });
        return;
    }
    WhisperModelService::shared().resetPipe();
}

} // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent)
{
    currentDelegate = this;
    AppHost::install(this);
}

AppDelegate::~AppDelegate()
{
    if (AppHost::current() == this)
        AppHost::install(nullptr);
    if (currentDelegate == this)
        currentDelegate = nullptr;
    for (NotificationCenter::Token token : m_observations)
        NotificationCenter::shared().removeObserver(token);
    if (m_setupCompleteObservation)
        NotificationCenter::shared().removeObserver(m_setupCompleteObservation);
    delete permissionsWindow.data();
    delete window;
}

AppDelegate* AppDelegate::current()
{
    return currentDelegate;
}

void AppDelegate::applicationDidFinishLaunching()
{
    SystemLog::write(QStringLiteral("[APPDELEGATE] applicationDidFinishLaunching called"));
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath")) {
        SystemLog::write(QStringLiteral("[APPDELEGATE] XCTest host - not launching the app"));
        m_startedNothing = true;
        return;
    }
    if (handOverToRunningInstance()) {
        m_startedNothing = true;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return;
    }
    observeShowWindowNotification();
    // Before anything opens the database (the scope store does, below): a
    // damaged one is read into a new one first, and the launch says so.
    SalvageNoticeWindow::install();

    // Before anything creates the clipboard manager: its pushes, bus
    // messages and search entries go to the real services.
    ClipboardManagerEffects::install(ClipboardServices::shared());
    // The session kept in the keychain, before anything asks whether the
    // user is signed in.
    SessionKeychain::install();

    Dispatch::globalAsync([] { KeyVaultMigration::shared().runIfNeeded(); });
    KeyVaultMigration::shared().startObserving();

    ScopeStore::shared().seedInstalledPlugins(PluginManager::shared().installedManifests());
    ScopeStore::shared().migrateClaudeDial();
    ScopeStore::shared().seedMCPIfNeeded();

    LOG("App launching...");
    LOG("Log file created at: " + Logger::shared().logFilePath());
    SystemLog::write(QStringLiteral("[APPDELEGATE] Logger initialized"));

    SystemLog::write(QStringLiteral("[APPDELEGATE] Initializing DatabaseManager..."));
    DatabaseManager::shared();

    preloadSpeechEngine();
    m_observations.append(NotificationCenter::shared().addObserver(QStringLiteral("SettingsChanged"), [](const QVariantMap& userInfo) {
        const QVariant key = userInfo.value(QStringLiteral("key"));
        if (key.typeId() != QMetaType::QString)
            return;
        if (key.toString() == QLatin1String("WhisperModel"))
            WhisperModelService::shared().resetPipe();
        else if (key.toString() == QLatin1String("SpeechEngine"))
            preloadSpeechEngine();
    }));

    SystemLog::write(QStringLiteral("[APPDELEGATE] DatabaseManager initialized"));
    SystemLog::write(QStringLiteral("[APPDELEGATE] Initializing FileIndexer..."));
    FileIndexer::shared().detectDirectories();
    SystemLog::write(QStringLiteral("[APPDELEGATE] Detected directories, indexing apps in background..."));
    Dispatch::globalAsync([] { FileIndexer::shared().indexApplications(); });
    LOG("File indexer initialized");
    HelperClient::shared().addDelegate(&FileScanManager::shared());

    QTimer::singleShot(helperAutostartIntervalMs, this, &AppDelegate::autostartHelper);

    // Older JSON stores move into the database once, off the main thread.
    if (UserDefaults::shared().optionalBool(JSONMigration::completionKey).value_or(false)) {
        LOG("JSON migration check complete");
    } else {
        JSONMigration::migrateInBackground(LegacyStoreDecoders::make(), [] { LOG("JSON migration check complete"); });
    }

    VoicePersistence::migrateWAVtoM4A();
    PluginManager::shared().refreshBuiltInPlugins();

    // The flag is set once the rebuild has started: an interrupted rebuild
    // is not repeated.
    const QString spotlightIndexedKey = QStringLiteral("SpotlightIndexed");
    if (!UserDefaults::shared().optionalBool(spotlightIndexedKey).value_or(false)) {
        Dispatch::globalAsync([spotlightIndexedKey] {
            UserDefaults::shared().set(spotlightIndexedKey, true);
            SpotlightIndexer::shared().reindexAll();
        });
    }

    setupCompleteApp();

    if (UserDefaults::shared().optionalBool(setupCompleteName).value_or(false)) {
        LOG("Permissions complete, showing main window");
        showWindow();
    } else {
        LOG("Showing permissions window");
        window->hide();
        WindowLevel::shared().setLevel(window, WindowLevel::normal);
        showPermissionsWindow();
    }
    // Settings that could not be read were kept aside when first used; the
    // user hears of it over the window the launch just showed.
    Dispatch::mainAsync([] { UnreadableSettingsAlert::showIfNeeded(); });
    // So is a plug-in that a launch kept without the access the user gave it.
    Dispatch::mainAsync([] { PluginAccessLostAlert::showIfNeeded(); });
}

void AppDelegate::setupCompleteApp()
{
    LOG("Setting up complete application...");

    SystemDialogGuard::shared().start();
    WindowLayering::shared().start();
    HelperClient::shared().addDelegate(&HelperPermissions::shared());

    // The clipboard history never holds fewer than this many entries.
    const qint64 historySize = UserDefaults::shared().integer(QStringLiteral("HistorySize"), 0);
    if (historySize < minimumHistorySize) {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(minimumHistorySize));
        LOG(QStringLiteral("HistorySize was %1, enforced minimum %2").arg(historySize).arg(minimumHistorySize));
    }

    setupMainMenu();

    loadHotkeySettings();
    LOG("Loaded saved hotkey: " + describeHotkey());

    // Nothing else may stand on screen before the main window exists.
    for (QWidget* stray : QApplication::topLevelWidgets()) {
        if (stray->isWindow() && stray->isVisible()) {
            stray->hide();
            stray->close();
        }
    }

    setupWindow();
    setupHotkey();
    setupStatusItem();

    // Absent counts as on.
    const QString clipboardEnabledKey = QStringLiteral("clipboardEnabled");
    if (UserDefaults::shared().optionalBool(clipboardEnabledKey).value_or(true)) {
        ClipboardManager::shared().startMonitoring();
        clipboardMonitoringStarted = true;
    } else {
        LOG("Clipboard plugin disabled — monitoring not started");
    }

    CrashReportClient::shared().start(ServiceConstants::crashReportAddress, false, 0.0);
    CrashReporter::install();

    PluginBridge::registerHeadlessBridges();
    SyncService::setApplication(&SyncApplicationBridge::shared());
    UpdateChecker::shared().checkIfDue();

    if (!SyncConfiguration::serverURL().isEmpty() && AuthManager::shared().accessToken()) {
        SyncService::shared().start();
        LOG("Sync service started");
        QTimer::singleShot(mediaRepairIntervalMs, this, [] {
            SyncService::shared().requestMissingMedia([](int requested) {
                if (requested > 0)
                    LOG(QStringLiteral("[Media] Startup repair: requested %1 missing blobs").arg(requested));
            });
        });
    }

    activationPolicy = ActivationPolicy::Accessory;
    LOG("Complete app setup finished");
}

void AppDelegate::showPermissionsWindow()
{
    LOG("Showing permissions setup window");
    if (window) {
        window->hide();
        WindowLevel::shared().setLevel(window, WindowLevel::normal);
    }
    LOG("Hid main window for permissions setup");

    if (permissionsWindow) {
        permissionsWindow->show();
        permissionsWindow->raise();
        Workspace::shared().activateOwnWindow(permissionsWindow);
        return;
    }

    // Titled, closable and minimisable but not resizable; closing only hides
    // it.
    auto* setup = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                           Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
    setup->setWindowTitle(QStringLiteral("Quarvelline Setup"));
    setup->setFixedSize(600, 500);
    new PermissionsViewController(setup);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        setup->move(visible.center() - QPoint(300, 250));
    }
    WindowLevel::shared().setLevel(setup, WindowLevel::floating);
    permissionsWindow = setup;

    m_setupCompleteObservation =
        NotificationCenter::shared().addObserver(setupCompleteName, [self = QPointer<AppDelegate>(this)](const QVariantMap&) {
            if (self)
                self->setupCompleted();
        });

    setup->show();
    setup->raise();
    Workspace::shared().activateOwnWindow(setup);
}

void AppDelegate::setupCompleted()
{
    LOG("Permissions setup completed");
    if (m_setupCompleteObservation) {
        NotificationCenter::shared().removeObserver(m_setupCompleteObservation);
        m_setupCompleteObservation = 0;
    }
    if (permissionsWindow) {
        permissionsWindow->close();
        permissionsWindow->deleteLater();
        permissionsWindow = nullptr;
    }
    setupHotkey();
    showWindow();
    LOG("Permissions window closed. Main window opened with tabs.");
}

void AppDelegate::showPermissionsFromMenu()
{
    LOG("Showing permissions window from menu");
    showPermissionsWindow();
}

void AppDelegate::autostartHelper()
{
    QString candidate;
    for (const QString& location : helperLocations) {
        if (QFileInfo::exists(location)) {
            candidate = location;
            break;
        }
    }
    if (HelperClient::shared().connected() || candidate.isEmpty())
        return;
    Workspace::shared().openApplication(candidate, [](const QString& error) {
        if (error.isEmpty())
            LOG("Helper autostart launched");
        else
            LOG("Helper autostart failed: " + error);
    });
}

bool AppDelegate::continueUserActivity(const QString& activityType, const QVariantMap& userInfo)
{
    const QVariant identifier = userInfo.value(spotlightIdentifierKey);
    if (activityType != spotlightActivityType || identifier.typeId() != QMetaType::QString)
        return false;
    LOG("Spotlight: user tapped " + identifier.toString());
    showWindow();
    return true;
}

void AppDelegate::applicationWillTerminate()
{
    // A copy that handed over, or a test host, started nothing: in
    // particular the running copy's session marker is not ours to remove.
    if (m_startedNothing)
        return;

    // Whatever still waits once this returns (the application object waits
    // for every pool job without limit, threads are joined at exit) must not
    // keep a quitting process alive.
    std::thread([boundMs = quitBoundMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(boundMs));
        SystemLog::write(QStringLiteral("Quit did not finish within %1 ms; process ended").arg(boundMs));
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();

    CrashReporter::markCleanExit();
    if (clipboardMonitoringStarted) {
        ClipboardManager::shared().stopMonitoring();
        // A copy made just before quit (SIGTERM, logout) is still on its way
        // to the store; wait for it, but not for ever.
        ClipboardManager::shared().drainWrites(ClipboardManager::terminationDrainTimeoutMs);
    }
    removeHotkeysForTermination();

    // Quitting never waits without bound: the application object's exit waits
    // for every background job, so one stuck in a read or a lock is given a
    // short grace and then abandoned by ending the process here.
    if (!Dispatch::waitForGlobalWork(backgroundWorkGraceMs)) {
        LOG(QStringLiteral("Background work still running %1 ms after quit; abandoned").arg(backgroundWorkGraceMs));
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

