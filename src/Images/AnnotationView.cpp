/*
 * Turns mouse drags and typed text into marks over a screenshot, then paints them on screen or
 * renders them into an image. Mouse positions are converted to layer points at once, and a release
 * builds the mark through the current tool; the text tool opens a line edit instead, whose text
 * becomes a mark on commit. Both ways end in append(), which stores the mark, repaints and
 * notifies the owner. paintEvent() lets the painter scale the stored marks, while render() scales
 * a copy of each to image pixels.
 */
#include "Images/AnnotationView.h"

#include "Images/TextTool.h"
#include "Kit/SystemColors.h"
#include "Logging/Logger.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include <algorithm>

AnnotationView::AnnotationView(QWidget* parent)
    : QWidget(parent)
    , m_currentColor(SystemColors::systemRed())
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::ClickFocus);
}

void AnnotationView::setImage(const QImage& image)
{
    m_image = image;
    update();
}

void AnnotationView::setBoundsSize(const QSizeF& size)
{
    m_boundsSize = size;
    // The field is a child widget placed in widget pixels, so it has to follow each change of
    // scale.
    placeActiveTextField();
    update();
}

QSizeF AnnotationView::boundsSize() const
{
    return m_boundsSize.isEmpty() ? QSizeF(size()) : m_boundsSize;
}

QPointF AnnotationView::scale() const
{
    const QSizeF bounds = boundsSize();
    // Factors of 1 keep toLayer() from dividing by zero while there is no area.
    if (bounds.isEmpty() || width() <= 0 || height() <= 0)
        return {1, 1};
    // An 800x600 widget over bounds of 400x300 gives (2, 2), so a press at widget pixel (100, 50)
    // is stored as (50, 25).
    return {width() / bounds.width(), height() / bounds.height()};
}

QPointF AnnotationView::toLayer(QPointF widgetPoint) const
{
    const QPointF s = scale();
    return {widgetPoint.x() / s.x(), widgetPoint.y() / s.y()};
}

void AnnotationView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeActiveTextField();
}

bool AnnotationView::undo()
{
    if (m_annotations.isEmpty())
        return false;
    m_annotations.removeLast();
    update();
    return true;
}

void AnnotationView::append(const Annotation& annotation)
{
    m_annotations.append(annotation);
    update();
    if (onAnnotationsChanged)
        onAnnotationsChanged();
}

void AnnotationView::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    const QPointF s = scale();
    painter.scale(s.x(), s.y());
    // Source mode replaces the pixels, alpha included, instead of blending the image with what is
    // beneath. The marks need SourceOver again for their smooth edges.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRectF(QPointF(0, 0), boundsSize()), m_image, QRectF(QPointF(0, 0), QSizeF(m_image.size())));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::Antialiasing);

    for (const Annotation& annotation : m_annotations)
        annotation.draw(painter);

    if (m_isDrawing && m_dragStart && m_dragCurrent) {
        // Drawn exactly as it would be committed now.
        strokeAnnotation(*m_dragStart, *m_dragCurrent, m_freehandPoints).draw(painter);
    }
}

void AnnotationView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF location = toLayer(event->position());
    if (!AnnotationTool::of(m_currentTool).drawsByDragging()) {
        // Must come first: beginTextEntry() replaces m_activeTextField, and the text of the
        // earlier field would not become a mark.
        commitActiveText();
        beginTextEntry(location);
        return;
    }
    m_dragStart = location;
    m_dragCurrent = location;
    m_isDrawing = true;
    m_freehandPoints = {location};
    update();
}

void AnnotationView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_isDrawing)
        return;
    m_dragCurrent = toLayer(event->position());
    // The other kinds need only the two ends, which m_dragStart and m_dragCurrent already hold.
    if (m_currentTool == AnnotationTool::Kind::freehand)
        m_freehandPoints.append(*m_dragCurrent);
    update();
}

void AnnotationView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_isDrawing || !m_dragStart || !m_dragCurrent)
        return;
    m_isDrawing = false;
    // The mark ends at the last drag point, not where the button came up.
    const QPointF start = *m_dragStart;
    const QPointF end = *m_dragCurrent;
    const QVector<QPointF> samples = std::exchange(m_freehandPoints, {});
    m_dragStart.reset();
    m_dragCurrent.reset();
    // The straight distance between the ends decides, and exactly 3 is too short: a drag by (3, 0)
    // is dropped, one by (3, 1), about 3.16 long, is kept.
    if (QLineF(start, end).length() <= minimumStrokeLength) {
        // Clears the preview of the dropped stroke from the screen.
        update();
        return;
    }
    append(strokeAnnotation(start, end, samples));
}

