#pragma once

#include <QList>
#include <functional>

// The heights of the recording panel's level bars and how they follow the
// levels of the capture: one group of five for the microphone alone, or a
// group for the microphone and one for the system audio. Each step moves a
// bar part of the way toward a target shaped like a hump across the group,
// with a little randomness so the bars look alive; bars rise fast and fall
// slowly.
class RecordingIndicatorBars {
public:
    // A factor drawn anew for every bar at every step, from 0.82 to 1.0.
    using RandomSource = std::function<double()>;
    static constexpr double lowestFactor = 0.82;
    static constexpr double highestFactor = 1.0;
    static constexpr double riseFactor = 0.7;
    static constexpr double fallFactor = 0.25;

    // Uniform over [lowestFactor, highestFactor], both ends included.
    static RandomSource uniformSource();

    explicit RecordingIndicatorBars(RandomSource random = uniformSource());

    // `count` bars at the shortest height; 0 removes them.
    void reset(int count);
    // One step toward the levels (0 silence; about 0.61 and above is the full
    // peak). With two groups, group 0 follows the microphone and group 1 the
    // system audio; with one group the louder of the two drives it.
    void updateLevels(double mic, double system);

    const QList<double>& heights() const { return m_heights; }
    // The tallest a bar of a group's position `i` aims at for level `level`
    // before the random factor: the hump's height times the peak.
    static double peak(double level);
    static double shape(int position);

    RandomSource random;

private:
    void moveToward(int first, int count, double level);

    QList<double> m_heights;
};
