#include "SyncService.h"

#include "Database/JSONFieldReader.h"
#include "Database/DatabaseDate.h"
#include "Database/DatabaseError.h"
#include "Keys/E2EEFieldSealer.h"
#include "Logging/Logger.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/EventConversion.h"
#include "Service/MailboxEnvelope.h"
#include "Service/ServerDate.h"
#include "Service/SyncConfiguration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <algorithm>
#include <cmath>

// Serving this device's history to another device of the account that asked
// for it, and the queries that serving and the media requests read.

namespace {

// Well under SQLite's limit on bound variables, old builds included.
constexpr int kIdsPerQuery = 500;

std::vector<EventRecord> fetchEvents(Database& db, const QString& sql, const QVariantList& arguments)
{
    std::vector<EventRecord> rows;
    for (const Row& row : db.fetchAll(sql, arguments))
        rows.push_back(EventRecord::decode(row));
    return rows;
}

// The conditions shared by the history and media queries: live rows created
// since the bound (when it parses), and nothing the watermarks cover.
struct Filter {
    QStringList conditions;
    QVariantList arguments;
};

// "since" as the service writes it, turned into the stored form so that the
// text comparison with `createdAt` is a time comparison. Anything that does
// not parse bounds nothing.
std::optional<QString> storedSince(const std::optional<QString>& since)
{
    if (!since)
        return std::nullopt;
    const auto date = parseServerDate(*since);
    if (!date)
        return std::nullopt;
    return DatabaseDate::toText(*date);
}

void addWatermarks(Filter& filter, const SyncService::Watermarks& watermarks)
{
    for (auto entry = watermarks.begin(); entry != watermarks.end(); ++entry) {
        if (entry.value() < 1)
            continue;
        filter.conditions << QStringLiteral("NOT (sourceDevice = ? AND originSeq <= ?)");
        filter.arguments << entry.key() << entry.value();
    }
}

// The rows of `event` that pass the filter, in the order and bounds `tail`
// gives with its own arguments.
std::vector<EventRecord> fetchFiltered(DatabasePool& db, const Filter& filter, const QString& tail,
                                       const QVariantList& tailArguments)
{
    QString sql = QStringLiteral("SELECT * FROM event");
    if (!filter.conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + filter.conditions.join(QStringLiteral(" AND "));
    sql += tail;
    const QVariantList arguments = filter.arguments + tailArguments;
    return db.read([&](Database& connection) { return fetchEvents(connection, sql, arguments); });
}

QString describe(const std::exception& error)
{
    if (const auto* api = dynamic_cast<const APIError*>(&error))
        return api->errorDescription();
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error))
        return database->localizedDescription();
    return QString::fromUtf8(error.what());
}

// One event of a history page, ready to go: its row's position in the
// served history, its id, its envelope object and that object's size.
struct PageItem {
    qint64 offset = 0;
    QString id;
    QJsonObject object;
    qint64 bytes = 0;
};

// Items [begin, end) of a page, sent as one envelope whose offset is
// `offset` (the first item's, or the page's when it has none).
struct PageRange {
    qint64 offset = 0;
    size_t begin = 0;
    size_t end = 0;
};

bool isRefusedForSize(const std::exception& error)
{
    const auto* api = dynamic_cast<const APIError*>(&error);
    return api && api->kind() == APIError::Kind::serverError && api->status() == 413;
}

// What the relay has shown of its limit in one serve: the largest envelope
// it took, nothing before it took any; and a lone item it refused for size
// before then, whose verdict waits for the next post.
struct RelayLimit {
    std::optional<qint64> largestTaken;
    struct Refused {
        QString id;
        qint64 offset = 0;
        qint64 bytes = 0;
        QString error;
    };
    std::optional<Refused> undecided;
};

void logPageFailure(qint64 offset, const QString& error)
{
    LOG(QStringLiteral("[Sync] Bootstrap page failed at offset %1: %2").arg(offset).arg(error));
}

void logSkippedForSize(const QString& id, qint64 offset, qint64 bytes)
{
    LOG(QStringLiteral("[Sync] Bootstrap item %1 at offset %2 skipped: the relay refused it as too large (%3 bytes)")
            .arg(id)
            .arg(offset)
            .arg(bytes));
}

// The verdict on a lone item refused before the relay took anything, once
// the next post was answered: a relay that has now taken a smaller envelope
// refused it for its size, and it is skipped; otherwise the refusal stands
// and the serve ends.
bool decideUndecided(RelayLimit& limit)
{
    if (!limit.undecided)
        return true;
    const RelayLimit::Refused refused = *std::exchange(limit.undecided, std::nullopt);
    if (limit.largestTaken && refused.bytes > *limit.largestTaken) {
        logSkippedForSize(refused.id, refused.offset, refused.bytes);
        return true;
    }
    logPageFailure(refused.offset, refused.error);
    return false;
}

