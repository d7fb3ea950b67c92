#include "FileScanManager.h"

#include "Database/DatabaseManager.h"
#include "Database/FileRecord.h"
#include "Logging/Logger.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <cmath>
#include <functional>
#include <optional>

// Every line of the feed is filed under the callback that received its
// frame, wherever the work then runs.
#define FEED_LOG(message) \
    ::Logger::shared().log((message), __FILE__, QStringLiteral("helperDidReceiveMessage()"), __LINE__)

namespace {

// An integer as JSON carries it: a number without a fractional part that
// fits 64 bits. Booleans and texts are not numbers.
std::optional<qint64> integerValue(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QVariant number = value.toVariant();
    if (number.metaType().id() == QMetaType::LongLong)
        return number.toLongLong();
    const double real = value.toDouble();
    if (std::isfinite(real) && real == std::trunc(real) && real >= -9223372036854775808.0 && real < 9223372036854775808.0)
        return qint64(real);
    return std::nullopt;
}

QString textValue(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

// The helper's dates: an internet date-time to whole seconds with "Z" or an
// offset. Fractions of a second or a missing zone do not parse.
class InternetDateParser {
public:
    std::optional<QDateTime> parse(const QJsonValue& value) const
    {
        if (!value.isString() || !m_shape.match(value.toString()).hasMatch())
            return std::nullopt;
        const QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODate);
        if (!date.isValid())
            return std::nullopt;
        return date.toUTC();
    }

private:
    QRegularExpression m_shape{QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"))};
};

// A path as it reads back from the database: text is stored as UTF-8, so
// a lone surrogate (a non-UTF-8 byte the helper escaped) comes back changed.
QString storedText(const QString& text)
{
    return QString::fromUtf8(text.toUtf8());
}

// True when the value is an array holding objects only.
bool isArrayOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    return std::all_of(array.begin(), array.end(), [](const QJsonValue& element) { return element.isObject(); });
}

// Runs the body in one write of the pool; a failure is logged after the
// given words and reported as false.
bool writeOrLog(DatabasePool& pool, const QString& failure, const std::function<void(Database&)>& body)
{
    try {
        pool.write(body);
        return true;
    } catch (const DatabaseError& error) {
        FEED_LOG(failure + error.localizedDescription());
        return false;
    }
}

void postFilesDataDidChange()
{
    NotificationCenter::shared().post(FileScanManager::filesDataDidChangeNotification);
}

} // namespace

FileScanManager& FileScanManager::shared()
{
    static auto* instance = new FileScanManager;
    return *instance;
}

FileScanManager::FileScanManager(DatabasePool* pool, QObject* parent) : QObject(parent), m_pool(pool) {}

DatabasePool& FileScanManager::pool() const
{
    return m_pool ? *m_pool : DatabaseManager::shared().dbPool();
}

void FileScanManager::helperDidConnect()
{
    // A stored time in the future (the clock was set back) also waits: the
    // age is negative until the clock catches up.
    const std::optional<QDateTime> lastScan = UserDefaults::shared().date(lastScanKey);
    if (lastScan && lastScan->msecsTo(Clock::now()) < qint64(scanInterval * 1000))
        return;
    QTimer::singleShot(scanRequestDelay, this, [this] { requestScan(); });
}

void FileScanManager::helperDidDisconnect() {}

void FileScanManager::requestScan()
{
    const QJsonObject frame{
        {QStringLiteral("type"), QStringLiteral("files_scan")},
        {QStringLiteral("requestId"), UUIDString::newString()},
    };
    const QString text = QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
    if (frameSender)
        frameSender(text);
    else
        HelperClient::shared().sendRaw(text);
}

void FileScanManager::helperDidReceiveMessage(const QString& text)
{
    DatabasePool* target = &pool();
    m_imports.async([target, text] { takeFrame(*target, text); });
}

void FileScanManager::takeFrame(DatabasePool& pool, const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject frame = document.object();
    const QJsonValue type = frame.value(QStringLiteral("type"));
    if (!type.isString())
        return;

    const QString kind = type.toString();
    const QJsonValue files = frame.value(QStringLiteral("files"));
    if (kind == QLatin1String("files_scan_result")) {
        if (isArrayOfObjects(files))
            importScanResult(pool, files.toArray());
        else
            FEED_LOG(QStringLiteral("[FileScanManager] files_scan_result without files array"));
    } else if (kind == QLatin1String("files_delta")) {
        const QJsonValue dir = frame.value(QStringLiteral("dir"));
        if (dir.isString() && isArrayOfObjects(files))
            applyDelta(pool, files.toArray(), dir.toString());
    } else if (kind == QLatin1String("app_launched")) {
        const QJsonValue path = frame.value(QStringLiteral("path"));
        if (path.isString())
            recordAppLaunch(pool, path.toString());
    }
}

