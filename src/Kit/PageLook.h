#pragma once

#include <Qt>

class QColor;
class QFrame;
class QLineEdit;
class QWidget;

// The common look of the pages the main window's tabs show.
namespace PageLook {

// A plain white page, whatever the desktop's theme.
void setWhiteBackground(QWidget* page);

// A single-line search field with the placeholder "Search" at the top of an
// otherwise empty page; the page owns it.
QLineEdit* addSearchField(QWidget* page);

// Paints the widget's background in `colour`; a fully transparent colour
// paints none.
void fill(QWidget* widget, const QColor& colour);

// A 1-pixel line in the separator colour: horizontal (fixed height) or
// vertical (fixed width).
QFrame* separatorLine(QWidget* parent, Qt::Orientation orientation);

} // namespace PageLook
