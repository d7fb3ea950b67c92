#pragma once

#include "MainWindow/TabDragTracker.h"

#include <QAbstractButton>
#include <QPointer>

class TabButtonHost;
class TabDragImageWindow;

// The button of one tab. It tells a click from a drag itself: a click selects
// its tab through the controller, a drag floats a picture of the tab under the
// pointer and asks the controller to move the tab where it is dropped. Presses,
// moves and releases drive a TabDragTracker; there is no nested event loop.
class DraggableTabButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal dragThreshold = TabDragTracker::dragThreshold;
    static constexpr int restyleDelayMsDefault = 10;
    static constexpr qreal dragAlpha = 0.3;
    static constexpr qreal cornerRadius = 4;

    explicit DraggableTabButton(QWidget* parent = nullptr);
    ~DraggableTabButton() override;

    int tabIndex = 0;
    // How long after a drag the strip is restyled; tests may shorten it.
    int restyleDelayMs = restyleDelayMsDefault;

    bool isDragging() const;
    void setTabController(TabButtonHost* host); // host must be a QObject; held weakly
    TabButtonHost* tabController() const;       // nullptr once the host is gone

    void setExtendedBackground(bool on);
    void setRightBorder(bool on);
    void setTint(const QColor& color);
    void setAlpha(qreal alpha);
    void setDropHighlight(bool on);
    bool hasExtendedBackground() const { return m_extendedBackground; }
    bool hasRightBorder() const { return m_rightBorder; }
    QColor tint() const { return m_tint; }
    qreal alpha() const { return m_alpha; }
    bool hasDropHighlight() const { return m_dropHighlight; }

    // The drag image window while a drag runs, else nullptr.
    QWidget* dragImageWindow() const;

    // The colours the button paints with.
    static QColor dropHighlightColor();
    static QColor rightBorderColor();
    static QColor labelColor();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::optional<int> tabIndexAt(const QPoint& globalPos) const;
    void apply(const TabDragTracker::Output& out, const QPoint& globalPos);
    void beginDrag(const QPoint& globalPos);
    void endDrag();
    void cancelTracking();
    template <typename T>
    void restyle(T& field, const T& value);

    TabButtonHost* m_host = nullptr;
    QPointer<QObject> m_hostObject;
    TabDragTracker m_tracker;
    QPointer<TabDragImageWindow> m_dragImage;

    bool m_extendedBackground = false;
    bool m_rightBorder = false;
    bool m_dropHighlight = false;
    QColor m_tint;
    qreal m_alpha = 1.0;
};
