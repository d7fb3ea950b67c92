#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QPointer>

// The Screenshots tab's preview: one image in a scroll area that Qt cannot
// magnify by itself. The image is centred while it is smaller than the
// visible area and scrolls where it is larger; dragging pans (not while the
// owner has the annotation tools active, so the drawing layer gets the
// mouse); the wheel zooms around the pointer (×0.05 a notch; a touchpad's
// precise deltas scroll, or zoom ×0.01 a pixel with Alt held, Alt standing
// for Option). The magnification stays within limits the owner sets.
//
// An overlay widget (the annotation layer) can be hosted over the image: it
// is kept on the image's displayed rectangle as the view scrolls and zooms,
// so its own coordinates are viewport pixels over the image, which are
// image points × magnification().
class ZoomView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // The limits of a new view, as the preview is built: 1 within 1 to 10.
    static constexpr double defaultMinMagnification = 1.0;
    static constexpr double defaultMaxMagnification = 10.0;

    explicit ZoomView(QWidget* parent = nullptr);
    ~ZoomView() override;

    // The shown image; its size in points (device-independent) is the
    // document size. A null image shows nothing. The magnification and the
    // limits are left as they are.
    void setImage(const QImage& image);
    const QImage& image() const { return m_image; }
    QSizeF documentSize() const;

    double magnification() const { return m_magnification; }
    double minMagnification() const { return m_minMagnification; }
    double maxMagnification() const { return m_maxMagnification; }
    // Within the limits; zooms around the centre of the visible area.
    void setMagnification(double value);
    // Within the limits; the document point under `viewportPoint` stays there.
    void setMagnification(double value, const QPointF& viewportPoint);
    // Changing a limit pulls the magnification within it.
    void setMinMagnification(double value);
    void setMaxMagnification(double value);

    // The magnification that fits the image into the area without scroll
    // bars, at most 1.
    double fitMagnification() const;
    // Shows the image fitted: the minimum becomes half the fit, the
    // magnification the fit. An image is never enlarged on first show.
    void fitToView();

    // Set while the annotation tools are active: dragging then leaves the
    // view where it is. The wheel still zooms.
    bool annotationActive() const { return m_annotationActive; }
    void setAnnotationActive(bool active) { m_annotationActive = active; }
    bool isPanning() const { return m_isPanning; }

    // The image's displayed rectangle in viewport coordinates.
    QRectF imageRect() const;
    // The top-left of the visible area in magnified document pixels;
    // negative on an axis where the image is centred.
    QPointF visibleOrigin() const;

    // Puts `overlay` over the image (reparented into the viewport, not owned
    // beyond Qt's parenting); a null widget releases the present one, which
    // the caller then deletes or reuses. One overlay at a time.
    void setOverlay(QWidget* overlay);
    QWidget* overlay() const { return m_overlay; }

signals:
    void magnificationChanged(double magnification);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // Ends a pan whose release will not come (hidden, destroyed): the
    // closed hand is an application-wide cursor and must not stay behind.
    void endPanning();
    QSizeF magnifiedSize() const;
    // Scroll bar ranges for the present size and magnification, then the
    // values for `origin` (an offset in magnified pixels).
    void layoutDocument(const QPointF& origin);
    void placeOverlay();

    QImage m_image;
    double m_magnification = defaultMinMagnification;
    double m_minMagnification = defaultMinMagnification;
    double m_maxMagnification = defaultMaxMagnification;
    bool m_annotationActive = false;
    bool m_isPanning = false;
    QPointF m_panOrigin;
    QPointer<QWidget> m_overlay;
};
