#pragma once

class QLineEdit;
class QWidget;

// The common look of the pages the main window's tabs show, for pages that
// have nothing of their own yet.
namespace PageLook {

// A plain white page, whatever the desktop's theme.
void setWhiteBackground(QWidget* page);

// A single-line search field with the placeholder "Search" at the top of an
// otherwise empty page; the page owns it.
QLineEdit* addSearchField(QWidget* page);

} // namespace PageLook
