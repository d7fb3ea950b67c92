#pragma once

// Real database files with copied texts in them, and the damage a failing
// disk or a stray write leaves behind: garbage over one page in the middle of
// the file that the database still uses.

#include "Database/DatabaseManager.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QUrl>
#include <QtEndian>
#include <sqlite3.h>

namespace DamagedDatabases {

// The text numbered `i`, of at least `length` characters.
inline QString textOfLength(int i, int length)
{
    QString text = QStringLiteral("copied text %1:").arg(i);
    while (text.size() < length)
        text += QStringLiteral(" meeting notes deadline invoice %1").arg(i * 7 % 1000);
    return text;
}

inline QString kilobyteText(int i)
{
    return textOfLength(i, 1000);
}

// Texts of the sizes people copy: a fifth of them about 2 KB (a few
// paragraphs of notes), one in a hundred over 4 KB (a page of a document,
// longer than a database page), the rest a line. Most pages then hold one
// long text beside short ones.
inline QString typicalText(int i)
{
    if (i % 100 == 0)
        return textOfLength(i, 4200 + i * 37 % 801);
    return textOfLength(i, i % 5 == 0 ? 2000 + i * 37 % 401 : 20 + i * 13 % 180);
}

// Copied texts (of about a kilobyte, or what `textOf` gives), with fixed ids
// and times so that every run lays the pages out alike. The ids are
// "E-00042", or with `uuidIds` the UUIDs the clipboard lists
// (00000000-0000-4000-8000-000000000042).
inline void insertTexts(Database& db, int from, int count, bool uuidIds = false, QString (*textOf)(int) = kilobyteText)
{
    for (int i = from; i < from + count; ++i) {
        const QString text = textOf(i);
        const QString at = QStringLiteral("2024-01-01 00:%1:%2.000").arg(i / 60 % 60, 2, 10, QChar(u'0')).arg(i % 60, 2, 10, QChar(u'0'));
        db.execute(QStringLiteral("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, metadata, "
                                  "createdAt, updatedAt) VALUES (?, 'clipboard.items', 'text', 'mac-TEST', "
                                  "'clipboard', ?, '{}', ?, ?)"),
                   {uuidIds ? QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar(u'0'))
                            : QStringLiteral("E-%1").arg(i, 5, 10, QChar(u'0')),
                    text, at, at});
    }
}

// A database at `path` with the whole schema and `count` copied texts, closed
// as the application closes it (everything checkpointed into the file).
inline void writeHistory(const QString& path, int count, bool uuidIds = false, QString (*textOf)(int) = kilobyteText)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    DatabasePool pool(path);
    DatabaseManager::migrator().migrate(pool);
    pool.write([&](Database& db) { insertTexts(db, 0, count, uuidIds, textOf); });
}

// `count` more texts that stay in the write-ahead log beside the file, as
// when the application was killed before a checkpoint.
inline void addTextsLeftInTheLog(const QString& path, int from, int count, bool uuidIds = false)
{
    Database db(path, Database::Mode::ReadWrite);
    db.execute(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
    db.execute(QStringLiteral("BEGIN IMMEDIATE"));
    insertTexts(db, from, count, uuidIds);
    db.execute(QStringLiteral("COMMIT"));
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// The leaf pages of `table`, read before anything else opens the file (an
// immutable connection leaves no log or index file behind).
inline QList<quint32> leafPages(const QString& path, const QString& table)
{
    Database db(QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()) + QStringLiteral("?immutable=1"),
                Database::Mode::ReadOnly);
    QList<quint32> pages;
    for (const Row& row : db.fetchAll(QStringLiteral("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' "
                                                     "ORDER BY pageno"),
                                      {table}))
        pages << quint32(row.value(0).toLongLong());
    return pages;
}

// The numbers of the pages the write-ahead log holds a newer copy of.
inline QSet<quint32> pagesInTheLog(const QString& logPath, int pageSize)
{
    QSet<quint32> pages;
    const QByteArray log = [&] {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    for (qsizetype frame = 32; frame + 24 + pageSize <= log.size(); frame += 24 + pageSize)
        pages.insert(qFromBigEndian<quint32>(log.constData() + frame));
    return pages;
}

inline int pageSizeOf(QFile& file)
{
    file.seek(0);
    const QByteArray header = file.read(100);
    const int pageSize = qFromBigEndian<quint16>(header.constData() + 16);
    return pageSize == 1 ? 65536 : pageSize;
}

// The bytes of one page of the file.
inline QByteArray pageBytes(const QString& path, quint32 page)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const int pageSize = pageSizeOf(file);
    file.seek(qint64(page - 1) * pageSize);
    return file.read(pageSize);
}

// What damagePage writes over a page.
inline QByteArray garbagePage(int pageSize = 4096)
{
    return QByteArray(pageSize, char(0xa5));
}

// Writes garbage over the middle one (or the one `at` of the way along) of
// `pages` that the log does not hold a newer copy of; returns its number (0
// when there is none).
inline quint32 damagePage(const QString& path, const QList<quint32>& pages, double at = 0.5)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return 0;
    const int pageSize = pageSizeOf(file);
    const QSet<quint32> logged = pagesInTheLog(path + QStringLiteral("-wal"), pageSize);
    QList<quint32> candidates;
    for (const quint32 page : pages)
        if (!logged.contains(page))
            candidates << page;
    if (candidates.isEmpty())
        return 0;
    const quint32 page = candidates.at(qBound(qsizetype(0), qsizetype(candidates.size() * at), candidates.size() - 1));
    if (!file.seek(qint64(page - 1) * pageSize) || file.write(garbagePage(pageSize)) != pageSize)
        return 0;
    return page;
}