// Posts one "bootstrap_page" envelope. One the relay refuses for its size
// (413) is split in halves, down to an item too large by itself, which is
// skipped with a log line so that the rest of the history still goes. A
// refusal is about size only when the relay takes smaller envelopes: a lone
// item no larger than one it took ends the serve like any other failure,
// and one refused before it took any waits for the next post to tell (a
// relay that refuses everything so would otherwise see the whole history
// skipped and the serve logged as served). False when the serve ends.
bool postPageItems(const QString& to, const std::vector<PageItem>& items, const PageRange& range, RelayLimit& limit)
{
    QJsonArray events;
    qint64 bytes = 0;
    for (size_t index = range.begin; index < range.end; ++index) {
        events.append(items[index].object);
        bytes += items[index].bytes;
    }
    const MailboxEnvelope page{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                               QStringLiteral("bootstrap_page"), QStringLiteral("*"),
                               QJsonObject{{QStringLiteral("events"), events}, {QStringLiteral("offset"), range.offset}},
                               to};
    try {
        APIClient::awaitResult(APIClient::shared().postEnvelope(page));
    } catch (const std::exception& error) {
        const size_t count = range.end - range.begin;
        if (isRefusedForSize(error) && count > 1) {
            const size_t middle = range.begin + count / 2;
            return postPageItems(to, items, {range.offset, range.begin, middle}, limit)
                   && postPageItems(to, items, {items[middle].offset, middle, range.end}, limit);
        }
        if (!decideUndecided(limit))
            return false;
        if (isRefusedForSize(error) && count == 1) {
            if (limit.largestTaken && bytes > *limit.largestTaken) {
                logSkippedForSize(items[range.begin].id, range.offset, bytes);
                return true;
            }
            if (!limit.largestTaken) {
                limit.undecided = RelayLimit::Refused{items[range.begin].id, range.offset, bytes, describe(error)};
                return true;
            }
        }
        logPageFailure(range.offset, describe(error));
        return false;
    }
    limit.largestTaken = std::max(limit.largestTaken.value_or(0), bytes);
    return decideUndecided(limit);
}

} // namespace

SyncService::Watermarks SyncService::bootstrapWatermarks(const QJsonValue& value)
{
    Watermarks watermarks;
    const QJsonObject object = value.toObject();
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
        if (const std::optional<qint64> held = JSONFieldReader::wholeNumber(entry.value()))
            watermarks.insert(entry.key(), *held);
    }
    return watermarks;
}

SyncService::Watermarks SyncService::localWatermarks(DatabasePool& db)
{
    return db.read([](Database& connection) {
        Watermarks watermarks;
        const auto rows = connection.fetchAll(
            QStringLiteral("SELECT sourceDevice AS device, MAX(originSeq) AS held FROM event GROUP BY sourceDevice"));
        for (const Row& row : rows) {
            const QString device = row.text(QStringLiteral("device"));
            if (device.isEmpty() || row.isNull(QStringLiteral("held")))
                continue;
            watermarks.insert(device, row.integer(QStringLiteral("held")));
        }
        return watermarks;
    });
}

std::vector<EventRecord> SyncService::bootstrapEventsPage(const std::optional<QString>& since,
                                                          const Watermarks& watermarks, int limit, int offset,
                                                          DatabasePool& db)
{
    Filter filter;
    if (const auto bound = storedSince(since)) {
        filter.conditions << QStringLiteral("(createdAt >= ? OR isDeleted = 1)");
        filter.arguments << *bound;
    }
    addWatermarks(filter, watermarks);
    // The id breaks ties so that rows of one time never straddle two pages
    // unseen or twice.
    return fetchFiltered(db, filter, QStringLiteral(" ORDER BY createdAt, id LIMIT ? OFFSET ?"), {limit, offset});
}

std::vector<EventRecord> SyncService::bootstrapMediaEvents(const std::optional<QString>& since,
                                                           const Watermarks& watermarks, int cap, DatabasePool& db)
{
    Filter filter;
    filter.conditions << QStringLiteral("isDeleted = 0") << QStringLiteral("(type = 'image' OR contentType = 'audio')");
    if (const auto bound = storedSince(since)) {
        filter.conditions << QStringLiteral("createdAt >= ?");
        filter.arguments << *bound;
    }
    addWatermarks(filter, watermarks);
    return fetchFiltered(db, filter, QStringLiteral(" ORDER BY createdAt DESC, id LIMIT ?"), {qint64(cap) + 1});
}

