#pragma once

#include "GhostImagePanel.h"
#include "GhostImageView.h"
#include "GhostPalettePanel.h"
#include "GhostState.h"
#include "GhostStore.h"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QSlider>
#include <QString>

class QKeyEvent;

// The one ghost: a screenshot floating translucent above every window, with
// its palette (grip, opacity, "Ghost" click-through, "Lock", "1:1", close and
// a readout). Opening another image closes the ghost shown before. Opacity,
// scale, lock and place are kept per image, so a ghost reopens where and as
// it was left; click-through is not kept. Main thread only.
class GhostOverlayController {
public:
    // The palette: its controls in a strip, the readout in a line beneath.
    static constexpr int paletteWidth = 340;
    static constexpr int controlsHeight = 34;
    static constexpr int paletteHeight = 50;

    static GhostOverlayController& shared();

    // Present exactly while a ghost is open: a GhostImagePanel and a
    // GhostPalettePanel.
    QPointer<QWidget> imagePanel;
    QPointer<QWidget> palette;
    QPointer<GhostImageView> imageView;
    QPointer<QSlider> opacitySlider;
    QPointer<QPushButton> ghostButton;
    QPointer<QPushButton> lockButton;
    QPointer<QLabel> readout;

    GhostStore store;
    // The state of the open (or last) ghost.
    GhostState state;
    // The open (or last) ghost's image id; nothing is saved while empty.
    QString imageId;
    QSize pixelSize;
    // The image shows at full opacity; ended only by the opacity slider.
    bool blinking = false;

    // Floats `image` above other windows; `id` (an item's id as 36-character
    // upper-case text) keys the state kept for that image.
    void show(const QImage& image, const QString& id);
    // Makes the panels and controls match `state` and saves it.
    void apply();
    void close();

    // The palette's actions.
    void opacityChanged(int sliderValue);
    void ghostClicked();
    void lockClicked();
    void resetScale();
    void closeClicked();

    // True when the key was used.
    bool handleKeyDown(QKeyEvent* event);
    void dragBy(qreal dx, qreal dy);
    void moveGhost(const QPointF& origin);
    void updateReadout();
    QPointF paletteOrigin(const QRectF& ghostFrame, const QSizeF& paletteSize) const;

private:
    GhostOverlayController();

    void buildImagePanel(const QImage& image);
    void buildPalette();
    void installKeyMonitor();
    // The ghost's place: the stored one while the panel stands there (the
    // window only takes whole points), else where the panel is.
    QPointF currentOrigin() const;
    void placePalette();
    void saveState();
    GhostImagePanel* ghostPanel() const;
    GhostPalettePanel* palettePanel() const;
};
