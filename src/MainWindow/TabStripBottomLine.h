#pragma once

#include <QList>
#include <QPair>
#include <QWidget>
#include <optional>

// The 1 px line under the tab strip: separator-coloured segments with a gap
// under the selected tab, where the tab's white background reaches down.
class TabStripBottomLine : public QWidget {
    Q_OBJECT
public:
    explicit TabStripBottomLine(QWidget* parent = nullptr);

    // Segments and the white extension as (x, width) in this widget's
    // coordinates, which are the strip's.
    void setLine(const QList<QPair<qreal, qreal>>& segments, std::optional<QPair<qreal, qreal>> extension);
    QList<QPair<qreal, qreal>> segments() const { return m_segments; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QPair<qreal, qreal>> m_segments;
    std::optional<QPair<qreal, qreal>> m_extension;
};
