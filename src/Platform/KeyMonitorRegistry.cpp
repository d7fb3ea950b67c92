#include "KeyMonitorRegistry.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <vector>

struct KeyMonitorRegistry::Impl {
    std::vector<std::pair<Token, Handler>> monitors;
    Token nextToken = 0;
    bool filterInstalled = false;
    // The key press last shown and the object it was delivered to: Qt hands
    // one press to the window, then the focus widget, then its parents, and
    // the application-wide filter sees every one of those deliveries.
    const QEvent* lastEvent = nullptr;
    QPointer<QObject> lastReceiver;

    bool isSameDelivery(QObject* watched, const QEvent* event) const
    {
        if (event != lastEvent || !lastReceiver)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget)
            return false;
        if (auto* window = qobject_cast<QWindow*>(lastReceiver.data()))
            return widget->window()->windowHandle() == window;
        auto* previous = qobject_cast<QWidget*>(lastReceiver.data());
        return previous && previous != widget && widget->isAncestorOf(previous);
    }

    bool contains(Token token) const
    {
        for (const auto& monitor : monitors)
            if (monitor.first == token)
                return true;
        return false;
    }
};

KeyMonitorRegistry& KeyMonitorRegistry::shared()
{
    static KeyMonitorRegistry registry;
    return registry;
}

KeyMonitorRegistry::KeyMonitorRegistry() : d(std::make_unique<Impl>()) {}
KeyMonitorRegistry::~KeyMonitorRegistry() = default;

KeyMonitorRegistry::Token KeyMonitorRegistry::addLocalMonitor(Handler handler)
{
    return add(std::move(handler), false);
}

KeyMonitorRegistry::Token KeyMonitorRegistry::addFirstLocalMonitor(Handler handler)
{
    return add(std::move(handler), true);
}

KeyMonitorRegistry::Token KeyMonitorRegistry::add(Handler handler, bool first)
{
    if (!d->filterInstalled && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        d->filterInstalled = true;
    }
    const Token token = ++d->nextToken;
    d->monitors.emplace(first ? d->monitors.begin() : d->monitors.end(), token, std::move(handler));
    return token;
}

void KeyMonitorRegistry::removeMonitor(Token token)
{
    std::erase_if(d->monitors, [token](const auto& monitor) { return monitor.first == token; });
}

bool KeyMonitorRegistry::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || d->monitors.empty())
        return false;
    // An open menu or pop-up list tracks the keys itself, as menu tracking
    // does on the other platform, where local monitors never see them:
    // otherwise a page's arrow keys move its focus under the open menu.
    if (QApplication::activePopupWidget())
        return false;
    const bool seen = d->isSameDelivery(watched, event);
    d->lastEvent = event;
    d->lastReceiver = watched;
    if (seen)
        return false;
    // A handler may add or remove monitors: walk a copy, and skip those
    // removed on the way.
    const auto monitors = d->monitors;
    for (const auto& [token, handler] : monitors) {
        if (!d->contains(token))
            continue;
        if (handler(static_cast<QKeyEvent*>(event))) {
            // Delivery ends here; a later event at the same address is new.
            d->lastEvent = nullptr;
            return true;
        }
    }
    return false;
}
