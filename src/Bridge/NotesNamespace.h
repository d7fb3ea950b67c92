#pragma once

#include "Bridge/PluginBridge.h"

#include <QJsonObject>
#include <QString>
#include <vector>

class Database;

// The notes store behind the built-in notes plug-in: events of
// "notes.items" with a title and two flags in their metadata. New notes are
// inserted as rows; changes and deletions go through the operation log so
// sync carries them as operations; every change then updates the search
// index and schedules a sync push. Each call is answered exactly once
// through the reply it is given; database work runs on the calling thread,
// on the application's pool, one write transaction per change.
class NotesNamespace {
public:
    explicit NotesNamespace(PluginBridge& bridge) : m_bridge(bridge) {}

    void handle(const QString& method, const QJsonObject& args, const PluginBridge::Completion& reply);

    // The shape notes are handed to plug-ins in: {id, title, content,
    // isFavorite, isPinned, createdAt, updatedAt}.
    static QJsonObject noteRecord(const EventRecord& event);
    // The event `create` inserts, made now on this device.
    static EventRecord newNoteEvent(const QString& title, const QString& content, const QString& deviceId);
    // The bus message announcing a new note to the account's devices.
    static QJsonObject newNoteBusMessage(const EventRecord& note);
    // Live notes whose content or title contains the query, taken literally
    // ("%" and "_" are no wildcards), last changed first.
    static std::vector<EventRecord> searchNotes(Database& db, const QString& query);

private:
    void list(const QJsonObject& args, const PluginBridge::Completion& reply);
    void get(const QJsonObject& args, const PluginBridge::Completion& reply);
    void create(const QJsonObject& args, const PluginBridge::Completion& reply);
    void update(const QJsonObject& args, const PluginBridge::Completion& reply);
    void remove(const QJsonObject& args, const PluginBridge::Completion& reply);
    void search(const QJsonObject& args, const PluginBridge::Completion& reply);
    void share(const QJsonObject& args, const PluginBridge::Completion& reply);
    void exportOne(const QJsonObject& args, const PluginBridge::Completion& reply);
    // The readable live event `args` names by "id"; nothing after replying
    // why not ("Missing id", `failure` + a database error, "Note not
    // found").
    std::optional<EventRecord> readableNote(const QJsonObject& args, const QString& failure,
                                            const PluginBridge::Completion& reply);

    PluginBridge& m_bridge;
};
