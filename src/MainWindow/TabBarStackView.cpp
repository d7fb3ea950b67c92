/*
 * Lays the tab buttons side by side without gaps and keeps the row as wide as they are, so that
 * the scroll view around it knows how far it can scroll. Inserting, removing and later layout
 * requests all end in fitToButtons. A press that reaches the row itself is matched to a button by
 * its column, and that button is remembered for the events that follow.
 */
#include "TabBarStackView.h"

#include "MainWindow/DraggableTabButton.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>

TabBarStackView::TabBarStackView(QWidget* parent)
    : QWidget(parent)
    , m_layout(new QHBoxLayout(this))
{
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);
    // A scroll area turns on background filling of its widget; the strip shows through instead.
    QPalette clear = palette();
    clear.setBrush(QPalette::Window, Qt::transparent);
    setPalette(clear);
}

void TabBarStackView::insertButton(int pos, DraggableTabButton* button)
{
    m_layout->insertWidget(pos, button);
    // Shown before fitting, since a hidden button has no width in the layout's size hint.
    button->show();
    fitToButtons();
}

void TabBarStackView::removeButton(DraggableTabButton* button)
{
    m_layout->removeWidget(button);
    button->hide();
    // The button has no parent after this; keeping or deleting it is up to the caller.
    button->setParent(nullptr);
    fitToButtons();
}

QList<DraggableTabButton*> TabBarStackView::buttons() const
{
    QList<DraggableTabButton*> result;
    for (int i = 0; i < m_layout->count(); ++i)
        if (auto* button = qobject_cast<DraggableTabButton*>(m_layout->itemAt(i)->widget()))
            result.append(button);
    return result;
}

DraggableTabButton* TabBarStackView::buttonAt(const QPoint& point) const
{
    if (point.y() < 0 || point.y() >= height())
        return nullptr;
    const QList<DraggableTabButton*> row = buttons();
    for (auto it = row.crbegin(); it != row.crend(); ++it) {
        const QRect frame = (*it)->geometry();
        // The right edge is excluded: of two 120 px buttons, x 119 belongs to the first and x 120
        // to the second.
        if (!(*it)->isHidden() && point.x() >= frame.left() && point.x() < frame.left() + frame.width())
            return *it;
    }
    return nullptr;
}

int TabBarStackView::fittingWidth() const
{
    return m_layout->sizeHint().width();
}

QSize TabBarStackView::sizeHint() const
{
    return {fittingWidth(), m_layout->sizeHint().height()};
}

bool TabBarStackView::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitToButtons();
    return handled;
}

// The row is as wide as its buttons; the scroll view around it sets the height.
void TabBarStackView::fitToButtons()
{
    // Resizing only on a difference keeps layout requests from causing more resizes.
    if (width() != fittingWidth())
        resize(fittingWidth(), height());
}

// Presses that land beside a button but inside its column go to that button,
// and so do the moves and the release that follow.
void TabBarStackView::mousePressEvent(QMouseEvent* event)
{
    m_pressedButton = buttonAt(event->position().toPoint());
    if (!m_pressedButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    forward(event);
}

void TabBarStackView::mouseMoveEvent(QMouseEvent* event)
{
    if (m_pressedButton)
        forward(event);
    else
        QWidget::mouseMoveEvent(event);
}

void TabBarStackView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_pressedButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    forward(event);
    // With a second mouse button still down, the target stays.
    if (event->buttons() == Qt::NoButton)
        m_pressedButton = nullptr;
}

void TabBarStackView::forward(QMouseEvent* event)
{
    // The position is remapped to the button and may lie outside it; the global one stays the
    // same.
    QMouseEvent mapped(event->type(), m_pressedButton->mapFromGlobal(event->globalPosition()),
                       event->scenePosition(), event->globalPosition(), event->button(), event->buttons(),
                       event->modifiers(), event->pointingDevice());
    QApplication::sendEvent(m_pressedButton, &mapped);
    event->accept();
}