std::vector<EventRecord> SyncService::requestedMediaEvents(const QStringList& ids, DatabasePool& db)
{
    // Each id once, so that no row comes back twice from two chunks.
    QStringList unique;
    QSet<QString> seen;
    for (const QString& id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            unique << id;
        }
    }
    return db.read([&](Database& connection) {
        std::vector<EventRecord> rows;
        for (qsizetype start = 0; start < unique.size(); start += kIdsPerQuery) {
            const QStringList chunk = unique.mid(start, kIdsPerQuery);
            QStringList marks(chunk.size(), QStringLiteral("?"));
            QVariantList arguments;
            for (const QString& id : chunk)
                arguments << id;
            const QString sql = QStringLiteral("SELECT * FROM event WHERE isDeleted = 0 AND id IN (")
                                + marks.join(u',') + u')';
            for (EventRecord& row : fetchEvents(connection, sql, arguments))
                rows.push_back(std::move(row));
        }
        return rows;
    });
}

void SyncService::serveBootstrap(const QString& to, const Watermarks& watermarks, const std::optional<QString>& since)
{
    serveBootstrap(to, watermarks, since, DatabaseManager::shared().dbPool(), E2EEFieldSealer::shared());
}

void SyncService::serveBootstrap(const QString& to, const Watermarks& watermarks, const std::optional<QString>& since,
                                 DatabasePool& db, FieldSealer& sealer)
{
    // Our own request came back through the relay: nothing to serve.
    if (to.isEmpty() || to == SyncConfiguration::deviceID())
        return;
    // The stand-in holds this session's rows only: the requester would take
    // them for the whole history. Asked again at each page, as the pool may
    // move there while a serve runs.
    const auto onStandIn = [&] {
        if (!isOnStandIn(db))
            return false;
        LOG(QStringLiteral("[Sync] Bootstrap for %1 not served: the database is a temporary stand-in").arg(to));
        return true;
    };
    if (onStandIn())
        return;

    {
        const SteadyTime now = bootstrapNow();
        std::lock_guard lock(bootstrapServeLock);
        const auto last = recentBootstrapServes.constFind(to);
        // A stamp ahead of now counts as long past.
        if (last != recentBootstrapServes.cend() && *last <= now && now - *last < bootstrapServeInterval) {
            LOG(QStringLiteral("[Sync] Bootstrap for %1 served recently; skipping duplicate ask").arg(to));
            return;
        }
        recentBootstrapServes.insert(to, now);
    }

    LOG(QStringLiteral("[Sync] Bootstrap requested by %1 \u2014 %2 watermarks").arg(to).arg(watermarks.size()));

    qint64 offset = 0;
    RelayLimit limit;
    for (;;) {
        if (onStandIn())
            return;
        std::vector<EventRecord> rows;
        try {
            rows = bootstrapEventsPage(since, watermarks, bootstrapPageLimit, int(offset), db);
        } catch (const std::exception& error) {
            LOG(QStringLiteral("[Sync] Bootstrap read failed: ") + describe(error));
            return;
        }
        if (rows.empty())
            break;

        std::vector<PageItem> items;
        for (size_t index = 0; index < rows.size(); ++index) {
            const auto payload = EventConversion::makeSyncEventPayload(rows[index], sealer);
            if (!payload)
                continue;
            auto object = eventPayloadDictionary(*payload);
            if (!object)
                continue;
            const qint64 bytes = QJsonDocument(*object).toJson(QJsonDocument::Compact).size() + 1;
            items.push_back({offset + qint64(index), rows[index].id, std::move(*object), bytes});
        }
        // Events of large items go as several envelopes, each within the
        // budget, so that the requester can take every one of them in; an
        // event over it goes alone. Each envelope's offset is its first row's.
        const qint64 budget = APIClient::shared().maxJSONBytes.load() / bootstrapEnvelopeCapShare;
        QList<PageRange> envelopes{{offset, 0, 0}};
        qint64 envelopeBytes = 0;
        for (size_t index = 0; index < items.size(); ++index) {
            if (envelopes.constLast().end > envelopes.constLast().begin && envelopeBytes + items[index].bytes > budget) {
                envelopes.append({items[index].offset, index, index});
                envelopeBytes = 0;
            }
            envelopes.last().end = index + 1;
            envelopeBytes += items[index].bytes;
        }
        for (const PageRange& range : std::as_const(envelopes)) {
            if (!postPageItems(to, items, range, limit))
                return;
        }
        // Rows left out of the page still count, so the next read starts
        // after them.
        offset += qint64(rows.size());
        if (qsizetype(rows.size()) < bootstrapPageLimit)
            break;
    }

    // A refusal no later post could judge: the history did not go whole.
    if (!decideUndecided(limit))
        return;
    LOG(QStringLiteral("[Sync] Bootstrap served: %1 events to %2").arg(offset).arg(to));
    serveBootstrapBlobs(to, watermarks, since);
}
