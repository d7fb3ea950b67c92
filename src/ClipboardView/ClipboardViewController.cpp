#include "ClipboardViewController.h"

#include "MainWindow/PageLook.h"

ClipboardViewController::ClipboardViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
    searchField = PageLook::addSearchField(this);
}
