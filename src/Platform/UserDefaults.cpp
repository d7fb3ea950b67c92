/*
 * Keeps a key-value store in memory and mirrors it to one JSON file in the user's configuration
 * folder. The file is read when the store is created; after that, reads are answered from the map
 * in memory, and a change that alters the map rewrites the whole file. Values pass through
 * encodeValue on the way out and decodeValue on the way in, which tag each one with its type and
 * undo that again. One mutex guards the map: the public methods that touch it take the lock, and
 * the helpers in Impl rely on their caller for it.
 */
#include "UserDefaults.h"

#include "Platform/AppPaths.h"
#include "Platform/Clock.h"
#include "Platform/PlatformLog.h"
#include "Platform/RegularFileReader.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <utility>

namespace {

// Stored form: every value is {"type": ..., "value": ...}, so that integers,
// doubles, bytes and dates survive a round trip through JSON.
QJsonValue encodeValue(const QVariant& value)
{
    QJsonObject out;
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        out["type"] = "bool";
        out["value"] = value.toBool();
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::Short:
        out["type"] = "integer";
        // Kept as decimal text: a reader that takes JSON numbers as doubles would turn
        // 9007199254740993 into 9007199254740992, while the text comes back exact.
        out["value"] = QString::number(value.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        // JSON has a single number type, so a 3.0 may be written as plain 3; the tag is what
        // brings it back as a double.
        out["type"] = "double";
        out["value"] = value.toDouble();
        break;
    case QMetaType::QByteArray:
        out["type"] = "bytes";
        out["value"] = QString::fromLatin1(value.toByteArray().toBase64());
        break;
    case QMetaType::QDateTime:
        out["type"] = "date";
        // The instant survives to the millisecond, but not the time zone: 12:00 at UTC+2 is stored
        // as 10:00 UTC and read back as UTC.
        out["value"] = value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
        break;
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        // Each item gets its own type tag, so lists may mix types and nest. A string list takes
        // this path too and reads back as a list of variants.
        QJsonArray array;
        for (const QVariant& item : value.toList())
            array.append(encodeValue(item));
        out["type"] = "array";
        out["value"] = array;
        break;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key()] = encodeValue(it.value());
        out["type"] = "dictionary";
        out["value"] = object;
        break;
    }
    // Types without a case of their own are stored as their text and come back as strings.
    default:
        out["type"] = "string";
        out["value"] = value.toString();
        break;
    }
    return out;
}

// The reverse of encodeValue. It has no failure result: an entry that is no object, or whose tag
// is missing or unknown, ends at the last line as a string, empty if its value is not text.
QVariant decodeValue(const QJsonValue& stored)
{
    const QJsonObject object = stored.toObject();
    const QString type = object["type"].toString();
    const QJsonValue value = object["value"];
    if (type == "bool")
        return value.toBool();
    if (type == "integer")
        return value.toString().toLongLong();
    if (type == "double")
        return value.toDouble();
    if (type == "bytes")
        return QByteArray::fromBase64(value.toString().toLatin1());
    if (type == "date")
        return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (type == "array") {
        QVariantList list;
        for (const QJsonValue& item : value.toArray())
            list.append(decodeValue(item));
        return list;
    }
    if (type == "dictionary") {
        QVariantMap map;
        const QJsonObject entries = value.toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            map.insert(it.key(), decodeValue(it.value()));
        return map;
    }
    return value.toString();
}

// Compares the exact type, because QVariant's own conversions are generous: it would turn the
// string "12" into the number 12.
bool isType(const QVariant& value, QMetaType::Type type)
{
    return value.metaType().id() == type;
}

} // namespace

// The state behind UserDefaults. Its methods take no lock themselves: std::mutex must not be
// locked twice by one thread, and their callers already hold it.
struct UserDefaults::Impl {
    mutable std::mutex mutex;
    QString path;
    QVariantMap values;
    // Set when a load could not use the file: where that file lies now, until
    // takeKeptUnreadableFile() hands it out.
    std::optional<QString> keptUnreadableFile;
    // Off while an unreadable file that could not be moved aside still lies
    // at the path: a save would replace it.
    bool mayWrite = true;

    QString folder() const { return QFileInfo(path).absolutePath(); }

