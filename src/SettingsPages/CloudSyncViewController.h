#pragma once

#include <QWidget>

// The account and sync page, shown by the sync capsule.
class CloudSyncViewController : public QWidget {
    Q_OBJECT
public:
    explicit CloudSyncViewController(QWidget* parent = nullptr);
};
