/*
 * Serves the clipboard calls of the plug-in API by routing a method name to one handler. Reads
 * (list, getContent, count, search) query the event table through the call's pool, and run off the
 * GUI thread where they may touch many rows or a file. Changes (add, setText, addImage, copy,
 * toggleFavorite, delete) validate their arguments, queue the work on the main queue and answer
 * without waiting for it. Work that leaves the calling function captures its inputs by value,
 * because the function has returned by the time it runs.
 */
#include "Bridge/ClipboardNamespace.h"

#include "Bridge/ImageArgument.h"
#include "Bridge/CallArguments.h"
#include "Bridge/LibraryImageFile.h"
#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabaseError.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/Pasteboard.h"
#include "Platform/UUIDString.h"

#include <QJsonArray>
#include <QTextBoundaryFinder>
#include <algorithm>

namespace {

constexpr int favoritesLimit = 1000;
// Lists that may be longer than a search's cap are read off the GUI thread.
constexpr int inlineRowLimit = EventRecord::searchLimit;

// The first `count` user-perceived characters: never half a surrogate pair
// or a letter without its accent.
QString leadingCharacters(const QString& text, int count)
{
    // With "e", a combining accent and "x" as text and a count of 1, the first boundary lies after
    // the accent, so two UTF-16 units are kept and the accent stays with its letter.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (int taken = 0; taken < count; ++taken) {
        // A negative boundary means the text ran out first: a text of 3 characters asked for 100
        // is returned whole on the fourth step. An empty text leaves here too.
        if (finder.toNextBoundary() < 0)
            return text;
    }
    return text.left(int(finder.position()));
}

} // namespace

void ClipboardNamespace::handle(const QString& method, const QJsonObject& args) const
{
    // Three names share changeItem, whose last branch is the deletion. A further name routed there
    // needs its own branch before that one, or it would delete the item.
    if (method == u"list")
        list(args);
    else if (method == u"getContent")
        getContent(args);
    else if (method == u"count")
        count(args);
    else if (method == u"search")
        search(args);
    else if (method == u"add")
        add(args);
    else if (method == u"setText")
        setText(args);
    else if (method == u"addImage")
        addImage(args);
    else if (method == u"copy" || method == u"toggleFavorite" || method == u"delete")
        changeItem(method, args);
    else
        m_call.fail(QStringLiteral("Unknown clipboard method: ") + method);
}

std::vector<EventRecord> ClipboardNamespace::fetchClipboardList(Database& db, const QString& filter, int limit)
{
    // An unrecognised filter is no error: "image" instead of "images" falls through to the last
    // line and lists the newest items of every type.
    if (filter == u"favorites")
        return EventRecord::fetchClipboardItems(db, favoritesLimit, true);
    if (filter == u"images")
        return EventRecord::fetchClipboardImages(db);
    return EventRecord::fetchClipboardItems(db, limit, false);
}

qint64 ClipboardNamespace::countClipboardItems(Database& db, const QString& filter)
{
    // Counted by fetching, so the number stops at the same cap as the favourites list: 1200
    // favourites count as 1000.
    if (filter == u"favorites")
        return qint64(EventRecord::fetchClipboardItems(db, favoritesLimit, true).size());
    // Deleted events keep their row with isDeleted set, so both counting queries must exclude them
    // explicitly.
    if (filter == u"images")
        return db
            .fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE channel = ? AND type = ? AND isDeleted = 0"),
                        {EventRecord::clipboardChannel, QStringLiteral("image")})
            .toLongLong();
    return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM event WHERE channel = ? AND isDeleted = 0"),
                         {EventRecord::clipboardChannel})
        .toLongLong();
}

QJsonObject ClipboardNamespace::clipboardListEntry(const EventRecord& event, bool withImageFlag)
{
    QJsonObject entry{
        {QStringLiteral("id"), event.id},
        {QStringLiteral("type"), event.type},
        {QStringLiteral("isFavorite"), event.metaBool(QStringLiteral("isFavorite"))},
        {QStringLiteral("timestamp"), NamespaceCall::timestamp(event.createdAt)},
    };
    // Optional fields are left out rather than sent as null, so a page has to test whether
    // contentText and name are present. The same goes for hasImage, which is never sent as false.
    if (event.content)
        entry.insert(QStringLiteral("contentText"), *event.content);
    if (const std::optional<QString> name = event.metaString(QStringLiteral("name")))
        entry.insert(QStringLiteral("name"), *name);
    if (withImageFlag && event.type == u"image")
        entry.insert(QStringLiteral("hasImage"), true);
    return entry;
}

