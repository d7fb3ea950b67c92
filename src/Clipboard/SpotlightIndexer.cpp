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
    : index(index), m_pool(pool), m_life(std::make_shared<Life>())
{
    m_life->indexer = this;
}

SpotlightIndexer::~SpotlightIndexer()
{
    std::lock_guard lock(m_life->mutex);
    m_life->indexer = nullptr;
}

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
        if (next < 0)
            return text;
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
    index.deleteAllSearchableItems([life = m_life](const std::optional<QString>& error) {
        // A failed delete-all only leaves stale entries; the rebuild still
        // replaces every live one.
        if (error)
            LOG(QStringLiteral("Spotlight deleteAll error: ") + *error);
        std::lock_guard lock(life->mutex);
        if (!life->indexer)
            return;
        life->indexer->reindexClipboard();
        life->indexer->reindexNotes();
    });
}

void SpotlightIndexer::reindexClipboard()
{
    // Read a page at a time, each text cut to what an entry keeps, and
    // handed over page by page, so a history of any size costs one page of
    // memory. The pages' results are gathered into the one report of the
    // last page; the index applies (and reports) requests in order, on one
    // thread, so the earlier pages have reported by then.
    struct Tally {
        std::optional<QString> error;
    };
    const auto tally = std::make_shared<Tally>();
    const auto note = [tally](const std::optional<QString>& error) {
        if (error && !tally->error)
            tally->error = error;
    };
    // Enough of the text for the title and the description, and one more.
    const int prefixLength = std::max(titleLength * 16, descriptionLength) + 2;

    std::vector<SearchableItem> ready;
    qsizetype count = 0;
    QString lastId;
    for (;;) {
        std::vector<Row> rows;
        try {
            rows = m_pool.read([&](Database& db) {
                return db.fetchAll(QStringLiteral("SELECT id, substr(content, 1, ?) AS content, metadata FROM event "
                                                  "WHERE channel = ? AND isDeleted = 0 AND content IS NOT NULL "
                                                  "AND id > ? ORDER BY id LIMIT ?"),
                                   {prefixLength, EventRecord::clipboardChannel, lastId, reindexPageSize});
            });
        } catch (const std::exception& error) {
            LOG(QStringLiteral("Spotlight reindex clipboard read error: ") + describe(error));
            return;
        }
        if (rows.empty())
            break;
        lastId = rows.back().text(QStringLiteral("id"));

        std::vector<SearchableItem> page;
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
                page.push_back(std::move(*item));
        }
        if (page.empty())
            continue;
        if (!ready.empty())
            index.indexSearchableItems(std::move(ready), note);
        count += qsizetype(page.size());
        ready = std::move(page);
    }
    if (ready.empty())
        return;
    index.indexSearchableItems(std::move(ready), [tally, note, count](const std::optional<QString>& error) {
        note(error);
        if (tally->error)
            LOG(QStringLiteral("Spotlight reindex clipboard error: ") + *tally->error);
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
