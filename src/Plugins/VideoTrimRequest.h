#pragma once

#include "VideoCropRect.h"
#include "VideoSpeedMap.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <optional>
#include <variant>

// A plug-in's validated request to trim, crop or re-time a video file. The
// video trimmer receives nothing else.
struct VideoTrimRequest {
    enum class Mode {
        overwrite, // the result replaces the source, which survives as a backup
        copy,      // the result is written beside the source
    };

    QString path;
    double start = 0;
    std::optional<double> end;
    Mode mode = Mode::copy;
    std::optional<VideoCropRect> crop;
    std::optional<VideoSpeedMap> speed;

    bool operator==(const VideoTrimRequest&) const = default;

    static constexpr double minimumRange = 0.1;
    static const QSet<QString>& supportedExtensions();

    // The request, or the English text of the first rule the arguments break
    // (handed to the plug-in as it stands). `requireRange`: "start" and "end"
    // must be given (a trim); without it they default to the whole video (an
    // export).
    static std::variant<VideoTrimRequest, QString> parse(const QJsonObject& args, bool requireRange);

    // A JSON number, or a text that is wholly a C-locale floating-point number
    // (hexadecimal, infinities and NaN included, no leading white space).
    // Booleans, null, arrays, objects and other texts give nothing.
    static std::optional<double> number(const QJsonValue& value);
};

// Either a request fit for the trimmer or the reason it is not.
using VideoTrimValidation = std::variant<VideoTrimRequest, QString>;