// Writes 100 random bytes (the same ones every run) over the file's header.
inline bool damageHeader(const QString& path)
{
    QFile file(path);
    QByteArray bytes(100, '\0');
    QRandomGenerator random(100);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return file.open(QIODevice::ReadWrite) && file.write(bytes) == bytes.size();
}

// The bytes of the database file and of its write-ahead log, where there is
// one that holds anything (opening the file makes an empty one). The
// shared-memory index beside them is rewritten by every reader.
inline QMap<QString, QByteArray> contents(const QString& path)
{
    QMap<QString, QByteArray> files;
    for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
        QFile file(path + suffix);
        if (file.open(QIODevice::ReadOnly) && (suffix.isEmpty() || file.size() > 0))
            files.insert(suffix, file.readAll());
    }
    return files;
}

// Whether a database file or any of its companions is at `path`.
inline bool anyFileAt(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        if (QFileInfo::exists(path + suffix))
            return true;
    return false;
}

// The database files in `folder` that were kept aside as damaged.
inline QStringList keptCopies(const QString& folder)
{
    QStringList copies;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*damaged*.sqlite")}, QDir::Files, QDir::Name))
        copies << folder + u'/' + name;
    return copies;
}

// The copied texts in the database at `path`, by id.
inline QMap<QString, QString> texts(DatabasePool& pool)
{
    QMap<QString, QString> byId;
    pool.read([&](Database& db) {
        for (const Row& row : db.fetchAll(QStringLiteral("SELECT id, content FROM event")))
            byId.insert(row.text(QStringLiteral("id")), row.text(QStringLiteral("content")));
    });
    return byId;
}

// The text insertTexts wrote under `id`, as it was written.
inline QString writtenText(const QString& id, QString (*textOf)(int) = kilobyteText)
{
    return textOf(id.section(u'-', -1).toInt());
}

// A database at `path` with the whole schema and `count` copied texts of
// typicalText's sizes, with UUID ids, closed as the application closes it.
inline void writeTypicalHistory(const QString& path, int count)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    DatabasePool pool(path);
    DatabaseManager::migrator().migrate(pool);
    pool.write([&](Database& db) {
        for (int i = 0; i < count; ++i) {
            const QString at =
                QStringLiteral("2024-01-01 %1:%2:00.000").arg(i / 60 % 24, 2, 10, QChar(u'0')).arg(i % 60, 2, 10, QChar(u'0'));
            db.execute(QStringLiteral("INSERT INTO event (id, channel, type, sourceDevice, sourcePlugin, content, metadata, "
                                      "createdAt, updatedAt) VALUES (?, 'clipboard.items', 'text', 'mac-TEST', "
                                      "'clipboard', ?, '{}', ?, ?)"),
                       {QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar(u'0')), typicalText(i), at, at});
        }
    });
}

// Writes `bytes` at `offset` of the file's header.
inline bool patchHeader(const QString& path, int offset, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(offset) && file.write(bytes) == bytes.size();
}

// Rewrites the file at `path` (closed, checkpointed) in pages of `pageSize`
// bytes, as a store made with that page size would be.
inline void setPageSize(const QString& path, int pageSize)
{
    Database db(path, Database::Mode::ReadWrite);
    db.execute(QStringLiteral("PRAGMA journal_mode = DELETE"));
    db.execute(QStringLiteral("PRAGMA page_size = %1").arg(pageSize));
    db.execute(QStringLiteral("VACUUM"));
    db.execute(QStringLiteral("PRAGMA journal_mode = WAL"));
}

// Writes `bytes` at `at` of the file.
inline bool overwrite(const QString& path, qint64 at, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(at) && file.write(bytes) == bytes.size();
}

} // namespace DamagedDatabases
