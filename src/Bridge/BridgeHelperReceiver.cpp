/*
 * Passes each helper link event on to the bridge, locked for the length of the call, and drops the
 * event once the bridge is gone.
 */
#include "BridgeHelperReceiver.h"

#include "PluginBridge.h"

void BridgeHelperReceiver::helperDidConnect()
{
    if (const auto bridge = m_bridge.lock())
        bridge->helperDidConnect();
}

void BridgeHelperReceiver::helperDidDisconnect()
{
    if (const auto bridge = m_bridge.lock())
        bridge->helperDidDisconnect();
}

void BridgeHelperReceiver::helperDidReceiveMessage(const QString& text)
{
    if (const auto bridge = m_bridge.lock())
        bridge->helperDidReceiveMessage(text);
}
