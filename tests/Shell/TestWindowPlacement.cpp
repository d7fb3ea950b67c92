#include "Shell/WindowPlacement.h"
#include "TestMain.h"

#include <QRect>

// Where the main window opens on screens of common sizes: centred with its
// top 30 % of the visible height down where that fits, otherwise shrunk to
// the visible area and moved up into it.
class TestWindowPlacement : public QObject {
    Q_OBJECT

private slots:
    void placementOnAScreen_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");

        const QSize defaultSize(1920, 1024);
        // The bottom would be 268 pixels below the screen: moved up.
        QTest::newRow("1920x1080, default size moved up") << defaultSize << QRect(0, 0, 1920, 1080) << QRect(0, 56, 1920, 1024);
        QTest::newRow("1366x768, default size shrunk") << defaultSize << QRect(0, 0, 1366, 768) << QRect(0, 0, 1366, 768);
        // 16 pixels short of the centred place at 30 %.
        QTest::newRow("2560x1440, default size moved up") << defaultSize << QRect(0, 0, 2560, 1440) << QRect(320, 416, 1920, 1024);
        QTest::newRow("smaller window keeps its place") << QSize(1000, 700) << QRect(0, 0, 1920, 1080) << QRect(460, 324, 1000, 700);
        QTest::newRow("stored size larger than the screen") << QSize(3000, 2000) << QRect(0, 0, 1920, 1080) << QRect(0, 0, 1920, 1080);
        QTest::newRow("panel at the top") << defaultSize << QRect(0, 30, 1920, 1050) << QRect(0, 56, 1920, 1024);
        QTest::newRow("panel at the bottom") << defaultSize << QRect(0, 0, 1920, 1040) << QRect(0, 16, 1920, 1024);
        QTest::newRow("panel at the left") << defaultSize << QRect(64, 0, 1856, 1080) << QRect(64, 56, 1856, 1024);
        QTest::newRow("second screen with a panel") << defaultSize << QRect(1920, 28, 1366, 740) << QRect(1920, 28, 1366, 740);
    }
    void placementOnAScreen()
    {
        QFETCH(QSize, size);
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        const QRect frame = WindowPlacement::fitted(WindowPlacement::initialFrame(QSizeF(size), available), available);
        QCOMPARE(frame, expected);
        QVERIFY(available.contains(frame));
    }

    // A window the user moved stays where it is as long as it fits; one
    // moved partly off the visible area comes back inside it.
    void movedWindow_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("inside") << QRect(100, 200, 1000, 700) << QRect(100, 200, 1000, 700);
        QTest::newRow("past the bottom right") << QRect(1500, 900, 1000, 700) << QRect(920, 380, 1000, 700);
        QTest::newRow("past the top left") << QRect(-300, -50, 1000, 700) << QRect(0, 0, 1000, 700);
    }
    void movedWindow()
    {
        QFETCH(QRect, frame);
        QFETCH(QRect, expected);
        QCOMPARE(WindowPlacement::fitted(frame, QRect(0, 0, 1920, 1080)), expected);
    }

    // The opening place, before any fit: centred, top 30 % down.
    void initialFrameIsCentredAndThirtyPercentDown()
    {
        QCOMPARE(WindowPlacement::initialFrame(QSizeF(1000, 700), QRect(0, 30, 1920, 1050)), QRect(460, 345, 1000, 700));
    }

    void noScreenAreaLeavesTheFrame()
    {
        QCOMPARE(WindowPlacement::fitted(QRect(5, 6, 800, 600), QRect()), QRect(5, 6, 800, 600));
    }
};

ZX_TEST_MAIN(TestWindowPlacement)
#include "TestWindowPlacement.moc"
