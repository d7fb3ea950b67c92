#pragma once

#include <QPixmap>

// The round badges of the grid tiles: the heart (red filled for a favourite,
// dark with an outline heart otherwise) and the more badge (dark, or in the
// accent colour while the pointer is over it). Each is drawn once per
// device-pixel ratio and kept for the process, so tiles only blit them.
// Main thread only.
class ImageBadgeImages {
public:
    // The badge's side in points.
    static constexpr int side = 27;

    static QPixmap heart(bool isFavorite, qreal devicePixelRatio);
    static QPixmap more(bool highlighted, qreal devicePixelRatio);

    // How many badge pixmaps were drawn so far (each kind and ratio once).
    static int drawnCount();
};
