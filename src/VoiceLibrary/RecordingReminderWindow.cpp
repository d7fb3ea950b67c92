/*
 * Builds the reminder as a separate top-level window with two labels and two buttons at fixed
 * positions, and passes clicks on through two callbacks. It has no timer and does not close itself
 * on a click: its creator sets the callbacks, calls present(), updates the countdown text and
 * closes it.
 */
#include "RecordingReminderWindow.h"

#include "Kit/SystemColors.h"
#include "Platform/WindowLevel.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace {
// The layout is given from the bottom-left corner; Qt counts from the top.
QRect fromBottom(int x, int y, int w, int h)
{
    // `y` is the gap between the bottom edge and the rectangle's lower edge: the elapsed label, at
    // 110 and 24 high, gets the top 160 - 110 - 24 = 26.
    return {x, RecordingReminderWindow::height - y - h, w, h};
}

QFont systemFont(qreal pointSize, QFont::Weight weight = QFont::Normal)
{
    QFont font = QApplication::font();
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}
} // namespace

RecordingReminderWindow::RecordingReminderWindow(const QString& elapsedText, const QString& countdownText)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    // Without a parent nothing else would delete the window, so a pointer kept to it must cope
    // with its going, as a QPointer does.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Recording Active"));
    setFixedSize(width, height);

    elapsedLabel = new QLabel(elapsedText, this);
    elapsedLabel->setFont(systemFont(15, QFont::DemiBold));
    elapsedLabel->setAlignment(Qt::AlignCenter);
    elapsedLabel->setGeometry(fromBottom(20, 110, 300, 24));

    countdownLabel = new QLabel(countdownText, this);
    countdownLabel->setFont(systemFont(13));
    countdownLabel->setAlignment(Qt::AlignCenter);
    QPalette palette = countdownLabel->palette();
    palette.setColor(QPalette::WindowText, SystemColors::secondaryLabel());
    countdownLabel->setPalette(palette);
    countdownLabel->setGeometry(fromBottom(20, 85, 300, 20));

    continueButton = new QPushButton(QStringLiteral("Continue Recording"), this);
    continueButton->setGeometry(fromBottom(30, 30, 130, 32));
    connect(continueButton, &QPushButton::clicked, this, [this] {
        if (reminderContinue)
            reminderContinue();
    });

    stopButton = new QPushButton(QStringLiteral("Stop Recording"), this);
    stopButton->setGeometry(fromBottom(180, 30, 130, 32));
    stopButton->setDefault(true); // Return
    connect(stopButton, &QPushButton::clicked, this, [this] {
        if (reminderStop)
            reminderStop();
    });
}

void RecordingReminderWindow::setCountdownText(const QString& text)
{
    countdownLabel->setText(text);
}

void RecordingReminderWindow::present()
{
    // Above the floating main window, whose level is the maximum.
    WindowLevel::shared().setLevel(this, WindowLevel::maximum + 2);
    // Subtracting the window's own centre turns the screen's centre into a top-left corner: on a
    // free area of 1920 × 1080 at the origin, (959, 539) - (169, 79) = (790, 460). Without a
    // screen the position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();
    raise();
    activateWindow();
}
