/*
 * Checks how JSON arguments turn into a VideoTrimRequest, at two levels: the conversion of single
 * values to numbers, and the parsing of whole argument objects. Qt Test pairs each function whose
 * name ends in _data with the slot of the same name, fills a table from it, and runs the slot once
 * per row. Rejected rows compare the exact error text, so they also pin which rule wins when one
 * input breaks several. Accepted rows compare the whole resulting request, so a field that parse
 * should have left alone is checked too.
 */
#include "Plugins/VideoTrimRequest.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <clocale>
#include <cmath>

// A plug-in's trim and export arguments, as the page's JSON decodes them,
// either become a request or give the text of the first rule they break.
namespace {

// Malformed JSON yields a null document and so an empty object, which means a typo in a row shows
// up as an unexpected error text rather than as a JSON syntax error.
QJsonObject args(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Builds an expected request with only path and range set. Crop, speed and mode keep the defaults
// of VideoTrimRequest, so rows that leave those out of the JSON also check that parse does not
// touch them.
VideoTrimRequest request(const QString& path, double start = 0, std::optional<double> end = std::nullopt)
{
    VideoTrimRequest request;
    request.path = path;
    request.start = start;
    request.end = end;
    return request;
}

// Gives the error text, or an empty string when the variant holds a request. A row that should be
// rejected but is accepted therefore fails by comparing an empty string with the expected message.
QString failure(const std::variant<VideoTrimRequest, QString>& result)
{
    const auto* text = std::get_if<QString>(&result);
    return text ? *text : QString();
}

} // namespace

// The accepted table has a column of this type, and QTest stores column values through the
// meta-type system. The macro specializes a Qt template, so it has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(VideoTrimRequest)

class TestVideoTrimRequest : public QObject {
    Q_OBJECT

private slots:
    // The json column holds one JSON value, not a document. Text counts as a number only when all
    // of it is consumed, while booleans, null and containers are never coerced. In rows that do
    // not parse, the expected column is just a filler.
    void number_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<double>("expected");
        QTest::newRow("number") << "2.5" << true << 2.5;
        QTest::newRow("text") << "\"1.5\"" << true << 1.5;
        QTest::newRow("exponent") << "\"1e2\"" << true << 100.0;
        QTest::newRow("hexadecimal") << "\"0x10\"" << true << 16.0;
        // The hexadecimal mantissa 1.8 is 1.5, and p1 multiplies it by 2, which gives 3.
        QTest::newRow("hexadecimal fraction") << "\"0x1.8p1\"" << true << 3.0;
        QTest::newRow("infinity") << "\"inf\"" << true << qInf();
        // Overflow is not a parse failure here: it gives infinity, just like the text inf. Turning
        // down non-finite values is left to parse, which has its own messages for them.
        QTest::newRow("overflow") << "\"1e999\"" << true << qInf();
        QTest::newRow("leading space") << "\" 1\"" << false << 0.0;
        QTest::newRow("trailing space") << "\"1 \"" << false << 0.0;
        QTest::newRow("decimal comma") << "\"1,5\"" << false << 0.0;
        QTest::newRow("trailing words") << "\"1.5s\"" << false << 0.0;
        QTest::newRow("empty text") << "\"\"" << false << 0.0;
        QTest::newRow("boolean") << "true" << false << 0.0;
        QTest::newRow("null") << "null" << false << 0.0;
        QTest::newRow("array") << "[1]" << false << 0.0;
        QTest::newRow("object") << "{\"a\":1}" << false << 0.0;
    }

    // Under a locale that writes a decimal comma (where the machine has
    // one), the dot still counts.
    void number()
    {
        QFETCH(QString, json);
        QFETCH(bool, parses);
        QFETCH(double, expected);
        const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
        // Wrapping the value in brackets makes it a valid document, since a bare scalar is not
        // accepted as one by every Qt version. The array row becomes [[1]], whose element 0 is
        // still an array.
        const QJsonValue value = QJsonDocument::fromJson("[" + json.toUtf8() + "]").array().at(0);
        const auto parsed = VideoTrimRequest::number(value);
        // The locale belongs to the whole process, and a failing QCOMPARE returns from the slot at
        // once. Resetting it before the checks keeps a failed row from leaving the comma locale on
        // for later tests.
        std::setlocale(LC_NUMERIC, "C");
        Q_UNUSED(previous);
        QCOMPARE(parsed.has_value(), parses);
        if (parses)
            QCOMPARE(*parsed, expected);
    }

    // Kept out of the table because NaN is unequal even to itself, so it is tested with isnan
    // instead of an expected value.
    void notANumberTextParses()
    {
        const auto parsed = VideoTrimRequest::number(QJsonValue(QStringLiteral("nan")));
        QVERIFY(parsed && std::isnan(*parsed));
    }

