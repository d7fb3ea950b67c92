#pragma once

#include <QWidget>

// The Screenshots tab's page.
class ImagesViewController : public QWidget {
    Q_OBJECT
public:
    explicit ImagesViewController(QWidget* parent = nullptr);
};
