/*
 * Drives one real-pointer scenario against the tab strip on an X11 display: a click selects a tab,
 * then a press, a short move, a long move and a release reorder another. Each pointer step runs as
 * its own xdotool process, so its effect reaches the strip later through the event loop, and the
 * first check after a step polls with a timeout. The steps depend on their order, because the
 * button stays down between the separate mousedown and mouseup commands.
 */
#include "OpenboxSession.h"
#include "TabStripHost.h"
#include "TestMain.h"

#include <QGuiApplication>
#include <QPointer>
#include <QProcess>

// The tab strip driven by the real X pointer (xdotool), through the window
// manager: clicks and drags arrive the way a user's do.
class TestTabDragDesktop : public QObject {
    Q_OBJECT

    static void xdotool(const QStringList& arguments)
    {
        QProcess process;
        process.start("xdotool", arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    }

    static void pointerTo(const QWidget* widget, QPoint pos)
    {
        // xdotool works in screen coordinates, so the widget position is mapped first; --sync
        // makes it wait until the pointer has moved.
        const QPoint global = widget->mapToGlobal(pos);
        xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
    }

    OpenboxSession m_windowManager;

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X11 display");
        ZX_START_OPENBOX(m_windowManager);
    }

    void clickSelectsAndDragMoves()
    {
        TabStripHost host;
        host.setWindowTitle("Tab strip");
        host.show();
        QVERIFY(OpenboxSession::activate(host));

        pointerTo(&host, {180, 20});
        xdotool({"click", "1"});
        QTRY_COMPARE_WITH_TIMEOUT(host.selected, QList<int>{1}, 10000);
        QVERIFY(host.moved.isEmpty());

        DraggableTabButton* dragged = host.buttons[0];
        pointerTo(&host, {60, 20});
        xdotool({"mousedown", "1"});
        pointerTo(&host, {70, 22});
        QTRY_VERIFY_WITH_TIMEOUT(dragged->isDragging(), 10000);
        QPointer<QWidget> image = dragged->dragImageWindow();
        QVERIFY(image);
        QCOMPARE(dragged->alpha(), 0.3);
        pointerTo(&host, {300, 20});
        QTRY_VERIFY_WITH_TIMEOUT(host.buttons[2]->hasDropHighlight(), 10000);
        QTRY_COMPARE(image->pos() + QPoint(image->width() / 2, image->height() / 2), host.mapToGlobal(QPoint(300, 20)));
        // The drag image takes neither the focus nor the pointer.
        QVERIFY(host.isActiveWindow());
        QVERIFY(dragged->isDragging());

        xdotool({"mouseup", "1"});
        // Tab 0 released over button 2 is reported as the pair {0, 2}, while the selection list
        // still holds only the earlier click.
        QTRY_COMPARE_WITH_TIMEOUT(host.moved, (QList<QPair<int, int>>{{0, 2}}), 10000);
        QVERIFY(!dragged->dragImageWindow());
        QCOMPARE(dragged->alpha(), 1.0);
        QCOMPARE(host.selected, QList<int>{1});
        QTRY_COMPARE(host.restyles, 1);
        // The QPointer turns null only when the image widget is destroyed, which may come after
        // the button has let go of it.
        QTRY_VERIFY(!image);
    }
};

ZX_TEST_MAIN(TestTabDragDesktop)
#include "TestTabDragDesktop.moc"
