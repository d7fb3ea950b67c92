// A focused field's caret blinks after input and stops once the user has
// been idle for the timeout, so an idle window repaints nothing; any key,
// click or focus change brings the blink back. Real line edits on the
// offscreen platform; the blink is read from the field's repaints.

#include "Platform/CaretBlink.h"
#include "TestMain.h"

#include <QLineEdit>
#include <QStyleHints>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

constexpr int kTimeoutMs = 300;
// Long enough never to run out while a test runs.
constexpr int kNeverMs = 600'000;

// Counts a field's repaints: a blinking caret repaints it twice a period.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QLineEdit& field) { field.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

} // namespace

class TestCaretBlink : public QObject {
    Q_OBJECT

    int m_flashTime = 0;

    // Whether the field was not repainted while a timer of the blink's own
    // period fired `periods` more times. Counted from its first tick: the
    // repaint that lights the caret as it comes to rest may still be on its
    // way when the rest is seen.
    bool stillFor(PaintCounter& counter, int periods) const
    {
        QTimer reference;
        int ticks = 0;
        int atFirstTick = 0;
        QObject::connect(&reference, &QTimer::timeout, [&] {
            if (++ticks == 1)
                atFirstTick = counter.count;
        });
        reference.start(m_flashTime / 2);
        if (!QTest::qWaitFor([&] { return ticks > periods; }, ZX_TRY_TIMEOUT_MS))
            return false;
        return counter.count == atFirstTick;
    }

private slots:
    void initTestCase()
    {
        m_flashTime = QGuiApplication::styleHints()->cursorFlashTime();
        QVERIFY2(m_flashTime >= 2, "the platform's carets blink");
    }

    void cleanup() { QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), m_flashTime); }

    void blinkRestsAfterIdleAndWakesOnInput_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("key press") << "key";
        QTest::newRow("click") << "click";
        QTest::newRow("focus to another field") << "focus";
    }

    void blinkRestsAfterIdleAndWakesOnInput()
    {
        QFETCH(QString, input);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit(&window);
        auto* other = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());

        // Blinking while the user is active.
        CaretBlink blink(kNeverMs);
        PaintCounter counter(*field);
        QTRY_VERIFY(counter.count >= 2);

        blink.setTimeout(kTimeoutMs);
        QTRY_VERIFY(blink.isResting());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
        QVERIFY2(stillFor(counter, 4), "an idle field repaints nothing");

        blink.setTimeout(kNeverMs);
        PaintCounter otherCounter(*other);
        PaintCounter& woken = input == QLatin1String("focus") ? otherCounter : counter;
        if (input == QLatin1String("key"))
            QTest::keyClick(field, Qt::Key_A);
        else if (input == QLatin1String("click"))
            QTest::mouseClick(field, Qt::LeftButton);
        else
            other->setFocus();
        QVERIFY(!blink.isResting());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), m_flashTime);
        const int before = woken.count;
        // Beyond the repaint of the input itself.
        QTRY_VERIFY(woken.count >= before + 3);
        // And rests again once the user is idle again.
        blink.setTimeout(kTimeoutMs);
        QTRY_VERIFY(blink.isResting());
    }

    // Gone, it leaves the blink as the desktop set it.
    void destroyedWhileResting()
    {
        {
            CaretBlink blink(kTimeoutMs);
            QTRY_VERIFY(blink.isResting());
        }
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), m_flashTime);
    }
};

ZX_TEST_MAIN(TestCaretBlink)
#include "TestCaretBlink.moc"
