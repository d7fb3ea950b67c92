#include "Clipboard/ImageFileDecoder.h"
#include "HugePicture.h"
#include "LogMark.h"
#include "LoweredDecodeBudget.h"
#include "OutsidePictures.h"
#include "Platform/X11SelectionReader.h"
#include "TestMain.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <atomic>
#include <limits>
#include <thread>

namespace {

// A WebP header of the given first chunk, up to the picture's size fields.
QByteArray webpHeader(const QByteArray& chunk, const QByteArray& fields)
{
    QByteArray body = "WEBP" + chunk + QByteArray(4, '\x40') + fields;
    QByteArray riff = "RIFF" + QByteArray(4, '\0') + body;
    qToLittleEndian<quint32>(quint32(body.size()), riff.data() + 4);
    return riff + QByteArray(64, '\0');
}

// The bytes of a Qt-written JPEG with its frame height set to `height`.
QByteArray jpegOfHeight(quint16 height)
{
    QByteArray jpeg = OutsidePictures::encoded(OutsidePictures::filled(16, 16, qRgb(1, 2, 3)), "jpeg");
    const qsizetype frame = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    if (frame < 0)
        return {};
    qToBigEndian(height, jpeg.data() + frame + 5);
    return jpeg;
}

} // namespace

// Decoding image files at the size their user needs.
class TestImageFileDecoder : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(bytes);
        return path;
    }