int FileScanManager::importEntries(Database& db, const QJsonArray& entries)
{
    const InternetDateParser dates;
    const QDateTime importTime = Clock::now();
    int count = 0;
    for (const QJsonValue& element : entries) {
        const QJsonObject entry = element.toObject();
        const QJsonValue path = entry.value(QStringLiteral("path"));
        if (!path.isString())
            continue;
        FileRecord row;
        row.id = UUIDString::newString();
        row.path = path.toString();
        row.name = textValue(entry.value(QStringLiteral("name")));
        row.ext = textValue(entry.value(QStringLiteral("ext")));
        row.size = integerValue(entry.value(QStringLiteral("size"))).value_or(0);
        const QJsonValue type = entry.value(QStringLiteral("type"));
        row.type = type.isString() ? type.toString() : QStringLiteral("file");
        row.lastModified = dates.parse(entry.value(QStringLiteral("lastModified"))).value_or(importTime);
        row.monitoredDirectory = textValue(entry.value(QStringLiteral("monitoredDirectory")));
        row.accessCount = 0;
        row.lastAccessed = row.lastModified;
        row.isNew = false;
        row.isFavorite = false;
        FileRecord::mergeScanResult(db, row, dates.parse(entry.value(QStringLiteral("lastUsed"))),
                                    integerValue(entry.value(QStringLiteral("useCount"))));
        ++count;
    }
    return count;
}

void FileScanManager::importScanResult(DatabasePool& pool, const QJsonArray& entries)
{
    int count = 0;
    if (!writeOrLog(pool, QStringLiteral("[FileScanManager] Import failed: "),
                    [&](Database& db) { count = importEntries(db, entries); }))
        return;
    FEED_LOG(QStringLiteral("[FileScanManager] Imported %1 entries from Helper scan").arg(count));
    UserDefaults::shared().set(lastScanKey, Clock::now());
    postFilesDataDidChange();
}

void FileScanManager::applyDelta(DatabasePool& pool, const QJsonArray& entries, const QString& dir)
{
    const QString failure = QStringLiteral("[FileScanManager] Delta failed: ");
    int count = 0;
    if (!writeOrLog(pool, failure, [&](Database& db) { count = importEntries(db, entries); }))
        return;

    QSet<QString> listed;
    for (const QJsonValue& element : entries) {
        const QJsonValue path = element.toObject().value(QStringLiteral("path"));
        if (path.isString())
            listed.insert(storedText(path.toString()));
    }
    const QString prefix = storedText(dir.endsWith(u'/') ? dir : dir + u'/');
    // The rows whose path begins with the prefix exactly, case and all, and
    // with "%" or "_" as plain characters: the prefix ends with "/", and "0"
    // is the character after "/", so under SQLite's byte-wise text order
    // these are the paths from the prefix up to the prefix with its "/" made
    // "0". The range reads the path index instead of every row.
    const QString upperBound = prefix.chopped(1) + u'0';
    const bool removed = writeOrLog(pool, failure, [&](Database& db) {
        const std::vector<Row> rows =
            db.fetchAll(QStringLiteral("SELECT id, path FROM fileAccess WHERE type = 'file' AND path >= ? AND path < ?"),
                        {prefix, upperBound});
        for (const Row& row : rows) {
            const QString path = row.text(QStringLiteral("path"));
            // Rows in subfolders belong to their own folder's updates.
            if (path.mid(prefix.size()).contains(u'/') || listed.contains(path))
                continue;
            db.execute(QStringLiteral("DELETE FROM fileAccess WHERE id = ?"), {row.text(QStringLiteral("id"))});
        }
    });
    if (!removed)
        return;
    FEED_LOG(QStringLiteral("[FileScanManager] Delta for ") + dir + QStringLiteral(": ") + QString::number(count) +
             QStringLiteral(" entries"));
    postFilesDataDidChange();
}

void FileScanManager::recordAppLaunch(DatabasePool& pool, const QString& path)
{
    if (!writeOrLog(pool, QStringLiteral("[FileScanManager] App launch record failed: "),
                    [&](Database& db) { FileRecord::recordAccess(db, path); }))
        return;
    FEED_LOG(QStringLiteral("[FileScanManager] App launch recorded: ") + path);
    postFilesDataDidChange();
}
