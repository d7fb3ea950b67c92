#include "AppDelegate.h"

void AppDelegate::setupMainMenu() {}
void AppDelegate::setupStatusItem() {}
void AppDelegate::showAbout() {}
void AppDelegate::checkForUpdates() {}
void AppDelegate::quitApp() {}
void AppDelegate::clearAllHistory() {}
void AppDelegate::resetAccessibilityPermission() {}
void AppDelegate::statusBarButtonClicked() {}
