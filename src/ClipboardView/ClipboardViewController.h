#pragma once

#include <QWidget>

class QLineEdit;

// The Clipboard tab's page.
class ClipboardViewController : public QWidget {
    Q_OBJECT
public:
    explicit ClipboardViewController(QWidget* parent = nullptr);

    // The page's search field; the arrow keys of the tab strip move the focus
    // between it and the tabs.
    QLineEdit* searchField = nullptr;
};
