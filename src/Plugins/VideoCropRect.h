#pragma once

#include <QJsonValue>
#include <QString>
#include <variant>

// The kept part of a video picture, as fractions of the displayed picture.
struct VideoCropRect {
    double x = 0;
    double y = 0;
    double w = 1;
    double h = 1;

    bool operator==(const VideoCropRect&) const = default;

    // A rectangle inside the frame, or the English text of the first rule it
    // breaks.
    static std::variant<VideoCropRect, QString> parse(const QJsonValue& value);
};
