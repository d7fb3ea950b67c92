#pragma once

#include "Clipboard/ClipboardItem.h"

#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class DatabasePool;
class EventRecord;
class SpotlightIndex;
struct SearchableItem;

// Writes the application's entries in the system search index: one per live
// clipboard text and one per note. The application never queries the index.
// Every failure is logged and otherwise ignored. Holds no lock: its fields
// never change after creation, and it is called from several threads.
class SpotlightIndexer {
public:
    // The process-wide indexer over SpotlightIndex::shared() and the
    // application's database pool; never destroyed.
    static SpotlightIndexer& shared();

    SpotlightIndexer(SpotlightIndex& index, DatabasePool& pool);
    virtual ~SpotlightIndexer();
    SpotlightIndexer(const SpotlightIndexer&) = delete;
    SpotlightIndexer& operator=(const SpotlightIndexer&) = delete;

    SpotlightIndex& index;
    const QString domainClipboard = QStringLiteral("clipboard");
    const QString domainNote = QStringLiteral("note");

    // Adds or replaces the entry "clipboard-" + id; nothing for a missing or
    // empty text. The type does not change the entry. Callers do not call it
    // for a locked item (and remove the entry when an item gets locked).
    virtual void indexClipboardItem(const QString& id, const std::optional<QString>& text, ClipboardItemType type,
                                    bool isFavorite);
    virtual void removeClipboardItem(const QString& id);
    // Adds or replaces the entry "note-" + the event's id.
    virtual void indexNoteEvent(const EventRecord& event);
    virtual void removeNote(const QString& id);
    // Deletes every entry of the application, then rebuilds both domains from
    // the event table (even when the delete failed).
    virtual void reindexAll();
    // Rebuild one domain from the event table; used by reindexAll.
    virtual void reindexClipboard();
    virtual void reindexNotes();

    // Titles of clipboard entries keep this many user-perceived characters.
    static constexpr int titleLength = 100;
    // Descriptions keep the start of the text, at most this many UTF-16
    // units, cut between two characters: about what a search result shows
    // under its title. The history itself holds the whole text; a longer
    // description stored most texts a second time.
    static constexpr int descriptionLength = 300;
    // Clipboard rows are read back for a rebuild this many at a time.
    static constexpr int reindexPageSize = 500;
    static inline const QString untitledNoteTitle = QStringLiteral("Untitled Note");

    // The text cut after its first `titleLength` grapheme clusters.
    static QString clipboardTitle(const QString& text);
    // The start of the text kept as an entry's description.
    static QString description(const QString& text);
    // The entries the operations submit (nullopt: no entry).
    std::optional<SearchableItem> makeClipboardEntry(const QString& id, const std::optional<QString>& text,
                                                     bool isFavorite) const;
    SearchableItem makeNoteEntry(const EventRecord& event) const;

private:
    // The entries of the next page of live clipboard rows after `lastRow`
    // (which it moves on); `end` when no row was left; nullopt when the read
    // failed (logged).
    std::optional<std::vector<SearchableItem>> readClipboardPage(qint64& lastRow, bool& end) const;
    // At most `count` grapheme clusters of the text, looking at no more than
    // its first `window` UTF-16 units, so a huge text costs no more than a
    // short one.
    static QString leadingCharacters(const QString& text, int count, qsizetype window);

    DatabasePool& m_pool;
    // Shared with the work the index runs later that calls back into the
    // indexer (the delete-all completion, the rebuild's page reads): it runs
    // only under the lock and while `indexer` is set, and the destructor
    // clears it under the same lock, so it waits for a running one and the
    // later ones find nobody.
    struct Life {
        std::mutex mutex;
        SpotlightIndexer* indexer = nullptr;
    };
    std::shared_ptr<Life> m_life;
};
