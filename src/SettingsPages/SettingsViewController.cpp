#include "SettingsViewController.h"

#include "MainWindow/PageLook.h"

SettingsViewController::SettingsViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
}
