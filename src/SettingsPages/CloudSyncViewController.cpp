#include "CloudSyncViewController.h"

#include "MainWindow/PageLook.h"

CloudSyncViewController::CloudSyncViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
}