void ClipboardNamespace::list(const QJsonObject& args) const
{
    const QString filter = CallArguments(args).string(QStringLiteral("filter")).value_or(QStringLiteral("all"));
    const int limit = CallArguments(args).integer(QStringLiteral("limit")).value_or(50);
    // One body serves both threads. It takes the call as a parameter instead of using m_call,
    // because off the GUI thread it is handed its own, and it catches the database error itself
    // since it may run after list() has returned.
    auto run = [filter, limit](const NamespaceCall& call) {
        try {
            const std::vector<EventRecord> events =
                call.pool().read([&](Database& db) { return fetchClipboardList(db, filter, limit); });
            QJsonArray entries;
            for (const EventRecord& event : events)
                entries.append(clipboardListEntry(event));
            call.succeed(entries);
        } catch (const DatabaseError& error) {
            call.fail(QStringLiteral("Failed to list clipboard: ") + error.localizedDescription());
        }
    };
    // Only a plain list with a limit from 0 to inlineRowLimit has a known small size. A limit of
    // -1 means all rows, "images" has no cap and favourites may reach 1000, so those go off the
    // GUI thread.
    const bool bounded = filter != u"favorites" && filter != u"images" && limit >= 0 && limit <= inlineRowLimit;
    if (bounded)
        run(m_call);
    else
        m_call.offGuiThread(run);
}

void ClipboardNamespace::getContent(const QJsonObject& args) const
{
    const std::optional<QString> id = CallArguments(args).string(QStringLiteral("id"));
    if (!id)
        return m_call.fail(QStringLiteral("Missing id"));
    m_call.offGuiThread([id = *id](const NamespaceCall& call) {
        std::optional<EventRecord> event;
        // The bare return relies on readableEvent having answered the call when it reports false.
        // A true result with no event is the separate "not found" case below.
        if (!call.readableEvent(id, event))
            return;
        if (!event)
            return call.fail(QStringLiteral("Item not found"));
        // Text is answered straight from the row. An image goes on to its file even when the row
        // has content, as does any other item without content; with no path either, the answer is
        // an empty success.
        if (event->type != u"image" && event->content)
            return call.succeed(*event->content);
        if (!event->contentPath)
            return call.succeedWithNothing();
        // The bytes of the file are sent as Base64 text, because the answer travels as JSON.
        const std::optional<QByteArray> bytes = LibraryImageFile::read(event->contentPath);
        if (!bytes)
            return call.fail(QStringLiteral("Image file not found"));
        call.succeed(Base64::encode(*bytes));
    });
}

void ClipboardNamespace::count(const QJsonObject& args) const
{
    const QString filter = CallArguments(args).string(QStringLiteral("filter")).value_or(QStringLiteral("all"));
    auto run = [filter](const NamespaceCall& call) {
        try {
            call.succeed(call.pool().read([&](Database& db) { return countClipboardItems(db, filter); }));
        } catch (const DatabaseError& error) {
            call.fail(QStringLiteral("Failed: ") + error.localizedDescription());
        }
    };
    // Counting favourites reads up to 1000 rows.
    if (filter == u"favorites")
        m_call.offGuiThread(run);
    else
        run(m_call);
}

void ClipboardNamespace::search(const QJsonObject& args) const
{
    const std::optional<QString> query = CallArguments(args).string(QStringLiteral("query"));
    if (!query)
        return m_call.fail(QStringLiteral("Missing query"));
    // Runs on the calling thread, unlike the larger lists, because the search has a row cap of its
    // own.
    try {
        // "%" and "_" in the query stand for themselves.
        const std::vector<EventRecord> events =
            m_call.pool().read([&](Database& db) { return EventRecord::searchClipboardLike(db, *query); });
        QJsonArray entries;
        for (const EventRecord& event : events)
            entries.append(clipboardSearchEntry(event));
        m_call.succeed(entries);
    } catch (const DatabaseError& error) {
        m_call.fail(QStringLiteral("Search failed: ") + error.localizedDescription());
    }
}

void ClipboardNamespace::add(const QJsonObject& args) const
{
    const std::optional<QString> text = CallArguments(args).string(QStringLiteral("text"));
    if (!text)
        return m_call.fail(QStringLiteral("Missing text"));
    ClipboardManager* manager = &m_call.manager();
    // The manager gets the whole text, while the page event below carries only its leading
    // characters. The event and the answer do not wait for the item to be stored, so a page that
    // lists at once may not see it yet.
    Dispatch::mainAsync([manager, text = *text] { manager->addItem(text, ClipboardItemType::text); });
    PluginBridge::broadcastToPages(QStringLiteral("clipboard:new"),
                                   QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                               {QStringLiteral("text"), leadingCharacters(*text, eventTextLength)}});
    m_call.succeed(true);
}