private slots:
    void fitAreaKeepsTheAspectUnderTheCap_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qint64>("maxPixels");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("under the cap") << QSize(300, 200) << qint64(60000) << QSize(300, 200);
        QTest::newRow("exactly the cap") << QSize(300, 200) << qint64(60000) << QSize(300, 200);
        QTest::newRow("four times the cap") << QSize(600, 400) << qint64(60000) << QSize(300, 200);
        QTest::newRow("square") << QSize(20000, 20000) << qint64(1000000) << QSize(1000, 1000);
        // sqrt(10 / 3) scales 30 x 10 to 17.32 x 5.77: 17 x 5.
        QTest::newRow("rounded down") << QSize(30, 10) << qint64(100) << QSize(17, 5);
        QTest::newRow("a line keeps a pixel") << QSize(1000000, 1) << qint64(1000) << QSize(1000, 1);
        QTest::newRow("empty") << QSize(0, 0) << qint64(10) << QSize(0, 0);
    }

    void fitAreaKeepsTheAspectUnderTheCap()
    {
        QFETCH(QSize, size);
        QFETCH(qint64, maxPixels);
        QFETCH(QSize, expected);
        const QSize fitted = ImageFileDecoder::fitArea(size, maxPixels);
        QCOMPARE(fitted, expected);
        // Fitting the fitted size again changes nothing.
        QCOMPARE(ImageFileDecoder::fitArea(fitted, maxPixels), fitted);
    }

    void decodesAtTheFittedSize_data()
    {
        QTest::addColumn<QSize>("fitTo");
        QTest::newRow("smaller") << QSize(50, 25);
        QTest::newRow("as it is") << QSize(200, 100);
    }

    void decodesAtTheFittedSize()
    {
        QFETCH(QSize, fitTo);
        QImage picture(200, 100, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        const QString path = m_dir.filePath(QStringLiteral("picture.png"));
        QVERIFY(picture.save(path));
        QList<QSize> asked;
        const QImage decoded = ImageFileDecoder::decode(path, [&](const QSize& size) {
            asked << size;
            return size == QSize(200, 100) ? fitTo : size;
        });
        QCOMPARE(decoded.size(), fitTo);
        QCOMPARE(decoded.pixelColor(fitTo.width() / 2, fitTo.height() / 2), QColor(Qt::blue));
        // Asked for the file's size before decoding, then for the result's.
        QCOMPARE(asked, (QList<QSize>{QSize(200, 100), fitTo}));
    }

    void unreadableFilesGiveANullImage_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("missing") << false << QByteArray();
        QTest::newRow("empty") << true << QByteArray();
        QTest::newRow("text") << true << QByteArray("plain words");
        QTest::newRow("signature only") << true << QByteArray("\x89PNG\r\n\x1a\n", 8);
    }

    void unreadableFilesGiveANullImage()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, bytes);
        const QString path = exists ? writeFile(QStringLiteral("bad.png"), bytes) : m_dir.filePath(QStringLiteral("none.png"));
        QVERIFY(!path.isEmpty());
        QVERIFY(ImageFileDecoder::decode(path, [](const QSize& size) { return size; }).isNull());
    }

    // The fixture of the cases below is a real picture: small, it decodes.
    void hugePictureFixtureDecodes()
    {
        bool tooLarge = true;
        const QImage image =
            ImageFileDecoder::decodeData(HugePicture::png(64, 48), QStringLiteral("Fixture"), &tooLarge);
        QVERIFY(!tooLarge);
        QCOMPARE(image.size(), QSize(64, 48));
        QCOMPARE(image.pixelColor(63, 47), QColor(0, 0, 0, 0));
    }

    // The cap counts the pixels a header declares, the clipboard's own cap.
    void declaredPixelsAgainstTheCap_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("refused");
        QTest::newRow("the cap") << 16384 << 8192 << false;
        QTest::newRow("the cap, other way up") << 8192 << 16384 << false;
        QTest::newRow("a line over") << 16384 << 8193 << true;
        QTest::newRow("long and thin") << 200'000 << 1000 << true;
    }
    void declaredPixelsAgainstTheCap()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, refused);
        QCOMPARE(ImageFileDecoder::maxDecodedPixels, X11SelectionReader::maxImagePixels);
        const QByteArray png = HugePicture::png(width, height);
        QBuffer buffer;
        buffer.setData(png);
        buffer.open(QIODevice::ReadOnly);
        LogMark log;
        bool tooLarge = !refused;
        QCOMPARE(!ImageFileDecoder::inspect(buffer, QStringLiteral("Header"), &tooLarge), refused);
        QCOMPARE(tooLarge, refused);
        QCOMPARE(buffer.pos(), 0);
        const QString line =
            QStringLiteral("Header declares a picture of %1x%2 pixels, more than 134217728; not decoded")
                .arg(width)
                .arg(height);
        QCOMPARE(log.messages().contains(line), refused);
    }

    // Only plain raster pictures are decoded, known by their signature
    // whatever a file's name says: an SVG, which has its reader load files
    // and addresses, an icon, and every other format Qt could read are not.
    void onlyPlainRasterPicturesDecode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // invalid: refused
        using namespace OutsidePictures;
        const QImage picture = filled(30, 20, qRgb(200, 30, 40));
        QTest::newRow("PNG") << encoded(picture, "png") << QSize(30, 20);
        QTest::newRow("JPEG") << encoded(picture, "jpeg") << QSize(30, 20);
        QTest::newRow("progressive JPEG") << encoded(picture, "jpeg", true) << QSize(30, 20);
        QTest::newRow("BMP") << encoded(picture, "bmp") << QSize(30, 20);
        QTest::newRow("GIF") << gifPixel() << QSize(1, 1);
        QTest::newRow("SVG") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">"
                                           "<rect width=\"8\" height=\"8\" fill=\"red\"/></svg>")
                             << QSize();
        QTest::newRow("SVG showing a PNG") << svgEmbedding(encoded(picture, "png")) << QSize();
        QTest::newRow("icon holding a PNG") << icoCarrying(encoded(picture, "png")) << QSize();
        QTest::newRow("XPM") << encoded(picture, "xpm") << QSize();
        QTest::newRow("PPM") << encoded(picture, "ppm") << QSize();
        QTest::newRow("XBM") << encoded(picture, "xbm") << QSize();
    }
    void onlyPlainRasterPicturesDecode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        QVERIFY(!bytes.isEmpty());
        // Qt itself reads every one of them.
        QVERIFY(!QImage::fromData(bytes).isNull());
        bool tooLarge = true;
        const QImage fromBytes = ImageFileDecoder::decodeData(bytes, QStringLiteral("Bytes"), &tooLarge);
        QVERIFY(!tooLarge);
        const QString path = writeFile(QStringLiteral("picture.png"), bytes);
        const QImage fromFile = ImageFileDecoder::decode(path, [](const QSize& fitted) { return fitted; });
        QCOMPARE(fromBytes.isNull(), !size.isValid());
        QCOMPARE(fromFile.isNull(), !size.isValid());
        if (!size.isValid())
            return;
        QCOMPARE(fromBytes.size(), size);
        QCOMPARE(fromFile.size(), size);
        QVERIFY(fromBytes.pixelColor(0, 0).red() > 150);
    }

    // An SVG naming a picture of this computer reads nothing of it.
    void svgNamingALocalPictureReadsNothing()
    {
        const QString secret = m_dir.filePath(QStringLiteral("private-photo.png"));
        QVERIFY(OutsidePictures::filled(8, 8, qRgb(12, 34, 56)).save(secret));
        const QByteArray svg = OutsidePictures::svgShowing(secret);
        // What Qt's own reader makes of it: the private picture.
        QCOMPARE(QImage::fromData(svg, "svg").pixelColor(4, 4), QColor(12, 34, 56));
        QVERIFY(ImageFileDecoder::decodeData(svg, QStringLiteral("Blob")).isNull());
        QVERIFY(ImageFileDecoder::decode(writeFile(QStringLiteral("named.png"), svg), [](const QSize& size) {
                    return size;
                }).isNull());
    }

    // The size and memory of the frame really decoded, read from the
    // picture's own header; none where it cannot be told.
    void headerTellsTheFrameDecoded_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // invalid: refused
        QTest::addColumn<qint64>("decodeBytes");
        using namespace OutsidePictures;
        const QImage picture = filled(64, 48, qRgb(9, 9, 9));
        QTest::newRow("PNG, 8 bits") << encoded(picture, "png") << QSize(64, 48) << qint64(64 * 48 * 4);
        QTest::newRow("PNG, 16 bits") << HugePicture::png(64, 48) << QSize(64, 48) << qint64(64 * 48 * 8);
        QTest::newRow("JPEG, one scan") << encoded(picture, "jpeg") << QSize(64, 48) << qint64(64 * 48 * 4);
        // Held whole as coefficients: luma 8x6 blocks, each chroma 4x3, of
        // 128 bytes.
        QTest::newRow("JPEG, progressive")
            << encoded(picture, "jpeg", true) << QSize(64, 48) << qint64(64 * 48 * 4 + (48 + 12 + 12) * 128);
        QTest::newRow("JPEG, height given later") << jpegOfHeight(0) << QSize() << qint64(0);
        QTest::newRow("BMP") << encoded(picture, "bmp") << QSize(64, 48) << qint64(64 * 48 * 4);
        QTest::newRow("GIF") << gifPixel() << QSize(1, 1) << qint64(8);
        QByteArray noScreen = gifPixel();
        noScreen[6] = 0;
        QTest::newRow("GIF, screen of no width") << noScreen << QSize() << qint64(0);
        QByteArray lossless(5, '\0');
        lossless[0] = 0x2F;
        qToLittleEndian<quint32>(99 | 49 << 14, lossless.data() + 1);
        QTest::newRow("WebP, lossless") << webpHeader("VP8L", lossless) << QSize(100, 50) << qint64(100 * 50 * 8);
        QByteArray lossy("\0\0\0\x9D\x01\x2A\0\0\0\0", 10);
        qToLittleEndian<quint16>(640, lossy.data() + 6);
        qToLittleEndian<quint16>(480, lossy.data() + 8);
        QTest::newRow("WebP, lossy") << webpHeader("VP8 ", lossy) << QSize(640, 480) << qint64(640 * 480 * 8);
        QByteArray extended(10, '\0');
        extended[4] = char(0xFF); // 4096 - 1 = 0x000FFF
        extended[5] = 0x0F;
        extended[7] = char(0xFF); // 2048 - 1 = 0x0007FF
        extended[8] = 0x07;
        QTest::newRow("WebP, canvas of an animation")
            << webpHeader("VP8X", extended) << QSize(4096, 2048) << qint64(4096) * 2048 * 8;
        // A quarter turn by the picture's orientation copies the decoded
        // frame into a turned one: two frames. A half turn or a mirror is
        // made in place.
        const QByteArray jpeg = encoded(picture, "jpeg");
        QTest::newRow("JPEG, a quarter turn") << withOrientation(jpeg, 6) << QSize(64, 48) << qint64(64 * 48 * 4 * 2);
        QTest::newRow("JPEG, a quarter turn back") << withOrientation(jpeg, 8) << QSize(64, 48) << qint64(64 * 48 * 4 * 2);
        QTest::newRow("JPEG, mirrored and turned") << withOrientation(jpeg, 5) << QSize(64, 48) << qint64(64 * 48 * 4 * 2);
        QTest::newRow("JPEG, a half turn") << withOrientation(jpeg, 3) << QSize(64, 48) << qint64(64 * 48 * 4);
        QTest::newRow("JPEG, mirrored") << withOrientation(jpeg, 2) << QSize(64, 48) << qint64(64 * 48 * 4);
        // Its coefficients are given back before the turn.
        QTest::newRow("JPEG, progressive, a quarter turn")
            << withOrientation(encoded(picture, "jpeg", true), 6) << QSize(64, 48) << qint64(64 * 48 * 4 * 2);
        QTest::newRow("PNG signature alone") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\0", 12) << QSize() << qint64(0);
        QTest::newRow("icon") << icoCarrying(encoded(picture, "png")) << QSize() << qint64(0);
    }
    void headerTellsTheFrameDecoded()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        QFETCH(qint64, decodeBytes);
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        const std::optional<PictureHeader> header = PictureHeader::read(buffer);
        QCOMPARE(buffer.pos(), 0);
        QCOMPARE(header.has_value(), size.isValid());
        if (!header)
            return;
        QCOMPARE(header->size, size);
        QCOMPARE(header->decodeBytes, decodeBytes);
    }

    // Sides whose frame would take more bytes than 64 bits count: refused
    // for their size, counted as the most there is, with nothing computed
    // past 64 bits on the way.
    void sidesPastAnyCountAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        constexpr quint32 side = 0x7FFFFFFF;
        const auto png = [&](char depth) {
            QByteArray header(13, '\0');
            qToBigEndian(side, header.data());
            qToBigEndian(side, header.data() + 4);
            header[8] = depth;
            header[9] = 6; // RGBA
            return QByteArray("\x89PNG\r\n\x1a\n", 8) + HugePicture::chunk("IHDR", header)
                   + HugePicture::chunk("IEND", {});
        };
        QTest::newRow("PNG, 16 bits") << png(16);
        QTest::newRow("PNG, 8 bits") << png(8);
        QByteArray bmp(54, '\0');
        bmp[0] = 'B';
        bmp[1] = 'M';
        qToLittleEndian<quint32>(40, bmp.data() + 14);
        qToLittleEndian<quint32>(side, bmp.data() + 18);
        qToLittleEndian<quint32>(side, bmp.data() + 22);
        QTest::newRow("BMP") << bmp;
    }
    void sidesPastAnyCountAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        const std::optional<PictureHeader> header = PictureHeader::read(buffer);
        QVERIFY(header);
        QCOMPARE(header->size, QSize(0x7FFFFFFF, 0x7FFFFFFF));
        QCOMPARE(header->decodeBytes, std::numeric_limits<qint64>::max());
        LogMark log;
        bool tooLarge = false;
        QVERIFY(!ImageFileDecoder::inspect(buffer, QStringLiteral("Header"), &tooLarge));
        QVERIFY(tooLarge);
        QCOMPARE(log.messages(), QStringList(QStringLiteral("Header declares a picture of 2147483647x2147483647 pixels, "
                                                            "more than 134217728; not decoded")));
    }

    // A JPEG at the pixel cap read in several scans holds its coefficients
    // beside its pixels: more than one decode may take, refused.
    void decodeMemoryAgainstTheCap()
    {
        QByteArray jpeg = OutsidePictures::encoded(OutsidePictures::filled(16, 16, qRgb(1, 2, 3)), "jpeg", true);
        const qsizetype frame = jpeg.indexOf(QByteArray("\xFF\xC2", 2));
        QVERIFY(frame > 0);
        qToBigEndian<quint16>(8192, jpeg.data() + frame + 5);
        qToBigEndian<quint16>(16384, jpeg.data() + frame + 7);
        // Every component at full resolution: 4 + 3 x 2 bytes a pixel.
        for (int component = 0; component < 3; ++component)
            jpeg[frame + 10 + 3 * component + 1] = 0x11;
        QBuffer buffer;
        buffer.setData(jpeg);
        buffer.open(QIODevice::ReadOnly);
        LogMark log;
        bool tooLarge = false;
        QVERIFY(!ImageFileDecoder::inspect(buffer, QStringLiteral("Progressive"), &tooLarge));
        QVERIFY(tooLarge);
        QCOMPARE(log.messages(),
                 QStringList(QStringLiteral("Progressive is a JPEG picture of 16384x8192 pixels that takes 1342177280 "
                                            "bytes to decode, more than 1073741824; not decoded")));
    }

    // A container whose own header gives a small size while it carries a
    // huge picture (an icon entry of 256x256, an SVG of 16x16) is refused
    // as a whole: nothing of that size is allocated.
    void containersOfHugePicturesAllocateNothing_data()
    {
        QTest::addColumn<bool>("icon");
        QTest::newRow("icon") << true;
        QTest::newRow("SVG") << false;
    }
    void containersOfHugePicturesAllocateNothing()
    {
        QFETCH(bool, icon);
        // Lifted for good, as the application's clipboard does.
        X11SelectionReader::allowLargeImages();
        const QByteArray png = HugePicture::png(16384, 8192);
        const QByteArray bytes = icon ? OutsidePictures::icoCarrying(png) : OutsidePictures::svgEmbedding(png);
        HugePicture::resetPeakResident();
        const qint64 before = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));

        const QImage image = ImageFileDecoder::decodeData(bytes, QStringLiteral("Container"));

        const qint64 peak = HugePicture::statusBytes("VmHWM");
        // Decoded, the picture inside takes 1 GiB.
        QVERIFY2(peak - before < 256 * 1024 * 1024,
                 qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - before).arg(before)));
        QVERIFY(image.isNull());
    }

    // Pictures under the cap arriving together decode one large one at a
    // time: four 16-bit pictures of 128 MiB each on four threads, with the
    // large lane lowered to one of them, never hold much more than one.
    // Every one of them is decoded.
    void picturesAtOnceShareTheBudget()
    {
        const LoweredDecodeBudget lowered(4096);
        const qint64 oneDecode = lowered.oneDecode;
        const QByteArray png = HugePicture::png(4096, 4096);
        HugePicture::resetPeakResident();
        const qint64 before = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));

        std::atomic<int> decoded{0};
        std::vector<std::thread> threads;
        for (int n = 0; n < 4; ++n)
            threads.emplace_back([&] {
                // Held until the picture is dropped, as a blob is until
                // its file is written.
                ImageDecodeBudget::Permit held;
                QImage image = ImageFileDecoder::decodeData(png, QStringLiteral("Picture"), nullptr, &held);
                if (image.size() == QSize(4096, 4096))
                    ++decoded;
            });
        for (std::thread& thread : threads)
            thread.join();

        const qint64 peak = HugePicture::statusBytes("VmHWM");
        QCOMPARE(decoded.load(), 4);
        QCOMPARE(ImageDecodeBudget::shared().heldBytes(), 0);
        if (HugePicture::peaksTellWhatWasHeld)
            QVERIFY2(peak - before < 2 * oneDecode,
                     qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - before).arg(before)));
    }

    // Pictures turned a quarter by their orientation hold two frames at
    // once: four such JPEGs of 8192x2048 on four threads, each decoding to
    // 64 MiB and copied into 64 MiB more, with the large lane lowered to
    // those 128 MiB, decode one at a time. Each comes out upright.
    void turnedPicturesShareTheBudget()
    {
        const LoweredDecodeBudget lowered(4096);
        const qint64 oneDecode = lowered.oneDecode;
        const QByteArray jpeg = OutsidePictures::withOrientation(
            OutsidePictures::encoded(OutsidePictures::filled(8192, 2048, qRgb(40, 80, 120)), "jpeg"), 6);
        QVERIFY(!jpeg.isEmpty());
        HugePicture::resetPeakResident();
        const qint64 before = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));

        std::atomic<int> upright{0};
        std::vector<std::thread> threads;
        for (int n = 0; n < 4; ++n)
            threads.emplace_back([&] {
                ImageDecodeBudget::Permit held;
                const QImage image = ImageFileDecoder::decodeData(jpeg, QStringLiteral("Turned"), nullptr, &held);
                if (image.size() == QSize(2048, 8192))
                    ++upright;
            });
        for (std::thread& thread : threads)
            thread.join();

        const qint64 peak = HugePicture::statusBytes("VmHWM");
        QCOMPARE(upright.load(), 4);
        QCOMPARE(ImageDecodeBudget::shared().heldBytes(), 0);
        if (HugePicture::peaksTellWhatWasHeld)
            QVERIFY2(peak - before < oneDecode * 3 / 2,
                     qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - before).arg(before)));
    }

    // The lanes: a large decode waits while the large lane is full, in the
    // order asked, a small one never waits behind it; each goes on as soon
    // as the bytes before it are given back.
    void budgetLanes()
    {
        ImageDecodeBudget budget;
        budget.smallDecodeBytes = 10;
        budget.largeLaneBytes = 100;
        budget.smallLaneBytes = 20;
        ImageDecodeBudget::Permit first = budget.acquire(80);
        std::atomic<int> order{0};
        std::atomic<int> second{-1}, third{-1};
        std::thread secondThread([&] {
            ImageDecodeBudget::Permit permit = budget.acquire(60);
            second = order++;
        });
        QTRY_COMPARE(budget.waiting(), 1);
        // Over the lane by itself: waits its turn, then runs alone.
        std::thread thirdThread([&] {
            ImageDecodeBudget::Permit permit = budget.acquire(500);
            third = order++;
        });
        QTRY_COMPARE(budget.waiting(), 2);
        {
            const ImageDecodeBudget::Permit small = budget.acquire(10);
            const ImageDecodeBudget::Permit another = budget.acquire(10);
            QCOMPARE(budget.heldBytes(), 100);
        }
        QCOMPARE(order.load(), 0);
        QCOMPARE(budget.waiting(), 2);
        first.release();
        secondThread.join();
        thirdThread.join();
        QCOMPARE(second.load(), 0);
        QCOMPARE(third.load(), 1);
        QCOMPARE(ImageDecodeBudget::shared().heldBytes(), 0);
    }

    // Under the allocation limit the clipboard sets for the whole process,
    // a 2 MB file declaring 2 GiB of pixels is refused from its header,
    // given as bytes or as a file, and nothing that size is allocated.
    void hugePictureIsRefusedBeforeDecoding()
    {
        const int limit = QImageReader::allocationLimit();
        X11SelectionReader::allowLargeImages();
        QVERIFY(QImageReader::allocationLimit() > 1024);
        const QByteArray png = HugePicture::png(16384, 16384);
        QVERIFY(png.size() < 3 * 1024 * 1024);
        const QString path = writeFile(QStringLiteral("huge.png"), png);
        QVERIFY(!path.isEmpty());
        HugePicture::resetPeakResident();
        const qint64 before = std::max(HugePicture::statusBytes("VmRSS"), HugePicture::statusBytes("VmHWM"));
        LogMark log;

        bool tooLarge = false;
        const QImage fromBytes = ImageFileDecoder::decodeData(png, QStringLiteral("Bytes"), &tooLarge);
        const QImage fromFile = ImageFileDecoder::decode(path, [](const QSize& size) { return size; });

        QImageReader::setAllocationLimit(limit);
        QVERIFY(fromBytes.isNull());
        QVERIFY(tooLarge);
        QVERIFY(fromFile.isNull());
        const QString refused = QStringLiteral(" declares a picture of 16384x16384 pixels, more than 134217728; not decoded");
        QCOMPARE(log.messages(),
                 (QStringList{QStringLiteral("Bytes") + refused, QStringLiteral("Image file huge.png") + refused}));
        // Decoded, the picture takes 2 GiB; everything else here a few MB.
        const qint64 peak = HugePicture::statusBytes("VmHWM");
        QVERIFY2(peak - before < 256 * 1024 * 1024,
                 qPrintable(QStringLiteral("peak %1 bytes over %2").arg(peak - before).arg(before)));
    }
};

ZX_TEST_MAIN(TestImageFileDecoder)
#include "TestImageFileDecoder.moc"
