#include "VoiceManagerViewController.h"

#include "MainWindow/PageLook.h"

VoiceManagerViewController::VoiceManagerViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
    searchField = PageLook::addSearchField(this);
}
