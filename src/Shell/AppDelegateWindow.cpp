#include "AppDelegate.h"

void AppDelegate::setupWindow() {}
void AppDelegate::showWindow() {}
void AppDelegate::hideWindow() {}
void AppDelegate::hideWindowAndPaste() {}
void AppDelegate::toggleWindow() {}
void AppDelegate::simulatePaste() {}
void AppDelegate::showSettings() {}
void AppDelegate::updateWindowPinState(bool) {}
void AppDelegate::temporarilyLowerWindowForPermission() {}
void AppDelegate::restoreWindowLevel() {}
void AppDelegate::windowDidResignMain() {}
void AppDelegate::windowDidBecomeMain() {}
void AppDelegate::windowDidResize() {}
