// The main window: creation, show, hide, toggle and paste-back.

#include "AppDelegate.h"

#include "Images/ScreenCaptureManager.h"
#include "Kit/KeyableWindow.h"
#include "Logging/Logger.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "Platform/Dispatch.h"
#include "Platform/PasteSynthesizer.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowLevel.h"
#include "Shell/WindowPlacement.h"

#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cmath>

namespace {
const QString windowWidthKey = QStringLiteral("WindowWidth");
const QString windowHeightKey = QStringLiteral("WindowHeight");
const QString windowPinnedKey = QStringLiteral("WindowPinned");
constexpr double defaultWidth = 1920;
constexpr double defaultHeight = 1024;
const QSize minimumWindowSize(800, 600);
const QSize maximumWindowSize(3840, 2160);

// A stored size: a positive, finite number (stored as a double or an
// integer); anything else counts as absent.
std::optional<double> storedDimension(const QString& key)
{
    std::optional<double> value = UserDefaults::shared().optionalDouble(key);
    if (!value) {
        if (const auto integer = UserDefaults::shared().optionalInteger(key))
            value = double(*integer);
    }
    if (!value || !std::isfinite(*value) || *value <= 0)
        return std::nullopt;
    return value;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Every action of the menu model and its submenus.
QList<QAction*> menuActions(const QList<QAction*>& actions)
{
    QList<QAction*> all;
    for (QAction* action : actions) {
        if (QMenu* submenu = action->menu())
            all += menuActions(submenu->actions());
        else if (!action->isSeparator())
            all.append(action);
    }
    return all;
}
} // namespace

void AppDelegate::setupWindow()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty())
        screen = QGuiApplication::screens().first();
    const QRect visible = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);

    const double width = storedDimension(windowWidthKey).value_or(defaultWidth);
    const double height = storedDimension(windowHeightKey).value_or(defaultHeight);
    // Fitted to the screen when it is shown, not here.
    const QRect frame = WindowPlacement::initialFrame(QSizeF(width, height), visible);
    window = new KeyableWindow();
    window->setMinimumSize(minimumWindowSize);
    window->setMaximumSize(maximumWindowSize);
    window->resize(frame.size());
    window->move(frame.topLeft());
    chosenWindowSize = window->size();
    WindowLevel::shared().setLevel(window, WindowLevel::maximum);
    WindowLevel::shared().setOnAllWorkspaces(window, true);
    if (mainMenu)
        window->addActions(menuActions(mainMenu->actions()));
    // Its pages start the helper link as they are made.
    window->setContentWidget(new MainTabViewControllerV2(window));
    LOG("MainTabViewControllerV2 created - with draggable tabs");

    connect(window, &KeyableWindow::didResignMain, this, &AppDelegate::windowDidResignMain);
    connect(window, &KeyableWindow::didBecomeMain, this, &AppDelegate::windowDidBecomeMain);
    connect(window, &KeyableWindow::didResize, this, &AppDelegate::windowDidResize);
    window->hide();
}

void AppDelegate::showWindow()
{
    LOG("Showing clipboard window...");
    if (!window) {
        LOG("Window not created yet");
        return;
    }
    activationPolicy = ActivationPolicy::Regular;
    // A permission prompt or the dialog guard may have lowered it.
    WindowLevel::shared().setLevel(window, WindowLevel::maximum);
    fitWindowToScreen();
    window->awaitActivation();
    window->show();
    // The native window exists from the first show on: from then the
    // window is fitted again whenever it lands on another screen.
    if (QWindow* handle = window->windowHandle())
        connect(handle, &QWindow::screenChanged, this, &AppDelegate::fitWindowToScreen, Qt::UniqueConnection);
    window->raise();
    Workspace::shared().activateOwnWindow(window);
    if (auto* tabs = qobject_cast<MainTabViewControllerV2*>(window->contentWidget())) {
        const int index = pendingTabSwitch.value_or(0);
        pendingTabSwitch.reset();
        QPointer<MainTabViewControllerV2> target(tabs);
        Dispatch::mainAsync([target, index] {
            if (target)
                target->selectTab(index);
        });
    }
}

void AppDelegate::showPage(const QString& identifier)
{
    if (auto* tabs = window ? qobject_cast<MainTabViewControllerV2*>(window->contentWidget()) : nullptr) {
        if (const int index = tabs->tabList.indexOf(identifier); index >= 0)
            pendingTabSwitch = index;
    }
    // Shown from hidden, as by the hot key: Return pastes back there.
    if (!window || !window->isVisible())
        previousApp = Workspace::shared().frontmostApplication();
    showWindow();
}

