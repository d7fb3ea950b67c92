// The system pasteboard under Xvfb with images another program (xclip)
// offers: large screenshots are taken in, oversized ones (by a side or by
// their pixel count) refused with a line in the debug log.

#include "Platform/SystemPasteboard.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "XclipOwners.h"

#include <QPainter>
#include <QTemporaryDir>

namespace {

constexpr int timeoutMs = 60000;

} // namespace

class TestSystemPasteboard : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<SystemPasteboard> m_pasteboard;
    XclipOwners m_owners;

private slots:
    void initTestCase()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        m_pasteboard = std::make_unique<SystemPasteboard>();
    }

    void cleanupTestCase()
    {
        m_owners.endAll();
        m_pasteboard.reset();
    }

    void imageSizes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("oneBit");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("refusal");
        const QString tooLong = QStringLiteral("larger than 16384x16384");
        const QString tooMany = QStringLiteral("more than 134217728 pixels");
        // Beyond Qt's default allocation limit of 128 MiB.
        QTest::newRow("7900x7900") << QSize(7900, 7900) << false << true << QString();
        QTest::newRow("wider than 16384") << QSize(16385, 4) << false << false << tooLong;
        QTest::newRow("taller than 16384") << QSize(4, 16385) << false << false << tooLong;
        // Pictures of one bit a pixel: the pixel count is what is tried, and
        // they stay cheap to make and to decode.
        QTest::newRow("the most pixels taken") << QSize(16384, 8192) << true << true << QString();
        QTest::newRow("one row more") << QSize(16384, 8193) << true << false << tooMany;
        QTest::newRow("16000x16000 in a small file") << QSize(16000, 16000) << true << false << tooMany;
    }
    void imageSizes()
    {
        QFETCH(QSize, size);
        QFETCH(bool, oneBit);
        QFETCH(bool, taken);
        QFETCH(QString, refusal);
        const QString path = m_dir.filePath(QStringLiteral("%1x%2.png").arg(size.width()).arg(size.height()));
        if (oneBit) {
            QImage image(size, QImage::Format_Mono);
            image.setColorTable({QColor(Qt::darkCyan).rgb(), QColor(Qt::red).rgb()});
            image.fill(0);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x)
                    image.setPixel(x, y, 1);
            QVERIFY(image.save(path, "PNG"));
        } else {
            QImage image(size, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            QPainter(&image).fillRect(0, 0, 2, 2, Qt::red);
            QVERIFY(image.save(path, "PNG"));
        }
        // The pasteboard lets the process read back what it may take in.
        if (taken)
            QCOMPARE(QImage(path).size(), size);

        const qint64 logStart = TestFiles::logText().size();
        const qint64 before = m_pasteboard->changeCount();
        QVERIFY(m_owners.copy({QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), path}));
        QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard->changeCount() > before, timeoutMs);

        const QImage image = m_pasteboard->image();
        if (taken) {
            QCOMPARE(image.size(), size);
            QCOMPARE(image.pixelColor(1, 1), QColor(Qt::red));
            QCOMPARE(image.pixelColor(size.width() - 1, size.height() - 1), QColor(Qt::darkCyan));
        } else {
            QVERIFY(image.isNull());
            const QString line = QStringLiteral("Clipboard image of %1x%2 pixels is %3; not captured")
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(refusal);
            QVERIFY(TestFiles::logText().mid(logStart).contains(line.toUtf8()));
        }
    }
};

ZX_TEST_MAIN(TestSystemPasteboard)
#include "TestSystemPasteboard.moc"
