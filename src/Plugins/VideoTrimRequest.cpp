/*
 * Checks a plug-in's JSON arguments and builds the request the trimmer works from. parse() goes
 * through path, range, crop, speed and mode in turn and returns at the first broken rule; the
 * speed map is checked against the range, so the range must be read before it. number() is the
 * shared reading of numeric values, used by the crop and speed parsers as well. The file itself is
 * not looked at here.
 */
#include "VideoTrimRequest.h"

#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace {

// Qt applications adopt the user's locale for the C library, where a decimal
// comma may be the rule; page numbers are always written the C way.
locale_t cLocale()
{
    // Created once at first use and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

// An absent key and an unreadable value both give no number; `failed` tells them apart. Absence is
// a failure only when the range is required, while a present value that is not numeric fails
// either way.
std::optional<double> rangeValue(const QJsonObject& args, const QString& key, bool requireRange, bool* failed)
{
    if (!args.contains(key)) {
        *failed = requireRange;
        return std::nullopt;
    }
    const auto value = VideoTrimRequest::number(args.value(key));
    *failed = !value;
    return value;
}

} // namespace

const QSet<QString>& VideoTrimRequest::supportedExtensions()
{
    static const QSet<QString> extensions{QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v")};
    return extensions;
}

std::optional<double> VideoTrimRequest::number(const QJsonValue& value)
{
    if (value.isDouble())
        return value.toDouble();
    if (!value.isString())
        return std::nullopt;
    const QByteArray text = value.toString().toUtf8();
    // strtod skips leading white space by itself, so " 5" has to be refused here.
    if (text.isEmpty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    char* stop = nullptr;
    const double parsed = strtod_l(text.constData(), &stop, cLocale());
    // A NUL inside the text ends the parse early and fails here too.
    if (stop != text.constData() + text.size())
        return std::nullopt;
    return parsed;
}

std::variant<VideoTrimRequest, QString> VideoTrimRequest::parse(const QJsonObject& args, bool requireRange)
{
    VideoTrimRequest request;
    const QJsonValue pathValue = args.value(QStringLiteral("path"));
    request.path = pathValue.toString();
    if (!pathValue.isString() || request.path.isEmpty())
        return QStringLiteral("Missing path");
    if (!request.path.startsWith(QLatin1Char('/')))
        return QStringLiteral("Path must be absolute");
    // Refuses two dots anywhere in the path, so a file named "a..b.mp4" is turned down as well.
    if (request.path.contains(QStringLiteral("..")))
        return QStringLiteral("Path must not contain '..'");
    // The extension is looked for in the file name alone, so the dot in "/a.b/clip" does not
    // count. "Clip.MOV" gives "mov", and a name ending in a dot gives none.
    const QString fileName = request.path.mid(request.path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    if (extension.isEmpty())
        return QStringLiteral("File has no extension, cannot pick an output container");
    if (!supportedExtensions().contains(extension))
        return QStringLiteral("A .%1 file cannot be trimmed losslessly by the system media engine. "
                              "Supported: mp4, mov, m4v")
            .arg(extension);

    bool failed = false;
    const auto start = rangeValue(args, QStringLiteral("start"), requireRange, &failed);
    if (failed)
        return QStringLiteral("Missing or non-numeric start");
    request.start = start.value_or(0);
    request.end = rangeValue(args, QStringLiteral("end"), requireRange, &failed);
    if (failed)
        return QStringLiteral("Missing or non-numeric end");
    // number() accepts texts such as "inf" and "nan"; NaN would slip through the comparisons that
    // follow.
    if (!std::isfinite(request.start) || (request.end && !std::isfinite(*request.end)))
        return QStringLiteral("start/end must be finite numbers");
    if (request.start < 0)
        return QStringLiteral("start must be >= 0");
    if (request.end) {
        if (*request.end <= request.start)
            return QStringLiteral("end must be greater than start");
        // For example 5 to 5.05 is 0.05 s, below the 0.1 s minimum.
        if (*request.end - request.start < minimumRange)
            return QStringLiteral("Selected range is shorter than %1s").arg(minimumRange);
    }

    // A key that is present with null still goes to the parser, and is refused there as no object.
    if (args.contains(QStringLiteral("crop"))) {
        auto crop = VideoCropRect::parse(args.value(QStringLiteral("crop")));
        if (auto* error = std::get_if<QString>(&crop))
            return *error;
        request.crop = std::get<VideoCropRect>(crop);
    }
    if (args.contains(QStringLiteral("speed"))) {
        auto speed = VideoSpeedMap::parse(args.value(QStringLiteral("speed")), request.start, request.end);
        if (auto* error = std::get_if<QString>(&speed))
            return *error;
        // May hold no map, when the speeds change nothing; the request then counts as one without
        // a speed change.
        request.speed = std::get<std::optional<VideoSpeedMap>>(speed);
    }

    const QJsonValue mode = args.value(QStringLiteral("mode"));
    // A mode that is absent or not a text keeps the default, copy, which leaves the source alone.
    if (mode.isString()) {
        if (mode.toString() == QStringLiteral("overwrite"))
            request.mode = Mode::overwrite;
        else if (mode.toString() != QStringLiteral("copy"))
            return QStringLiteral("Unknown mode '%1': expected 'overwrite' or 'copy'").arg(mode.toString());
    }
    return request;
}
