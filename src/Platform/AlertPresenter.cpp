#include "AlertPresenter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace {
// Left to itself a message box makes its one reject-role button the escape
// button, whatever that button does. An alert without a cancel choice ends
// on Escape or close with no button at all.
class AlertBox final : public QMessageBox {
public:
    // The window manager writes the title across the alert's frame, beside
    // the frame's icon and buttons, in a bold face of its own; an alert only
    // as wide as its content cuts the title short ("Clear Cli… History?").
    // The alert is made at least that wide. Added last: setting the text or
    // the icon rebuilds the layout.
    void keepTitleWhole()
    {
        auto* grid = qobject_cast<QGridLayout*>(layout());
        if (!grid || windowTitle().isEmpty())
            return;
        QFont face = QApplication::font("QMdiSubWindowTitleBar");
        face.setBold(true);
        const QFontMetrics metrics(face);
        // The frame's icon and three buttons are about as wide as its bar is
        // high; a bar's height more on each side for the margins.
        const int bar = metrics.height() + 8;
        const int width = metrics.horizontalAdvance(windowTitle()) + 6 * bar;
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      std::max(1, grid->columnCount()));
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (!escapeButton() && event->matches(QKeySequence::Cancel)) {
            reject();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        if (!escapeButton()) {
            QDialog::closeEvent(event);
            return;
        }
        QMessageBox::closeEvent(event);
    }
};
} // namespace

AlertPresenter::Responder& AlertPresenter::responder()
{
    static Responder current;
    return current;
}

void AlertPresenter::setResponder(Responder newResponder)
{
    responder() = std::move(newResponder);
}

int AlertPresenter::runModal(const Alert& alert, const std::function<void(QWidget* window)>& beforeRun)
{
    if (responder())
        return responder()(alert);
    // Without widgets (a core-only process) there is nobody to ask.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 0;

    AlertBox box;
    const QString title = oneLine(alert.title, maximumTitleLength);
    box.setWindowTitle(title);
    box.setText(title);
    box.setInformativeText(alert.informativeText);
    // Words from outside (a plug-in's names, a file's name) are shown as
    // written: read as markup, they could hide the rest of the alert.
    box.setTextFormat(Qt::PlainText);
    if (auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    switch (alert.style) {
    case Style::Informational:
        box.setIcon(QMessageBox::Information);
        break;
    case Style::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Style::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    const QStringList buttons = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    QList<QAbstractButton*> created;
    for (int i = 0; i < buttons.size(); ++i)
        created.append(box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    // The first button answers Return, as alerts do elsewhere.
    box.setDefaultButton(qobject_cast<QPushButton*>(created.first()));
    if (alert.cancelButton && *alert.cancelButton >= 0 && *alert.cancelButton < created.size())
        box.setEscapeButton(created[*alert.cancelButton]);
    box.keepTitleWhole();
    if (beforeRun)
        beforeRun(&box);
    box.exec();
    // An alert ended without a button (its modal run aborted at quit) chose
    // nothing, least of all the first button's action.
    const int index = created.indexOf(box.clickedButton());
    return index < 0 ? dismissed : index;
}

QString AlertPresenter::oneLine(const QString& text, qsizetype maximumLength)
{
    QString line = text;
    for (QChar& c : line) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            c = u' ';
    }
    if (line.size() <= maximumLength)
        return line;
    const qsizetype kept = maximumLength - 1;
    qsizetype head = kept - kept / 2;
    qsizetype tail = kept / 2;
    // Never half of a character beyond U+FFFF.
    if (line[head - 1].isHighSurrogate())
        --head;
    if (line[line.size() - tail].isLowSurrogate())
        --tail;
    return line.left(head) + QChar(0x2026) + line.right(tail);
}
