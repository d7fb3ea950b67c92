#pragma once

// Waits on the main loop without pausing between its turns. QTest's waits
// sleep 10 ms after each turn, and the web engine hands over about one
// message a turn, so a page's burst of messages would crawl through them;
// the application's own loop never pauses.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

// True once `done` holds; false when `timeoutMs` passed first.
template <class Done>
bool waitUnpaused(const Done& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Wakes the wait below now and then, so the time-out is seen.
    QTimer wake;
    wake.start(10);
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}
