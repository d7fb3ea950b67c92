#include "KeyMonitorRegistry.h"

// Placeholder until the registry lands.
struct KeyMonitorRegistry::Impl {};

KeyMonitorRegistry& KeyMonitorRegistry::shared()
{
    static KeyMonitorRegistry registry;
    return registry;
}

KeyMonitorRegistry::KeyMonitorRegistry() : d(std::make_unique<Impl>()) {}
KeyMonitorRegistry::~KeyMonitorRegistry() = default;

KeyMonitorRegistry::Token KeyMonitorRegistry::addLocalMonitor(Handler)
{
    return 0;
}

void KeyMonitorRegistry::removeMonitor(Token) {}

bool KeyMonitorRegistry::eventFilter(QObject* watched, QEvent* event)
{
    return QObject::eventFilter(watched, event);
}
