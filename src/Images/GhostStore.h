#pragma once

#include "GhostState.h"

#include <QString>
#include <QVariant>

class UserDefaults;

// The ghost state of each image, kept in the user defaults under
// "pro.korvinta.Quarvelline.ghost.<id>.<field>" (id: the screenshot item's
// upper-case UUID text), and the opacity last used by any ghost. Stored
// values out of range are clamped when read; values of another type count
// as absent.
class GhostStore {
public:
    static constexpr double minimumOpacity = 0.05;
    static constexpr double maximumOpacity = 1.0;
    static constexpr double minimumScale = 0.1;
    static constexpr double maximumScale = 4.0;
    static constexpr double defaultOpacity = 0.5;

    explicit GhostStore(UserDefaults& defaults);

    GhostState load(const QString& id) const;
    // Writes opacity, scale and lock; x and y only when the state has an
    // origin, so an unmoved ghost keeps the place stored before.
    void save(const GhostState& state, const QString& id) const;
    double lastOpacity() const;

    static double clampedOpacity(double opacity);
    static double clampedScale(double scale);
    // The key of one field of one image's state.
    static QString key(const QString& id, const QString& field);

    UserDefaults* defaults;

private:
    // A stored double or integer; anything else counts as absent.
    std::optional<double> number(const QString& key) const;
};
