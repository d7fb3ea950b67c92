#pragma once

#include <QWidget>

// The Log page, shown by the bell in the bottom bar.
class LogViewController : public QWidget {
    Q_OBJECT
public:
    explicit LogViewController(QWidget* parent = nullptr);
};
