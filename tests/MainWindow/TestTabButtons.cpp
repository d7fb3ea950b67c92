#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/TabBarScrollView.h"
#include "MainWindow/TabBarStackView.h"
#include "MainWindow/TabDragTracker.h"
#include "TabStripHost.h"
#include "TestMain.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>

#include <set>

namespace {
// A mouse event for `target` at a point given in `host` coordinates, the way
// Qt delivers the moves and the release of a press to the pressed widget.
void sendMouse(QWidget* target, QEvent::Type type, QWidget* host, QPoint pos, Qt::MouseButtons held)
{
    const QPointF global = host->mapToGlobal(QPointF(pos));
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, target->mapFromGlobal(global), target->window()->mapFromGlobal(global), global, button,
                      held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

void press(QWidget* target, QWidget* host, QPoint pos) { sendMouse(target, QEvent::MouseButtonPress, host, pos, Qt::LeftButton); }
void moveTo(QWidget* target, QWidget* host, QPoint pos) { sendMouse(target, QEvent::MouseMove, host, pos, Qt::LeftButton); }
void release(QWidget* target, QWidget* host, QPoint pos) { sendMouse(target, QEvent::MouseButtonRelease, host, pos, Qt::NoButton); }

Qt::CursorShape overrideShape()
{
    const QCursor* cursor = QGuiApplication::overrideCursor();
    return cursor ? cursor->shape() : Qt::BitmapCursor; // BitmapCursor: no override
}

bool shown(QWidget& host)
{
    host.show();
    return QTest::qWaitForWindowExposed(&host, ZX_TRY_TIMEOUT_MS);
}

// A button back at rest after a drag: opaque, no image, no closed hand.
void verifyAtRest(const DraggableTabButton* button)
{
    QVERIFY(!button->isDragging());
    QVERIFY(!button->dragImageWindow());
    QCOMPARE(button->alpha(), 1.0);
    QCOMPARE(overrideShape(), Qt::BitmapCursor);
}

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}
} // namespace

class TestTabButtons : public QObject {
    Q_OBJECT
private slots:
    void tracker_data();
    void tracker();

    void clickSelectsItsTab_data();
    void clickSelectsItsTab();
    void dragMovesTheTabAndRestylesLater();
    void dragOntoPlusOrAwayMovesNothing();
    void dragEndsCleanlyWhenTheWindowGoes_data();
    void dragEndsCleanlyWhenTheWindowGoes();
    void withoutControllerADragStillShowsAndRemovesItsImage();
    void restyleIsSkippedWhenTheControllerIsGone();

    void columnsResolveToButtons_data();
    void columnsResolveToButtons();
    void pressBesideAShortButtonReachesIt();
    void scrollViewGeometry();
    void paintsItsLook();
};

// Buttons 0, 1, 2 are tabs and 3 is "+"; every press is on tab 0 at the origin.
// hits: the button under each move's point, -1 for none.
void TestTabButtons::tracker_data()
{
    QTest::addColumn<QList<QPointF>>("points");
    QTest::addColumn<QList<int>>("hits");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<bool>("dragged");
    QTest::addColumn<int>("selected");  // -1: no click
    QTest::addColumn<int>("movedTo");   // -1: no move
    QTest::addColumn<bool>("restyled");
    QTest::addColumn<QList<int>>("everHighlighted");

    const QPointF start(10, 0), overB(130, 0), overC(250, 0), overPlus(380, 0), empty(130, 60);
    QTest::newRow("no movement") << QList<QPointF>{} << QList<int>{} << false << false << 0 << -1 << false << QList<int>{};
    QTest::newRow("exactly 5 px is a click") << QList<QPointF>{{3, 4}, {-5, 0}} << QList<int>{0, 0} << false << false << 0 << -1
                                             << false << QList<int>{};
    QTest::newRow("5.1 px drags, released over own place") << QList<QPointF>{{5.1, 0}} << QList<int>{0} << false << true << -1
                                                           << -1 << true << QList<int>{};
    QTest::newRow("the crossing move picks no target") << QList<QPointF>{overB} << QList<int>{1} << false << true << -1 << -1
                                                       << true << QList<int>{};
    QTest::newRow("over B, back over self, release") << QList<QPointF>{start, overB, start} << QList<int>{0, 1, 0} << false
                                                     << true << -1 << 1 << true << QList<int>{1};
    QTest::newRow("over B, then C") << QList<QPointF>{start, overB, overC} << QList<int>{0, 1, 2} << false << true << -1 << 2
                                    << true << QList<int>{1, 2};
    QTest::newRow("over B, then empty space") << QList<QPointF>{start, overB, empty} << QList<int>{0, 1, -1} << false << true
                                              << -1 << -1 << true << QList<int>{1};
    QTest::newRow("empty space, then B") << QList<QPointF>{start, empty, overB} << QList<int>{0, -1, 1} << false << true << -1
                                         << 1 << true << QList<int>{1};
    QTest::newRow("plus is never a target") << QList<QPointF>{start, overPlus} << QList<int>{0, 3} << false << true << -1 << -1
                                            << true << QList<int>{};
    QTest::newRow("straight from B onto plus drops B") << QList<QPointF>{start, overB, overPlus} << QList<int>{0, 1, 3} << false
                                                       << true << -1 << -1 << true << QList<int>{1};
    QTest::newRow("plus, then C") << QList<QPointF>{start, overPlus, overC} << QList<int>{0, 3, 2} << false << true << -1 << 2
                                  << true << QList<int>{2};
    QTest::newRow("cancel over B") << QList<QPointF>{start, overB} << QList<int>{0, 1} << true << true << -1 << -1 << false
                                   << QList<int>{1};
    QTest::newRow("cancel before a drag") << QList<QPointF>{{2, 2}} << QList<int>{0} << true << false << -1 << -1 << false
                                          << QList<int>{};
}

