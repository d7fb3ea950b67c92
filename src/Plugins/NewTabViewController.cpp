#include "NewTabViewController.h"

#include "MainWindow/PageLook.h"

NewTabViewController::NewTabViewController(QWidget* parent) : QWidget(parent)
{
    PageLook::setWhiteBackground(this);
    // The down arrow on the "+" tab hands the focus to the page itself.
    setFocusPolicy(Qt::StrongFocus);
}
