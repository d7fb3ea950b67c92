#include "Kit/WindowDragGesture.h"
#include "TestMain.h"

#include <QList>
#include <QPoint>

// When a press on the main window's background starts the window's move:
// only while the left button is held, once the pointer has gone the drag
// distance. A click, however quick, moves nothing, and neither does the
// pointer moving after it.
class TestWindowDragGesture : public QObject {
    Q_OBJECT

    static constexpr int distance = 10;
    static inline const QPoint pressedAt{500, 300};

private slots:
    void startsOnlyAHeldDrag_data()
    {
        QTest::addColumn<bool>("releasedFirst");  // the button came up right after the press
        QTest::addColumn<QList<QPoint>>("moves"); // from the press, in order
        QTest::addColumn<int>("buttons");         // held during the moves
        QTest::addColumn<int>("startsAt");        // the move that starts the window's move; -1: none
        const int left = Qt::LeftButton;
        QTest::newRow("tap, then the pointer goes on") << true << QList<QPoint>{{40, 30}, {200, 100}} << 0 << -1;
        QTest::newRow("tap, release never seen") << false << QList<QPoint>{{40, 30}, {200, 100}} << 0 << -1;
        QTest::newRow("held, within the distance") << false << QList<QPoint>{{3, 3}, {0, 9}, {-5, 4}} << left << -1;
        QTest::newRow("held, to the distance") << false << QList<QPoint>{{2, 0}, {6, 4}, {60, 40}} << left << 1;
        QTest::newRow("held, far at once") << false << QList<QPoint>{{-80, 0}, {-90, 0}} << left << 0;
        QTest::newRow("other button held") << false << QList<QPoint>{{40, 30}} << int(Qt::RightButton) << -1;
        QTest::newRow("left and right held") << false << QList<QPoint>{{40, 30}} << int(Qt::LeftButton | Qt::RightButton)
                                             << 0;
    }

    void startsOnlyAHeldDrag()
    {
        QFETCH(bool, releasedFirst);
        QFETCH(QList<QPoint>, moves);
        QFETCH(int, buttons);
        QFETCH(int, startsAt);
        WindowDragGesture gesture(distance);
        gesture.press(pressedAt);
        if (releasedFirst)
            gesture.release();
        QList<int> started;
        for (int i = 0; i < moves.size(); ++i) {
            if (gesture.move(pressedAt + moves[i], Qt::MouseButtons(buttons)))
                started << i;
        }
        QCOMPARE(started, startsAt < 0 ? QList<int>() : QList<int>{startsAt});
    }

    // After a release, even a held drag starts nothing until the next press.
    void eachPressStartsAtMostOneMove()
    {
        WindowDragGesture gesture(distance);
        gesture.press(pressedAt);
        gesture.release();
        QVERIFY(!gesture.move(pressedAt + QPoint(50, 0), Qt::LeftButton));
        gesture.press(pressedAt + QPoint(50, 0));
        QVERIFY(!gesture.move(pressedAt + QPoint(55, 0), Qt::LeftButton));
        QVERIFY(gesture.move(pressedAt + QPoint(60, 0), Qt::LeftButton));
        QVERIFY(!gesture.move(pressedAt + QPoint(90, 0), Qt::LeftButton));
    }
};

ZX_TEST_MAIN(TestWindowDragGesture)
#include "TestWindowDragGesture.moc"
