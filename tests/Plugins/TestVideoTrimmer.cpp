/*
 * Runs real trims, crops, speed changes, overwrites and cancels through VideoTrimmer and checks
 * the files left on disk, next to table tests of its static arithmetic and of the ffmpeg filter
 * text. initTestCase() makes the source clips once; init() then gives every test row an empty
 * folder and an empty progress list. An export test copies a source into that folder, builds a job
 * with request() and hands it to run(), which turns the asynchronous trim into a blocking call.
 * The variant it returns is read with failure() or outcome(), and the output is then probed or
 * decoded. The cancel test drives its own trimmer, because it has to reach the object while the
 * job is running.
 */
#include "Plugins/VideoTrimmer.h"
#include "AudioFixtures.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VideoFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

// Trims, crops and re-timings of real clips made by ffmpeg, read back with
// ffprobe, ffmpeg and sox; the timeline and crop arithmetic as tables.
namespace {

using Result = std::variant<VideoTrimmer::Outcome, QString>;

// An empty end leaves the range open, so it runs to the end of the clip. Crop and speed stay unset
// here; a test that wants re-encoding sets them on the returned value.
VideoTrimRequest request(const QString& path, double start, std::optional<double> end,
                         VideoTrimRequest::Mode mode = VideoTrimRequest::Mode::copy)
{
    VideoTrimRequest request;
    request.path = path;
    request.start = start;
    request.end = end;
    request.mode = mode;
    return request;
}

// Gives an empty text for a success, so comparing it with QString() asserts success and prints the
// trimmer's own error text when that does not hold.
QString failure(const Result& result)
{
    const auto* text = std::get_if<QString>(&result);
    return text ? *text : QString();
}

// A failure becomes a default Outcome instead of an exception from std::get, so the comparison
// that follows fails in the normal way and the remaining tests still run.
VideoTrimmer::Outcome outcome(const Result& result)
{
    const auto* value = std::get_if<VideoTrimmer::Outcome>(&result);
    return value ? *value : VideoTrimmer::Outcome{};
}

// Largest difference between two frames' bytes; 255 when their sizes differ.
int frameDifference(const QByteArray& a, const QByteArray& b)
{
    // Two frames that could not be extracted would both be empty and compare as equal; the empty
    // check turns that case into the largest difference.
    if (a.isEmpty() || a.size() != b.size())
        return 255;
    int worst = 0;
    // The bytes go through uchar because char may be signed: 0x7f and 0x80 differ by 1, but read
    // as signed values, 127 and -128, they would differ by 255.
    for (qsizetype i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(uchar(a[i])) - int(uchar(b[i]))));
    return worst;
}

// QTransform's rotation by a quarter turn clockwise as a display matrix
// writes it (x' = -y + h, y' = x).
QTransform clockwise(double storedHeight)
{
    // QTransform takes its numbers row by row and multiplies points from the left, so the -1 in
    // the second row is the factor of y in x'. With a stored height of 1080 the corner (1920, 0)
    // lands on (1080, 1920).
    return QTransform(0, 1, -1, 0, storedHeight, 0);
}

} // namespace

// QTest's columns and QFETCH need these types known to the meta-type system. The macro specialises
// a Qt template, so it has to stand at global scope, outside the unnamed namespace, and before the
// first use in the class.
Q_DECLARE_METATYPE(VideoCropRect)
Q_DECLARE_METATYPE(std::optional<VideoSpeedMap>)
Q_DECLARE_METATYPE(std::vector<VideoTrimmer::CompositionStep>)

class TestVideoTrimmer : public QObject {
    Q_OBJECT

    QTemporaryDir m_sources;
    QString m_clip;    // 10 s, 320x240, 440 Hz, a key frame every 2 s
    QString m_rotated; // 4 s, the stored picture shown a quarter turn counter-clockwise
    // 30 s, 640x360: re-encoding it takes a while.
    QString m_long;
    // A 2 s clip whose track table is intact but whose picture's codec
    // set-up is not there: the duration reads, the tracks do not.
    QByteArray m_unreadableTracks;
    // A 2 s clip cut off after its header: tracks and duration read, no
    // picture sample follows.
    QByteArray m_headerOnly;
    // Replaced by init() for every test row. Replacing it deletes the previous folder with its
    // contents, so no output name or backup carries over to the next row.
    std::unique_ptr<QTemporaryDir> m_folder;
    // Filled by run() and emptied in init(), so a test that calls run() several times finds the
    // values of all its jobs here in order.
    QList<double> m_progress;

