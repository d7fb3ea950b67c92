#pragma once

// What the password change and device-key tests start from: the fake service
// on loopback with a signed-in session, the real content key manager over
// the keychain layer's in-memory stores (few PBKDF2 rounds), a real migrated
// SQLite history holding sealed texts, and a queue of key changes of the
// test's own.

#include "FakePasteboard.h"
#include "FakeService.h"
#include "LogMark.h"
#include "ServiceTestSetup.h"
#include "TestDatabase.h"
#include "TestEventRows.h"
#include "TestKeychains.h"
#include "Clipboard/ClipboardManager.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Keys/E2EEManager.h"
#include "Keys/KeychainKeyStore.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Crypto.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "SettingsPages/KeyChangeQueue.h"
#include "SettingsPages/KeyChangeServices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>
#include <atomic>
#include <memory>

class KeyChangeFixture {
public:
    inline static const QString saltPath = QStringLiteral("/api/auth/e2ee-salt/");
    inline static const QString changePath = QStringLiteral("/api/auth/change-password/");
    inline static const QString keyVersionDefault = QStringLiteral("pro.korvinta.Quarvelline.e2ee.keyVersion");
    inline static const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");

    std::unique_ptr<FakeService> service;
    std::unique_ptr<DatabasePool> pool;
    FakePasteboard pasteboard;
    std::unique_ptr<ClipboardManager> history;
    std::unique_ptr<E2EEManager> keys;
    std::unique_ptr<KeyChangeQueue> queue;
    std::atomic<int> syncStarts{0};

    static void prepareProcess() { ServiceTestSetup::installSigningKey(); }

    void startTest()
    {
        TestKeychains::resetAt(QDateTime(QDate(2026, 5, 1), QTime(8, 0), QTimeZone::utc()));
        service = ServiceTestSetup::startSignedIn(7);
        service->setJSON(saltPath, R"({"salt":")" + Base64::encode(salt).toLatin1() + R"("})");
        service->setJSON(changePath, R"({"detail":"Password changed"})");
        pool = TestDatabase::migratedPool(QStringLiteral("keys"));
        history = std::make_unique<ClipboardManager>(*pool, pasteboard);
        history->drainWrites();
        keys = makeKeys();
        queue = std::make_unique<KeyChangeQueue>();
        syncStarts = 0;
    }

    void endTest()
    {
        if (queue)
            queue->drain();
        queue.reset();
        history.reset();
        keys.reset();
        pool.reset();
        ServiceTestSetup::stopService(service);
        TestKeychains::vault().setAddStatus(KeychainStatus::success);
        TestKeychains::login().setAddStatus(KeychainStatus::success);
        Clock::reset();
    }

    static std::unique_ptr<E2EEManager> makeKeys()
    {
        auto manager = std::make_unique<E2EEManager>(
            std::make_unique<KeychainKeyStore>(VaultRouter(E2EEManager::keychainService)), UserDefaults::shared());
        manager->pbkdf2Iterations = 10;
        return manager;
    }

    KeyChangeServices services()
    {
        return {*keys, *history, APIClient::shared(), [this] { ++syncStarts; }};
    }

    QByteArray passwordKey(const QString& password) { return keys->deriveKey(password, salt)->toByteArray(); }

    // A password-key account whose content key comes from `password`.
    void signedInWithPassword(const QString& password)
    {
        QVERIFY(keys->deriveAndStoreKey(password, salt));
        QCOMPARE(keys->keyVersion(), qint64(1));
    }

    // A password-key account of "pass-one" whose history holds `texts`
    // sealed as this machine seals them (rows "A", "B", …); the rows as
    // stored.
    QStringList passwordAccountHolding(const QStringList& texts)
    {
        signedInWithPassword(QStringLiteral("pass-one"));
        char id = 'A';
        for (const QString& text : texts)
            insertRow(QString(QChar(id++)), *keys->encryptString(text));
        return storedTexts();
    }

    static void refuseKeychainWrites()
    {
        TestKeychains::vault().setAddStatus(KeychainStatus::io);
        TestKeychains::login().setAddStatus(KeychainStatus::io);
    }

    // The stored content key, as the keychain holds it.
    static std::optional<QByteArray> storedKey(const QString& account = QStringLiteral("encryptionKey"))
    {
        const KeychainRead answer = VaultRouter(E2EEManager::keychainService).read(account);
        return answer.isFound() ? std::optional<QByteArray>(answer.bytes()) : std::nullopt;
    }
    static std::optional<QByteArray> bytesOf(const std::optional<SecureBytes>& key)
    {
        return key ? std::optional<QByteArray>(key->toByteArray()) : std::nullopt;
    }

    // `text` sealed under `key` with `prefix`, as content of an earlier
    // password change ("e2ee:v2:") or of the password key ("e2ee:v1:").
    static QString sealed(const QString& prefix, const QString& text, const QByteArray& key)
    {
        return prefix + Base64::encode(*Crypto::aesGcmSeal(key, text.toUtf8()));
    }

    // A row holding `content` and the same text sealed in "_encrypted".
    void insertRow(const QString& id, const QString& content, const std::optional<QString>& sealedMetadata = {})
    {
        EventRecord record = TestEventRows::clipboardRow(QStringLiteral("text"), content);
        record.id = id;
        record.metadata = sealedMetadata
                              ? QString::fromUtf8(QJsonDocument(QJsonObject{{"_encrypted", *sealedMetadata}})
                                                      .toJson(QJsonDocument::Compact))
                              : QStringLiteral("{}");
        pool->write([&](Database& db) { Records::insert(db, record); });
    }

    std::vector<EventRecord> rows()
    {
        return pool->read(
            [](Database& db) { return Records::fetchAll<EventRecord>(db, {}, {}, QStringLiteral("rowid")); });
    }

    // Every row's content and sealed metadata as this machine opens them now.
    QStringList openedTexts()
    {
        QStringList texts;
        for (const EventRecord& row : rows()) {
            texts << keys->decryptString(row.content.value_or(QString())).value_or(QStringLiteral("<locked>"));
            const QJsonValue metadata = row.metadataObject().value("_encrypted");
            if (metadata.isString())
                texts << keys->decryptString(metadata.toString()).value_or(QStringLiteral("<locked>"));
        }
        return texts;
    }

    QStringList storedTexts()
    {
        QStringList texts;
        for (const EventRecord& row : rows())
            texts << row.content.value_or(QString()) << row.metadata;
        return texts;
    }

    // The reply's arguments once the run finished; the test's loop keeps
    // turning meanwhile, as the page's would.
    static QJsonArray replyOf(QFuture<QJsonArray> future)
    {
        if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60'000))
            return {QStringLiteral("unfinished")};
        return KeyChangeQueue::result(future);
    }

    QStringList requestPaths() const
    {
        QStringList paths;
        for (const FakeService::Request& request : service->requests())
            paths << request.path;
        return paths;
    }

    // A database that refuses to update the row `id`, after others were
    // rewritten in the same write.
    void refuseUpdatesOf(const QString& id)
    {
        pool->write([&](Database& db) {
            db.execute(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON event WHEN OLD.id = '%1' BEGIN "
                                      "SELECT RAISE(ABORT, 'refused'); END")
                           .arg(id));
        });
    }
};
