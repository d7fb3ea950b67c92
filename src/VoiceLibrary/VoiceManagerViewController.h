#pragma once

#include <QWidget>

class QLineEdit;

// The Voice tab's page.
class VoiceManagerViewController : public QWidget {
    Q_OBJECT
public:
    explicit VoiceManagerViewController(QWidget* parent = nullptr);

    // The page's search field; the arrow keys of the tab strip move the focus
    // between it and the tabs.
    QLineEdit* searchField = nullptr;
};