    // Starts from an empty store and fills it only from a readable JSON object. A missing file is
    // the normal first run and returns at once; every other outcome leaves the switch with a
    // description in `problem` and goes on to keepAside().
    void load()
    {
        values.clear();
        keptUnreadableFile.reset();
        mayWrite = true;
        // Earlier versions left the folder and the file open to other users.
        if (QFileInfo(folder()).isDir())
            AppPaths::ensurePrivateDirectory(folder());

        // Reads under the same limit that save() checks, so a file save() agreed to write is not
        // too large to load.
        const RegularFileReader::Result file = RegularFileReader::read(path, maximumFileSize);
        QString problem;
        switch (file.status) {
        case RegularFileReader::Status::Missing:
            return;
        case RegularFileReader::Status::Read: {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &error);
            // A top-level array is valid JSON but has no keys, so it is treated as unreadable as
            // well.
            if (error.error == QJsonParseError::NoError && document.isObject()) {
                const QJsonObject root = document.object();
                for (auto it = root.begin(); it != root.end(); ++it)
                    values.insert(it.key(), decodeValue(it.value()));
                return;
            }
            problem = error.error != QJsonParseError::NoError
                          ? QStringLiteral("%1 at byte %2").arg(error.errorString()).arg(error.offset)
                          : QStringLiteral("not a JSON object");
            break;
        }
        case RegularFileReader::Status::NotRegular:
            problem = QStringLiteral("not a regular file");
            break;
        case RegularFileReader::Status::TooLarge:
            problem = QStringLiteral("%1 bytes, more than the %2 settings can hold").arg(file.size).arg(maximumFileSize);
            break;
        case RegularFileReader::Status::GrewTooLarge:
            problem = QStringLiteral("grew past the %1 bytes settings can hold").arg(maximumFileSize);
            break;
        case RegularFileReader::Status::Failed:
            problem = file.error;
            break;
        }
        keepAside(problem);
    }

    // Renames the unreadable file beside itself, under a name no earlier
    // kept file has, so that the next save starts a new one.
    void keepAside(const QString& problem)
    {
        const QByteArray from = QFile::encodeName(path);
        const QString stem = path + QStringLiteral(".unreadable-") + Clock::now().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        int error = 0;
        // The first try uses the plain stem, later ones add "-2", "-3" and so on, for files set
        // aside within the same second.
        for (int attempt = 1; attempt <= 1000; ++attempt) {
            const QString target = attempt == 1 ? stem : stem + u'-' + QString::number(attempt);
            // With RENAME_NOREPLACE the kernel checks for an existing target and renames in one
            // step; a separate check beforehand would leave a gap in which another process could
            // create the name.
            if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(target).constData(), RENAME_NOREPLACE) == 0) {
                keptUnreadableFile = target;
                PLATFORM_LOG("Settings file " + path + " could not be read (" + problem + "); kept it as " + target +
                    " and started with fresh settings");
                return;
            }
            // Copied at once, since later calls may overwrite errno before the message is built.
            error = errno;
            // Only a taken name is worth another try; a refusal for lack of permission, say, would
            // meet the next name too.
            if (error != EEXIST)
                break;
        }
        // Left where it is, and still told of.
        mayWrite = false;
        keptUnreadableFile = path;
        PLATFORM_LOG("Settings file " + path + " could not be read (" + problem + ") nor moved aside (" +
            QString::fromLocal8Bit(std::strerror(error)) + "); started with fresh settings that are not saved over it");
    }

    // Writes the whole store. Refused, with nothing written, when the file
    // would be larger than the loader reads: the next launch would set it
    // aside and start from the first-run set-up. `size` is the file's size.
    bool save(qint64* size = nullptr) const
    {
        QJsonObject root;
        for (auto it = values.begin(); it != values.end(); ++it)
            root[it.key()] = encodeValue(it.value());
        const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
        // Reported before any early return, so the caller can log the size of a refused save.
        if (size)
            *size = bytes.size();
        // Checked before mayWrite, so the limit also holds for changes that stay in memory only.
        if (bytes.size() > maximumFileSize)
            return false;
        if (!mayWrite)
            return true;
        if (!QFileInfo(folder()).isDir())
            AppPaths::ensurePrivateDirectory(folder());
        // The bytes go to a temporary file that replaces the old one at commit(), so a crash
        // midway leaves the earlier settings whole.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return true;
        // Set on the new file before it takes the old one's place, so it is
        // never readable by others, whatever the umask.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(bytes);
        file.commit();
        return true;
    }

    void logRefusal(const QString& change, qint64 size) const
    {
        PLATFORM_LOG("Settings file " + path + " not written: " + change +
            QStringLiteral(" would make it %1 bytes, more than the %2 settings can hold; the earlier file is kept")
                .arg(size)
                .arg(maximumFileSize));
    }
};