void TestTabButtons::tracker()
{
    QFETCH(QList<QPointF>, points);
    QFETCH(QList<int>, hits);
    QFETCH(bool, cancelled);
    QFETCH(bool, dragged);
    QFETCH(int, selected);
    QFETCH(int, movedTo);
    QFETCH(bool, restyled);
    QFETCH(QList<int>, everHighlighted);

    TabDragTracker tracker;
    std::set<int> lit, everLit;
    bool started = false;
    auto apply = [&](const TabDragTracker::Output& out) {
        started = started || out.dragStarted;
        for (const auto& change : out.highlights) {
            QVERIFY2(change.on != lit.count(change.index), "a highlight is set twice or cleared while off");
            if (change.on) {
                lit.insert(change.index);
                everLit.insert(change.index);
            } else {
                lit.erase(change.index);
            }
        }
        QVERIFY(lit.size() <= 1);
    };

    tracker.press({0, 0}, 0);
    for (int i = 0; i < points.size(); ++i)
        apply(tracker.move(points[i], hits[i] < 0 ? std::nullopt : std::optional<int>(hits[i]), 4));
    QCOMPARE(tracker.isDragging(), dragged);
    const TabDragTracker::Output out = cancelled ? tracker.cancel() : tracker.release();
    apply(out);

    QCOMPARE(started, dragged);
    QCOMPARE(out.dragEnded, dragged);
    QCOMPARE(out.select.value_or(-1), selected);
    QCOMPARE(out.moveTo.value_or(-1), movedTo);
    QCOMPARE(out.moveFrom.has_value(), movedTo >= 0);
    if (out.moveFrom)
        QCOMPARE(*out.moveFrom, 0);
    QCOMPARE(out.restyle, restyled);
    QCOMPARE(QList<int>(everLit.begin(), everLit.end()), everHighlighted);
    QVERIFY(lit.empty());
    QCOMPARE(tracker.phase(), TabDragTracker::Phase::idle);
}

void TestTabButtons::clickSelectsItsTab_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QPoint>("wobble"); // a move within the click threshold
    QTest::newRow("still") << 1 << QPoint(0, 0);
    QTest::newRow("5 px wobble") << 2 << QPoint(3, 4);
    QTest::newRow("plus") << 3 << QPoint(-5, 0);
}

void TestTabButtons::clickSelectsItsTab()
{
    QFETCH(int, button);
    QFETCH(QPoint, wobble);
    TabStripHost host;
    QVERIFY(shown(host));
    DraggableTabButton* pressed = host.buttons[button];
    const QPoint centre = pressed->rect().center();

    QTest::mousePress(pressed, Qt::LeftButton, {}, centre);
    if (!wobble.isNull())
        moveTo(pressed, pressed, centre + wobble);
    QVERIFY(!pressed->isDragging());
    QVERIFY(!pressed->dragImageWindow());
    QVERIFY(host.selected.isEmpty()); // selection waits for the release
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, centre + wobble);

    QCOMPARE(host.selected, QList<int>{button});
    QVERIFY(host.moved.isEmpty());
    pressed->restyleDelayMs = 0;
    settle();
    QCOMPARE(host.restyles, 0);
    QVERIFY(!pressed->isDown());
    QCOMPARE(pressed->cursor().shape(), Qt::PointingHandCursor);
}

