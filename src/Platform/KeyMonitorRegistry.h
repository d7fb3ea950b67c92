#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QKeyEvent;

// Local key-down monitors: one application-wide event filter that shows each
// key press of the application's windows to the handlers in the order they
// were added; a handler that returns true consumes the event.
class KeyMonitorRegistry : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<bool(QKeyEvent* event)>;
    using Token = quint64; // 0: none

    static KeyMonitorRegistry& shared();
    ~KeyMonitorRegistry() override;

    Token addLocalMonitor(Handler handler);
    // Ahead of every monitor added so far: for a handler that must see the
    // next key press before any other (recording a hot key).
    Token addFirstLocalMonitor(Handler handler);
    void removeMonitor(Token token);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KeyMonitorRegistry();
    Token add(Handler handler, bool first);
    struct Impl;
    std::unique_ptr<Impl> d;
};
