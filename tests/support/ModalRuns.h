#pragma once

// Driving modal runs and the application's loop from a test.

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

// Calls `whenModal` once a modal window is up, from the running loop.
inline void onceModal(QObject* context, std::function<void(QWidget*)> whenModal)
{
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, whenModal] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            poll->stop();
            poll->deleteLater();
            whenModal(modal);
        }
    });
    poll->start(1);
}

// Runs the application's loop until it quits; a quit that never comes fails
// the test instead of hanging it.
inline int runUntilQuit()
{
    QTimer failSafe;
    failSafe.setSingleShot(true);
    QObject::connect(&failSafe, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    failSafe.start(20000);
    return QCoreApplication::exec();
}
