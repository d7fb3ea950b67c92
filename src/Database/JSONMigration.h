#pragma once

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
// ".bak" appended. A file that fails keeps its name and leaves nothing of
// itself in the database. No instances, no state.
class JSONMigration {
public:
    static inline const QString completionKey = QStringLiteral("JSONToSQLiteMigrationComplete");
    static inline const QString clipboardHistoryFileName = QStringLiteral("clipboard_history.json");
    static inline const QString favoritesFileName = QStringLiteral("favorites.json");
    static inline const QString voiceRecordingsFileName = QStringLiteral("voice_recordings.json");
    static inline const QString syncQueueFileName = QStringLiteral("sync_queue.json");

    // Runs the four steps on the calling thread against the shared database,
    // sets the completion flag when all four succeeded, and then queues
    // `completion` on the main queue either way. The caller checks the flag.
    static void migrateIfNeeded(std::function<void()> completion);

    // The four steps; each succeeds or throws the first error it meets
    // (JSONMigrationError for the file, DatabaseError for the write).
    static void migrateClipboardHistory(DatabasePool& db);
    static void migrateFavorites(DatabasePool& db);
    static void migrateVoiceRecordings(DatabasePool& db);
    static void migrateSyncQueue(DatabasePool& db);

    static QString filePath(const QString& fileName);

    JSONMigration() = delete;
};
