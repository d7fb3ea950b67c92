#include "Clipboard/ImageFileDecoder.h"
#include "TestMain.h"

#include <QFile>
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
};

ZX_TEST_MAIN(TestImageFileDecoder)
#include "TestImageFileDecoder.moc"
