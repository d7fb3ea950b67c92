/*
 * Runs the one ghost and its palette: show loads the image's stored state, builds both windows and
 * pushes the state into them. Buttons and slider change the state and call apply, which brings the
 * widgets into line and saves; drags and arrow keys go through moveGhost, which skips the full
 * refresh. close forgets the windows but keeps the state, so handlers first check whether there is
 * an image panel where they need one.
 */
#include "GhostOverlayController.h"

#include "GhostGeometry.h"
#include "GhostKeyAction.h"
#include "Platform/CompositingManager.h"
#include "Platform/ScreenGrabber.h"
#include "Platform/UserDefaults.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <cmath>

namespace {

// The slider counts in hundredths of full opacity.
constexpr int sliderSteps = 100;

// Rounds, since 0.29 * 100 comes out just under 29 and a cast alone would give 28.
int sliderValue(double opacity)
{
    return int(std::lround(opacity * sliderSteps));
}

// Every screen as it is now, in one picture placed at `origin`.
QImage grabScreens(QPoint* origin)
{
    // A screen left of or above the primary makes the top left negative, so the picture's origin
    // has to be handed back with it.
    QRect desktop;
    for (const QScreen* screen : QGuiApplication::screens())
        desktop |= screen->geometry();
    *origin = desktop.topLeft();
    return ScreenGrabber::grab(desktop);
}

// Drags of the ghost image and of the palette's grip.
void dragGhost(qreal dx, qreal dy)
{
    GhostOverlayController::shared().dragBy(dx, dy);
}

// Falls back to the primary screen; with none at all, the empty result makes scaleFactor answer 2.
std::optional<GhostScreen> screenOf(const QWidget* window)
{
    const QScreen* screen = window ? window->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return GhostGeometry::fromScreen(screen);
}

} // namespace

GhostOverlayController& GhostOverlayController::shared()
{
    static GhostOverlayController controller;
    return controller;
}

GhostOverlayController::GhostOverlayController() : store(UserDefaults::shared()) {}

// close saves the current state under the current id, so both must already belong to the new image
// by then; with only one replaced, one image's state would be stored under the other's id. The
// earlier image loses nothing, as its changes were saved when made.
void GhostOverlayController::show(const QImage& image, const QString& id)
{
    pixelSize = image.size();
    imageId = id;
    state = store.load(id);
    close();
    buildImagePanel(image);
    apply();
    installKeyMonitor();
}

void GhostOverlayController::buildImagePanel(const QImage& image)
{
    const QList<GhostScreen> screens = GhostGeometry::currentScreens();
    const std::optional<GhostScreen> mainScreen =
        screens.isEmpty() ? std::nullopt : std::optional<GhostScreen>(screens.first());
    // Sized for the first screen, where a ghost without a stored place opens. apply sizes it again
    // for the screen the panel is really on.
    const QSize size = GhostGeometry::ghostSize(state.scale, pixelSize, mainScreen).toSize();
    const QPointF origin = GhostGeometry::ghostOrigin(state.origin, size, screens);
    // Only a stored place is corrected. A centred ghost stays without one until it is moved, and
    // so is centred afresh the next time.
    if (state.origin)
        state.origin = origin;

    // Without a compositing manager a translucent window shows black where
    // it is clear: the ghost paints the screen as it was before it
    // appeared, taken before any of its windows show.
    const bool composited =
        QGuiApplication::platformName() != QLatin1String("xcb") || CompositingManager::isRunning();
    auto* panel = new GhostImagePanel(composited);
    auto* view = new GhostImageView(panel);
    if (!composited)
        view->backdrop = grabScreens(&view->backdropOrigin);
    view->image = image;
    view->onDrag = dragGhost;
    view->setGeometry(QRect(QPoint(), size));
    panel->setGeometry(QRect(origin.toPoint(), size));
    panel->show();
    // Set before buildPalette, which reads the panel's geometry to place the strip.
    imagePanel = panel;
    imageView = view;
    buildPalette();
}

