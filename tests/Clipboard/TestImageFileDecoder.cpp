#include "Clipboard/ImageFileDecoder.h"
#include "HugePicture.h"
#include "LogMark.h"
#include "Platform/X11SelectionReader.h"
#include "TestMain.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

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
        QImageReader reader(&buffer);
        LogMark log;
        QCOMPARE(ImageFileDecoder::declaresTooManyPixels(reader, QStringLiteral("Header")), refused);
        const QString line =
            QStringLiteral("Header declares a picture of %1x%2 pixels, more than 134217728; not decoded")
                .arg(width)
                .arg(height);
        QCOMPARE(log.messages().contains(line), refused);
    }

    // Under the allocation limit the clipboard sets for the whole process,
    // a 2 MB file declaring 2 GiB of pixels is refused from its header,
    // given as bytes or as a file, and nothing that size is allocated.
    void hugePictureIsRefusedBeforeDecoding()
    {
        const int limit = QImageReader::allocationLimit();
        X11SelectionReader::allowLargeImages();
        QVERIFY(QImageReader::allocationLimit() >= 2048);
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
