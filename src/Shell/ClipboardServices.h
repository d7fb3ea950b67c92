#pragma once

#include "Clipboard/ClipboardManagerEffects.h"

// The clipboard manager's effects carried out by the application's services:
// the sync engine, the end-to-end keys, the plug-in bus and the system search
// index. Installed by the launch before the clipboard manager is created.
class ClipboardServices : public ClipboardManagerEffects {
public:
    static ClipboardServices& shared();

    QString deviceID() override;
    void schedulePush() override;
    std::optional<QString> encryptString(const QString& text) override;
    void publish(const QJsonObject& message) override;
    void indexClipboardItem(const QString& eventId, const std::optional<QString>& text, ClipboardItemType type,
                            bool isFavorite) override;
    void removeClipboardItem(const QString& eventId) override;
};
