/*
 * Paints a page white through its palette and can give it a search line on top.
 */
#include "PageLook.h"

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
    page->setAutoFillBackground(true);
}

QLineEdit* addSearchField(QWidget* page)
{
    auto* field = new QLineEdit(page);
    field->setPlaceholderText(QStringLiteral("Search"));
    // The page must not have a layout yet; Qt refuses a second one.
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(field);
    layout->addStretch(1);
    return field;
}

} // namespace PageLook
