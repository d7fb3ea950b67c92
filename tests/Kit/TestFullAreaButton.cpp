/*
 * Checks that a FullAreaButton emits clicked on the left press itself, at any tested point of its
 * bounds, and ignores other buttons and presses while disabled. The tests that send mouse events
 * show a real button, wait until its window is exposed, attach signal spies and only then send the
 * events, so the counts start from zero.
 */
#include "Kit/FullAreaButton.h"
#include "TestMain.h"

#include <QSignalSpy>

// The button that acts on the press itself, anywhere in its bounds.
class TestFullAreaButton : public QObject {
    Q_OBJECT

private slots:
    void firesOnPressAnywhere_data()
    {
        QTest::addColumn<QPoint>("position");
        QTest::newRow("top left corner") << QPoint(0, 0);
        // The button is 80 by 30 and coordinates start at 0, so this is its last pixel.
        QTest::newRow("bottom right corner") << QPoint(79, 29);
        QTest::newRow("centre") << QPoint(40, 15);
        QTest::newRow("left edge, middle") << QPoint(0, 15);
    }

    void firesOnPressAnywhere()
    {
        QFETCH(QPoint, position);

        FullAreaButton button(QStringLiteral("Recent"));
        button.setFlat(true);
        button.setFixedSize(80, 30);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button, ZX_TRY_TIMEOUT_MS));
        QSignalSpy clicked(&button, &QAbstractButton::clicked);
        QSignalSpy pressed(&button, &QAbstractButton::pressed);

        QTest::mousePress(&button, Qt::LeftButton, {}, position);
        QCOMPARE(clicked.count(), 1);
        // No pressed state and no press tracking.
        QVERIFY(!button.isDown());
        QCOMPARE(pressed.count(), 0);

        QTest::mouseRelease(&button, Qt::LeftButton, {}, position);
        // An ordinary Qt button emits clicked on release. The count must stay at 1 here, or one
        // physical click would act twice.
        QCOMPARE(clicked.count(), 1);
    }

    void otherButtonsDoNothing_data()
    {
        QTest::addColumn<Qt::MouseButton>("mouseButton");
        QTest::newRow("right") << Qt::RightButton;
        QTest::newRow("middle") << Qt::MiddleButton;
    }

    void otherButtonsDoNothing()
    {
        QFETCH(Qt::MouseButton, mouseButton);

        FullAreaButton button(QStringLiteral("Favorites"));
        button.resize(80, 30);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button, ZX_TRY_TIMEOUT_MS));
        QSignalSpy clicked(&button, &QAbstractButton::clicked);
        // mouseClick sends both press and release, so this covers a button that would wrongly fire
        // on either.
        QTest::mouseClick(&button, mouseButton, {}, QPoint(40, 15));
        QCOMPARE(clicked.count(), 0);
    }

    void aDisabledButtonDoesNothing()
    {
        FullAreaButton button(QStringLiteral("Grid"));
        button.resize(80, 30);
        button.setEnabled(false);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button, ZX_TRY_TIMEOUT_MS));
        QSignalSpy clicked(&button, &QAbstractButton::clicked);
        // A press alone is enough, since that is the event on which an enabled button fires.
        QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(40, 15));
        QCOMPARE(clicked.count(), 0);
    }

    void showsThePointingHand()
    {
        FullAreaButton button;
        QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);
    }
};

ZX_TEST_MAIN(TestFullAreaButton)
#include "TestFullAreaButton.moc"
