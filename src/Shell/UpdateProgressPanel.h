#pragma once

#include <QWidget>

class QLabel;

// The small window that follows an update install: a title bar and one line
// of text, shown without taking the focus from the application in front.
class UpdateProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit UpdateProgressPanel(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    QLabel* label() const { return m_label; }

    static constexpr int width = 360;
    static constexpr int height = 72;

private:
    QLabel* m_label;
};
