/*
 * Keeps the `fileAccess` index: turns its rows into values and back, and folds use counts and scan
 * reports into it. Each writer first looks the row up by path, then either inserts a new record or
 * changes the fetched one and writes it whole, so an existing row keeps its id. Lookup and write
 * are separate statements on the caller's connection, and nothing here opens a transaction. The
 * list queries treat an `accessCount` of 0 as never used, which decides whether a row is listed or
 * which date ranks it.
 */
#include "FileRecord.h"

#include "DatabaseDate.h"
#include "LikePattern.h"
#include "Platform/Clock.h"
#include "Platform/SystemLog.h"
#include "Platform/UUIDString.h"
#include "RecordMapping.h"

#include <QFileInfo>
#include <QTimeZone>
#include <sys/stat.h>

namespace {

// Keeps the order of the rows, so the ORDER BY of a query survives into the result.
std::vector<FileRecord> decodeAll(const std::vector<Row>& rows)
{
    std::vector<FileRecord> records;
    records.reserve(rows.size());
    for (const Row& row : rows)
        records.push_back(FileRecord::decode(row));
    return records;
}

// The last component of the path, ignoring trailing separators.
QString lastPathComponent(const QString& path)
{
    QString trimmed = path;
    // The size test leaves a lone "/" in place, which then yields an empty component; "/a/b//"
    // yields "b".
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf('/');
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

QString pathExtension(const QString& component)
{
    // The last dot counts, and letter case is kept: "a.tar.gz" gives "gz", ".profile" gives
    // "profile", and "name." gives an empty text.
    const qsizetype dot = component.lastIndexOf('.');
    return dot < 0 ? QString() : component.mid(dot + 1);
}

// The refreshable attributes a new report carries; the stored folder is kept
// when the report names none.
void takeReportedAttributes(FileRecord& stored, const FileRecord& reported)
{
    // `id`, `path`, the use fields, `isNew` and `isFavorite` are left out on purpose: they belong
    // to the stored row, and copying them would lose the user's marks and history on each report.
    stored.name = reported.name;
    stored.ext = reported.ext;
    stored.size = reported.size;
    stored.type = reported.type;
    stored.lastModified = reported.lastModified;
    if (!reported.monitoredDirectory.isEmpty())
        stored.monitoredDirectory = reported.monitoredDirectory;
}

} // namespace

// The keys are the column names that `decode` reads back, so a new field has to be added to both.
QVariantMap FileRecord::encode() const
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("path"), path},
        {QStringLiteral("name"), name},
        {QStringLiteral("ext"), ext},
        {QStringLiteral("size"), size},
        {QStringLiteral("type"), type},
        {QStringLiteral("accessCount"), accessCount},
        {QStringLiteral("lastAccessed"), DatabaseDate::toText(lastAccessed)},
        {QStringLiteral("lastModified"), DatabaseDate::toText(lastModified)},
        {QStringLiteral("isNew"), isNew},
        {QStringLiteral("isFavorite"), isFavorite},
        {QStringLiteral("monitoredDirectory"), monitoredDirectory},
    };
}

FileRecord FileRecord::decode(const Row& row)
{
    FileRecord record;
    record.id = row.text(QStringLiteral("id"));
    record.path = row.text(QStringLiteral("path"));
    record.name = row.text(QStringLiteral("name"));
    record.ext = row.text(QStringLiteral("ext"));
    record.size = row.integer(QStringLiteral("size"));
    record.type = row.text(QStringLiteral("type"));
    record.accessCount = row.integer(QStringLiteral("accessCount"));
    record.lastAccessed = DatabaseDate::fromText(row.text(QStringLiteral("lastAccessed")));
    record.lastModified = DatabaseDate::fromText(row.text(QStringLiteral("lastModified")));
    record.isNew = row.boolean(QStringLiteral("isNew"));
    record.isFavorite = row.boolean(QStringLiteral("isFavorite"));
    record.monitoredDirectory = row.text(QStringLiteral("monitoredDirectory"));
    return record;
}

std::optional<FileRecord> FileRecord::fetchByPath(Database& db, const QString& path)
{
    return Records::fetchOne<FileRecord>(db, QStringLiteral("path = ?"), {path});
}

void FileRecord::upsert(Database& db, const FileRecord& record)
{
    // The match is on path, not id: the id of the incoming record is used only when a row is
    // inserted.
    auto stored = fetchByPath(db, record.path);
    if (!stored) {
        Records::insert(db, record);
        return;
    }
    takeReportedAttributes(*stored, record);
    Records::update(db, *stored);
}

