#pragma once

// Shared set-up of the clipboard manager tests: a real, migrated SQLite file
// per test, a small pasteboard of our own (the system clipboard is tested
// under Xvfb elsewhere), a settable clock and helpers that wait for the
// manager's background work before a test looks at the store.

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabasePool.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SpotlightIndex.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"
#include "FakePasteboard.h"
#include "TestDatabase.h"
#include "TestEnvironment.h"
#include "TestFiles.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <mutex>

// Hears every update the manager reports to its delegate.
class RecordingDelegate : public ClipboardManagerDelegate {
public:
    int calls = 0;
    QList<int> indexes;
    void clipboardManagerDidUpdate(int index) override
    {
        ++calls;
        indexes << index;
    }
};

// The manager's effects as the application carries them out (the real sync
// engine, keys, bus and search index), with a record of every request, so a
// test can tell what this manager asked for from what the process-wide
// services did for others.
class RecordingEffects : public ClipboardManagerEffects {
public:
    QString deviceID() override { return ClipboardServices::shared().deviceID(); }
    void schedulePush() override
    {
        pushes.fetch_add(1);
        ClipboardServices::shared().schedulePush();
    }
    std::optional<QString> encryptString(const QString& text) override
    {
        return ClipboardServices::shared().encryptString(text);
    }
    void publish(const QJsonObject& message) override
    {
        {
            std::lock_guard guard(m_mutex);
            m_published << message;
        }
        ClipboardServices::shared().publish(message);
    }
    void indexClipboardItem(const QString& eventId, const std::optional<QString>& text, ClipboardItemType type,
                            bool isFavorite) override
    {
        {
            std::lock_guard guard(m_mutex);
            m_indexed << eventId;
        }
        ClipboardServices::shared().indexClipboardItem(eventId, text, type, isFavorite);
    }
    void removeClipboardItem(const QString& eventId) override
    {
        {
            std::lock_guard guard(m_mutex);
            m_removed << eventId;
        }
        ClipboardServices::shared().removeClipboardItem(eventId);
    }

    std::atomic<int> pushes{0};
    QList<QJsonObject> published() const
    {
        std::lock_guard guard(m_mutex);
        return m_published;
    }
    QStringList indexed() const
    {
        std::lock_guard guard(m_mutex);
        return m_indexed;
    }
    QStringList removed() const
    {
        std::lock_guard guard(m_mutex);
        return m_removed;
    }

private:
    mutable std::mutex m_mutex;
    QList<QJsonObject> m_published;
    QStringList m_indexed;
    QStringList m_removed;
};

// A clock that stands still until a test moves it.
class TestClock {
public:
    TestClock()
    {
        Clock::setNowProvider([this] {
            std::lock_guard guard(m_mutex);
            return m_now;
        });
    }
    ~TestClock() { Clock::reset(); }
    void set(const QDateTime& now)
    {
        std::lock_guard guard(m_mutex);
        m_now = now;
    }
    void advance(qint64 ms)
    {
        std::lock_guard guard(m_mutex);
        m_now = m_now.addMSecs(ms);
    }
    QDateTime now() const
    {
        std::lock_guard guard(m_mutex);
        return m_now;
    }

private:
    mutable std::mutex m_mutex;
    // In the past on purpose: nothing the manager does may depend on file
    // times agreeing with this clock (the image clean-up reads the file
    // system's own time).
    QDateTime m_now = QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30, 400), Qt::UTC);
};

// Counts posts of one notification while it lives.
class NotificationCounter {
public:
    explicit NotificationCounter(const QString& name)
        : m_token(NotificationCenter::shared().addObserver(name, [this](const QVariantMap&) { ++count; }))
    {
    }
    ~NotificationCounter() { NotificationCenter::shared().removeObserver(m_token); }
    int count = 0;

private:
    NotificationCenter::Token m_token;
};

class ClipboardManagerFixture {
public:
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
    std::unique_ptr<TestClock> clock;
    // Made anew for every test; outlives the test's managers.
    std::unique_ptr<RecordingEffects> effects;

    // The start of every test: sync pushes go out at once, settings are the
    // defaults, the clock stands at its start, the store is new and migrated
    // and the pasteboard holds nothing.
    void startTest()
    {
        SyncService::shared().pushDebounceIntervalMs = 0;
        UserDefaults::shared().resetForTesting();
        clock = std::make_unique<TestClock>();
        effects = std::make_unique<RecordingEffects>();
        openDatabase();
        pasteboard = FakePasteboard();
    }

    // The end of every test, once its managers are gone.
    void endTest()
    {
        pool.reset();
        clock.reset();
        effects.reset();
    }

    // A fresh migrated database; `migrated` false leaves it without tables,
    // so that every access of the manager fails as a broken store would.
    void openDatabase(bool migrated = true)
    {
        pool = migrated ? TestDatabase::migratedPool(QStringLiteral("clipboard"))
                        : TestDatabase::emptyPool(QStringLiteral("clipboard"));
    }

    std::unique_ptr<ClipboardManager> makeManager()
    {
        auto manager = std::make_unique<ClipboardManager>(*pool, pasteboard, *effects);
        // The launch clean-up runs on the write queue; let it finish so that
        // it never races a test's own image files.
        manager->drainWrites();
        TestEnvironment::drainMainQueue();
        return manager;
    }

    // Waits for the stored writes, what they handed to the main thread (sync
    // pushes, deliveries) and the search index.
    static void settle(ClipboardManager& manager)
    {
        manager.drainWrites();
        TestEnvironment::drainMainQueue();
        SpotlightIndex::shared().waitUntilIdle();
    }

    std::vector<EventRecord> clipboardRows()
    {
        return pool->read([](Database& db) {
            return Records::fetchAll<EventRecord>(db, QStringLiteral("channel = ?"), {EventRecord::clipboardChannel},
                                                  QStringLiteral("rowid"));
        });
    }

    std::optional<EventRecord> row(const QUuid& id)
    {
        return pool->read([&](Database& db) { return EventRecord::fetchById(db, UUIDString::string(id)); });
    }

    std::vector<EventOpRecord> operations(const QUuid& id)
    {
        return pool->read([&](Database& db) {
            return Records::fetchAll<EventOpRecord>(db, QStringLiteral("eventId = ?"), {UUIDString::string(id)},
                                                    QStringLiteral("rowid"));
        });
    }

    static QJsonObject payloadObject(const EventOpRecord& op)
    {
        return QJsonDocument::fromJson(op.payload.value_or(QString()).toUtf8()).object();
    }

    static QString text(const ClipboardItemPtr& item) { return item ? item->content().toString() : QString(); }

    static QStringList texts(const std::vector<ClipboardItemPtr>& items)
    {
        QStringList result;
        for (const auto& item : items)
            result << text(item);
        return result;
    }

    static int firedPushes() { return SyncService::shared().firedPushCount(); }

    static QByteArray logText() { return TestFiles::logText(); }

    static std::optional<SearchableItem> spotlightEntry(const QString& eventId)
    {
        SpotlightIndex::shared().waitUntilIdle();
        return SpotlightIndex::shared().entry(QStringLiteral("clipboard-") + eventId);
    }

    static QImage picture(QColor colour, int size = 8)
    {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(colour);
        return image;
    }
};