    // A fresh copy of a source clip in this test's folder.
    QString place(const QString& source, const QString& name)
    {
        // The name must still be free in the folder, since QFile::copy does not overwrite. Working
        // on a copy lets overwrite tests replace the file while the shared source stays available
        // for comparison.
        const QString path = m_folder->filePath(name);
        QFile::copy(source, path);
        return path;
    }

    // Blocks until the trim completes by spinning the event loop, then returns the result. The
    // trimmer is a local kept alive for the whole wait, and the completion callback writes to
    // locals of this call.
    Result run(const VideoTrimRequest& request, VideoTrimmer::Rename rename = {})
    {
        // An empty rename selects the default constructor, leaving the trimmer's own way of moving
        // files in place; failedMoves() passes one that fails on demand.
        auto trimmer = rename ? std::make_unique<VideoTrimmer>(rename) : std::make_unique<VideoTrimmer>();
        std::optional<Result> result;
        int completions = 0;
        trimmer->trim(
            request, [this](double value) { m_progress << value; },
            [&](const Result& value) {
                result = value;
                ++completions;
            });
        // The QTest macros leave the enclosing function with a plain return, which does not
        // compile in a function that returns a Result. The void lambda takes that return instead;
        // after a timeout of three minutes the failure is recorded and run() carries on.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 180000); }();
        // Gives a second, unwanted completion 50 ms to arrive before the count is compared with 1.
        QTest::qWait(50);
        [&] { QCOMPARE(completions, 1); }();
        // After a timeout there is no result, so a failure text stands in for it and the caller's
        // own checks fail as well.
        return result.value_or(Result(QStringLiteral("no completion")));
    }

    // Lists the trimmer's temporary files still in the folder, recognised by the ".trimtmp." part
    // of their names. Hidden entries are included so that a name starting with a dot is not
    // missed.
    QStringList leftovers() const
    {
        return QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".trimtmp."));
    }

