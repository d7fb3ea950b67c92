#pragma once

#include "Bridge/PluginBridge.h"

#include <QJsonObject>
#include <QString>
#include <vector>

class Database;

// The plug-in API's read access to the voice recordings (events of
// "voice.items"): `list` and `get`. Each call is answered exactly once
// through the reply it is given. Database work runs on the calling thread,
// on the application's pool.
class VoiceNamespace {
public:
    explicit VoiceNamespace(PluginBridge& bridge) : m_bridge(bridge) {}

    void handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply);

    static constexpr int defaultLimit = 50;

    // {id, transcription, duration, isFavorite, timestamp}.
    static QJsonObject voiceListEntry(const EventRecord& event);
    // The list entry plus "audioFileName" when the event names its file.
    static QJsonObject voiceDetail(const EventRecord& event);
    // Live recordings, newest first, unlimited; with a non-empty search only
    // those whose transcript contains it, taken literally ("%" and "_" are
    // no wildcards).
    static std::vector<EventRecord> fetchVoiceList(Database& db, const QString& search);

private:
    PluginBridge& m_bridge;
};
