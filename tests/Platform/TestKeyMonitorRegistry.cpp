#include "Platform/KeyMonitorRegistry.h"
#include "TestMain.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>

// Local key monitors: each key press is shown once to every monitor in the
// order they were added, until one consumes it; monitors may come and go
// while a press is being shown.
class TestKeyMonitorRegistry : public QObject {
    Q_OBJECT

    QList<KeyMonitorRegistry::Token> m_tokens;
    QStringList m_seen;

    KeyMonitorRegistry::Token add(const QString& name, bool consume = false)
    {
        const auto token = KeyMonitorRegistry::shared().addLocalMonitor([this, name, consume](QKeyEvent* event) {
            m_seen << name + ":" + event->text();
            return consume;
        });
        m_tokens << token;
        return token;
    }

    static void press(QWidget* to, const QString& text)
    {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
        QApplication::sendEvent(to, &event);
    }

private slots:
    void cleanup()
    {
        for (auto token : std::as_const(m_tokens))
            KeyMonitorRegistry::shared().removeMonitor(token);
        m_tokens.clear();
        m_seen.clear();
    }

    void inOrderUntilOneConsumes()
    {
        QLineEdit field;
        field.show();
        add("first");
        add("second", true);
        add("third");
        press(&field, "a");
        QCOMPARE(m_seen, QStringList({"first:a", "second:a"}));
        QCOMPARE(field.text(), QString()); // consumed
    }

    void passedEventsReachTheWidget()
    {
        QLineEdit field;
        field.show();
        add("first");
        add("second");
        press(&field, "a");
        press(&field, "b");
        QCOMPARE(m_seen, QStringList({"first:a", "second:a", "first:b", "second:b"}));
        QCOMPARE(field.text(), QStringLiteral("ab"));
        // Only presses.
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, "c");
        QApplication::sendEvent(&field, &release);
        QCOMPARE(m_seen.size(), 4);
    }

    void removedMonitorsSeeNothing()
    {
        QLineEdit field;
        field.show();
        const auto first = add("first", true);
        add("second");
        KeyMonitorRegistry::shared().removeMonitor(first);
        KeyMonitorRegistry::shared().removeMonitor(first); // twice is harmless
        KeyMonitorRegistry::shared().removeMonitor(0);
        press(&field, "a");
        QCOMPARE(m_seen, QStringList({"second:a"}));
        QCOMPARE(field.text(), QStringLiteral("a"));
    }

    void monitorsChangeDuringDispatch()
    {
        QLineEdit field;
        field.show();
        KeyMonitorRegistry::Token second = 0;
        KeyMonitorRegistry::Token self = 0;
        // Removes itself and the next one, and adds another.
        self = KeyMonitorRegistry::shared().addLocalMonitor([&](QKeyEvent*) {
            m_seen << "remover";
            KeyMonitorRegistry::shared().removeMonitor(self);
            KeyMonitorRegistry::shared().removeMonitor(second);
            add("late");
            return false;
        });
        m_tokens << self;
        second = add("second");
        add("third");
        press(&field, "a");
        // The added one starts with the next press.
        QCOMPARE(m_seen, QStringList({"remover", "third:a"}));
        m_seen.clear();
        press(&field, "b");
        QCOMPARE(m_seen, QStringList({"third:b", "late:b"}));
    }

    // Keys for an open menu are the menu's: its arrows and Return choose.
    void openMenuKeepsItsKeys()
    {
        QLineEdit field;
        field.show();
        add("monitor", true);
        QMenu menu(&field);
        QAction* first = menu.addAction(QStringLiteral("First"));
        menu.popup(QPoint(0, 0));
        QTRY_COMPARE(QApplication::activePopupWidget(), &menu);
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QApplication::sendEvent(&menu, &down);
        QVERIFY(m_seen.isEmpty());
        QCOMPARE(menu.activeAction(), first);
        menu.close();
        QTRY_VERIFY(!QApplication::activePopupWidget());
        press(&field, "a");
        QCOMPARE(m_seen, QStringList({"monitor:a"}));
    }

    // Qt hands a press the focus widget ignores on to its parents, and the
    // application's filter sees each hand-over; monitors see the press once.
    void propagatedPressIsShownOnce()
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* inner = new QWidget(&window);
        auto* child = new QWidget(inner);
        layout->addWidget(inner);
        window.show();
        add("monitor");
        press(child, "a");
        QCOMPARE(m_seen, QStringList({"monitor:a"}));
        // The same widget again, the event at the same address: a new press.
        press(child, "b");
        press(inner, "c");
        QCOMPARE(m_seen, QStringList({"monitor:a", "monitor:b", "monitor:c"}));
    }

    // A press from the window system goes to the window first, then to its
    // focus widget.
    void windowSystemPressIsShownOnce()
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit(&window);
        layout->addWidget(field);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window, ZX_TRY_TIMEOUT_MS));
        field->setFocus();
        add("monitor");
        QTest::keyClick(window.windowHandle(), Qt::Key_X);
        QTest::keyClick(window.windowHandle(), Qt::Key_Y);
        QCOMPARE(m_seen, QStringList({"monitor:x", "monitor:y"}));
        QCOMPARE(field->text(), QStringLiteral("xy"));

        // Consumed at the window: the field never hears of it.
        m_seen.clear();
        add("consumer", true);
        QTest::keyClick(window.windowHandle(), Qt::Key_Z);
        QCOMPARE(m_seen, QStringList({"monitor:z", "consumer:z"}));
        QCOMPARE(field->text(), QStringLiteral("xy"));
        press(field, "w");
        QCOMPARE(m_seen, QStringList({"monitor:z", "consumer:z", "monitor:w", "consumer:w"}));
    }
};

ZX_TEST_MAIN(TestKeyMonitorRegistry)
#include "TestKeyMonitorRegistry.moc"
