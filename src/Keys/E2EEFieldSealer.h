/*
 * Adapts a content key manager to the sealing interface used by event conversion, forwarding the
 * calls to the manager passed at construction.
 */
#pragma once

#include "Service/FieldSealer.h"

class E2EEManager;

// The event conversion's sealing, done by a content key manager.
class E2EEFieldSealer : public FieldSealer {
public:
    // Over E2EEManager::shared().
    static E2EEFieldSealer& shared();

    explicit E2EEFieldSealer(E2EEManager& manager) : m_manager(manager) {}

    bool isEnabled() override;
    qint64 keyVersion() override;
    std::optional<QString> sealText(const QString& text) override;
    std::optional<QString> sealJSON(const QJsonObject& object) override;
    std::optional<QString> decryptString(const QString& text) override;
    std::optional<QJsonObject> openJSON(const QString& text) override;

private:
    // Not owned: the manager has to outlive this object.
    E2EEManager& m_manager;
};
