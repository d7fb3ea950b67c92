#include "LogViewController.h"

#include "MainWindow/PageLook.h"

LogViewController::LogViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
}