void ClipboardNamespace::setText(const QJsonObject& args) const
{
    const std::optional<QString> text = CallArguments(args).string(QStringLiteral("text"));
    if (!text)
        return m_call.fail(QStringLiteral("Missing text"));
    // Stored later by the pasteboard poll, like any copy of the user's.
    Pasteboard* pasteboard = &m_call.manager().pasteboard();
    // Clearing and writing share one closure, so no other main-queue work can run between them and
    // find the pasteboard empty.
    Dispatch::mainAsync([pasteboard, text = *text] {
        pasteboard->clearContents();
        pasteboard->writeString(text);
    });
    m_call.succeed(true);
}

void ClipboardNamespace::addImage(const QJsonObject& args) const
{
    addImageFrom(m_call, args, QStringLiteral("clipboard:new"),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("image")}});
}

void ClipboardNamespace::addImageFrom(const NamespaceCall& call, const QJsonObject& args, const QString& event,
                                      const QJsonObject& eventData)
{
    // Everything is copied into the closure, and the inner call deliberately shadows the outer
    // one, which is only a reference and may be gone when this runs.
    call.offGuiThread([args, event, eventData](const NamespaceCall& call) {
        const QImage image = ImageArgument::decode(args, QStringLiteral("data"));
        if (image.isNull())
            return call.fail(QStringLiteral("Invalid image data"));
        // Encoded here, off the GUI thread, so that a picture the history
        // would not keep is refused to the page rather than announced.
        const std::optional<EncodedImage> encoded = encodeImage(image);
        ClipboardManager* manager = &call.manager();
        // When encodeImage gives nothing, there is no size to judge: the check is skipped and the
        // manager receives the image with an empty encoding.
        if (encoded && manager->refusesPicture(*encoded))
            return call.fail(QStringLiteral("Image too large: %1 MB as a PNG file, more than the %2 MB a picture in "
                                            "the clipboard history may take")
                                 .arg(PictureTooLargeAlert::megabytes(encoded->png.size()),
                                      PictureTooLargeAlert::megabytes(ClipboardPersistence::maxImageBytes)));
        // The finished encoding travels with the image, so the work done here is at hand on the
        // main queue. The refusal has to come before this point, since nothing after it can take
        // back the event or the answer.
        Dispatch::mainAsync([manager, image, encoded] { manager->addEncodedImage(image, encoded); });
        PluginBridge::broadcastToPages(event, eventData);
        call.succeed(true);
    });
}

void ClipboardNamespace::changeItem(const QString& method, const QJsonObject& args) const
{
    const std::optional<QString> idText = CallArguments(args).string(QStringLiteral("id"));
    // A missing id and one that does not parse as a UUID both end as an empty optional, hence the
    // single error for the two.
    const std::optional<QUuid> id = idText ? UUIDString::parse(*idText) : std::nullopt;
    if (!id)
        return m_call.fail(QStringLiteral("Missing or invalid id"));
    ClipboardManager* manager = &m_call.manager();
    ClipboardItemPtr item;
    // The item is sought in memory, not in the database, so one that is stored but in neither
    // snapshot is "not found". The history is searched first and wins when an item is in both. The
    // snapshots live only as long as the loop, so the match is copied out into item.
    for (const auto& snapshot : {manager->historySnapshot(), manager->favoritesSnapshot()}) {
        const auto found = std::find_if(snapshot.begin(), snapshot.end(),
                                        [&](const ClipboardItemPtr& candidate) { return candidate->id == *id; });
        if (found != snapshot.end()) {
            item = *found;
            break;
        }
    }
    if (!item)
        return m_call.fail(QStringLiteral("Item not found"));
    if (method == u"copy") {
        Dispatch::mainAsync([manager, item] { manager->copyToPasteboard(item); });
    } else if (method == u"toggleFavorite") {
        Dispatch::mainAsync([manager, item] { manager->toggleFavorite(item); });
    } else {
        Dispatch::mainAsync([manager, item] { manager->deleteItem(item); });
        // The event repeats the id as the caller spelled it, although the match was made on the
        // parsed UUID. Copying and toggling announce nothing from here.
        PluginBridge::broadcastToPages(QStringLiteral("clipboard:deleted"), QJsonObject{{QStringLiteral("id"), *idText}});
    }
    m_call.succeed(true);
}
