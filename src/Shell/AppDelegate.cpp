#include "AppDelegate.h"

#include "Database/DatabaseManager.h"
#include "Database/JSONMigration.h"
#include "Logging/CrashReporter.h"
#include "Logging/Logger.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

void AppDelegate::applicationDidFinishLaunching()
{
    SystemLog::write(QStringLiteral("[APPDELEGATE] applicationDidFinishLaunching called"));
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath")) {
        SystemLog::write(QStringLiteral("[APPDELEGATE] XCTest host - not launching the app"));
        return;
    }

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
        Dispatch::globalAsync([] { JSONMigration::migrateIfNeeded([] { LOG("JSON migration check complete"); }); });
    }

    setupCompleteApp();
}

void AppDelegate::setupCompleteApp()
{
    LOG("Setting up complete application...");

    CrashReporter::install();

    LOG("Complete app setup finished");
}

void AppDelegate::applicationWillTerminate()
{
    CrashReporter::markCleanExit();
}
