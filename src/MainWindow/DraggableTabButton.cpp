/*
 * Turns mouse input on one tab into clicks and drags, and paints that tab. Presses, moves and
 * releases feed m_tracker; its answers go through apply(), which starts or ends the drag visuals,
 * sets drop highlights on the strip's buttons and calls the host. Hiding, window deactivation or a
 * lost mouse grab cancels a running gesture along the same path. The closed-hand cursor set by
 * beginDrag() needs one matching restore, from endDrag() or from the destructor.
 */
#include "DraggableTabButton.h"

#include "Kit/SystemColors.h"
#include "MainWindow/TabButtonHost.h"
#include "MainWindow/TabDragImageWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

DraggableTabButton::DraggableTabButton(QWidget* parent)
    : QAbstractButton(parent)
    , m_tint(labelColor())
{
    // The keyboard shortcuts move the focus onto tab buttons; no focus ring is drawn.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    QFont titleFont = QApplication::font();
    titleFont.setPixelSize(14);
    setFont(titleFont);
}

DraggableTabButton::~DraggableTabButton()
{
    // Going away mid-drag must not leave the closed hand behind.
    if (m_tracker.isDragging())
        QGuiApplication::restoreOverrideCursor();
}

template <typename T>
void DraggableTabButton::restyle(T& field, const T& value)
{
    // Repaints only on a real change, so setting the same value again costs nothing.
    if (field != value) {
        field = value;
        update();
    }
}

bool DraggableTabButton::isDragging() const
{
    return m_tracker.isDragging();
}

void DraggableTabButton::setTabController(TabButtonHost* host)
{
    m_host = host;
    // A host that is not a QObject leaves this pointer null, and tabController() then reports no
    // host at all.
    m_hostObject = dynamic_cast<QObject*>(host);
}

TabButtonHost* DraggableTabButton::tabController() const
{
    // The QPointer clears itself when the host is destroyed, while the raw m_host would dangle; it
    // is handed out only as long as the QPointer is set.
    return m_hostObject ? m_host : nullptr;
}

void DraggableTabButton::setExtendedBackground(bool on)
{
    restyle(m_extendedBackground, on);
}

void DraggableTabButton::setRightBorder(bool on)
{
    restyle(m_rightBorder, on);
}

void DraggableTabButton::setTint(const QColor& color)
{
    restyle(m_tint, color);
}

void DraggableTabButton::setAlpha(qreal alpha)
{
    restyle(m_alpha, alpha);
}

void DraggableTabButton::setDropHighlight(bool on)
{
    restyle(m_dropHighlight, on);
}

QWidget* DraggableTabButton::dragImageWindow() const
{
    return m_dragImage;
}

// The light palette's control accent at 0.2, separator and label colours.
QColor DraggableTabButton::dropHighlightColor()
{
    QColor accent = SystemColors::controlAccent();
    accent.setAlphaF(0.2);
    return accent;
}

QColor DraggableTabButton::rightBorderColor()
{
    return SystemColors::separator();
}

QColor DraggableTabButton::labelColor()
{
    return SystemColors::label();
}

QSize DraggableTabButton::sizeHint() const
{
    return {120, 39};
}

void DraggableTabButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Applies to everything painted below: the 0.2 highlight on a tab dragged at 0.3 shows at
    // about 0.06.
    painter.setOpacity(m_alpha);
    const QRectF bounds = rect();
    if (m_dropHighlight)
        painter.fillRect(bounds, dropHighlightColor());
    if (m_extendedBackground) {
        // Rounded at the top only: the selected tab runs on into the page below.
        QPainterPath path;
        // The path reaches 4 pixels below the widget: on a 39 pixel high tab the lower corners
        // curve between 39 and 43, where the clip cuts them off.
        path.addRoundedRect(bounds.adjusted(0, 0, 0, cornerRadius), cornerRadius, cornerRadius);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipRect(bounds);
        painter.fillPath(path, Qt::white);
        painter.restore();
    }
    painter.setPen(m_tint);
    painter.setFont(font());
    // A title longer than the tab ends in an ellipsis, clear of the edges.
    constexpr int titleInset = 8;
    // Both sides keep the inset free, so a 120 pixel wide tab leaves 104 for the title.
    painter.drawText(bounds, Qt::AlignCenter,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, width() - 2 * titleInset));
    if (m_rightBorder)
        painter.fillRect(QRectF(bounds.width() - 1, 0, 1, bounds.height()), rightBorderColor());
}