void GhostOverlayController::buildPalette()
{
    auto* strip = new GhostPalettePanel;
    strip->resize(paletteWidth, paletteHeight);
    const QColor secondary = strip->palette().color(QPalette::PlaceholderText);

    auto* mark = new QLabel(QStringLiteral("✥"), strip);
    mark->setGeometry(6, 7, 22, 20);
    mark->setAlignment(Qt::AlignCenter);
    mark->setStyleSheet(QStringLiteral("color: %1").arg(secondary.name()));
    // Has no image, so it paints nothing and lets the mark show; raised above the mark to receive
    // the mouse.
    auto* grip = new GhostImageView(strip);
    grip->setGeometry(6, 6, 22, 22);
    grip->onDrag = dragGhost;
    grip->raise();

    auto* slider = new QSlider(Qt::Horizontal, strip);
    slider->setGeometry(34, 7, 110, 20);
    slider->setRange(sliderValue(GhostStore::minimumOpacity), sliderValue(GhostStore::maximumOpacity));
    // Set before the signal is connected, so the starting value does not count as a change by the
    // user.
    slider->setValue(sliderValue(state.opacity));
    QObject::connect(slider, &QSlider::valueChanged, slider,
                     [](int value) { GhostOverlayController::shared().opacityChanged(value); });

    // The actions capture nothing, which lets them pass as plain function pointers; they reach the
    // controller through shared().
    const auto button = [strip](const QString& title, const QRect& frame, bool toggles, void (*action)()) {
        auto* control = new QPushButton(title, strip);
        control->setGeometry(frame);
        control->setCheckable(toggles);
        QObject::connect(control, &QPushButton::clicked, control, action);
        return control;
    };
    auto* ghost = button(QStringLiteral("Ghost"), {150, 5, 58, 24}, true,
                         [] { GhostOverlayController::shared().ghostClicked(); });
    auto* lock = button(QStringLiteral("Lock"), {210, 5, 52, 24}, true,
                        [] { GhostOverlayController::shared().lockClicked(); });
    button(QStringLiteral("1:1"), {264, 5, 40, 24}, false, [] { GhostOverlayController::shared().resetScale(); });
    button(QStringLiteral("✕"), {306, 5, 28, 24}, false, [] { GhostOverlayController::shared().closeClicked(); });

    // Beneath the controls, inside the strip, where it can be read.
    auto* line = new QLabel(strip);
    line->setGeometry(8, controlsHeight, 324, 14);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(10);
    line->setFont(font);
    line->setStyleSheet(QStringLiteral("color: %1").arg(secondary.name()));

    strip->watchKeys();
    strip->move(paletteOrigin(imagePanel->geometry(), strip->size()).toPoint());
    strip->show();
    palette = strip;
    opacitySlider = slider;
    ghostButton = ghost;
    lockButton = lock;
    readout = line;
}

void GhostOverlayController::installKeyMonitor()
{
    // A true answer means the key was acted on here, false that it was not.
    if (GhostPalettePanel* strip = palettePanel())
        strip->onKeyDown = [](QKeyEvent* event) { return GhostOverlayController::shared().handleKeyDown(event); };
}

// Brings the windows into line with the state and then saves it. It can be called repeatedly: it
// sets values outright and toggles nothing.
void GhostOverlayController::apply()
{
    if (!imagePanel || !imageView)
        return;
    const QSize size = GhostGeometry::ghostSize(state.scale, pixelSize, screenOf(imagePanel)).toSize();
    imagePanel->resize(size);
    imageView->setGeometry(QRect(QPoint(), size));
    // Blinking changes only what is painted; the chosen opacity stays in the state and returns
    // when blinking ends.
    imageView->alpha = blinking ? 1.0 : state.opacity;
    // Does nothing when the flag is unchanged, so a slider step does not make the native window
    // afresh.
    if (GhostImagePanel* panel = ghostPanel())
        panel->setClickThrough(state.clickThrough);
    imageView->isDraggable = !state.clickThrough && !state.locked;
    // A click has already toggled the checkable button; this ties it to the state again.
    // setChecked emits no clicked signal, so the handler is not called a second time.
    if (ghostButton)
        ghostButton->setChecked(state.clickThrough);
    if (lockButton)
        lockButton->setChecked(state.locked);
    if (opacitySlider) {
        // Setting the value is no move of the user's: blinking goes on.
        const QSignalBlocker quiet(opacitySlider);
        opacitySlider->setValue(sliderValue(state.opacity));
    }
    imageView->showsBorder = state.clickThrough;
    imageView->update();
    // After the resize, since the palette is placed from the panel's new geometry.
    placePalette();
    updateReadout();
    saveState();
}

// Also fine with no ghost open, as show calls it every time: there are then no windows to hide.
void GhostOverlayController::close()
{
    if (GhostPalettePanel* strip = palettePanel())
        strip->onKeyDown = nullptr;
    saveState();
    // Later: close may come from one of the palette's own controls.
    for (QWidget* window : {imagePanel.data(), palette.data()}) {
        if (window) {
            window->hide();
            window->deleteLater();
        }
    }
    // The windows live on until the event loop deletes them; clearing the pointers now makes the
    // other methods see at once that no ghost is open.
    imagePanel.clear();
    palette.clear();
    imageView.clear();
    opacitySlider.clear();
    ghostButton.clear();
    lockButton.clear();
    readout.clear();
}

