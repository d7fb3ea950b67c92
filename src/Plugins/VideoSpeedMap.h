#pragma once

#include <QJsonValue>
#include <QString>
#include <optional>
#include <variant>
#include <vector>

// Re-timing of a kept range: cut points in source seconds and one speed
// multiplier per segment between consecutive bounds (2 plays twice as fast).
struct VideoSpeedMap {
    std::vector<double> markers;
    std::vector<double> speeds;

    bool operator==(const VideoSpeedMap&) const = default;

    static constexpr double minimumSegment = 0.2;

    // The map, no map when it changes nothing (no markers, speed 1), or the
    // English text of the first rule it breaks. `end` absent: the video's end,
    // not yet known.
    static std::variant<std::optional<VideoSpeedMap>, QString> parse(const QJsonValue& value, double start,
                                                                      std::optional<double> end);
    // Checked once with the requested end and again with the video's real
    // one; the text of the first broken rule, nothing when the markers fit.
    static std::optional<QString> validateSegments(const std::vector<double>& markers, double start,
                                                   std::optional<double> end);
};
