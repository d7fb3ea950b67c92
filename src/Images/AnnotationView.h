#pragma once

#include "Images/Annotation.h"
#include "Images/AnnotationTool.h"

#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QSize>
#include <QVector>
#include <QWidget>

#include <functional>
#include <optional>

// The transparent drawing layer laid over a screenshot preview. It shows
// its image stretched over its whole area with the committed marks on top;
// the user draws arrows, rectangles and freehand strokes by dragging and
// types one-line texts into a field opened by a press with the text tool
// (Return commits, Escape discards). render() draws the marks into a copy
// of the image at the image's pixel size.
//
// The owner sets the image, tool, colour and onAnnotationsChanged, sizes
// the layer with the preview, and removes it to discard everything.
//
// Marks are kept in the layer's own points (its bounds), not in widget
// pixels: over a magnified preview the owner sets the bounds to the
// image's size in points and lets the widget take the magnified size, so
// marks, line widths, text and arrow heads zoom with the image and land on
// it unchanged whatever the magnification when drawn. Without bounds the
// layer's points are its widget pixels. Main thread only.
class AnnotationView : public QWidget {
    Q_OBJECT

public:
    // A drag must end more than this far from its start to leave a mark.
    static constexpr double minimumStrokeLength = 3.0;
    static constexpr double defaultLineWidth = 2.5;
    static constexpr QSize textFieldSize{200, 24};

    explicit AnnotationView(QWidget* parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage& image);

    // The layer's size in its own points; an empty size means the widget's
    // size. The widget's size over these bounds is the drawing's scale.
    void setBoundsSize(const QSizeF& size);
    QSizeF boundsSize() const;

    // Committed marks, oldest first, drawn in this order.
    const QVector<Annotation>& annotations() const { return m_annotations; }
    // Removes the last mark; false when there is none. An open text field
    // stays as it is. Does not call onAnnotationsChanged.
    bool undo();

    AnnotationTool::Kind currentTool() const { return m_currentTool; }
    void setCurrentTool(AnnotationTool::Kind tool) { m_currentTool = tool; }
    // The colour of the next shape or text field; marks already drawn and
    // an open field keep theirs.
    QColor currentColor() const { return m_currentColor; }
    void setCurrentColor(const QColor& color) { m_currentColor = color; }
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width) { m_lineWidth = width; }

    // Called after every committed mark (shape on release, text on commit).
    std::function<void()> onAnnotationsChanged;

    // The text being typed, or none.
    QLineEdit* activeTextField() const { return m_activeTextField; }
    bool isDrawing() const { return m_isDrawing; }

    // Adds the open field's text as a mark (an empty field just closes).
    void commitActiveText();

    // The image with every mark drawn on it, at the image's pixel size: points
    // scale by image width / bounds width and image height / bounds height,
    // line widths and font sizes by the smaller factor. Commits an open text
    // field first. A null image when there is no image or either has no area:
    // there is nothing sensible to scale by.
    QImage render();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Widget pixels per layer point on each axis (1 without bounds).
    QPointF scale() const;
    QPointF toLayer(QPointF widgetPoint) const;
    // Places and sizes the open text field for the present scale.
    void placeActiveTextField();
    void beginTextEntry(QPointF point);
    void closeActiveTextField();
    void append(const Annotation& annotation);
    // The mark a drag with the current tool, colour and width makes.
    Annotation strokeAnnotation(QPointF start, QPointF end, const QVector<QPointF>& samples) const;

    QImage m_image;
    QSizeF m_boundsSize;
    QVector<Annotation> m_annotations;
    AnnotationTool::Kind m_currentTool = AnnotationTool::Kind::arrow;
    QColor m_currentColor;
    double m_lineWidth = defaultLineWidth;
    std::optional<QPointF> m_dragStart;
    std::optional<QPointF> m_dragCurrent;
    QVector<QPointF> m_freehandPoints;
    bool m_isDrawing = false;
    QPointer<QLineEdit> m_activeTextField;
    QColor m_activeTextColor;
    // Where the open field's text starts, in layer points.
    QPointF m_activeTextOrigin;
};