private slots:
    // QTest runs this before the first _data function, which is what lets failures_data() put the
    // damaged clips into its rows. A check failing here keeps the test functions from running at
    // all.
    void initTestCase()
    {
        QVERIFY(m_sources.isValid());
        m_clip = m_sources.filePath(QStringLiteral("clip.mp4"));
        m_rotated = m_sources.filePath(QStringLiteral("rotated.mp4"));
        QString error;
        QVERIFY2(VideoFixtures::make(m_clip, {}, &error), qPrintable(error));
        VideoFixtures::Clip rotated;
        rotated.seconds = 4;
        rotated.rotation = 90;
        QVERIFY2(VideoFixtures::make(m_rotated, rotated, &error), qPrintable(error));
        // Pins down the fixture's angle and its sign before anything relies on it: rotatedClip()
        // expects the same 90 from a copied trim and 0 from a re-encoded one.
        QCOMPARE(VideoFixtures::probe(m_rotated).rotation, 90.0);

        m_long = m_sources.filePath(QStringLiteral("long.mp4"));
        VideoFixtures::Clip long_;
        long_.seconds = 30;
        long_.size = QStringLiteral("640x360");
        QVERIFY2(VideoFixtures::make(m_long, long_, &error), qPrintable(error));

        VideoFixtures::Clip small;
        small.seconds = 2;
        small.size = QStringLiteral("160x120");
        small.toneFrequency = 0;
        const QString plain = m_sources.filePath(QStringLiteral("small.mp4"));
        const QString headerFirst = m_sources.filePath(QStringLiteral("header-first.mp4"));
        QVERIFY2(VideoFixtures::make(plain, small, &error), qPrintable(error));
        // Copies the streams without encoding them and moves the index in front of the samples
        // (+faststart). Only with that order can the file be cut after its header and still
        // describe its tracks.
        QVERIFY2(AudioFixtures::run(QStringLiteral("ffmpeg"),
                                    {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-v"),
                                     QStringLiteral("error"), QStringLiteral("-i"), plain, QStringLiteral("-c"),
                                     QStringLiteral("copy"), QStringLiteral("-movflags"), QStringLiteral("+faststart"),
                                     headerFirst},
                                    &error),
                 qPrintable(error));
        m_unreadableTracks = TestFiles::read(plain);
        // Exactly one match makes sure the replacement hits the codec set-up box and nothing else.
        // The substitute also has four bytes, so the sizes and offsets stored in the rest of the
        // file stay right.
        QCOMPARE(m_unreadableTracks.count("avcC"), 1);
        m_unreadableTracks.replace("avcC", "xxxx");
        const QByteArray whole = TestFiles::read(headerFirst);
        const qsizetype samples = whole.indexOf("mdat");
        // indexOf gives -1 for a missing box. Requiring "moov" above 0 and "mdat" after it rules
        // that out for both and confirms the order the cut depends on.
        QVERIFY(samples > whole.indexOf("moov") && whole.indexOf("moov") > 0);
        // An MP4 box starts with a four-byte size, followed by its type. The search finds the
        // type, so stepping back four bytes also drops the size: with "mdat" found at 5004 the
        // first 5000 bytes are kept.
        m_headerOnly = whole.left(samples - 4);
    }

    // Runs before every row but after the _data function of the same test, so the folder cannot be
    // used while a table is being built.
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        m_progress.clear();
    }

    // The crop is given as fractions of the width and height. The first row reads 1920 * 0.25 =
    // 480 and 1080 * 0.25 = 270 for the origin, then half of each side, 960 by 540, for the size.
    void cropPixelRect_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<VideoCropRect>("crop");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("quarter of full HD") << 1920.0 << 1080.0 << VideoCropRect{0.25, 0.25, 0.5, 0.5}
                                            << QRect(480, 270, 960, 540);
        // Half of 1281 is 640.5, which becomes 640.
        QTest::newRow("odd width rounds down to even") << 1281.0 << 720.0 << VideoCropRect{0, 0, 0.5, 1}
                                                       << QRect(0, 0, 640, 720);
        // 1001 * 0.0005 is 0.5005, so the origin rounds to 1, while the width of 500.5 goes down
        // to 500: origin and size are rounded differently.
        QTest::newRow("origin rounds half away from zero") << 1001.0 << 200.0 << VideoCropRect{0.0005, 0, 0.5, 1}
                                                           << QRect(1, 0, 500, 200);
        // The origin would be 2000 * 0.95 = 1900, and with a size of 200 the crop would end at
        // 2100. It keeps its size and moves back to 1800.
        QTest::newRow("origin pulled back inside") << 2000.0 << 2000.0 << VideoCropRect{0.95, 0.95, 0.1, 0.1}
                                                   << QRect(1800, 1800, 200, 200);
        QTest::newRow("64 pixels is enough") << 128.0 << 128.0 << VideoCropRect{0, 0, 0.5, 0.5} << QRect(0, 0, 64, 64);
        // Half of 124 is 62. An empty QRect in the table stands for no result, which value_or()
        // produces in the test below.
        QTest::newRow("62 pixels is too small") << 124.0 << 1000.0 << VideoCropRect{0, 0, 0.5, 0.5} << QRect();
    }

    void cropPixelRect()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(VideoCropRect, crop);
        QFETCH(QRect, expected);
        QCOMPARE(VideoTrimmer::cropPixelRect(width, height, crop).value_or(QRect()), expected);
    }

    // The crop is taken from the picture as shown; the transform maps a
    // stored pixel to its place in the result, and the session turns that
    // into filters.
    void cropTransformOfATurnedPicture()
    {
        // The stored 1920x1080 picture is shown as 1080x1920, so the lower half is 1080x960 and
        // starts at y = 960. The crop therefore adds a shift of -960 in y after the turn.
        const auto crop = VideoTrimmer::cropTransform(QSizeF(1920, 1080), clockwise(1080), {0, 0.5, 1, 0.5});
        QVERIFY(crop);
        QCOMPARE(crop->renderSize, QSize(1080, 960));
        // The stored picture's bottom-left corner is shown top-left; the crop
        // keeps the shown lower half, whose top-left is stored pixel (960, 1080).
        QCOMPARE(crop->transform.map(QPointF(960, 1080)), QPointF(0, 0));
        // The opposite corner: the turn takes (1920, 0) to (1080, 1920), and the shift by -960
        // leaves (1080, 960), the full render size.
        QCOMPARE(crop->transform.map(QPointF(1920, 0)), QPointF(1080, 960));
        QCOMPARE(VideoExportSession::pictureFilters(crop->transform, QSize(1920, 1080), crop->renderSize),
                 QStringLiteral("transpose=dir=clock,crop=w=1080:h=960:x=0:y=960:exact=1"));
        // 0.05 of the shown width of 1080 is 54 pixels, below the minimum of 64, so there is no
        // transform. Measured on the stored width of 1920 it would be 96 and pass, which shows
        // that the turned size counts.
        QVERIFY(!VideoTrimmer::cropTransform(QSizeF(1920, 1080), clockwise(1080), {0, 0, 0.05, 1}));
    }

    // The stored picture is 320x240 in each row. "null" is ffmpeg's filter that passes frames
    // through unchanged; an empty text means that the transform cannot be written as filters.
    void pictureFilters_data()
    {
        QTest::addColumn<QTransform>("transform");
        QTest::addColumn<QSize>("render");
        QTest::addColumn<QString>("filters");
        QTest::newRow("as stored") << QTransform() << QSize(320, 240) << "null";
        QTest::newRow("half turn") << QTransform(-1, 0, 0, -1, 320, 240) << QSize(320, 240) << "hflip,vflip";
        QTest::newRow("mirrored") << QTransform(-1, 0, 0, 1, 320, 0) << QSize(320, 240) << "hflip";
        // Here x' = y and y' = 320 - x, so the stored top-right corner (320, 0) becomes the
        // top-left one and the sides swap to 240x320.
        QTest::newRow("counter-clockwise") << QTransform(0, -1, 1, 0, 0, 320) << QSize(240, 320)
                                           << "transpose=dir=cclock";
        // Moving the picture by (-10, -20) brings stored pixel (10, 20) to the origin, hence the
        // crop offsets with the opposite sign.
        QTest::newRow("cropped") << QTransform::fromTranslate(-10, -20) << QSize(100, 100)
                                 << "crop=w=100:h=100:x=10:y=20:exact=1";
        // The crop would run from x = 300 to 400 in a picture 320 wide, so no filter text is
        // given.
        QTest::newRow("beyond the picture") << QTransform::fromTranslate(-300, 0) << QSize(100, 100) << "";
        QTest::newRow("a slanted turn") << QTransform().rotate(45) << QSize(100, 100) << "";
    }

    void pictureFilters()
    {
        QFETCH(QTransform, transform);
        QFETCH(QSize, render);
        QFETCH(QString, filters);
        QCOMPARE(VideoExportSession::pictureFilters(transform, QSize(320, 240), render), filters);
    }

    // A step holds the source start, the source end and the length in the result, counted in 1/600
    // s: 1.5 s is 900 and 3 s is 1800. A speed map lists its split times first and then the
    // speeds, one more than there are splits.
    void compositionSteps_data()
    {
        QTest::addColumn<std::optional<VideoSpeedMap>>("speed");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<std::vector<VideoTrimmer::CompositionStep>>("steps");
        using Steps = std::vector<VideoTrimmer::CompositionStep>;
        QTest::newRow("plain range") << std::optional<VideoSpeedMap>() << 1.5 << 3.0 << Steps{{900, 1800, 900}};
        // The split at 4 s is 2400. The remaining 3600 units play at double speed and take 1800 in
        // the result.
        QTest::newRow("4 s as is, the rest twice as fast")
            << std::optional<VideoSpeedMap>(VideoSpeedMap{{4}, {1, 2}}) << 0.0 << 10.0
            << Steps{{0, 2400, 2400}, {2400, 6000, 1800}};
        // Splits are counted from the start of the source, not of the range: 2 s stays 1200
        // although the range begins at 1 s. The first 600 units at a quarter speed last 2400, the
        // next 600 at triple speed 200.
        QTest::newRow("quarter speed, third speed")
            << std::optional<VideoSpeedMap>(VideoSpeedMap{{2}, {0.25, 3}}) << 1.0 << 3.0
            << Steps{{600, 1200, 2400}, {1200, 1800, 200}};
    }

    void compositionSteps()
    {
        QFETCH(std::optional<VideoSpeedMap>, speed);
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(std::vector<VideoTrimmer::CompositionStep>, steps);
        QVERIFY(VideoTrimmer::compositionSteps(speed, start, end) == steps);
    }

    // The extension is matched without regard to case and given without its dot; one that is not
    // supported yields no value.
    void fileTypes()
    {
        QCOMPARE(VideoTrimmer::fileType(QStringLiteral("MP4")), VideoExportSession::FileType::mpeg4);
        QCOMPARE(VideoTrimmer::fileType(QStringLiteral("m4v")), VideoExportSession::FileType::appleM4V);
        QCOMPARE(VideoTrimmer::fileType(QStringLiteral("Mov")), VideoExportSession::FileType::quickTimeMovie);
        QVERIFY(!VideoTrimmer::fileType(QStringLiteral("avi")));
    }

    // A range past the clip's end is cut at the end; the copy starts at a
    // frame between key frames, which still shows exactly as in the source.
    void passthroughCopiesTheRange()
    {
        // From 2.5 s to the clip's end at 10 s is 7.5 s. The 225 frames expected below are 30 for
        // each of those seconds.
        const QString clip = place(m_clip, QStringLiteral("clip.mp4"));
        const Result result = run(request(clip, 2.5, 20));
        QCOMPARE(failure(result), QString());
        const QString output = m_folder->filePath(QStringLiteral("clip.trimmed.mp4"));
        QCOMPARE(outcome(result), (VideoTrimmer::Outcome{output, std::nullopt, VideoTrimRequest::Mode::copy}));
        const auto probe = VideoFixtures::probe(output);
        QCOMPARE(probe.videoCodec, QStringLiteral("h264"));
        QCOMPARE(probe.audioCodec, QStringLiteral("aac"));
        QVERIFY2(std::abs(probe.duration - 7.5) < 0.1, qPrintable(QString::number(probe.duration)));
        QVERIFY2(std::abs(VideoFixtures::decodedFrames(output) - 225) <= 2,
                 qPrintable(QString::number(VideoFixtures::decodedFrames(output))));
        // A difference of exactly 0 is possible because the samples are copied, not encoded again.
        // 2.5 s lies between the key frames at 2 and 4 s, so this also catches an output that
        // starts showing at the key frame instead.
        QCOMPARE(frameDifference(VideoFixtures::frame(output), VideoFixtures::frame(clip, 2.5)), 0);
        QCOMPARE(TestFiles::read(clip), TestFiles::read(m_clip));
        for (double value : m_progress)
            QVERIFY(value >= 0 && value <= 1);
    }

    // A plain trim is named "trimmed" and a cropped one "edited", each counted on its own: the
    // second trim becomes "-2" because the first result still exists, while the crop after it
    // starts without a number.
    void namesBesideTheSource()
    {
        VideoFixtures::Clip short_;
        short_.seconds = 2;
        const QString clip = m_folder->filePath(QStringLiteral("clip.mov"));
        QVERIFY(VideoFixtures::make(clip, short_));
        QCOMPARE(outcome(run(request(clip, 0, 1))).outputPath, m_folder->filePath(QStringLiteral("clip.trimmed.mov")));
        QCOMPARE(outcome(run(request(clip, 0, 1))).outputPath,
                 m_folder->filePath(QStringLiteral("clip.trimmed-2.mov")));
        VideoTrimRequest cropped = request(clip, 0, 1);
        cropped.crop = VideoCropRect{0, 0, 0.5, 0.5};
        const QString edited = outcome(run(cropped)).outputPath;
        QCOMPARE(edited, m_folder->filePath(QStringLiteral("clip.edited.mov")));
        const auto probe = VideoFixtures::probe(edited);
        // ffprobe reports one list of names for the whole MP4 and QuickTime family, so its first
        // entry alone would not tell .mov from .m4v. The major brand checked next does.
        QCOMPARE(probe.formatName.section(QLatin1Char(','), 0, 0), QStringLiteral("mov"));
        QCOMPARE(probe.majorBrand, QStringLiteral("qt"));
        QCOMPARE(QSize(probe.width, probe.height), QSize(160, 120));

        // The bytes are those of the .mov under another extension, so the M4V brand expected below
        // shows that the output type follows the file name and not the content.
        const QString m4v = m_folder->filePath(QStringLiteral("clip.m4v"));
        QVERIFY(QFile::copy(clip, m4v));
        const QString trimmed = outcome(run(request(m4v, 0, 1))).outputPath;
        QCOMPARE(trimmed, m_folder->filePath(QStringLiteral("clip.trimmed.m4v")));
        QCOMPARE(VideoFixtures::probe(trimmed).majorBrand, QStringLiteral("M4V"));
    }

    // A negative end stands for an open range and a cropWidth of 0 for no crop. Empty content
    // means no file is written, except that the name "clip.mp4" gets a copy of the 10 s clip. The
    // error is a prefix, leaving out paths and digits that vary.
    void failures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<double>("cropWidth");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing file") << "gone.mp4" << QByteArray() << 0.0 << 1.0 << 0.0 << "File not found: ";
        QTest::newRow("not a video") << "words.mp4" << QByteArray("no video in here, just words\n").repeated(50)
                                     << 0.0 << 1.0 << 0.0 << "The system media engine cannot read this file: ";
        // From 9.95 s to the end of the 10 s clip only 0.05 s would remain. A start after the end,
        // as in the next row, gets a text of its own with both times.
        QTest::newRow("start in the last 0.1 s") << "clip.mp4" << QByteArray() << 9.95 << -1.0 << 0.0
                                                  << "Selected range is beyond the end of the video";
        QTest::newRow("start past the end") << "clip.mp4" << QByteArray() << 12.0 << -1.0 << 0.0
                                            << "start (12.00s) is beyond the end of the video (10.0";
        // 0.1 of the clip's 320 pixels is 32, less than the 64 needed.
        QTest::newRow("crop too small") << "clip.mp4" << QByteArray() << 0.0 << 1.0 << 0.1
                                        << "Crop area is smaller than 64x64 pixels";
        // The crop forces the re-encoding path. Half of the small clip's 160 pixels is 80, above
        // the minimum of 64, so the crop itself is no reason to fail.
        QTest::newRow("tracks that cannot be read, re-encoded")
            << "tracks.mp4" << m_unreadableTracks << 0.0 << 1.0 << 0.5
            << "The system media engine cannot read this file's tracks: Invalid data found when processing input";
        // A plain trim copies the tracks as they are: it has nothing to copy.
        QTest::newRow("tracks that cannot be read, copied: the file is unreadable, as before")
            << "tracks.mp4" << m_unreadableTracks << 0.0 << 1.0 << 0.0
            << "The system media engine cannot read this file: Invalid data found when processing input";
        QTest::newRow("no picture sample to build the timeline from")
            << "cut.mp4" << m_headerOnly << 0.0 << 1.0 << 0.5 << "Could not create the export timeline";
    }

    // Each failure ends in one completion and leaves no file behind.
    void failures()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(double, cropWidth);
        QFETCH(QString, error);
        const QString path = m_folder->filePath(name);
        if (!content.isEmpty())
            QVERIFY(TestFiles::write(path, content));
        else if (name == QStringLiteral("clip.mp4"))
            place(m_clip, name);
        VideoTrimRequest asked = request(path, start, end < 0 ? std::nullopt : std::optional<double>(end));
        if (cropWidth > 0)
            asked.crop = VideoCropRect{0, 0, cropWidth, 1};
        const QString text = failure(run(asked));
        QVERIFY2(text.startsWith(error), qPrintable(text));
        // Counting hidden entries too reveals temporary files. The one file allowed is the input,
        // and it is missing only in the row that never creates it.
        QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden).size(), QFile::exists(path) ? 1 : 0);
    }

    // Shown a quarter turn counter-clockwise: the re-encoded picture is upright with
    // no display matrix left, cropped from the picture as shown; a
    // passthrough keeps the stored picture and its matrix.
    void rotatedClip()
    {
        // The clip is stored as 320x240 and shown as 240x320, so the upper half of the shown
        // picture is 240x160. Cropping the stored picture instead would give 320x120.
        const QString clip = place(m_rotated, QStringLiteral("turned.mp4"));
        VideoTrimRequest cropped = request(clip, 1, 3);
        cropped.crop = VideoCropRect{0, 0, 1, 0.5};
        const Result result = run(cropped);
        QCOMPARE(failure(result), QString());
        const auto probe = VideoFixtures::probe(outcome(result).outputPath);
        QCOMPARE(QSize(probe.width, probe.height), QSize(240, 160));
        QCOMPARE(probe.rotation, 0.0);
        QVERIFY2(std::abs(probe.duration - 2) < 0.1, qPrintable(QString::number(probe.duration)));
        // ffmpeg turns the source upright by itself; a small thumbnail
        // compares the pictures through the re-encoding's loss.
        const QString thumbnail = QStringLiteral("scale=8:8:flags=area");
        // The source is read at 1 s because the trim starts there, which makes it frame 0 of the
        // result. Scaling to 8x8 averages the encoder's noise away, while a wrong turn or a wrong
        // half still moves whole areas of the picture.
        const QByteArray expected = VideoFixtures::frame(clip, 1, QStringLiteral("crop=240:160:0:0,") + thumbnail);
        const QByteArray actual = VideoFixtures::frame(outcome(result).outputPath, 0, thumbnail);
        QVERIFY2(frameDifference(actual, expected) < 40, qPrintable(QString::number(frameDifference(actual, expected))));

        const QString copy = outcome(run(request(clip, 1, 3))).outputPath;
        const auto kept = VideoFixtures::probe(copy);
        QCOMPARE(kept.rotation, 90.0);
        QCOMPARE(QSize(kept.width, kept.height), QSize(320, 240));
    }

    // 4 s as they are and 6 s twice as fast make 7 s; the tone keeps its pitch.
    void speedSegmentsKeepThePitch()
    {
        const QString clip = place(m_clip, QStringLiteral("clip.mp4"));
        VideoTrimRequest retimed = request(clip, 0, 10);
        retimed.speed = VideoSpeedMap{{4}, {1, 2}};
        const Result result = run(retimed);
        QCOMPARE(failure(result), QString());
        const QString output = outcome(result).outputPath;
        const auto probe = VideoFixtures::probe(output);
        QCOMPARE(QSize(probe.width, probe.height), QSize(320, 240));
        // Both streams are measured separately, so audio left at 10 s beside a shortened picture
        // is noticed.
        QVERIFY2(std::abs(probe.videoDuration - 7) < 0.1, qPrintable(QString::number(probe.videoDuration)));
        QVERIFY2(std::abs(probe.audioDuration - 7) < 0.1, qPrintable(QString::number(probe.audioDuration)));
        // Audio simply played twice as fast would raise the tone in the second part from 440 to
        // 880 Hz.
        const double frequency = VideoFixtures::toneFrequency(output);
        QVERIFY2(std::abs(frequency - 440) < 15, qPrintable(QString::number(frequency)));
        // The picture at 5 s of the result is the source's at 6 s.
        const QString thumbnail = QStringLiteral("scale=8:8:flags=area");
        // After the split at 4 s the result's time t shows the source at 4 + 2 * (t - 4), which
        // for t = 5 gives 6.
        QVERIFY(frameDifference(VideoFixtures::frame(output, 5, thumbnail), VideoFixtures::frame(clip, 6, thumbnail))
                < 40);
        // A job this short may finish before the first progress tick (a
        // quarter of a second); whatever ticks came are fractions.
        for (double value : m_progress)
            QVERIFY(value >= 0 && value <= 1);
    }

    // The failure kind travels as an int, a type QTest columns already know, and is cast back in
    // the test. The rows show three treatments of the reason: replaced by "unknown error", dropped
    // altogether, or left off together with its colon when empty.
    void exportFailureTexts_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        using Failure = VideoExportSession::Failure;
        QTest::newRow("export") << int(Failure::exporting) << "Broken pipe" << "Export failed: Broken pipe";
        QTest::newRow("export without a reason") << int(Failure::exporting) << "" << "Export failed: unknown error";
        QTest::newRow("timeline not created") << int(Failure::timelineCreation) << "Invalid argument"
                                              << "Could not create the export timeline";
        QTest::newRow("timeline not assembled") << int(Failure::timelineAssembly) << "Invalid argument"
                                                << "Could not assemble the export timeline: Invalid argument";
        QTest::newRow("timeline not assembled, no reason")
            << int(Failure::timelineAssembly) << "" << "Could not assemble the export timeline";
    }
    void exportFailureTexts()
    {
        QFETCH(int, failure);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        QCOMPARE(VideoTrimmer::exportFailureText(VideoExportSession::Failure(failure), reason), text);
    }

    // A cancel ends the export with its own text and takes what it wrote
    // away; the source stays as it was. Asked while the file is being read,
    // it still ends the export as soon as that starts.
    void cancel_data()
    {
        QTest::addColumn<bool>("whileExporting");
        QTest::addColumn<bool>("reencoded");
        QTest::addColumn<int>("mode");
        QTest::newRow("re-encoding, copy") << true << true << int(VideoTrimRequest::Mode::copy);
        QTest::newRow("re-encoding, overwrite") << true << true << int(VideoTrimRequest::Mode::overwrite);
        QTest::newRow("before the export starts, re-encoding") << false << true << int(VideoTrimRequest::Mode::copy);
        QTest::newRow("before the export starts, copying samples")
            << false << false << int(VideoTrimRequest::Mode::overwrite);
    }
    void cancel()
    {
        QFETCH(bool, whileExporting);
        QFETCH(bool, reencoded);
        QFETCH(int, mode);
        const QString clip = place(m_long, QStringLiteral("long.mp4"));
        VideoTrimRequest asked = request(clip, 0, std::nullopt, VideoTrimRequest::Mode(mode));
        // Slowed to a quarter: two minutes of frames to encode, which no
        // machine does before the first progress tick.
        if (reencoded)
            asked.speed = VideoSpeedMap{{}, {0.25}};
        // Declared before the callbacks and kept outside run(), because both the progress callback
        // and the code after trim() call cancel() on it.
        VideoTrimmer trimmer;
        std::optional<Result> result;
        int completions = 0;
        int ticksAfterEnd = 0;
        trimmer.trim(
            asked,
            [&](double) {
                // Counts progress that arrives after the completion; the test requires that there
                // is none.
                if (result)
                    ++ticksAfterEnd;
                // The first tick: the export is running.
                trimmer.cancel();
            },
            [&](const Result& value) {
                result = value;
                ++completions;
            });
        // Comes straight after trim() returns, before this test has let the event loop run, so the
        // request is made ahead of the export.
        if (!whileExporting)
            trimmer.cancel();
        QTRY_VERIFY(result.has_value());
        // Longer than two progress periods of a quarter of a second, so a late tick or a second
        // completion would show up in the counts below.
        QTest::qWait(600);
        QCOMPARE(completions, 1);
        QCOMPARE(ticksAfterEnd, 0);
        QCOMPARE(failure(*result), QStringLiteral("Export was cancelled"));
        // The exact list also excludes a .bak file: a cancelled overwrite must stop before it
        // starts moving anything.
        QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("long.mp4")});
        QCOMPARE(TestFiles::read(clip), TestFiles::read(m_long));
    }

    // The first overwrite keeps the source as .bak; the second replaces the
    // result and leaves that first backup alone.
    void overwriteTwice()
    {
        const QString clip = place(m_clip, QStringLiteral("clip.mp4"));
        const QString backup = clip + QStringLiteral(".bak");
        const VideoTrimRequest first = request(clip, 0, 6, VideoTrimRequest::Mode::overwrite);
        QCOMPARE(outcome(run(first)), (VideoTrimmer::Outcome{clip, backup, VideoTrimRequest::Mode::overwrite}));
        // The backup has to be the source byte for byte, so the file is moved or copied as it is,
        // never rewritten.
        QCOMPARE(TestFiles::read(backup), TestFiles::read(m_clip));
        QVERIFY2(std::abs(VideoFixtures::probe(clip).duration - 6) < 0.1,
                 qPrintable(QString::number(VideoFixtures::probe(clip).duration)));
        // Works on the 6 s result of the first overwrite. The backup compared at the end must
        // still be the 10 s original, not that intermediate version.
        const VideoTrimRequest second = request(clip, 0, 3, VideoTrimRequest::Mode::overwrite);
        QCOMPARE(outcome(run(second)), (VideoTrimmer::Outcome{clip, backup, VideoTrimRequest::Mode::overwrite}));
        // An end between key frames keeps the few frames shown after it that
        // frames before it are decoded from.
        QVERIFY2(std::abs(VideoFixtures::probe(clip).duration - 3) < 0.15,
                 qPrintable(QString::number(VideoFixtures::probe(clip).duration)));
        QCOMPARE(TestFiles::read(backup), TestFiles::read(m_clip));
        QCOMPARE(leftovers(), QStringList());
    }

    // failingMove counts the rename calls from 1. Without a backup the source moves to .bak first
    // and the result moves into place second; with one already there, moving the result is the
    // first call.
    void failedMoves_data()
    {
        QTest::addColumn<bool>("backupExists");
        QTest::addColumn<int>("failingMove");
        QTest::newRow("first overwrite, source to backup") << false << 1;
        QTest::newRow("first overwrite, result into place") << false << 2;
        QTest::newRow("second overwrite, result into place") << true << 1;
    }

    // A move that fails loses neither the source nor the backup.
    void failedMoves()
    {
        QFETCH(bool, backupExists);
        QFETCH(int, failingMove);
        const QString clip = place(m_clip, QStringLiteral("clip.mp4"));
        const QString backup = clip + QStringLiteral(".bak");
        // Plain text that no trim could produce, so a backup replaced by either the source or the
        // result would be recognised.
        const QByteArray older("the first overwrite's backup");
        if (backupExists)
            QVERIFY(TestFiles::write(backup, older));
        int moves = 0;
        // Only the call with the chosen number fails; the others really rename. In the second row
        // the source has already become .bak when the failure comes, and the checks below want it
        // back under its own name with no backup left.
        const auto rename = [&](const QString& from, const QString& to) -> std::error_code {
            if (++moves == failingMove)
                return std::make_error_code(std::errc::io_error);
            std::error_code error;
            std::filesystem::rename(from.toStdString(), to.toStdString(), error);
            return error;
        };
        const QString text = failure(run(request(clip, 0, 2, VideoTrimRequest::Mode::overwrite), rename));
        QCOMPARE(text, QStringLiteral("Export succeeded but replacing the file failed: ")
                           + QString::fromStdString(std::make_error_code(std::errc::io_error).message()));
        QCOMPARE(TestFiles::read(clip), TestFiles::read(m_clip));
        // A first overwrite that failed must not leave a new .bak behind, and an existing one must
        // neither vanish nor change.
        QCOMPARE(QFile::exists(backup), backupExists);
        if (backupExists)
            QCOMPARE(TestFiles::read(backup), older);
        QCOMPARE(leftovers(), QStringList());
    }
};

// The Q_OBJECT class is defined in a .cpp, so the generated .moc has to be included here, after
// the class is complete.
ZX_TEST_MAIN(TestVideoTrimmer)
#include "TestVideoTrimmer.moc"
