/*
 * Keeps each image's ghost settings as separate user-defaults entries, one for each field. Loading
 * clamps the numbers and fills gaps with defaults, while saving writes the state exactly as given.
 * A save also records its opacity under one key shared by all images, and that is where an image
 * with no stored opacity starts.
 */
#include "GhostStore.h"

#include "Platform/UserDefaults.h"

#include <algorithm>

namespace {
const QString prefix = QStringLiteral("pro.korvinta.Quarvelline.ghost.");
// A per-image key has a dot after its id, so this one cannot coincide with any of them.
const QString lastOpacityKey = QStringLiteral("pro.korvinta.Quarvelline.ghost.lastOpacity");
} // namespace

GhostStore::GhostStore(UserDefaults& defaults) : defaults(&defaults) {}

QString GhostStore::key(const QString& id, const QString& field)
{
    return prefix + id + QLatin1Char('.') + field;
}

double GhostStore::clampedOpacity(double opacity)
{
    return std::clamp(opacity, minimumOpacity, maximumOpacity);
}

double GhostStore::clampedScale(double scale)
{
    return std::clamp(scale, minimumScale, maximumScale);
}

std::optional<double> GhostStore::number(const QString& key) const
{
    // A double is asked for first; a value stored as a whole number, such as 2, then still reads
    // as 2.0.
    if (const auto value = defaults->optionalDouble(key))
        return value;
    if (const auto value = defaults->optionalInteger(key))
        return double(*value);
    return std::nullopt;
}

GhostState GhostStore::load(const QString& id) const
{
    GhostState state;
    state.opacity = clampedOpacity(number(key(id, QStringLiteral("opacity"))).value_or(lastOpacity()));
    state.scale = clampedScale(number(key(id, QStringLiteral("scale"))).value_or(1.0));
    state.locked = defaults->boolValue(key(id, QStringLiteral("locked")));
    const auto x = number(key(id, QStringLiteral("x")));
    const auto y = number(key(id, QStringLiteral("y")));
    // One coordinate without the other gives no origin.
    if (x && y)
        state.origin = QPointF(*x, *y);
    return state;
}

void GhostStore::save(const GhostState& state, const QString& id) const
{
    defaults->set(key(id, QStringLiteral("opacity")), state.opacity);
    defaults->set(key(id, QStringLiteral("scale")), state.scale);
    defaults->set(key(id, QStringLiteral("locked")), state.locked);
    if (state.origin) {
        defaults->set(key(id, QStringLiteral("x")), state.origin->x());
        defaults->set(key(id, QStringLiteral("y")), state.origin->y());
    }
    defaults->set(lastOpacityKey, state.opacity);
}

double GhostStore::lastOpacity() const
{
    return clampedOpacity(number(lastOpacityKey).value_or(defaultOpacity));
}