void TestTabButtons::dragMovesTheTabAndRestylesLater()
{
    TabStripHost host;
    QVERIFY(shown(host));
    DraggableTabButton* dragged = host.buttons[0];
    QCOMPARE(dragged->cursor().shape(), Qt::PointingHandCursor);

    press(dragged, &host, {60, 20});
    moveTo(dragged, &host, {66, 20});
    QVERIFY(dragged->isDragging());
    QPointer<QWidget> image = dragged->dragImageWindow();
    QVERIFY(image);
    QVERIFY(image->isVisible());
    QVERIFY(image->isWindow());
    QVERIFY(image->windowFlags().testFlag(Qt::WindowTransparentForInput));
    QCOMPARE(image->size(), dragged->size());
    QCOMPARE(dragged->alpha(), 0.3);
    QCOMPARE(overrideShape(), Qt::ClosedHandCursor);

    moveTo(dragged, &host, {180, 20});
    QCOMPARE(image->pos() + QPoint(image->width() / 2, image->height() / 2), host.mapToGlobal(QPoint(180, 20)));
    QVERIFY(host.buttons[1]->hasDropHighlight());
    moveTo(dragged, &host, {300, 25});
    QCOMPARE(image->pos() + QPoint(image->width() / 2, image->height() / 2), host.mapToGlobal(QPoint(300, 25)));
    QVERIFY(!host.buttons[1]->hasDropHighlight());
    QVERIFY(host.buttons[2]->hasDropHighlight());
    moveTo(dragged, &host, {60, 20}); // back over its own place: the target stays
    QVERIFY(host.buttons[2]->hasDropHighlight());
    QVERIFY(host.moved.isEmpty());

    release(dragged, &host, {60, 20});
    verifyAtRest(dragged);
    QVERIFY(!image || !image->isVisible());
    QVERIFY(!host.buttons[2]->hasDropHighlight());
    QCOMPARE(host.moved, (QList<QPair<int, int>>{{0, 2}}));
    QVERIFY(host.selected.isEmpty());
    QCOMPARE(host.restyles, 0); // not yet: the restyle follows the release
    QTRY_COMPARE(host.restyles, 1);
    QTRY_VERIFY(!image);
}

void TestTabButtons::dragOntoPlusOrAwayMovesNothing()
{
    TabStripHost host;
    QVERIFY(shown(host));
    DraggableTabButton* dragged = host.buttons[2];
    dragged->restyleDelayMs = 0;

    press(dragged, &host, {300, 20});
    moveTo(dragged, &host, {290, 20});
    moveTo(dragged, &host, {180, 20});
    QVERIFY(host.buttons[1]->hasDropHighlight());
    moveTo(dragged, &host, {380, 20}); // straight onto "+"
    QVERIFY(!host.buttons[1]->hasDropHighlight());
    QVERIFY(!host.buttons[3]->hasDropHighlight());
    release(dragged, &host, {380, 20});
    QVERIFY(host.moved.isEmpty());
    QTRY_COMPARE(host.restyles, 1);

    press(dragged, &host, {300, 20});
    moveTo(dragged, &host, {310, 20});
    moveTo(dragged, &host, {60, 20});
    QVERIFY(host.buttons[0]->hasDropHighlight());
    moveTo(dragged, &host, {500, 20}); // right of every button
    QVERIFY(!host.buttons[0]->hasDropHighlight());
    release(dragged, &host, {500, 20});
    QVERIFY(host.moved.isEmpty());
    QVERIFY(host.selected.isEmpty());
    QTRY_COMPARE(host.restyles, 2);
}

void TestTabButtons::dragEndsCleanlyWhenTheWindowGoes_data()
{
    QTest::addColumn<QEvent::Type>("loss");
    QTest::newRow("window hidden") << QEvent::Hide;
    QTest::newRow("window deactivated") << QEvent::WindowDeactivate;
}

void TestTabButtons::dragEndsCleanlyWhenTheWindowGoes()
{
    QFETCH(QEvent::Type, loss);
    TabStripHost host;
    QVERIFY(shown(host));
    DraggableTabButton* dragged = host.buttons[0];
    dragged->restyleDelayMs = 0;

    press(dragged, &host, {60, 20});
    moveTo(dragged, &host, {70, 20});
    moveTo(dragged, &host, {180, 20});
    QPointer<QWidget> image = dragged->dragImageWindow();
    QVERIFY(image);
    QVERIFY(host.buttons[1]->hasDropHighlight());

    if (loss == QEvent::Hide) {
        host.hide();
    } else {
        QEvent deactivate(QEvent::WindowDeactivate);
        QApplication::sendEvent(dragged, &deactivate);
    }
    verifyAtRest(dragged);
    QVERIFY(!host.buttons[1]->hasDropHighlight());

    // A release arriving afterwards is no click and no drop.
    release(dragged, &host, {180, 20});
    settle();
    QVERIFY(host.moved.isEmpty());
    QVERIFY(host.selected.isEmpty());
    QCOMPARE(host.restyles, 0);
    QTRY_VERIFY(!image);
}

