#pragma once

#include <QObject>
#include <QTimer>

// Text carets blink for a while after the user's last key press, click or
// focus change, then stay lit, as on GNOME desktops (their cursor-blink
// timeout, 10 s): an idle window with a focused field then repaints nothing.
// Qt's text fields follow the application's flash time as it changes, so
// resting sets it to 0 (a lit caret) and any input puts it back.
class CaretBlink : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultTimeoutMs = 10'000;

    // Watches the application's input from now until destroyed.
    explicit CaretBlink(int timeoutMs = defaultTimeoutMs, QObject* parent = nullptr);
    // Leaves carets blinking as before.
    ~CaretBlink() override;

    bool isResting() const { return m_resting; }
    // The idle time before carets rest, counted again from now.
    void setTimeout(int timeoutMs);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void wake();
    void rest();

    int m_flashTime;
    bool m_resting = false;
    QTimer m_timer;
};
