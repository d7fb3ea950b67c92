#pragma once

#include <QWidget>

// The Settings page, shown by the gear in the title bar.
class SettingsViewController : public QWidget {
    Q_OBJECT
public:
    explicit SettingsViewController(QWidget* parent = nullptr);
};
