/*
 * Watches application-wide input and stops the caret's blinking once a single-shot timer runs out
 * without any. Resting saves the flash time and sets it to 0; the next input, or destruction, puts
 * the saved value back.
 */
#include "Platform/CaretBlink.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

CaretBlink::CaretBlink(int timeoutMs, QObject* parent)
    : QObject(parent)
    , m_flashTime(QGuiApplication::styleHints()->cursorFlashTime())
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(timeoutMs);
    connect(&m_timer, &QTimer::timeout, this, &CaretBlink::rest);
    QCoreApplication::instance()->installEventFilter(this);
    m_timer.start();
}

CaretBlink::~CaretBlink()
{
    // The application object may already be gone when this runs.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
    if (m_resting)
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
}

void CaretBlink::setTimeout(int timeoutMs)
{
    // Starting with a value also stores it as the interval, so later restarts in wake() use it.
    m_timer.start(timeoutMs);
}

bool CaretBlink::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::FocusIn:
        wake();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CaretBlink::wake()
{
    if (m_resting) {
        m_resting = false;
        QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }
    m_timer.start();
}

// The flash time is read again here, so a change made since construction is what wake() restores.
void CaretBlink::rest()
{
    // A flash time the desktop set to 0 already means a caret that never blinks.
    m_flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    if (m_flashTime <= 0)
        return;
    m_resting = true;
    QGuiApplication::styleHints()->setCursorFlashTime(0);
}