void AppDelegate::hideWindow()
{
    LOG("Hiding window...");
    if (window)
        window->hide();
    activationPolicy = ActivationPolicy::Accessory;
    LOG("Window hidden - visible: " + boolText(window && window->isVisible()));
}

void AppDelegate::hideWindowAndPaste()
{
    LOG("Hiding window and pasting...");
    if (window)
        window->hide();
    activationPolicy = ActivationPolicy::Accessory;
    if (previousApp) {
        Workspace::shared().activate(*previousApp);
        const QString name = previousApp->localizedName.isEmpty() ? QStringLiteral("Unknown") : previousApp->localizedName;
        LOG("Activated previous app: " + name);
    }
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(pasteDelayIntervalMs, this, [self] {
        if (self)
            self->simulatePaste();
    });
    LOG("Window hidden - visible: " + boolText(window && window->isVisible()));
}

void AppDelegate::toggleWindow()
{
    const bool visible = window && window->isVisible();
    LOG("Toggle window called. Current visibility: " + boolText(visible));
    if (visible) {
        hideWindow();
        return;
    }
    previousApp = Workspace::shared().frontmostApplication();
    showWindow();
}

void AppDelegate::simulatePaste()
{
    PasteSynthesizer::shared().postPaste();
    LOG("Simulated paste command");
}

void AppDelegate::showSettings()
{
    if (!window)
        return;
    window->show();
    window->raise();
    Workspace::shared().activateOwnWindow(window);
    // Unlike the gear, this is no toggle: a shown Settings page stays.
    if (auto* tabs = qobject_cast<MainTabViewControllerV2*>(window->contentWidget()))
        tabs->showSettingsPage();
}

void AppDelegate::updateWindowPinState(bool pinned)
{
    LOG("Window pin state updated: " + boolText(pinned));
}

void AppDelegate::temporarilyLowerWindowForPermission()
{
    LOG("Temporarily lowering window level for permission request");
    if (window)
        WindowLevel::shared().setLevel(window, WindowLevel::normal);
}

void AppDelegate::restoreWindowLevel()
{
    LOG("Restoring window to floating level");
    if (window)
        WindowLevel::shared().setLevel(window, WindowLevel::floating);
}

void AppDelegate::windowDidResignMain()
{
    if (!window)
        return;
    if (UserDefaults::shared().optionalBool(windowPinnedKey).value_or(false)) {
        LOG("Window is pinned, keeping visible");
        return;
    }
    // The capture's overlay took the focus; the capture lowered the window
    // instead, and it must stay for its pixels to be what the user selects.
    if (ScreenCaptureManager::shared().isCapturing()) {
        LOG("Region capture running, keeping the window visible");
        return;
    }
    LOG("Window not pinned, hiding on focus loss");
    window->hide();
}

void AppDelegate::windowDidBecomeMain() {}

void AppDelegate::fitWindowToScreen()
{
    if (!window)
        return;
    QScreen* screen = window->windowHandle() ? window->windowHandle()->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::screenAt(window->geometry().center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    if (screen != watchedScreen) {
        if (watchedScreen)
            disconnect(watchedScreen, nullptr, this, nullptr);
        watchedScreen = screen;
        // A panel that comes or goes changes the visible area alone.
        connect(screen, &QScreen::availableGeometryChanged, this, &AppDelegate::fitWindowToScreen);
    }
    // A window the screen shrank grows back to the user's size where the
    // room is there again.
    const QSize wanted = window->size() == fittedWindowSize && chosenWindowSize.isValid() ? chosenWindowSize : window->size();
    const QRect frame = WindowPlacement::fitted(QRect(window->geometry().topLeft(), wanted), screen->availableGeometry());
    fittedWindowSize = frame.size() != chosenWindowSize ? frame.size() : QSize();
    if (frame != window->geometry())
        window->setGeometry(frame);
}

void AppDelegate::windowDidResize()
{
    if (!window)
        return;
    if (window->size() == fittedWindowSize)
        return;
    chosenWindowSize = window->size();
    // Showing the window resizes it too; only a new size is written.
    const double width = window->width();
    const double height = window->height();
    if (storedDimension(windowWidthKey) != width)
        UserDefaults::shared().set(windowWidthKey, width);
    if (storedDimension(windowHeightKey) != height)
        UserDefaults::shared().set(windowHeightKey, height);
}
