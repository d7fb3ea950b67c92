/*
 * Turns a page's crop object into a rectangle within the frame, stopping at the first rule that is
 * broken.
 */
#include "VideoCropRect.h"

#include "VideoTrimRequest.h"

#include <QJsonObject>
#include <cmath>

std::variant<VideoCropRect, QString> VideoCropRect::parse(const QJsonValue& value)
{
    const QJsonObject object = value.toObject();
    const auto x = VideoTrimRequest::number(object.value(QStringLiteral("x")));
    const auto y = VideoTrimRequest::number(object.value(QStringLiteral("y")));
    const auto w = VideoTrimRequest::number(object.value(QStringLiteral("w")));
    const auto h = VideoTrimRequest::number(object.value(QStringLiteral("h")));
    // A value that is no object reads as an empty one above, so its type can be checked here along
    // with the fields.
    if (!value.isObject() || !x || !y || !w || !h)
        return QStringLiteral("crop must be an object with numeric x, y, w, h");
    // Needed because number() lets the text "nan" through, and NaN would pass each comparison
    // below.
    if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*w) || !std::isfinite(*h))
        return QStringLiteral("crop values must be finite numbers");
    if (*x < 0 || *y < 0)
        return QStringLiteral("crop x and y must be >= 0");
    if (*w <= 0 || *h <= 0)
        return QStringLiteral("crop width and height must be > 0");
    // Fractions summed in the page may land a hair above 1.
    constexpr double frameLimit = 1.000000001;
    // For example x 0.5 with w 0.6 ends at 1.1 and is refused.
    if (*x + *w > frameLimit || *y + *h > frameLimit)
        return QStringLiteral("crop must stay inside the frame: x+w and y+h must be <= 1");
    return VideoCropRect{*x, *y, *w, *h};
}