void FileRecord::recordAccess(Database& db, const QString& path)
{
    const QDateTime now = Clock::now();
    if (auto stored = fetchByPath(db, path)) {
        stored->accessCount += 1;
        stored->lastAccessed = now;
        // Any recorded use ends the item's time as new.
        stored->isNew = false;
        Records::update(db, *stored);
        return;
    }

    // QFileInfo follows links, so a link whose target is gone counts as missing and gets no row.
    const QFileInfo info(path);
    if (!info.exists())
        return;

    // The item's own attributes, not those of a link's target.
    qint64 size = 0;
    // Stands if `lstat` fails: the row is then still written, with size 0 and the time of this
    // access.
    QDateTime modified = now;
    struct stat attributes {};
    if (::lstat(QFile::encodeName(path).constData(), &attributes) == 0) {
        size = qint64(attributes.st_size);
        // Whole seconds and nanoseconds are joined into milliseconds: 10 s and 500,000,000 ns give
        // 10,500.
        modified = QDateTime::fromMSecsSinceEpoch(qint64(attributes.st_mtim.tv_sec) * 1000 +
                                                      attributes.st_mtim.tv_nsec / 1'000'000,
                                                  QTimeZone::utc());
    }
    // Unlike `lstat` above, this looks through a link, so a link to a folder is typed "directory"
    // while its size and date are the link's own.
    const bool isFolder = info.isDir();
    const QString component = lastPathComponent(path);
    const QString ext = pathExtension(component);

    FileRecord record;
    record.id = UUIDString::newString();
    record.path = path;
    // Tested before the folder case, so a folder named "Editor.app" becomes an "app" named
    // "Editor" (10 - 3 - 1 = 6 characters kept). The comparison is case-sensitive.
    if (ext == QLatin1String("app")) {
        record.type = QStringLiteral("app");
        record.name = component.left(component.size() - ext.size() - 1);
    } else {
        record.type = isFolder ? QStringLiteral("directory") : QStringLiteral("file");
        record.name = component;
    }
    record.ext = ext;
    record.size = size;
    // The access being recorded is itself the first use.
    record.accessCount = 1;
    record.lastAccessed = now;
    record.lastModified = modified;
    record.isNew = false;
    record.isFavorite = false;
    Records::insert(db, record);
}

void FileRecord::mergeScanResult(Database& db, const FileRecord& record, const std::optional<QDateTime>& lastUsed,
                                 const std::optional<qint64>& useCount)
{
    auto stored = fetchByPath(db, record.path);
    if (!stored) {
        FileRecord inserted = record;
        // Replaces the default count of 1, since being found by a scan is not a use.
        inserted.accessCount = useCount.value_or(0);
        inserted.lastAccessed = lastUsed.value_or(record.lastModified);
        Records::insert(db, inserted);
        return;
    }
    takeReportedAttributes(*stored, record);
    // Date and count are raised independently: with 5 uses stored, a report of 3 leaves 5 and a
    // report of 8 gives 8.
    if (lastUsed && *lastUsed > stored->lastAccessed)
        stored->lastAccessed = *lastUsed;
    if (useCount && *useCount > stored->accessCount)
        stored->accessCount = *useCount;
    Records::update(db, *stored);
}

std::vector<FileRecord> FileRecord::fetchRecent(Database& db, int limit)
{
    // Applications and folders never used are left out, while unused files stay and rank by
    // modification date. Sorting the two dates together relies on both columns holding the same
    // text form.
    return decodeAll(db.fetchAll(QStringLiteral("SELECT * FROM fileAccess\n"
                                                "WHERE NOT (accessCount = 0 AND type IN ('app', 'directory'))\n"
                                                "ORDER BY CASE WHEN accessCount > 0 THEN lastAccessed ELSE lastModified END DESC\n"
                                                "LIMIT ?"),
                                 {limit}));
}

std::vector<FileRecord> FileRecord::fetchFrequent(Database& db, int limit)
{
    return decodeAll(db.fetchAll(QStringLiteral("SELECT * FROM fileAccess\n"
                                                "WHERE accessCount > 0\n"
                                                "ORDER BY accessCount DESC, lastAccessed DESC\n"
                                                "LIMIT ?"),
                                 {limit}));
}

std::vector<FileRecord> FileRecord::fetchFavorites(Database& db, int limit)
{
    return Records::fetchAll<FileRecord>(db, QStringLiteral("isFavorite = ?"), {true},
                                         QStringLiteral("lastAccessed DESC"), limit);
}

std::vector<FileRecord> FileRecord::fetchRecentlyModified(Database& db)
{
    // The bound is written through the same conversion as the column, because SQLite compares the
    // two as text.
    const QDateTime since = Clock::now().addSecs(-recentlyModifiedWindowSeconds);
    return Records::fetchAll<FileRecord>(db, QStringLiteral("lastModified > ?"), {DatabaseDate::toText(since)},
                                         QStringLiteral("lastModified DESC"));
}

std::vector<FileRecord> FileRecord::search(Database& db, const QString& query, int limit)
{
    const QString contains = LikePattern::containing(query);
    const QString prefix = LikePattern::startingWith(query);
    // The arguments follow the placeholders in order: name, path, prefix, limit. A LIKE yields 1
    // or 0, so DESC puts matches first: for "rep", "report.txt" comes before "my-rep.txt" however
    // often the latter was used.
    auto records = decodeAll(db.fetchAll(QStringLiteral("SELECT * FROM fileAccess\n"
                                                        "WHERE name LIKE ? ESCAPE '\\' OR path LIKE ? ESCAPE '\\'\n"
                                                        "ORDER BY (name LIKE ? ESCAPE '\\') DESC,\n"
                                                        "         (type = 'app') DESC,\n"
                                                        "         accessCount DESC,\n"
                                                        "         CASE WHEN accessCount > 0 THEN lastAccessed ELSE lastModified END DESC\n"
                                                        "LIMIT ?"),
                                         {contains, contains, prefix, limit}));
    // Both values go into one `arg` call, which fills the places in a single pass; chained calls
    // would also replace a "%2" typed in the query.
    SystemLog::write(QStringLiteral("[FileRecord] Search for '%1' found %2 results")
                          .arg(query, QString::number(records.size())));
    return records;
}
