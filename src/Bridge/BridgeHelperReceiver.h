#pragma once

#include "HelperLink/HelperClient.h"

#include <QObject>
#include <memory>

class PluginBridge;

// A page bridge's place among the companion helper link's receivers (the
// link holds QObjects, weakly): it hands what it hears to its bridge while
// that exists.
class BridgeHelperReceiver : public QObject, public HelperClientDelegate {
public:
    explicit BridgeHelperReceiver(std::weak_ptr<PluginBridge> bridge) : m_bridge(std::move(bridge)) {}
    void helperDidConnect() override;
    void helperDidDisconnect() override;
    void helperDidReceiveMessage(const QString& text) override;

private:
    const std::weak_ptr<PluginBridge> m_bridge;
};
