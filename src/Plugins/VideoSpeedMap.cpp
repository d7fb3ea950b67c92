/*
 * Reads a speed map from page JSON and checks that its markers cut the kept range into long enough
 * segments. parse() checks types, counts and multipliers first and leaves the positions to
 * validateSegments(), which the trimmer calls again once the video's length is known.
 */
#include "VideoSpeedMap.h"

#include "VideoTrimRequest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cmath>

namespace {

// Two bounds 0.2 s apart, computed in binary, may differ by a hair less.
constexpr double segmentTolerance = 0.199999999;

QString tooShort()
{
    return QStringLiteral("speed segments must be at least %1s").arg(VideoSpeedMap::minimumSegment);
}

QString outsideRange()
{
    return QStringLiteral("speed markers must lie strictly inside the trimmed range");
}

// One bad entry rejects the whole list, since dropping it would shift the remaining speeds onto
// other segments.
std::optional<std::vector<double>> finiteNumbers(const QJsonArray& array)
{
    std::vector<double> numbers;
    for (const QJsonValue& value : array) {
        const auto number = VideoTrimRequest::number(value);
        if (!number || !std::isfinite(*number))
            return std::nullopt;
        numbers.push_back(*number);
    }
    return numbers;
}

} // namespace

std::variant<std::optional<VideoSpeedMap>, QString> VideoSpeedMap::parse(const QJsonValue& value, double start,
                                                                          std::optional<double> end)
{
    const QJsonObject object = value.toObject();
    const QJsonValue markerValues = object.value(QStringLiteral("markers"));
    const QJsonValue speedValues = object.value(QStringLiteral("speeds"));
    if (!value.isObject() || !markerValues.isArray() || !speedValues.isArray())
        return QStringLiteral("speed must be an object with markers and speeds arrays");
    const auto markers = finiteNumbers(markerValues.toArray());
    if (!markers)
        return QStringLiteral("speed markers must be finite numbers");
    const auto speeds = finiteNumbers(speedValues.toArray());
    if (!speeds)
        return QStringLiteral("speed multipliers must be finite numbers");
    // Markers are the inner bounds only: one marker at 4 in a range from 0 to 10 makes the
    // segments 0 to 4 and 4 to 10, which need two speeds. This also means speeds is not empty from
    // here on.
    if (speeds->size() != markers->size() + 1)
        return QStringLiteral("speeds must have exactly one more entry than markers (one per segment)");
    for (double speed : *speeds) {
        if (speed < 0.25 || speed > 4)
            return QStringLiteral("speed multipliers must be between 0.25 and 4");
    }
    if (auto error = validateSegments(*markers, start, end))
        return *error;
    // Speed 1 throughout changes nothing; giving no map lets the trimmer copy the tracks instead
    // of encoding them again.
    if (markers->empty() && speeds->front() == 1)
        return std::optional<VideoSpeedMap>();
    return std::optional<VideoSpeedMap>(VideoSpeedMap{*markers, *speeds});
}

std::optional<QString> VideoSpeedMap::validateSegments(const std::vector<double>& markers, double start,
                                                       std::optional<double> end)
{
    double previous = start;
    bool first = true;
    for (double marker : markers) {
        // The first marker is compared with the start, so its failure is about the range; later
        // ones are compared with the marker before. Equal values fail too.
        if (!(marker > previous))
            return first ? outsideRange() : QStringLiteral("speed markers must be strictly increasing");
        // For example 0.3 - 0.1 gives 0.19999999999999998, which still passes.
        if (marker - previous < segmentTolerance)
            return tooShort();
        previous = marker;
        first = false;
    }
    // Without an end the last segment stays unchecked. With end 10, a last marker at 9.9 leaves
    // 0.1 s and is too short.
    if (end && !markers.empty()) {
        if (!(markers.back() < *end))
            return outsideRange();
        if (*end - markers.back() < segmentTolerance)
            return tooShort();
    }
    return std::nullopt;
}
