#include "UpdateProgressPanel.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

UpdateProgressPanel::UpdateProgressPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowDoesNotAcceptFocus),
      m_label(new QLabel(this))
{
    // A click on the panel leaves the application in front where it is.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Zephraxis Update"));
    setFixedSize(width, height);
    // 320 by 24, 20 from the left and 24 from the bottom.
    m_label->setGeometry(20, height - 24 - 24, 320, 24);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void UpdateProgressPanel::setText(const QString& text)
{
    m_label->setText(text);
}

QString UpdateProgressPanel::text() const
{
    return m_label->text();
}
