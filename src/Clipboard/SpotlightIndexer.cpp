/*
 * Builds search entries from clipboard texts and notes and hands them to the system index, singly
 * when an item changes or in bulk during a rebuild. A single update submits one entry with a
 * callback that just logs an error. A rebuild first asks for everything to be deleted and, from
 * that completion, reads the event table again: clipboard rows page by page, later pages being
 * pulled by the index as it writes, and then the notes in one read. Callbacks that need the
 * indexer reach it through the shared Life record, which they lock and check first.
 */
#include "SpotlightIndexer.h"

#include "Database/DatabaseError.h"
#include "Database/DatabaseManager.h"
#include "Database/EventRecord.h"
#include "Logging/Logger.h"
#include "Platform/SpotlightIndex.h"

#include <QTextBoundaryFinder>
#include <exception>

namespace {

// Both kinds share one index, so the prefix keeps a clipboard item and a note with equal ids
// apart. Adding and removing must build the same identifier; a changed prefix would leave entries
// already stored out of reach of the remove methods.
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
    // A function-local static is initialised once even when several threads arrive together.
    // Because the object is on the heap and not deleted, its destructor does not run during
    // program exit, when other statics may already be gone.
    static SpotlightIndexer* const instance =
        new SpotlightIndexer(SpotlightIndex::shared(), DatabaseManager::shared().dbPool());
    return *instance;
}

SpotlightIndexer::SpotlightIndexer(SpotlightIndex& index, DatabasePool& pool)
    : index(index), m_pool(pool), m_life(std::make_shared<Life>())
{
    // The back pointer is raw. Callbacks copy the shared_ptr around it, so the mutex outlives the
    // indexer and can still be locked to find the pointer cleared.
    m_life->indexer = this;
}

SpotlightIndexer::~SpotlightIndexer()
{
    // std::mutex is not recursive, so the indexer must not be destroyed from code that already
    // holds this lock, such as the delete-all completion. The guard ends with the body, before
    // m_life is released.
    std::lock_guard lock(m_life->mutex);
    m_life->indexer = nullptr;
}

// Walks grapheme boundaries and remembers the last one that lies inside the window. A text that
// has fewer than `count` characters and fits the window comes back whole; a first character longer
// than the window leaves `end` at 0 and gives an empty string.
QString SpotlightIndexer::leadingCharacters(const QString& text, int count, qsizetype window)
{
    // Counted in user-perceived characters, so an emoji or a letter with
    // combining marks is never cut in half. One unit past the window shows
    // whether a boundary at its very end is one.
    const bool cut = text.size() > window;
    const QString part = cut ? text.left(window + 1) : text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, part);
    qsizetype end = 0;
    for (int n = 0; n < count; ++n) {
        const qsizetype next = finder.toNextBoundary();
        // The text ran out before `count` characters. This happens just for an uncut text: a cut
        // part ends one unit past the window, where the check below stops the loop first.
        if (next < 0)
            return text;
        // With a window of 300 and an emoji on units 299 and 300 (counting from 0), the boundaries
        // are 299 and then 301. The second is past the window, so 299 units are kept and the emoji
        // is dropped whole.
        if (cut && next > window)
            break;
        end = next;
    }
    return text.left(end);
}

QString SpotlightIndexer::clipboardTitle(const QString& text)
{
    // A character of more than 16 units (a long run of combining marks)
    // would shorten the title; real text never comes close.
    return leadingCharacters(text, titleLength, qsizetype(titleLength) * 16);
}

QString SpotlightIndexer::description(const QString& text)
{
    // With the same 300 for both, the unit limit decides, as a character takes at least one unit.
    // For example, 200 emoji of two units each are cut to 150.
    return leadingCharacters(text, descriptionLength, descriptionLength);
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
    item.contentDescription = description(*text);
    item.keywords = isFavorite ? QStringList{favoriteKeyword, QStringLiteral("clipboard")}
                               : QStringList{QStringLiteral("clipboard")};
    item.expirationDate = SpotlightIndex::distantFuture();
    return item;
}

// Unlike a clipboard text, a note gets an entry even without content: the description is then left
// unset, and a missing or empty title becomes the untitled one.
SearchableItem SpotlightIndexer::makeNoteEntry(const EventRecord& event) const
{
    const std::optional<QString> title = event.metaString(QStringLiteral("title"));
    SearchableItem item;
    item.uniqueIdentifier = notePrefix + event.id;
    item.domainIdentifier = domainNote;
    item.title = title && !title->isEmpty() ? *title : untitledNoteTitle;
    if (event.content)
        item.contentDescription = description(*event.content);
    item.keywords = event.metaBool(QStringLiteral("isFavorite")) ? QStringList{favoriteKeyword, QStringLiteral("note")}
                                                                 : QStringList{QStringLiteral("note")};
    item.expirationDate = SpotlightIndex::distantFuture();
    return item;
}

void SpotlightIndexer::indexClipboardItem(const QString& id, const std::optional<QString>& text, ClipboardItemType type,
                                          bool isFavorite)
{
    std::optional<SearchableItem> item = makeClipboardEntry(id, text, isFavorite);
    // Nothing is deleted here, so an entry made earlier under this id stays until
    // removeClipboardItem or a full rebuild takes it out.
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
    // The rebuild starts from the completion and not after the call, so that the delete cannot
    // wipe entries the rebuild has just written.
    index.deleteAllSearchableItems([life = m_life](const std::optional<QString>& error) {
        // A failed delete-all only leaves stale entries; the rebuild still
        // replaces every live one.
        if (error)
            LOG(QStringLiteral("Spotlight deleteAll error: ") + *error);
        // Held through both rebuilds, so the destructor waits for them. The later page reads take
        // the same mutex, so the index must not run them inside this callback on the same thread.
        std::lock_guard lock(life->mutex);
        if (!life->indexer)
            return;
        life->indexer->reindexClipboard();
        life->indexer->reindexNotes();
    });
}

