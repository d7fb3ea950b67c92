#include "SalvageNoticeWindow.h"

#include "Database/DamagedDatabase.h"
#include "Database/DatabaseManager.h"
#include "Platform/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QWindow>

namespace {
QPointer<SalvageNoticeWindow> shownWindow;
}

SalvageNoticeWindow::SalvageNoticeWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_label(new QLabel(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Reading a Damaged History"));
    setFixedSize(width, height);
    m_label->setWordWrap(true);
    m_label->setGeometry(20, 16, width - 40, height - 32);
    m_label->setText(QStringLiteral("A damaged history is being read. This can take up to %1 minutes.")
                         .arg(DamagedDatabase::salvageSeconds / 60));
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

QString SalvageNoticeWindow::text() const
{
    return m_label->text();
}

void SalvageNoticeWindow::install()
{
    DatabaseManager::setSalvageNotice([](bool running) {
        if (Dispatch::isMainThread() && QThread::currentThread()->loopLevel() == 0)
            salvageRunning(running);
    });
}

void SalvageNoticeWindow::salvageRunning(bool running)
{
    if (!running) {
        if (shownWindow)
            shownWindow->close();
        return;
    }
    if (!shownWindow)
        shownWindow = new SalvageNoticeWindow;
    shownWindow->show();
    shownWindow->raise();
    // The salvage holds the main thread from here on, so the window is
    // painted now: the window system maps it a moment after the show, and
    // its exposure paints it. Bounded, for a display that never exposes it.
    QElapsedTimer waited;
    waited.start();
    do
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, int(exposureWait.count()));
    while (shownWindow && !shownWindow->windowHandle()->isExposed() && !waited.hasExpired(exposureWait.count()));
}
