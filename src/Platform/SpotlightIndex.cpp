#include "SpotlightIndex.h"

#include "AppPaths.h"
#include "Dispatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <condition_variable>

namespace {

constexpr int fileFormatVersion = 1;

QString dateText(const QDateTime& date)
{
    return date.isValid() ? date.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QJsonObject toJson(const SearchableItem& item)
{
    QJsonObject object{
        {QStringLiteral("uniqueIdentifier"), item.uniqueIdentifier},
        {QStringLiteral("domainIdentifier"), item.domainIdentifier},
        {QStringLiteral("contentType"), item.contentType},
        {QStringLiteral("title"), item.title},
        {QStringLiteral("keywords"), QJsonArray::fromStringList(item.keywords)},
    };
    if (item.contentDescription)
        object.insert(QStringLiteral("contentDescription"), *item.contentDescription);
    if (item.expirationDate.isValid())
        object.insert(QStringLiteral("expirationDate"), dateText(item.expirationDate));
    return object;
}

std::optional<SearchableItem> fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    SearchableItem item;
    item.uniqueIdentifier = object.value(QStringLiteral("uniqueIdentifier")).toString();
    if (item.uniqueIdentifier.isEmpty())
        return std::nullopt;
    item.domainIdentifier = object.value(QStringLiteral("domainIdentifier")).toString();
    item.contentType = object.value(QStringLiteral("contentType")).toString();
    item.title = object.value(QStringLiteral("title")).toString();
    const QJsonValue description = object.value(QStringLiteral("contentDescription"));
    if (description.isString())
        item.contentDescription = description.toString();
    for (const QJsonValue& keyword : object.value(QStringLiteral("keywords")).toArray())
        item.keywords << keyword.toString();
    const QJsonValue expiration = object.value(QStringLiteral("expirationDate"));
    if (expiration.isString())
        item.expirationDate = QDateTime::fromString(expiration.toString(), Qt::ISODateWithMs).toUTC();
    return item;
}

} // namespace

SpotlightIndex& SpotlightIndex::shared()
{
    static SpotlightIndex* const instance = new SpotlightIndex(defaultFilePath());
    return *instance;
}

QString SpotlightIndex::defaultFilePath()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/spotlight-index.json");
}

QDateTime SpotlightIndex::distantFuture()
{
    return QDateTime(QDate(4001, 1, 1), QTime(0, 0), Qt::UTC);
}

SpotlightIndex::SpotlightIndex(const QString& filePath)
    : m_filePath(filePath), m_queue(std::make_unique<SerialQueue>(QStringLiteral("SpotlightIndex")))
{
    load();
}

SpotlightIndex::~SpotlightIndex()
{
    // The queue runs what is still queued before its thread ends.
    m_queue.reset();
}

void SpotlightIndex::load()
{
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Anything unreadable counts as an empty index; the entries can always be
    // handed over again.
    for (const QJsonValue& value : document.object().value(QStringLiteral("items")).toArray()) {
        if (std::optional<SearchableItem> item = fromJson(value))
            m_entries[item->uniqueIdentifier] = *item;
    }
}

std::optional<QString> SpotlightIndex::save(const std::map<QString, SearchableItem>& entries) const
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Could not create the folder %1").arg(folder);
    QJsonArray items;
    for (const auto& [identifier, item] : entries)
        items.append(toJson(item));
    const QJsonObject root{{QStringLiteral("version"), fileFormatVersion}, {QStringLiteral("items"), items}};
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("Could not write %1: %2").arg(m_filePath, file.errorString());
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    if (!file.commit())
        return QStringLiteral("Could not write %1: %2").arg(m_filePath, file.errorString());
    return std::nullopt;
}

void SpotlightIndex::submit(Operation operation, std::function<bool(std::map<QString, SearchableItem>&)> change,
                            Completion completion)
{
    {
        std::lock_guard lock(m_idleMutex);
        ++m_pending;
    }
    m_queue->async([this, operation, change = std::move(change), completion = std::move(completion)] {
        std::optional<QString> error;
        std::map<QString, SearchableItem> updated;
        {
            std::lock_guard lock(m_mutex);
            if (auto simulated = m_simulatedErrors.find(operation); simulated != m_simulatedErrors.end())
                error = simulated->second;
            else
                updated = m_entries;
        }
        // Only this queue changes the entries, so the copy cannot go stale
        // between the change and the swap.
        if (!error && change(updated)) {
            error = save(updated);
            if (!error) {
                std::lock_guard lock(m_mutex);
                m_entries = std::move(updated);
            }
        }
        if (completion)
            completion(error);
        std::lock_guard lock(m_idleMutex);
        --m_pending;
        m_idle.notify_all();
    });
}

void SpotlightIndex::indexSearchableItems(std::vector<SearchableItem> items, Completion completion)
{
    submit(
        Operation::Index,
        [items = std::move(items)](std::map<QString, SearchableItem>& entries) {
            for (const SearchableItem& item : items)
                entries[item.uniqueIdentifier] = item;
            return true;
        },
        std::move(completion));
}

void SpotlightIndex::deleteSearchableItems(QStringList identifiers, Completion completion)
{
    submit(
        Operation::Delete,
        [identifiers = std::move(identifiers)](std::map<QString, SearchableItem>& entries) {
            bool changed = false;
            for (const QString& identifier : identifiers)
                changed = entries.erase(identifier) > 0 || changed;
            return changed;
        },
        std::move(completion));
}

void SpotlightIndex::deleteAllSearchableItems(Completion completion)
{
    submit(
        Operation::DeleteAll,
        [this](std::map<QString, SearchableItem>& entries) {
            // A file left behind by an earlier run is cleared too.
            const bool changed = !entries.empty() || QFileInfo::exists(m_filePath);
            entries.clear();
            return changed;
        },
        std::move(completion));
}

std::vector<SearchableItem> SpotlightIndex::entries() const
{
    std::lock_guard lock(m_mutex);
    std::vector<SearchableItem> list;
    list.reserve(m_entries.size());
    for (const auto& [identifier, item] : m_entries)
        list.push_back(item);
    return list;
}

std::optional<SearchableItem> SpotlightIndex::entry(const QString& uniqueIdentifier) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(uniqueIdentifier);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

void SpotlightIndex::waitUntilIdle()
{
    // The worker cannot wait for itself.
    if (m_queue->isCurrent())
        return;
    std::unique_lock lock(m_idleMutex);
    m_idle.wait(lock, [this] { return m_pending == 0; });
}

void SpotlightIndex::setSimulatedError(Operation operation, const std::optional<QString>& description)
{
    std::lock_guard lock(m_mutex);
    if (description)
        m_simulatedErrors[operation] = *description;
    else
        m_simulatedErrors.erase(operation);
}
