#pragma once

#include "Bridge/NamespaceCall.h"

#include <QJsonObject>
#include <QString>
#include <vector>

class Database;
class EventRecord;

// The "clipboard" namespace of the plug-in API: the history read straight
// from the event table, changes handed to the clipboard manager on the main
// queue (so the history, the tab, search, sync and the bus see them like any
// copy). Each call is answered exactly once; a change is answered without
// waiting for it.
class ClipboardNamespace {
public:
    explicit ClipboardNamespace(NamespaceCall call) : m_call(std::move(call)) {}

    void handle(const QString& method, const QJsonObject& args) const;

    // "favorites": up to 1000 favourites (the limit is not used); "images":
    // every image; else the newest `limit` (negative: all). Newest first.
    static std::vector<EventRecord> fetchClipboardList(Database& db, const QString& filter, int limit);
    // "favorites": at most 1000; "images": the images; else every item.
    static qint64 countClipboardItems(Database& db, const QString& filter);
    // The list form of an event; `hasImage` only for list (not search) results.
    static QJsonObject clipboardListEntry(const EventRecord& event, bool withImageFlag = true);
    static QJsonObject clipboardSearchEntry(const EventRecord& event) { return clipboardListEntry(event, false); }

    // Decodes and encodes args["data"] off the GUI thread and queues the
    // image's add on the main queue, then emits the page event and answers
    // true; "Invalid image data" when it is no image, and the refusal, with
    // no event, when the history would not keep it (too large).
    static void addImageFrom(const NamespaceCall& call, const QJsonObject& args, const QString& event,
                             const QJsonObject& eventData);

    // Page events carry this much of an added text, in characters.
    static constexpr int eventTextLength = 100;

private:
    void list(const QJsonObject& args) const;
    void getContent(const QJsonObject& args) const;
    void count(const QJsonObject& args) const;
    void search(const QJsonObject& args) const;
    void add(const QJsonObject& args) const;
    void setText(const QJsonObject& args) const;
    void addImage(const QJsonObject& args) const;
    // copy, toggleFavorite and delete: an item of the history in memory.
    void changeItem(const QString& method, const QJsonObject& args) const;

    NamespaceCall m_call;
};