// Slider value 45 becomes opacity 0.45. Only changes by the user arrive here, because apply blocks
// the slider's signals; that is why blinking can end here.
void GhostOverlayController::opacityChanged(int value)
{
    blinking = false;
    state.opacity = GhostStore::clampedOpacity(double(value) / sliderSteps);
    apply();
}

void GhostOverlayController::ghostClicked()
{
    if (!imagePanel)
        return;
    state.clickThrough = !state.clickThrough;
    apply();
}

void GhostOverlayController::lockClicked()
{
    state.locked = !state.locked;
    apply();
}

void GhostOverlayController::resetScale()
{
    // The resize in apply leaves the top-left corner in place, so the ghost grows or shrinks to
    // the right and down.
    state.scale = 1.0;
    apply();
}

void GhostOverlayController::closeClicked()
{
    close();
}

bool GhostOverlayController::handleKeyDown(QKeyEvent* event)
{
    if (!imagePanel)
        return false;
    const GhostKeyAction action = GhostKeyAction::forKey(event->key(), event->modifiers(), state.locked);
    switch (action.kind) {
    case GhostKeyAction::close:
        close();
        return true;
    case GhostKeyAction::blink:
        blinking = !blinking;
        apply();
        return true;
    case GhostKeyAction::move:
        // No lock test is needed: forKey gives no move for a locked ghost.
        moveGhost(currentOrigin() + action.delta);
        return true;
    case GhostKeyAction::passOn:
        break;
    }
    return false;
}

void GhostOverlayController::dragBy(qreal dx, qreal dy)
{
    // The lock has to be tested here because apply updates isDraggable on the image view only, not
    // on the grip. The grip can therefore still move a click-through ghost that is not locked.
    if (imagePanel && !state.locked)
        moveGhost(currentOrigin() + QPointF(dx, dy));
}

void GhostOverlayController::moveGhost(const QPointF& origin)
{
    if (!imagePanel)
        return;
    // The window takes whole points while the state keeps the fraction, which currentOrigin relies
    // on.
    imagePanel->move(origin.toPoint());
    state.origin = origin;
    // Without compositing the view paints the part of the backdrop beneath it, which changes with
    // every move.
    if (imageView)
        imageView->update();
    placePalette();
    updateReadout();
    saveState();
}

// Prefers the stored place while it rounds to the window's, so half-point steps add up: 100 goes
// to 100.5 (window at 101), then to 101. Starting from the window each time, the second step would
// reach 101.5. If the window is elsewhere, its own position counts. The image panel must exist.
QPointF GhostOverlayController::currentOrigin() const
{
    if (state.origin && state.origin->toPoint() == imagePanel->pos())
        return *state.origin;
    return imagePanel->pos();
}

void GhostOverlayController::placePalette()
{
    if (palette && imagePanel)
        palette->move(paletteOrigin(imagePanel->geometry(), palette->size()).toPoint());
}

QPointF GhostOverlayController::paletteOrigin(const QRectF& ghostFrame, const QSizeF& paletteSize) const
{
    // The screens are read anew at each call, so a changed desktop counts from the next placement
    // on.
    return GhostGeometry::paletteOrigin(ghostFrame, paletteSize, GhostGeometry::currentScreens());
}

void GhostOverlayController::updateReadout()
{
    if (!imagePanel || !readout)
        return;
    const QPointF origin = currentOrigin();
    // Opacity shown is the chosen one, even while blinking paints the ghost at full strength.
    readout->setText(QString::asprintf("x %.0f  y %.0f   %.0f%%   scale %.0f%%%s", origin.x(), origin.y(),
                                       state.opacity * 100, state.scale * 100,
                                       state.clickThrough ? "   click-through" : ""));
}

GhostImagePanel* GhostOverlayController::ghostPanel() const
{
    return qobject_cast<GhostImagePanel*>(imagePanel.data());
}

GhostPalettePanel* GhostOverlayController::palettePanel() const
{
    return qobject_cast<GhostPalettePanel*>(palette.data());
}

void GhostOverlayController::saveState()
{
    // An image shown without an id works as usual, but its state is not stored.
    if (!imageId.isEmpty())
        store.save(state, imageId);
}
