#include "GhostStore.h"

#include "Platform/UserDefaults.h"

#include <algorithm>

namespace {
const QString prefix = QStringLiteral("pro.korvinta.Quarvelline.ghost.");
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
    if (x && y)
        state.origin = QPointF(*x, *y);
    return state;
}

void GhostStore::save(const GhostState& state, const QString& id) const
{
    put(key(id, QStringLiteral("opacity")), state.opacity);
    put(key(id, QStringLiteral("scale")), state.scale);
    put(key(id, QStringLiteral("locked")), state.locked);
    if (state.origin) {
        put(key(id, QStringLiteral("x")), state.origin->x());
        put(key(id, QStringLiteral("y")), state.origin->y());
    }
    put(lastOpacityKey, state.opacity);
}

void GhostStore::put(const QString& key, const QVariant& value) const
{
    // Every change of the defaults rewrites their file, and a ghost saves
    // at every step of a drag: what is stored already stays untouched.
    const std::optional<QVariant> stored = defaults->object(key);
    if (stored && stored->metaType() == value.metaType() && *stored == value)
        return;
    defaults->set(key, value);
}

double GhostStore::lastOpacity() const
{
    return clampedOpacity(number(lastOpacityKey).value_or(defaultOpacity));
}
