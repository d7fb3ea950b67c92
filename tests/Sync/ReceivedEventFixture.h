#pragma once

// A text event of the clipboard channel as another device sends it, for the
// tests of received changes.

#include "Service/SyncEvent.h"

namespace ReceivedEventFixture {

inline const QString peerDevice = QStringLiteral("mac-B");

inline SyncEvent textEvent(const QString& id, const QString& content, const QString& device = peerDevice)
{
    SyncEvent event;
    event.id = id;
    event.channel = QStringLiteral("clipboard.items");
    event.type = QStringLiteral("text");
    event.sourceDevice = device;
    event.sourcePlugin = QStringLiteral("clipboard");
    event.author = QStringLiteral("system");
    event.contentType = QStringLiteral("text");
    event.content = content;
    event.createdAt = QStringLiteral("2024-05-01T12:00:00Z");
    event.updatedAt = event.createdAt;
    return event;
}

} // namespace ReceivedEventFixture