std::optional<int> DraggableTabButton::tabIndexAt(const QPoint& globalPos) const
{
    const TabButtonHost* host = tabController();
    if (!host)
        return std::nullopt;
    const QList<DraggableTabButton*> buttons = host->tabButtonList();
    // The point is tested in each button's own coordinates, skipping hidden buttons. The result is
    // the hit button's tabIndex, not its place in the list.
    for (const DraggableTabButton* button : buttons)
        if (button && button->isVisible() && button->rect().contains(button->mapFromGlobal(globalPos)))
            return button->tabIndex;
    return std::nullopt;
}

void DraggableTabButton::mousePressEvent(QMouseEvent* event)
{
    // No base handling: no pressed look, no clicked(); selection goes through the controller.
    event->accept();
    if (event->button() != Qt::LeftButton || m_tracker.phase() != TabDragTracker::Phase::idle)
        return;
    m_tracker.press(event->globalPosition(), tabIndex);
}

void DraggableTabButton::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if (m_tracker.phase() == TabDragTracker::Phase::idle)
        return;
    const QPoint globalPos = event->globalPosition().toPoint();
    // On the move that starts a drag there is no picture yet; beginDrag() places it.
    if (m_tracker.isDragging() && m_dragImage)
        m_dragImage->centreOn(globalPos);
    const TabButtonHost* host = tabController();
    const int count = host ? int(host->tabButtonList().size()) : 0;
    apply(m_tracker.move(event->globalPosition(), tabIndexAt(globalPos), count), globalPos);
}

void DraggableTabButton::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    apply(m_tracker.release(), event->globalPosition().toPoint());
}

bool DraggableTabButton::event(QEvent* event)
{
    // After these events the release may never arrive, so a running gesture ends here. The base
    // class still gets the event.
    switch (event->type()) {
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
    case QEvent::UngrabMouse:
        cancelTracking();
        break;
    default:
        break;
    }
    return QAbstractButton::event(event);
}

void DraggableTabButton::cancelTracking()
{
    // The empty point does no harm: apply() uses the position only when a drag starts.
    if (m_tracker.phase() != TabDragTracker::Phase::idle)
        apply(m_tracker.cancel(), QPoint());
}

void DraggableTabButton::apply(const TabDragTracker::Output& out, const QPoint& globalPos)
{
    if (out.dragStarted)
        beginDrag(globalPos);
    if (out.dragEnded)
        endDrag();

    TabButtonHost* host = tabController();
    if (host) {
        const QList<DraggableTabButton*> buttons = host->tabButtonList();
        // value() gives nullptr for an index outside the list, so a highlight change for a missing
        // tab is skipped.
        for (const TabDragTracker::HighlightChange& change : out.highlights)
            if (DraggableTabButton* button = buttons.value(change.index))
                button->setDropHighlight(change.on);
    }
    if (out.restyle && m_hostObject) {
        // The host is the timer's context, not this button: the restyle still runs if the button
        // is deleted meanwhile, and is dropped if the host is.
        QPointer<QObject> guard = m_hostObject;
        TabButtonHost* target = m_host;
        QTimer::singleShot(restyleDelayMs, guard, [guard, target] {
            if (guard)
                target->updateTabButtonStyles();
        });
    }
    // Last: the controller may rebuild the strip, this button included.
    if (host && out.select)
        host->selectTab(*out.select);
    else if (host && out.moveFrom && out.moveTo)
        host->moveTab(*out.moveFrom, *out.moveTo);
}

void DraggableTabButton::beginDrag(const QPoint& globalPos)
{
    setAlpha(dragAlpha);
    QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
    m_dragImage = new TabDragImageWindow(text(), font(), labelColor(), size(), this);
    m_dragImage->centreOn(globalPos);
    m_dragImage->show();
}

void DraggableTabButton::endDrag()
{
    setAlpha(1.0);
    if (m_dragImage) {
        m_dragImage->hide();
        // Deletion waits for the event loop, but clearing the pointer makes dragImageWindow()
        // return nullptr at once.
        m_dragImage->deleteLater();
        m_dragImage = nullptr;
    }
    QGuiApplication::restoreOverrideCursor();
}
