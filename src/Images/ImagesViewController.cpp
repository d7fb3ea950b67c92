#include "ImagesViewController.h"

#include "MainWindow/PageLook.h"

ImagesViewController::ImagesViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
}