Annotation AnnotationView::strokeAnnotation(QPointF start, QPointF end,
                                            const QVector<QPointF>& samples) const
{
    return Annotation{m_currentTool, m_currentColor, m_lineWidth,
                      AnnotationTool::of(m_currentTool).strokePoints(start, end, samples),
                      std::nullopt, std::nullopt};
}

void AnnotationView::beginTextEntry(QPointF point)
{
    auto* field = new QLineEdit(this);
    field->setFrame(false);
    field->setPlaceholderText(QStringLiteral("Type text..."));
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Text, m_currentColor);
    palette.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(palette);
    field->setAutoFillBackground(false);
    // Lets eventFilter() see Return and Escape before the field does.
    field->installEventFilter(this);
    // Pointer and origin must be set before placeActiveTextField(), which reads both.
    m_activeTextField = field;
    m_activeTextOrigin = point;
    placeActiveTextField();
    field->show();
    if (window() && window()->isVisible())
        field->setFocus(Qt::OtherFocusReason);
    // The field keeps the colour it was opened with.
    m_activeTextColor = m_currentColor;
}

void AnnotationView::commitActiveText()
{
    if (!m_activeTextField)
        return;
    // Read before closing, which clears the pointer to the field.
    const QString text = m_activeTextField->text();
    closeActiveTextField();
    if (text.isEmpty())
        return;
    const QColor color = m_activeTextColor.isValid() ? m_activeTextColor : SystemColors::systemRed();
    // In layer points: the field itself is sized for the present magnification.
    append(Annotation{AnnotationTool::Kind::text, color, 0, {m_activeTextOrigin}, text,
                      TextTool::fontOfSize(TextTool::defaultFontSize)});
}

void AnnotationView::placeActiveTextField()
{
    if (!m_activeTextField)
        return;
    const QPointF s = scale();
    const QPointF origin(m_activeTextOrigin.x() * s.x(), m_activeTextOrigin.y() * s.y());
    // At a scale of (2, 2) the 200x24 field becomes 400x48, and the font doubles with it.
    const QSizeF size(textFieldSize.width() * s.x(), textFieldSize.height() * s.y());
    m_activeTextField->setGeometry(QRectF(origin, size).toRect());
    m_activeTextField->setFont(TextTool::fontOfSize(TextTool::defaultFontSize * std::min(s.x(), s.y())));
}

void AnnotationView::closeActiveTextField()
{
    QLineEdit* field = m_activeTextField;
    // Cleared first, so events caused by hiding the field find no open field and cannot commit it.
    m_activeTextField = nullptr;
    if (!field)
        return;
    field->removeEventFilter(this);
    field->hide();
    // Later: this may run from inside the field's own key handling.
    field->deleteLater();
    update();
}

bool AnnotationView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_activeTextField && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            commitActiveText();
            // True stops the key here, so the closing field does not handle it as well.
            return true;
        }
        if (key == Qt::Key_Escape) {
            closeActiveTextField();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QImage AnnotationView::render()
{
    // Runs before the size check, so open text becomes a mark even when no image can be returned,
    // and onAnnotationsChanged may fire from here.
    commitActiveText();
    const QSizeF bounds = boundsSize();
    if (m_image.isNull() || bounds.width() <= 0 || bounds.height() <= 0) {
        LOG(QStringLiteral("Not rendering annotations: image %1x%2 over a layer of %3x%4")
                .arg(m_image.width()).arg(m_image.height()).arg(bounds.width()).arg(bounds.height()));
        return {};
    }
    // Gives a format that QPainter can draw on with alpha; painting on it leaves m_image
    // unchanged.
    QImage rendered = m_image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Draw in the image's pixels; the ratio goes back on afterwards.
    const qreal ratio = rendered.devicePixelRatio();
    // With a ratio of 2 left on, the painter would double coordinates that sx and sy already bring
    // to pixels. An 800 pixel wide image over bounds 400 wide has sx 2 and would be drawn at 4.
    rendered.setDevicePixelRatio(1);
    const double sx = rendered.width() / bounds.width();
    const double sy = rendered.height() / bounds.height();
    {
        // The inner scope ends the painter before the image is changed again and returned.
        QPainter painter(&rendered);
        painter.setRenderHint(QPainter::Antialiasing);
        for (const Annotation& annotation : m_annotations)
            annotation.scaled(sx, sy).draw(painter);
    }
    rendered.setDevicePixelRatio(ratio);
    return rendered;
}