UserDefaults::UserDefaults() : d(std::make_unique<Impl>())
{
    d->path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Zephraxis/defaults.json";
    // Needs no lock: no other thread can know the object yet.
    d->load();
}

UserDefaults& UserDefaults::shared()
{
    // Created on first use, which C++ makes safe against concurrent first calls, and never
    // deleted, so code running during process exit can still use it.
    static UserDefaults* defaults = new UserDefaults;
    return *defaults;
}

// Returns a copy made under the lock, so the caller can use it while other threads change the
// store. The typed readers below go through here; two such calls are two separate locks, and a
// change may fall between them.
std::optional<QVariant> UserDefaults::object(const QString& key) const
{
    std::lock_guard lock(d->mutex);
    auto it = d->values.constFind(key);
    if (it == d->values.constEnd())
        return std::nullopt;
    return it.value();
}

QVariantMap UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(d->mutex);
    // The copy is cheap, as Qt shares the map's data until one side changes.
    return d->values;
}

bool UserDefaults::contains(const QString& key) const
{
    return object(key).has_value();
}

// Like the other readers that return an optional, this one converts nothing: a stored integer 1
// gives no value here, though boolValue() reads it as true.
std::optional<bool> UserDefaults::optionalBool(const QString& key) const
{
    auto value = object(key);
    if (!value || !isType(*value, QMetaType::Bool))
        return std::nullopt;
    return value->toBool();
}

std::optional<qint64> UserDefaults::optionalInteger(const QString& key) const
{
    auto value = object(key);
    // Checking this one type is enough, since both set() and decodeValue() hold integers as
    // 64-bit.
    if (!value || !isType(*value, QMetaType::LongLong))
        return std::nullopt;
    return value->toLongLong();
}

std::optional<double> UserDefaults::optionalDouble(const QString& key) const
{
    auto value = object(key);
    // A number stored as the integer 3 is not found here; doubleValue() accepts it.
    if (!value || !isType(*value, QMetaType::Double))
        return std::nullopt;
    return value->toDouble();
}

