#include "SpotlightIndexer.h"

#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Logging/Logger.h"
#include "Platform/SpotlightIndex.h"

#include <QTextBoundaryFinder>
#include <exception>

namespace {

const QString clipboardPrefix = QStringLiteral("clipboard-");
const QString notePrefix = QStringLiteral("note-");
const QString favoriteKeyword = QStringLiteral("favorite");

QString describe(const std::exception& error)
{
    if (const auto* databaseError = dynamic_cast<const DatabaseError*>(&error))
        return databaseError->localizedDescription();
    return QString::fromUtf8(error.what());
}

} // namespace

SpotlightIndexer& SpotlightIndexer::shared()
{
    static SpotlightIndexer* const instance =
        new SpotlightIndexer(SpotlightIndex::shared(), DatabaseManager::shared().dbPool());
    return *instance;
}

SpotlightIndexer::SpotlightIndexer(SpotlightIndex& index, DatabasePool& pool)
    : index(index), m_pool(pool), m_self(std::make_shared<SpotlightIndexer*>(this))
{
}

SpotlightIndexer::~SpotlightIndexer() = default;

QString SpotlightIndexer::clipboardTitle(const QString& text)
{
    // Counted in user-perceived characters, so an emoji or a letter with
    // combining marks is never cut in half.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (int count = 0; count < titleLength; ++count) {
        if (finder.toNextBoundary() < 0)
            return text;
    }
    return text.left(finder.position());
}

std::optional<SearchableItem> SpotlightIndexer::makeClipboardEntry(const QString& id, const std::optional<QString>& text,
                                                                   bool isFavorite) const
{
    if (!text || text->isEmpty())
        return std::nullopt;
    SearchableItem item;
    item.uniqueIdentifier = clipboardPrefix + id;
    item.domainIdentifier = domainClipboard;
    item.title = clipboardTitle(*text);
    item.contentDescription = *text;
    item.keywords = isFavorite ? QStringList{favoriteKeyword, QStringLiteral("clipboard")}
                               : QStringList{QStringLiteral("clipboard")};
    item.expirationDate = SpotlightIndex::distantFuture();
    return item;
}

SearchableItem SpotlightIndexer::makeNoteEntry(const EventRecord& event) const
{
    const std::optional<QString> title = event.metaString(QStringLiteral("title"));
    SearchableItem item;
    item.uniqueIdentifier = notePrefix + event.id;
    item.domainIdentifier = domainNote;
    item.title = title && !title->isEmpty() ? *title : untitledNoteTitle;
    item.contentDescription = event.content;
    item.keywords = event.metaBool(QStringLiteral("isFavorite")) ? QStringList{favoriteKeyword, QStringLiteral("note")}
                                                                 : QStringList{QStringLiteral("note")};
    item.expirationDate = SpotlightIndex::distantFuture();
    return item;
}

void SpotlightIndexer::indexClipboardItem(const QString& id, const std::optional<QString>& text, ClipboardItemType type,
                                          bool isFavorite)
{
    std::optional<SearchableItem> item = makeClipboardEntry(id, text, isFavorite);
    if (!item)
        return;
    index.indexSearchableItems({std::move(*item)}, [](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight index clipboard error: ") + *error);
    });
}

void SpotlightIndexer::removeClipboardItem(const QString& id)
{
    index.deleteSearchableItems({clipboardPrefix + id}, [](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight remove clipboard error: ") + *error);
    });
}

void SpotlightIndexer::indexNoteEvent(const EventRecord& event)
{
    index.indexSearchableItems({makeNoteEntry(event)}, [](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight index note event error: ") + *error);
    });
}

void SpotlightIndexer::removeNote(const QString& id)
{
    index.deleteSearchableItems({notePrefix + id}, [](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight remove note error: ") + *error);
    });
}

void SpotlightIndexer::reindexAll()
{
    std::weak_ptr<SpotlightIndexer*> weakSelf = m_self;
    index.deleteAllSearchableItems([weakSelf](const std::optional<QString>& error) {
        // A failed delete-all only leaves stale entries; the rebuild still
        // replaces every live one.
        if (error)
            LOG(QStringLiteral("Spotlight deleteAll error: ") + *error);
        const std::shared_ptr<SpotlightIndexer*> self = weakSelf.lock();
        if (!self)
            return;
        (*self)->reindexClipboard();
        (*self)->reindexNotes();
    });
}

void SpotlightIndexer::reindexClipboard()
{
    std::vector<EventRecord> rows;
    try {
        rows = m_pool.read([](Database& db) {
            std::vector<EventRecord> records;
            for (const Row& row : db.fetchAll(QStringLiteral("SELECT * FROM event WHERE channel = ? AND isDeleted = 0 "
                                                             "AND content IS NOT NULL"),
                                              {EventRecord::clipboardChannel}))
                records.push_back(EventRecord::decode(row));
            return records;
        });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Spotlight reindex clipboard read error: ") + describe(error));
        return;
    }

    std::vector<SearchableItem> items;
    for (const EventRecord& row : rows) {
        // A locked item's text stays out of system search.
        if (row.metaBool(QStringLiteral("isLocked")))
            continue;
        if (std::optional<SearchableItem> item =
                makeClipboardEntry(row.id, row.content, row.metaBool(QStringLiteral("isFavorite"))))
            items.push_back(std::move(*item));
    }
    if (items.empty())
        return;
    const qsizetype count = qsizetype(items.size());
    index.indexSearchableItems(std::move(items), [count](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight reindex clipboard error: ") + *error);
        else
            LOG(QStringLiteral("Spotlight: indexed %1 clipboard items").arg(count));
    });
}

void SpotlightIndexer::reindexNotes()
{
    std::vector<EventRecord> notes;
    try {
        notes = m_pool.read([](Database& db) { return EventRecord::fetchNotes(db, false); });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Spotlight reindex notes read error: ") + describe(error));
        return;
    }

    std::vector<SearchableItem> items;
    items.reserve(notes.size());
    for (const EventRecord& note : notes)
        items.push_back(makeNoteEntry(note));
    if (items.empty())
        return;
    const qsizetype count = qsizetype(items.size());
    index.indexSearchableItems(std::move(items), [count](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight reindex notes error: ") + *error);
        else
            LOG(QStringLiteral("Spotlight: indexed %1 notes").arg(count));
    });
}
