/*
 * Draws a pill with a soft shadow behind a dot and a label, and reports a left click on it. The
 * dot is a small widget of its own that paints the colour setDotColor hands it, while the view
 * paints the pill from its background colour. Both setters repaint only on a real change. The
 * label has no setter here and is reached through label().
 */
#include "SyncCapsuleView.h"

#include "Kit/SystemColors.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
// The dot: an 8 x 8 circle in the state's colour.
class CapsuleDot : public QWidget {
public:
    explicit CapsuleDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    QColor color;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
    }
};
} // namespace

SyncCapsuleView::SyncCapsuleView(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(capsuleHeight);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(7, 0, 7, 0);
    layout->setSpacing(4);
    m_dot = new CapsuleDot(this);
    layout->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_label = new QLabel(QStringLiteral("Offline"), this);
    QFont font = m_label->font();
    font.setPixelSize(10);
    font.setWeight(QFont::Medium);
    m_label->setFont(font);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, SystemColors::secondaryLabel());
    m_label->setPalette(palette);
    layout->addWidget(m_label, 0, Qt::AlignVCenter);
    // m_dotColor is still invalid here, so the early return in setDotColor does not catch this
    // first colour.
    setDotColor(SystemColors::systemGray());
}

void SyncCapsuleView::setBackground(const QColor& color)
{
    if (color == m_background)
        return;
    m_background = color;
    update();
}

void SyncCapsuleView::setDotColor(const QColor& color)
{
    if (color == m_dotColor)
        return;
    m_dotColor = color;
    // The cast holds because the constructor makes m_dot a CapsuleDot.
    static_cast<CapsuleDot*>(m_dot)->color = color;
    m_dot->update();
}

void SyncCapsuleView::paintEvent(QPaintEvent*)
{
    if (m_background.alpha() == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A soft shadow half a pixel below, black at 0.25.
    const QRectF pill = QRectF(rect()).adjusted(1, 1, -1, -1.5);
    QPainterPath shadow;
    // For the 21 px high capsule the pill runs from y 1 to 19.5 and the shadow from 1 to 20.5, so
    // it shows one pixel below and half a pixel at the sides.
    shadow.addRoundedRect(pill.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5), cornerRadius, cornerRadius);
    painter.fillPath(shadow, QColor(0, 0, 0, 40));
    QPainterPath body;
    body.addRoundedRect(pill, cornerRadius, cornerRadius);
    painter.fillPath(body, m_background);
}

void SyncCapsuleView::mousePressEvent(QMouseEvent* event)
{
    // Taken, so that a press on the capsule does not move the window.
    event->accept();
}

void SyncCapsuleView::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the capsule counts as a cancelled click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}