    // Apart from the rule under test, a row's arguments are meant to be valid, so that its message
    // can come only from that rule. Where two rules overlap, the row fixes their order. With
    // requireRange false, start and end may be absent.
    void rejected_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("requireRange");
        QTest::addColumn<QString>("error");
        const QString inside = QStringLiteral("speed markers must lie strictly inside the trimmed range");
        QTest::newRow("no path") << QByteArray(R"({"start":0,"end":1})") << true << "Missing path";
        QTest::newRow("path not text") << QByteArray(R"({"path":5,"start":0,"end":1})") << true << "Missing path";
        QTest::newRow("relative") << QByteArray(R"({"path":"a/clip.mp4","start":0,"end":1})") << true
                                  << "Path must be absolute";
        QTest::newRow("dot-dot component") << QByteArray(R"({"path":"/a/../clip.mp4","start":0,"end":1})") << true
                                           << "Path must not contain '..'";
        // The check looks for two dots anywhere in the path, not just for a whole component, so a
        // harmless file name such as clip..mp4 is refused as well.
        QTest::newRow("two dots in a name") << QByteArray(R"({"path":"/a/clip..mp4","start":0,"end":1})") << true
                                            << "Path must not contain '..'";
        // The dot in the directory name a.d must not be taken for the start of an extension.
        QTest::newRow("no extension") << QByteArray(R"({"path":"/a.d/clip","start":0,"end":1})") << true
                                      << "File has no extension, cannot pick an output container";
        QTest::newRow("trailing dot") << QByteArray(R"({"path":"/a/clip.","start":0,"end":1})") << true
                                      << "File has no extension, cannot pick an output container";
        // The message shows the extension in lower case although the path has it in capitals.
        QTest::newRow("avi") << QByteArray(R"({"path":"/a/clip.AVI","start":0,"end":1})") << true
                             << "A .avi file cannot be trimmed losslessly by the system media engine. "
                                "Supported: mp4, mov, m4v";
        QTest::newRow("trim without range") << QByteArray(R"({"path":"/a/c.mp4"})") << true
                                            << "Missing or non-numeric start";
        QTest::newRow("trim without end") << QByteArray(R"({"path":"/a/c.mp4","start":1})") << true
                                          << "Missing or non-numeric end";
        QTest::newRow("boolean start") << QByteArray(R"({"path":"/a/c.mp4","start":true,"end":1})") << true
                                       << "Missing or non-numeric start";
        // An export may leave start out, but a start that is present must still be numeric. Null
        // counts as present.
        QTest::newRow("null start on export") << QByteArray(R"({"path":"/a/c.mp4","start":null})") << false
                                              << "Missing or non-numeric start";
        QTest::newRow("text end on export") << QByteArray(R"({"path":"/a/c.mp4","end":"soon"})") << false
                                            << "Missing or non-numeric end";
        QTest::newRow("hexadecimal infinity") << QByteArray(R"({"path":"/a/c.mp4","start":"inf","end":1})") << true
                                              << "start/end must be finite numbers";
        // The text nan does convert to a number, so it gets past the non-numeric check and is
        // stopped by the finite one.
        QTest::newRow("nan end") << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":"nan"})") << true
                                 << "start/end must be finite numbers";
        QTest::newRow("negative start") << QByteArray(R"({"path":"/a/c.mp4","start":-1,"end":1})") << true
                                        << "start must be >= 0";
        // A range of length 0 is also shorter than 0.1 s, so this row fixes that the order of
        // start and end is checked before the length.
        QTest::newRow("end at start") << QByteArray(R"({"path":"/a/c.mp4","start":2,"end":2})") << true
                                      << "end must be greater than start";
        QTest::newRow("range too short") << QByteArray(R"({"path":"/a/c.mp4","start":2,"end":2.05})") << true
                                         << "Selected range is shorter than 0.1s";
        QTest::newRow("crop null") << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"crop":null})") << true
                                   << "crop must be an object with numeric x, y, w, h";
        QTest::newRow("crop missing h")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"crop":{"x":0,"y":0,"w":1}})") << true
            << "crop must be an object with numeric x, y, w, h";
        QTest::newRow("crop infinite")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"crop":{"x":0,"y":0,"w":"inf","h":1}})") << true
            << "crop values must be finite numbers";
        QTest::newRow("crop negative")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"crop":{"x":-0.1,"y":0,"w":0.5,"h":1}})") << true
            << "crop x and y must be >= 0";
        QTest::newRow("crop empty")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"crop":{"x":0,"y":0,"w":0,"h":1}})") << true
            << "crop width and height must be > 0";
        // Each value is fine alone, but x + w is 0.6 + 0.5 = 1.1, past the right edge.
        QTest::newRow("crop outside")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"crop":{"x":0.6,"y":0,"w":0.5,"h":1}})") << true
            << "crop must stay inside the frame: x+w and y+h must be <= 1";
        QTest::newRow("speed null") << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":null})") << true
                                    << "speed must be an object with markers and speeds arrays";
        QTest::newRow("speed marker text")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":["x"],"speeds":[1,2]}})")
            << true << "speed markers must be finite numbers";
        QTest::newRow("speed infinite")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[],"speeds":["inf"]}})")
            << true << "speed multipliers must be finite numbers";
        QTest::newRow("speed count")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[1],"speeds":[1]}})") << true
            << "speeds must have exactly one more entry than markers (one per segment)";
        QTest::newRow("speed too slow")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[],"speeds":[0.2]}})") << true
            << "speed multipliers must be between 0.25 and 4";
        QTest::newRow("marker at start")
            << QByteArray(R"({"path":"/a/c.mp4","start":1,"end":5,"speed":{"markers":[1],"speeds":[1,2]}})") << true
            << inside;
        // Equal markers also leave a segment of length 0, yet the ordering message must win over
        // the minimum length.
        QTest::newRow("equal markers")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[1,1],"speeds":[1,2,1]}})")
            << true << "speed markers must be strictly increasing";
        QTest::newRow("segment too short")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[1,1.1],"speeds":[1,2,1]}})")
            << true << "speed segments must be at least 0.2s";
        // A marker on the end would leave a last segment of 0 s, but the message about lying
        // inside the range comes first.
        QTest::newRow("marker at end")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[5],"speeds":[1,2]}})") << true
            << inside;
        // The last segment runs from the final marker to the end, here 5 - 4.9 = 0.1 s, so the
        // minimum applies to it as well as to gaps between markers.
        QTest::newRow("last segment too short")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[4.9],"speeds":[1,2]}})")
            << true << "speed segments must be at least 0.2s";
        QTest::newRow("capital mode") << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"mode":"Copy"})") << true
                                      << "Unknown mode 'Copy': expected 'overwrite' or 'copy'";
    }

    void rejected()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, requireRange);
        QFETCH(QString, error);
        QCOMPARE(failure(VideoTrimRequest::parse(args(json), requireRange)), error);
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("requireRange");
        QTest::addColumn<VideoTrimRequest>("expected");
        const VideoTrimRequest base = request(QStringLiteral("/a/c.mp4"), 0, 5.0);
        QTest::newRow("capital extension, text start")
            << QByteArray(R"({"path":"/a/Clip.MOV","start":"1.5","end":3})") << true
            << request(QStringLiteral("/a/Clip.MOV"), 1.5, 3.0);
        QTest::newRow("export of the whole video")
            << QByteArray(R"({"path":"/a/c.m4v"})") << false << request(QStringLiteral("/a/c.m4v"));
        QTest::newRow("range just long enough") << QByteArray(R"({"path":"/a/c.mp4","start":2,"end":2.1})") << true
                                                << request(QStringLiteral("/a/c.mp4"), 2, 2.1);
        VideoTrimRequest cropped = base;
        cropped.crop = VideoCropRect{0.5, 0, 0.5, 1};
        cropped.mode = VideoTrimRequest::Mode::overwrite;
        // The crop touches the right edge exactly, 0.5 + 0.5 = 1, which is allowed. Its y is given
        // as text to show that crop values use the same lenient number conversion as start.
        QTest::newRow("right half, overwrite")
            << QByteArray(
                   R"({"path":"/a/c.mp4","start":0,"end":5,"mode":"overwrite","crop":{"x":0.5,"y":"0","w":0.5,"h":1}})")
            << true << cropped;
        // A single segment at speed 1 is dropped, so the result equals a request that never had a
        // speed.
        QTest::newRow("speed that changes nothing")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[],"speeds":[1]}})") << true
            << base;
        VideoTrimRequest doubled = base;
        doubled.speed = VideoSpeedMap{{}, {2}};
        QTest::newRow("whole range doubled")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[],"speeds":[2]}})") << true
            << doubled;
        // With markers present the map is kept even though all speeds are 1. In doubles 1.2 - 1
        // comes out slightly below 0.2, so this row passes only if the minimum segment length
        // tolerates rounding.
        VideoTrimRequest marked = base;
        marked.speed = VideoSpeedMap{{1, 1.2}, {1, 1, 1}};
        QTest::newRow("all-1 speeds with markers 0.2 s apart")
            << QByteArray(R"({"path":"/a/c.mp4","start":0,"end":5,"speed":{"markers":[1,1.2],"speeds":[1,1,1]}})")
            << true << marked;
        // Without an end there is no upper bound for the marker at 3, only the start at 1. A mode
        // that is not text leaves the default in place, unlike unknown text, which is an error.
        // The speed 0.25 is the lowest one allowed.
        VideoTrimRequest open = request(QStringLiteral("/a/c.mp4"), 1);
        open.speed = VideoSpeedMap{{3}, {1, 0.25}};
        QTest::newRow("markers without an end, numeric mode")
            << QByteArray(R"({"path":"/a/c.mp4","start":1,"mode":3,"speed":{"markers":[3],"speeds":[1,0.25]}})")
            << false << open;
    }

    void accepted()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, requireRange);
        QFETCH(VideoTrimRequest, expected);
        const auto result = VideoTrimRequest::parse(args(json), requireRange);
        // Comes before std::get so that a rejected row prints its error text and returns here,
        // instead of std::get throwing on a variant that holds a string.
        QCOMPARE(failure(result), QString());
        QVERIFY(std::get<VideoTrimRequest>(result) == expected);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included after its
// definition, as done below, or the meta-object code would be missing at link time.
ZX_TEST_MAIN(TestVideoTrimRequest)
#include "TestVideoTrimRequest.moc"
