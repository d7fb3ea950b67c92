#include "AppDelegate.h"

#include "Clipboard/ClipboardManager.h"
#include "Shell/ClipboardServices.h"
#include "Database/DatabaseManager.h"
#include "Database/JSONMigration.h"
#include "Logging/CrashReporter.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "Shell/LegacyStoreDecoders.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
// Stored history sizes below this are raised at launch.
constexpr int minimumHistorySize = 1000;
// Whether the launch started the clipboard poll, so that termination stops it
// without creating the clipboard manager just for that.
bool clipboardMonitoringStarted = false;
} // namespace

namespace {
AppDelegate* currentDelegate = nullptr;
} // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent)
{
    currentDelegate = this;
}

AppDelegate::~AppDelegate()
{
    if (currentDelegate == this)
        currentDelegate = nullptr;
    for (NotificationCenter::Token token : m_observations)
        NotificationCenter::shared().removeObserver(token);
    if (m_setupCompleteObservation)
        NotificationCenter::shared().removeObserver(m_setupCompleteObservation);
}

AppDelegate* AppDelegate::current()
{
    return currentDelegate;
}

bool AppDelegate::isAppStoreBuild()
{
    return false;
}

void AppDelegate::showPermissionsWindow() {}
void AppDelegate::setupCompleted() {}
void AppDelegate::showPermissionsFromMenu() {}

bool AppDelegate::continueUserActivity(const QString&, const QVariantMap&)
{
    return false;
}

void AppDelegate::applicationDidFinishLaunching()
{
    SystemLog::write(QStringLiteral("[APPDELEGATE] applicationDidFinishLaunching called"));
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath")) {
        SystemLog::write(QStringLiteral("[APPDELEGATE] XCTest host - not launching the app"));
        return;
    }

    // Before anything creates the clipboard manager: its pushes, bus
    // messages and search entries go to the real services.
    ClipboardManagerEffects::install(ClipboardServices::shared());

    LOG("App launching...");
    LOG("Log file created at: " + Logger::shared().logFilePath());
    SystemLog::write(QStringLiteral("[APPDELEGATE] Logger initialized"));

    SystemLog::write(QStringLiteral("[APPDELEGATE] Initializing DatabaseManager..."));
    DatabaseManager::shared();
    SystemLog::write(QStringLiteral("[APPDELEGATE] DatabaseManager initialized"));

    // Older JSON stores move into the database once, off the main thread.
    if (UserDefaults::shared().optionalBool(JSONMigration::completionKey).value_or(false)) {
        LOG("JSON migration check complete");
    } else {
        Dispatch::globalAsync([] {
            JSONMigration::migrateIfNeeded(LegacyStoreDecoders::make(), [] { LOG("JSON migration check complete"); });
        });
    }

    setupCompleteApp();
}

void AppDelegate::setupCompleteApp()
{
    LOG("Setting up complete application...");

    // The clipboard history never holds fewer than this many entries.
    const qint64 historySize = UserDefaults::shared().integer(QStringLiteral("HistorySize"), 0);
    if (historySize < minimumHistorySize) {
        UserDefaults::shared().set(QStringLiteral("HistorySize"), qint64(minimumHistorySize));
        LOG(QStringLiteral("HistorySize was %1, enforced minimum %2").arg(historySize).arg(minimumHistorySize));
    }

    loadHotkeySettings();
    LOG("Loaded saved hotkey: " + describeHotkey());
    setupHotkey();

    // Absent counts as on.
    const QString clipboardEnabledKey = QStringLiteral("clipboardEnabled");
    if (!UserDefaults::shared().contains(clipboardEnabledKey) || UserDefaults::shared().boolValue(clipboardEnabledKey)) {
        ClipboardManager::shared().startMonitoring();
        clipboardMonitoringStarted = true;
    } else {
        LOG("Clipboard plugin disabled — monitoring not started");
    }

    CrashReporter::install();

    LOG("Complete app setup finished");
}

void AppDelegate::applicationWillTerminate()
{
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