// SQLite's substr counts code points, each at least one UTF-16 unit. The 1602 asked for, max(1600,
// 300) + 2, therefore cover the 1601 units leadingCharacters may look at, and the entry comes out
// as it would from the whole text.
std::optional<std::vector<SearchableItem>> SpotlightIndexer::readClipboardPage(qint64& lastRow, bool& end) const
{
    // Enough of each text for the title and the description, and one more.
    const int prefixLength = std::max(titleLength * 16, descriptionLength) + 2;
    std::vector<Row> rows;
    try {
        rows = m_pool.read([&](Database& db) {
            // In table order from where the last page ended, so no page
            // sorts the rows left (the unary plus keeps the channel index
            // out of it).
            return db.fetchAll(QStringLiteral("SELECT rowid, id, substr(content, 1, ?) AS content, metadata "
                                              "FROM event WHERE rowid > ? AND +channel = ? AND isDeleted = 0 "
                                              "AND content IS NOT NULL ORDER BY rowid LIMIT ?"),
                               {prefixLength, lastRow, EventRecord::clipboardChannel, reindexPageSize});
        });
    } catch (const std::exception& error) {
        // lastRow and end keep their values here, so nullopt is the one sign of a failed read;
        // both callers stop on it instead of trying again.
        LOG(QStringLiteral("Spotlight reindex clipboard read error: ") + describe(error));
        return std::nullopt;
    }
    // Only a read without rows sets the end. With 1200 live rows the pages hold 500, 500 and 200,
    // and a fourth, empty read finishes.
    end = rows.empty();
    if (!end)
        lastRow = rows.back().integer(QStringLiteral("rowid"));

    // Can stay empty although rows were read, for example when the whole page is locked. Callers
    // must test `end`, not emptiness, to know that the table is done.
    std::vector<SearchableItem> items;
    for (const Row& row : rows) {
        EventRecord record;
        record.id = row.text(QStringLiteral("id"));
        record.content = row.optionalText(QStringLiteral("content"));
        record.metadata = row.text(QStringLiteral("metadata"));
        // A locked item's text stays out of system search.
        if (record.metaBool(QStringLiteral("isLocked")))
            continue;
        if (std::optional<SearchableItem> item =
                makeClipboardEntry(record.id, record.content, record.metaBool(QStringLiteral("isFavorite"))))
            items.push_back(std::move(*item));
    }
    return items;
}

void SpotlightIndexer::reindexClipboard()
{
    // The history is read a page at a time, each text cut to what an entry
    // keeps: the pages up to the first entry here, the rest by the index as
    // it writes them, so a history of any size costs one page of memory.
    struct Reading {
        qint64 lastRow = 0;
        bool end = false;
        qsizetype count = 0;
        std::vector<SearchableItem> first;
    };
    // Shared by the two callbacks below, which outlive this call.
    auto reading = std::make_shared<Reading>();
    while (reading->first.empty() && !reading->end) {
        std::optional<std::vector<SearchableItem>> page = readClipboardPage(reading->lastRow, reading->end);
        if (!page)
            return;
        reading->first = std::move(*page);
    }
    if (reading->first.empty())
        return;

    const auto next = [life = m_life, reading]() -> std::vector<SearchableItem> {
        std::vector<SearchableItem> batch = std::move(reading->first);
        // An empty `first` is what sends the next call on to the database.
        reading->first.clear();
        if (batch.empty()) {
            // Runs later, on the index's thread: only while the indexer
            // (and so its database) is still there.
            std::lock_guard lock(life->mutex);
            // Skips pages that give no entries, so an empty batch is returned only when the rows
            // ran out, a read failed or the indexer is gone.
            while (life->indexer && batch.empty() && !reading->end) {
                std::optional<std::vector<SearchableItem>> page =
                    life->indexer->readClipboardPage(reading->lastRow, reading->end);
                if (!page)
                    break;
                batch = std::move(*page);
            }
        }
        // Changed outside the lock, so the index must call this function one call at a time and
        // report completion after the last one.
        reading->count += qsizetype(batch.size());
        return batch;
    };
    index.indexSearchableItemsFrom(next, [reading](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight reindex clipboard error: ") + *error);
        else
            LOG(QStringLiteral("Spotlight: indexed %1 clipboard items").arg(reading->count));
    });
}

void SpotlightIndexer::reindexNotes()
{
    std::vector<EventRecord> notes;
    try {
        notes = m_pool.read([](Database& db) { return EventRecord::fetchNotes(db, false); });
    } catch (const std::exception& error) {
        LOG(QStringLiteral("Spotlight reindex notes read error: ") + describe(error));
        // Ends just the notes' part; the clipboard rebuild does its own read and is not affected.
        return;
    }

    std::vector<SearchableItem> items;
    items.reserve(notes.size());
    for (const EventRecord& note : notes)
        items.push_back(makeNoteEntry(note));
    if (items.empty())
        return;
    // Taken before the call because the vector is moved into it.
    const qsizetype count = qsizetype(items.size());
    index.indexSearchableItems(std::move(items), [count](const std::optional<QString>& error) {
        if (error)
            LOG(QStringLiteral("Spotlight reindex notes error: ") + *error);
        else
            LOG(QStringLiteral("Spotlight: indexed %1 notes").arg(count));
    });
}
