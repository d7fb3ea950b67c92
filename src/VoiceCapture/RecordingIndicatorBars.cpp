/*
 * Turns capture levels into bar heights that move a step at a time. Each update works out a peak
 * from the level, shapes it per bar, applies the random factor and moves the stored height part of
 * the way there. reset() has to set the number of bars first, since that number decides whether
 * the levels drive one group or two.
 */
#include "RecordingIndicatorBars.h"

#include "RecordingIndicatorGeometry.h"

#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <limits>

using Geometry = RecordingIndicatorGeometry;

RecordingIndicatorBars::RandomSource RecordingIndicatorBars::uniformSource()
{
    return [] {
        // Dividing by the largest value reaches both ends of the range.
        const double unit = double(QRandomGenerator::global()->generate()) / std::numeric_limits<quint32>::max();
        return lowestFactor + (highestFactor - lowestFactor) * unit;
    };
}

RecordingIndicatorBars::RecordingIndicatorBars(RandomSource random)
    : random(std::move(random))
{
}

void RecordingIndicatorBars::reset(int count)
{
    // A negative count gives no bars, and updateLevels() then does nothing.
    m_heights = QList<double>(std::max(count, 0), Geometry::minBarHeight);
}

void RecordingIndicatorBars::updateLevels(double mic, double system)
{
    if (m_heights.isEmpty())
        return;
    if (m_heights.size() > 2 * Geometry::barsPerGroup - 1) {
        moveToward(0, Geometry::barsPerGroup, mic);
        moveToward(Geometry::barsPerGroup, Geometry::barsPerGroup, system);
    } else {
        // NaN compares false both ways; moveToward reads it as silence.
        moveToward(0, int(m_heights.size()), std::isnan(mic) ? system : std::max(mic, system));
    }
}

double RecordingIndicatorBars::shape(int position)
{
    static constexpr double hump[Geometry::barsPerGroup] = {0.5, 0.78, 1.0, 0.78, 0.5};
    return hump[position % Geometry::barsPerGroup];
}

double RecordingIndicatorBars::peak(double level)
{
    // Written as a negation so that NaN, like a negative level, becomes silence.
    if (!(level > 0))
        level = 0;
    // Level 0.3 gives about 0.49 * 1.35 = 0.66 of the full 18, so about 11.8.
    return std::min(std::pow(level, 0.6) * 1.35, 1.0) * Geometry::maxBarHeight;
}

void RecordingIndicatorBars::moveToward(int first, int count, double level)
{
    const double top = peak(level);
    for (int index = first; index < first + count && index < m_heights.size(); ++index) {
        double target = shape(index) * top * random();
        target = target >= Geometry::maxBarHeight ? Geometry::maxBarHeight : std::max(target, Geometry::minBarHeight);
        const double old = m_heights.at(index);
        // From 3.5 toward 18 one step reaches 13.65; from 18 toward 3.5 it only drops to 14.375.
        m_heights[index] = old + (target - old) * (target > old ? riseFactor : fallFactor);
    }
}
