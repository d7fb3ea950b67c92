#pragma once

#include "JSONMigrationDecoders.h"

#include <QString>
#include <exception>
#include <functional>

class DatabasePool;

// A step of the import that could not read or decode its file.
class JSONMigrationError : public std::exception {
public:
    explicit JSONMigrationError(QString description);
    QString localizedDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_description;
    QByteArray m_what;
};

// The one-time import of the JSON files earlier versions kept in the
// application folder. Each file that is present is decoded whole, written in
// one transaction to the older tables, copied into `event` (clipboard items
// and recordings, so they show in the history), and then renamed with
// ".bak" appended. Each file goes on its own: one that fails keeps its name,
// leaves nothing of itself in the database and is tried again at the next
// launch, while the others are imported. Only regular files up to
// `maximumStoreFileSize` are read, and stored paths must lie inside the
// application folder. No instances; the only state is whether an import is
// under way, and what waits for it to end.
class JSONMigration {
public:
    static inline const QString completionKey = QStringLiteral("JSONToSQLiteMigrationComplete");
    static inline const QString clipboardHistoryFileName = QStringLiteral("clipboard_history.json");
    static inline const QString favoritesFileName = QStringLiteral("favorites.json");
    static inline const QString voiceRecordingsFileName = QStringLiteral("voice_recordings.json");
    static inline const QString syncQueueFileName = QStringLiteral("sync_queue.json");

    // Twice the size of the largest real stores seen (100 MB for 200,000
    // items); anything larger is not an older store and is left untouched.
    static constexpr qint64 maximumStoreFileSize = 256 * 1024 * 1024;

    // Runs the four steps on the calling thread against the shared database,
    // sets the completion flag when all four succeeded, and then queues
    // `completion` on the main queue either way. The caller checks the flag.
    static void migrateIfNeeded(const JSONMigrationDecoders& decoders, std::function<void()> completion);
    // The same on a background queue, as the launch runs it. The import
    // counts as under way from this call on, not only once the queue gets
    // to it, so that work asked for in between still waits for it.
    static void migrateInBackground(const JSONMigrationDecoders& decoders, std::function<void()> completion);

    // Runs `work` once no import is under way: at once on the calling thread
    // when none is, otherwise on the importing thread as the last one ends
    // (whether it succeeded or not). For work that must not overlap one: the
    // rows an import writes name files that are already on disk.
    static void afterImports(std::function<void()> work);

    // The four steps; each succeeds or throws the first error it meets
    // (JSONMigrationError for the file, DatabaseError for the write).
    static void migrateClipboardHistory(DatabasePool& db, const JSONMigrationDecoders& decoders);
    static void migrateFavorites(DatabasePool& db, const JSONMigrationDecoders& decoders);
    static void migrateVoiceRecordings(DatabasePool& db, const JSONMigrationDecoders& decoders);
    static void migrateSyncQueue(DatabasePool& db, const JSONMigrationDecoders& decoders);

    static QString filePath(const QString& fileName);

    JSONMigration() = delete;
};