void TestTabButtons::withoutControllerADragStillShowsAndRemovesItsImage()
{
    TabStripHost host;
    QVERIFY(shown(host));
    DraggableTabButton* button = host.buttons[1];
    auto* gone = new TabStripHost;
    button->setTabController(gone);
    QCOMPARE(button->tabController(), static_cast<TabButtonHost*>(gone));
    delete gone;
    QVERIFY(!button->tabController());

    press(button, &host, {180, 20});
    moveTo(button, &host, {200, 20});
    QVERIFY(button->dragImageWindow());
    moveTo(button, &host, {60, 20});
    QVERIFY(!host.buttons[0]->hasDropHighlight());
    release(button, &host, {60, 20});
    verifyAtRest(button);

    press(button, &host, {180, 20});
    release(button, &host, {180, 20});
    settle();
    QVERIFY(host.selected.isEmpty());
    QVERIFY(host.moved.isEmpty());
    QCOMPARE(host.restyles, 0);
}

void TestTabButtons::restyleIsSkippedWhenTheControllerIsGone()
{
    TabStripHost host;
    QVERIFY(shown(host));
    DraggableTabButton* dragged = host.buttons[0];
    auto* controller = new TabStripHost(QStringList());
    controller->lent = host.buttons;
    dragged->setTabController(controller);

    press(dragged, &host, {60, 20});
    moveTo(dragged, &host, {70, 20});
    moveTo(dragged, &host, {180, 20});
    release(dragged, &host, {180, 20});
    QCOMPARE(controller->moved, (QList<QPair<int, int>>{{0, 1}}));
    delete controller; // before the restyle is due
    dragged->setTabController(&host);
    press(dragged, &host, {60, 20});
    moveTo(dragged, &host, {70, 20});
    release(dragged, &host, {70, 20});
    // The host's own restyle comes; the deleted controller's never ran.
    QTRY_COMPARE(host.restyles, 1);
}

void TestTabButtons::columnsResolveToButtons_data()
{
    QTest::addColumn<QPoint>("point"); // in the stack view
    QTest::addColumn<int>("button");   // -1: none
    QTest::newRow("above the frame") << QPoint(180, 1) << 1;
    QTest::newRow("below the frame") << QPoint(180, 37) << 1;
    QTest::newRow("inside the frame") << QPoint(10, 19) << 0;
    QTest::newRow("last pixel of the first") << QPoint(119, 2) << 0;
    QTest::newRow("shared edge goes to the later") << QPoint(120, 2) << 1;
    QTest::newRow("the plus button") << QPoint(399, 38) << 3;
    QTest::newRow("past the last button") << QPoint(400, 10) << -1;
    QTest::newRow("above the strip") << QPoint(180, -1) << -1;
}

void TestTabButtons::columnsResolveToButtons()
{
    QFETCH(QPoint, point);
    QFETCH(int, button);
    TabStripHost host;
    for (DraggableTabButton* b : host.buttons)
        b->setFixedHeight(20); // shorter than the strip: the column still counts
    QVERIFY(shown(host));
    TabBarStackView* stack = host.scroll->stackView();
    QCOMPARE(stack->height(), 39);
    QVERIFY(host.buttons[1]->geometry().top() > 1);
    QVERIFY(host.buttons[1]->geometry().bottom() < 37);

    DraggableTabButton* expected = button < 0 ? nullptr : host.buttons[button];
    QCOMPARE(stack->buttonAt(point), expected);
    QCOMPARE(host.scroll->buttonAt(stack->mapTo(host.scroll, point)), host.scroll->rect().contains(stack->mapTo(host.scroll, point)) ? expected : nullptr);
}

