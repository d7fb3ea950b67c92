/*
 * Styles page widgets through their palettes and builds two small shared pieces, a search field
 * and a separator. The separator gets its colour through the same fill routine that callers use.
 */
#include "PageLook.h"

#include "Kit/SystemColors.h"

#include <QColor>
#include <QFrame>
#include <QLineEdit>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

namespace PageLook {

void setWhiteBackground(QWidget* page)
{
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, Qt::white);
    page->setPalette(palette);
    // Without this the palette's Window colour would not be painted for a child widget.
    page->setAutoFillBackground(true);
}

QLineEdit* addSearchField(QWidget* page)
{
    auto* field = new QLineEdit(page);
    field->setPlaceholderText(QStringLiteral("Search"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(field);
    layout->addStretch(1);
    return field;
}

void fill(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    // A half-transparent colour still fills; only alpha 0 turns filling off, which also undoes an
    // earlier fill.
    widget->setAutoFillBackground(colour.alpha() > 0);
}

QFrame* separatorLine(QWidget* parent, Qt::Orientation orientation)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    fill(line, SystemColors::separator());
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

} // namespace PageLook