std::optional<QString> UserDefaults::string(const QString& key) const
{
    auto value = object(key);
    if (!value || !isType(*value, QMetaType::QString))
        return std::nullopt;
    return value->toString();
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const
{
    auto value = object(key);
    if (!value || !isType(*value, QMetaType::QByteArray))
        return std::nullopt;
    return value->toByteArray();
}

std::optional<QDateTime> UserDefaults::date(const QString& key) const
{
    auto value = object(key);
    if (!value || !isType(*value, QMetaType::QDateTime))
        return std::nullopt;
    return value->toDateTime();
}

std::optional<QVariantList> UserDefaults::array(const QString& key) const
{
    auto value = object(key);
    if (!value || !isType(*value, QMetaType::QVariantList))
        return std::nullopt;
    return value->toList();
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const
{
    auto value = object(key);
    if (!value || !isType(*value, QMetaType::QVariantMap))
        return std::nullopt;
    return value->toMap();
}

bool UserDefaults::boolValue(const QString& key, bool fallback) const
{
    auto value = object(key);
    if (!value)
        return fallback;
    if (isType(*value, QMetaType::Bool))
        return value->toBool();
    // Any number but zero counts as true, 0.5 included. Strings are not interpreted, so "true"
    // gives the fallback.
    if (isType(*value, QMetaType::LongLong) || isType(*value, QMetaType::Double))
        return value->toDouble() != 0;
    return fallback;
}

qint64 UserDefaults::integer(const QString& key, qint64 fallback) const
{
    auto value = object(key);
    if (!value)
        return fallback;
    if (isType(*value, QMetaType::LongLong))
        return value->toLongLong();
    if (isType(*value, QMetaType::Double)) {
        // Converting a double outside the 64-bit range (or NaN) is undefined:
        // such a value gives the fallback. 2^63 itself is already outside.
        const double number = value->toDouble();
        constexpr double limit = 9223372036854775808.0;
        // Written as a negated range check because NaN fails both comparisons and so ends in the
        // fallback too.
        if (!(number >= -limit && number < limit))
            return fallback;
        // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<qint64>(number);
    }
    if (isType(*value, QMetaType::Bool))
        return value->toBool() ? 1 : 0;
    return fallback;
}

double UserDefaults::doubleValue(const QString& key, double fallback) const
{
    auto value = object(key);
    if (!value)
        return fallback;
    // An integer beyond 2^53 may be rounded here. A bool gives the fallback, unlike in integer().
    if (isType(*value, QMetaType::LongLong) || isType(*value, QMetaType::Double))
        return value->toDouble();
    return fallback;
}

// Stores the value in memory and then saves; if the file would grow too large, it restores the
// former state and returns false. An invalid value means removal.
bool UserDefaults::set(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        // Called before the lock below is taken, because remove() locks the same mutex.
        remove(key);
        return true;
    }
    // Brings the value to the type a reload would give it, since the typed readers accept only
    // those: an int 5 becomes a 64-bit 5, a string list a list of variants.
    QVariant normalized = value;
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::ULongLong:
        normalized = QVariant(value.toLongLong());
        break;
    case QMetaType::Float:
        normalized = QVariant(value.toDouble());
        break;
    case QMetaType::QStringList:
        normalized = QVariant(value.toList());
        break;
    default:
        break;
    }
    std::lock_guard lock(d->mutex);
    // Every change rewrites the file, and some callers save at every step
    // of a drag: a value stored already, with its type, stays untouched.
    const auto stored = d->values.constFind(key);
    // The types are compared too because QVariant finds an integer 1 equal to a double 1.0;
    // without that, changing the type alone would be skipped.
    if (stored != d->values.cend() && stored->metaType() == normalized.metaType() && *stored == normalized)
        return true;
    // A copy, because the insert below replaces the value the iterator refers to.
    const std::optional<QVariant> previous = stored != d->values.cend() ? std::optional(*stored) : std::nullopt;
    d->values.insert(key, normalized);
    qint64 size = 0;
    if (d->save(&size))
        return true;
    // Memory keeps what the file keeps.
    if (previous)
        d->values.insert(key, *previous);
    else
        d->values.remove(key);
    d->logRefusal("storing \"" + key + "\"", size);
    return false;
}

void UserDefaults::remove(const QString& key)
{
    std::lock_guard lock(d->mutex);
    // An absent key changes nothing, so the file is not rewritten.
    if (!d->values.remove(key))
        return;
    // A removal only shrinks the file: refused only where values read back
    // take more room once written again.
    qint64 size = 0;
    if (!d->save(&size))
        d->logRefusal("removing \"" + key + "\"", size);
}

qint64 UserDefaults::storedSize(const QString& key, const QVariant& value)
{
    // The file is "{\n", the entries joined by ",\n", then "\n}\n": each
    // entry takes its text and 2 bytes, and the whole file 3 bytes more.
    const QByteArray alone = QJsonDocument(QJsonObject{{key, encodeValue(value)}}).toJson(QJsonDocument::Indented);
    // For key "a" holding true, the document alone is 67 bytes and its entry 62, so the result is
    // 64; adding the 3 bytes of the whole file gives 67 again.
    return alone.size() - 3;
}

std::optional<QString> UserDefaults::takeKeptUnreadableFile()
{
    std::lock_guard lock(d->mutex);
    // Hands the path out once; later calls return nothing until another load meets an unreadable
    // file.
    return std::exchange(d->keptUnreadableFile, std::nullopt);
}

void UserDefaults::resetForTesting()
{
    std::lock_guard lock(d->mutex);
    d->values.clear();
    d->save();
}

void UserDefaults::reloadForTesting()
{
    std::lock_guard lock(d->mutex);
    // Replaces everything in memory with what the file holds, as a new launch would.
    d->load();
}

QString UserDefaults::filePath() const
{
    // Read without the lock, as the path is set in the constructor and not changed afterwards.
    return d->path;
}