void TestTabButtons::pressBesideAShortButtonReachesIt()
{
    TabStripHost host;
    for (DraggableTabButton* b : host.buttons)
        b->setFixedHeight(20);
    QVERIFY(shown(host));
    TabBarStackView* stack = host.scroll->stackView();

    QTest::mouseClick(stack, Qt::LeftButton, {}, QPoint(180, 2));
    QCOMPARE(host.selected, QList<int>{1});

    // A drag that starts below a button's frame is that button's drag.
    host.buttons[0]->restyleDelayMs = 0;
    sendMouse(stack, QEvent::MouseButtonPress, stack, {60, 36}, Qt::LeftButton);
    sendMouse(stack, QEvent::MouseMove, stack, {70, 36}, Qt::LeftButton);
    QVERIFY(host.buttons[0]->isDragging());
    sendMouse(stack, QEvent::MouseMove, stack, {300, 20}, Qt::LeftButton);
    sendMouse(stack, QEvent::MouseButtonRelease, stack, {300, 20}, Qt::NoButton);
    QCOMPARE(host.moved, (QList<QPair<int, int>>{{0, 2}}));
    QCOMPARE(host.selected, QList<int>{1});
    QTRY_COMPARE(host.restyles, 1);
}

void TestTabButtons::scrollViewGeometry()
{
    TabStripHost host;
    host.resize(300, 39);
    QVERIFY(shown(host));
    TabBarScrollView* scroll = host.scroll;
    TabBarStackView* stack = scroll->stackView();

    QCOMPARE(stack->buttons(), host.buttons);
    QCOMPARE(stack->fittingWidth(), 400);
    QTRY_COMPARE(scroll->contentWidth(), 400.0);
    QCOMPARE(scroll->visibleWidth(), 300.0);
    QCOMPARE(scroll->horizontalScrollBar()->isVisible(), false);

    QSignalSpy offsets(scroll, &TabBarScrollView::offsetChanged);
    scroll->setOffset(100);
    QCOMPARE(scroll->offset(), 100.0);
    QCOMPARE(offsets.size(), 1);
    QCOMPARE(offsets.first().first().toReal(), 100.0);
    QCOMPARE(scroll->buttonAt({10, 5}), host.buttons[0]);  // x 110 in the row
    QCOMPARE(scroll->buttonAt({30, 5}), host.buttons[1]);  // x 130

    // The row follows its buttons.
    auto* extra = new DraggableTabButton;
    extra->setFixedWidth(120);
    stack->insertButton(3, extra);
    QTRY_COMPARE(scroll->contentWidth(), 520.0);
    QCOMPARE(stack->buttons().indexOf(extra), 3);
    stack->removeButton(extra);
    QTRY_COMPARE(scroll->contentWidth(), 400.0);
    QCOMPARE(stack->buttons(), host.buttons);
    delete extra;
}

void TestTabButtons::paintsItsLook()
{
    TabStripHost host;
    QVERIFY(shown(host));
    DraggableTabButton* button = host.buttons[0];
    QCOMPARE(button->font().pixelSize(), 14);
    QCOMPARE(button->focusPolicy(), Qt::StrongFocus);

    button->setExtendedBackground(true);
    button->setRightBorder(true);
    button->setTint(Qt::black);
    QImage look = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const int w = look.width() / button->devicePixelRatio(), h = look.height() / button->devicePixelRatio();
    QCOMPARE(QColor(look.pixel(4, h - 2)), QColor(Qt::white));
    QCOMPARE(QColor(look.pixel(w / 2, 2)), QColor(Qt::white));
    QVERIFY(qAlpha(look.pixel(0, 0)) < 255); // rounded top corner
    QCOMPARE(qAlpha(look.pixel(0, h - 1)), 255); // square bottom corner
    const QRgb border = look.pixel(w - 1, h / 2);
    QVERIFY2(qAbs(qRed(border) - 230) <= 1 && qRed(border) == qBlue(border) && qAlpha(border) == 255,
             qPrintable(QColor(border).name(QColor::HexArgb)));
    bool titleDrawn = false;
    for (int x = 0; x < w; ++x)
        titleDrawn = titleDrawn || qRed(look.pixel(x, h / 2)) < 100;
    QVERIFY(titleDrawn);

    // Unselected: no fill, and the border goes when asked.
    button->setExtendedBackground(false);
    button->setRightBorder(false);
    look = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(qAlpha(look.pixel(4, h - 2)), 0);
    QCOMPARE(qAlpha(look.pixel(w - 1, h / 2)), 0);

    // The drop highlight is the accent at 0.2; the alpha fades everything.
    button->setDropHighlight(true);
    look = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QColor lit = QColor::fromRgba(look.pixel(4, h - 2));
    QCOMPARE(lit.alpha(), 51);
    QVERIFY(lit.blue() > lit.red());
    button->setAlpha(0.5);
    look = button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QVERIFY(qAbs(qAlpha(look.pixel(4, h - 2)) - 26) <= 1);
}

ZX_TEST_MAIN(TestTabButtons)
#include "TestTabButtons.moc"
