/*
 * Checks what a settings page hears, what the service is asked and what is logged when the vault
 * is switched, its state is read, missing images are counted or the device identity is reported. A
 * test scripts the fake service's answers, starts an action and waits until a reply or log line
 * arrives. Replies land in one page log, which also takes the engine's syncing states, so the
 * order of re-push and reply can be compared. Several tests then settle the engine and the main
 * queue before comparing, so that a late second reply would show.
 */
#include "../Sync/SettledEngine.h"
#include "CloudSyncPageFixture.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "FakeService.h"
#include "Keys/DeviceIdentity.h"
#include "Keys/E2EEManager.h"
#include "Keys/KeychainItemStore.h"
#include "Keys/MemoryItemStore.h"
#include "Keys/PresenceGate.h"
#include "LogMark.h"
#include "Platform/Base64.h"
#include "Platform/Crypto.h"
#include "Platform/KeychainStatus.h"
#include "Platform/MemoryRawKeychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "ServiceTestSetup.h"
#include "SettingsPages/IdentityReport.h"
#include "SettingsPages/PageReply.h"
#include "SettingsPages/VaultActions.h"
#include "TestDatabase.h"
#include "TestEventRows.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>

#include <atomic>

// The account page's vault switch and report, the image restore and the
// identity report: the real service client against the fake service on
// loopback, the real sync engine over a migrated SQLite file, the real
// content-key manager and device identity over the in-memory keychains,
// and the owner check answered by a scripted evaluator.
namespace {

const QString kSettings = QStringLiteral("/api/sync/settings/");
const QString kStats = QStringLiteral("/api/vault/stats/");
// The start of the log line that marks a queued re-push; tests filter by it and leave the text
// after it unchecked.
const QString kRePushed = QStringLiteral("Re-push queued: ");
// An upper bound in milliseconds, 15 seconds: the waiting macros return as soon as their condition
// holds, so a passing test does not spend it.
constexpr int kWaitMs = 15'000;

// What the page heard, in order, and (shared with the engine's state
// observer) what happened in between.
struct PageLog {
    // One call the page received: the name of the page function and the arguments passed to it.
    struct Heard {
        QString function;
        QJsonArray arguments;
    };
    QList<Heard> heard;
    // Replies appear here as "reply vaultState" and the engine's state changes as "syncing", in
    // the order in which they happened.
    QStringList timeline;

    QStringList functions() const
    {
        QStringList names;
        for (const Heard& one : heard)
            names << one.function;
        return names;
    }
};

// An image row with a chosen id and file path; std::nullopt stands for a row that has no path at
// all.
EventRecord imageRow(const QString& id, std::optional<QString> path)
{
    EventRecord event = TestEventRows::clipboardRow(QStringLiteral("image"), std::nullopt, std::move(path));
    event.id = id;
    event.contentType = QStringLiteral("image");
    event.sourceDevice = QStringLiteral("mac-A");
    // The millisecond time is derived from the row's own creation time, so the two fields agree.
    event.createdMs = event.createdAt.toMSecsSinceEpoch();
    return event;
}

// Reads through to a real in-memory store and notes the threads it was
// read on: the identity report must not block the main thread.
class ThreadNotingStore : public MemoryItemStore {
public:
    // Set once a read happens on the main thread and not cleared again, so one such read among
    // many is enough to fail the test. Atomic because reads may come from another thread than the
    // one that checks.
    std::atomic<bool> readOnMain{false};
    std::atomic<int> reads{0};

    KeychainRead read(const QString& account) override
    {
        ++reads;
        // The application object lives in the main thread, so its thread is the one to compare
        // with.
        if (QThread::currentThread() == qApp->thread())
            readOnMain = true;
        return MemoryItemStore::read(account);
    }
};

// JSON without added white space, used as the body of a fake answer.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and for a data-driven one around
// each row, so every row starts with a fresh service, engine, database and page log. The fields
// are declared here because the slots and helpers share them.
class TestVaultActions : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;
    // Shared with the evaluator factory, so a test can set the owner's answer beforehand and read
    // the reasons asked for afterwards.
    std::shared_ptr<ScriptedPresence> m_owner;
    // Stands in for the open settings page; destroying it is how a test closes the page.
    std::unique_ptr<QObject> m_page;
    std::unique_ptr<SettledEngine> m_engine;
    // The engine holds a plain pointer to this pool, so the pool has to outlive the engine.
    std::unique_ptr<DatabasePool> m_media;
    PageLog m_log;
    quint64 m_stateObserver = 0;

    // A fresh reply channel tied to the current page object. Whatever is delivered through it goes
    // into the page log twice: with its arguments in the list of calls, and by name in the
    // timeline.
    PageReply reply()
    {
        return PageReply(m_page.get(), [this](const QString& function, const QJsonArray& arguments) {
            m_log.heard.append({function, arguments});
            m_log.timeline << QStringLiteral("reply ") + function;
        });
    }

    // Built anew for each call and gone at the end of the calling statement, so the tests also
    // show that an action finishes after the object that started it is destroyed.
    VaultActions actions() { return VaultActions(reply(), APIClient::shared(), *m_engine, E2EEManager::shared()); }

    // Gives the key manager a random 32-byte content key, the condition for turning the vault on.
    // Tests that leave this out run with encryption off.
    void loadContentKey()
    {
        const std::optional<SecureBytes> key = Crypto::randomSecret(32);
        QVERIFY(key && E2EEManager::shared().activateRandomKey(*key));
        QVERIFY(E2EEManager::shared().isEnabled());
    }

    // Requests as "METHOD path", in arrival order.
    QStringList requestLines() const
    {
        QStringList lines;
        // Paths other than the two vault ones are left out, so whatever else the engine sends
        // during a re-push does not disturb the exact comparison of lists.
        for (const FakeService::Request& request : m_service->requests())
            if (request.path == kSettings || request.path == kStats)
                lines << QString::fromLatin1(request.method) + u' ' + request.path;
        return lines;
    }

    // Waits until the main queue has nothing left that could still reach the page.
    void settle()
    {
        // The leading :: picks the free function; without it the name would find this member,
        // which takes no arguments. The engine comes first, since finishing its work can still put
        // replies on the main queue, which the next line then drains.
        QVERIFY(::settle(*m_engine, kWaitMs));
        TestEnvironment::drainMainQueue(200);
    }

private slots:
    void initTestCase() { ServiceTestSetup::installSigningKey(); }

    void init()
    {
        // The defaults are cleared before the device id is stored, otherwise the reset would wipe
        // it. The identity tests expect this same id in their reports.
        UserDefaults::shared().resetForTesting();
        TestKeychains::reset();
        UserDefaults::shared().set(QStringLiteral("SyncDeviceID"), QStringLiteral("mac-VAULT001"));
        m_service = ServiceTestSetup::startSignedIn(7);
        m_owner = std::make_shared<ScriptedPresence>();
        // The factory hands out the same scripted evaluator for each check, so the reasons of a
        // whole test collect in one place.
        PresenceGate::setEvaluatorFactory([owner = m_owner] { return owner; });
        m_page = std::make_unique<QObject>();
        m_log = {};
        m_engine = std::make_unique<SettledEngine>();
        m_media = TestDatabase::migratedPool(QStringLiteral("vault-media"));
        // Set before any test starts an action, because the image count reads its rows from this
        // database.
        m_engine->mediaDatabase = m_media.get();
        m_stateObserver = NotificationCenter::shared().addObserver(
            QString::fromLatin1(SyncService::stateDidChangeNotification), [this](const QVariantMap&) {
                // The notification tells of any state change; other states are dropped, so a
                // timeline entry means that a sync run was seen. The pointer check covers a
                // notification that arrives while there is no engine.
                if (m_engine && m_engine->state().kind == SyncService::State::Kind::syncing)
                    m_log.timeline << QStringLiteral("syncing");
            });
    }

    void cleanup()
    {
        // Work still under way is finished first, while the engine, database, page and service it
        // uses exist. The observer goes next, before the engine it looks at, and the engine before
        // the database it points to.
        settle();
        NotificationCenter::shared().removeObserver(m_stateObserver);
        m_engine.reset();
        m_media.reset();
        m_page.reset();
        PresenceGate::setEvaluatorFactory({});
        // The key manager is shared by the whole process, so a key loaded by one test would
        // otherwise leave encryption on for the next.
        E2EEManager::shared().forgetAccountKeys();
        ServiceTestSetup::stopService(m_service);
    }

    // The service's settings with the statistics merged in reach the page
    // as they came, texts any script would choke on included.
    void vaultStatePassesTheServiceObject_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("stats");
        QTest::addColumn<QJsonObject>("expected");
        // Two keys from each answer end up side by side in one object of four.
        QTest::newRow("settings and stats")
            << QByteArray(R"({"keep_backup":true,"retention_days":30})") << QByteArray(R"({"events":12,"bytes":4096})")
            << QJsonObject{{"keep_backup", true}, {"retention_days", 30}, {"events", 12}, {"bytes", 4096}};
        // Statistics that are valid JSON but an array add nothing, and the settings still reach
        // the page by themselves.
        QTest::newRow("stats not an object") << QByteArray(R"({"keep_backup":false})") << QByteArray("[1,2]")
                                             << QJsonObject{{"keep_backup", false}};
        // Quotes, a backslash, a line break, the U+2028 line separator and a closing script tag
        // would each break a reply pasted carelessly into script text. The number 1e308 lies close
        // to the largest double and must come through unchanged.
        const QString awkward = QStringLiteral("it's \\ \"x\"\nline\u2028</script><b>");
        QTest::newRow("awkward texts")
            << compact({{"note", awkward}}) << compact({{"label", awkward}, {"huge", 1e308}})
            << QJsonObject{{"note", awkward}, {"label", awkward}, {"huge", 1e308}};
    }

    void vaultStatePassesTheServiceObject()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, stats);
        QFETCH(QJsonObject, expected);
        m_service->setJSON(kSettings, settings);
        m_service->setJSON(kStats, stats);

        actions().getVaultState();
        QTRY_COMPARE_WITH_TIMEOUT(m_log.heard.size(), 1, kWaitMs);
        QCOMPARE(m_log.heard[0].function, QStringLiteral("vaultState"));
        // The expected array has one element, the merged object, so an extra argument would fail
        // here too.
        QCOMPARE(m_log.heard[0].arguments, QJsonArray{expected});
        // Pins the order as well: the settings are asked for first, the statistics second, once
        // each.
        QCOMPARE(requestLines(), (QStringList{"GET " + kSettings, "GET " + kStats}));
    }

    // A refused or unreadable answer, or no service at all: one log line,
    // nothing for the page.
    void vaultStateFailureIsOnlyLogged_data()
    {
        QTest::addColumn<int>("settingsStatus");
        QTest::addColumn<QByteArray>("settingsBody");
        QTest::addColumn<int>("statsStatus");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("logged");
        QTest::newRow("settings refused") << 500 << QByteArray("it's down") << 200 << false
                                          << "Server error 500: it's down";
        // The statistics body is fixed to {} in the test, which is why the expected text ends in
        // it.
        QTest::newRow("stats refused") << 200 << QByteArray("{}") << 503 << false << "Server error 503: {}";
        // The service client's own texts for a body that is no JSON and a
        // transfer that failed.
        QTest::newRow("settings not JSON") << 200 << QByteArray("<html>") << 200 << false << "illegal value";
        QTest::newRow("no service") << 200 << QByteArray("{}") << 200 << true << "Connection refused";
    }

    void vaultStateFailureIsOnlyLogged()
    {
        QFETCH(int, settingsStatus);
        QFETCH(QByteArray, settingsBody);
        QFETCH(int, statsStatus);
        QFETCH(bool, refused);
        QFETCH(QString, logged);
        // The fake service answers by path with the body and status set here; the refused row
        // replaces the address afterwards, so these answers are then not reached.
        m_service->setJSON(kSettings, settingsBody, settingsStatus);
        m_service->setJSON(kStats, "{}", statsStatus);
        if (refused)
            ServiceTestSetup::serveFrom(FakeService::refusingURL().toString());
        const LogMark log;

        actions().getVaultState();
        const QString prefix = QStringLiteral("[CloudSync] vault state failed: ");
        // Since the page is to hear nothing, the log line is the sign that the request has failed.
        // Settling afterwards gives a second line or a stray reply time to appear before the count
        // is checked.
        QTRY_VERIFY_WITH_TIMEOUT(!log.messages().filter(prefix).isEmpty(), kWaitMs);
        settle();
        const QStringList lines = log.messages().filter(prefix);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0], prefix + logged);
        QVERIFY(m_log.heard.isEmpty());
    }

    // Only the boolean true turns the vault on.
    void turnsOn_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<bool>("on");
        QTest::newRow("true") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", true}} << true;
        QTest::newRow("false") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", false}} << false;
        QTest::newRow("missing") << QJsonObject{{"action", "setVaultEnabled"}} << false;
        QTest::newRow("text true") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", "true"}} << false;
        QTest::newRow("number 1") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", 1}} << false;
        QTest::newRow("null") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", QJsonValue()}} << false;
        // An object that itself contains "enabled": true must not count as true; the value is not
        // searched for a nested flag.
        QTest::newRow("object") << QJsonObject{{"enabled", QJsonObject{{"enabled", true}}}} << false;
    }

    void turnsOn()
    {
        QFETCH(QJsonObject, body);
        QFETCH(bool, on);
        // Called on the class without an instance, so the decision depends on the request body and
        // not on the service, the engine or the keys.
        QCOMPARE(VaultActions::turnsOn(body), on);
    }

    // Without a content key the vault stays off: the page hears why at
    // once, and nothing is asked or sent.
    void turningOnWithoutAKeyIsRefusedAtOnce()
    {
        QVERIFY(!E2EEManager::shared().isEnabled());
        actions().setVaultEnabled({{"action", "setVaultEnabled"}, {"enabled", true}});
        // Compared without waiting: the refusal has to be there when the call returns. The later
        // settling and second count show that nothing follows it.
        QCOMPARE(m_log.heard.size(), 1);
        QCOMPARE(m_log.heard[0].function, QStringLiteral("vaultError"));
        QCOMPARE(m_log.heard[0].arguments, QJsonArray{VaultActions::needsEncryption});
        settle();
        QCOMPARE(m_log.heard.size(), 1);
        QVERIFY(m_service->requests().isEmpty());
        // The owner was not asked either, so the missing key is noticed before any confirmation.
        QVERIFY(m_owner->reasons.isEmpty());
    }

    // On: no owner check, the switch, the full re-push, then the state
    // afresh. Off (whatever is not the boolean true): the owner confirms,
    // the switch, the state afresh, no re-push.
    void switchChangesTheServiceSetting_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<bool>("on");
        QTest::newRow("on") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", true}} << true;
        QTest::newRow("off") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", false}} << false;
        // A missing or wrongly typed value takes the whole turning-off path, owner check included,
        // and the request sent carries a real false.
        QTest::newRow("enabled missing") << QJsonObject{{"action", "setVaultEnabled"}} << false;
        QTest::newRow("enabled a text") << QJsonObject{{"action", "setVaultEnabled"}, {"enabled", "true"}} << false;
    }

    void switchChangesTheServiceSetting()
    {
        QFETCH(QJsonObject, body);
        QFETCH(bool, on);
        loadContentKey();
        // One answer serves both the PUT and the GET on this path, so the fresh state shows the
        // value just switched to.
        m_service->setJSON(kSettings, compact({{"keep_backup", on}}));
        m_service->setJSON(kStats, R"({"events":3})");
        const LogMark log;

        actions().setVaultEnabled(body);
        QTRY_COMPARE_WITH_TIMEOUT(m_log.heard.size(), 1, kWaitMs);
        settle();

        QCOMPARE(m_log.functions(), QStringList{"vaultState"});
        // For the "on" row this is {"keep_backup": true, "events": 3}: the settings answer joined
        // with the statistics.
        QCOMPARE(m_log.heard[0].arguments, (QJsonArray{QJsonObject{{"keep_backup", on}, {"events", 3}}}));
        QCOMPARE(requestLines(), (QStringList{"PUT " + kSettings, "GET " + kSettings, "GET " + kStats}));
        // The list compared above has the PUT ahead of the GET on this path, so the first request
        // is the switch itself.
        const FakeService::Request put = m_service->requests(kSettings).first();
        QCOMPARE(QJsonDocument::fromJson(put.body).object(), (QJsonObject{{"keep_backup", on}}));
        QCOMPARE(put.header("Authorization"), "Token " + m_service->accessToken().toUtf8());
        if (on) {
            QVERIFY(m_owner->reasons.isEmpty());
            // The sync run starts before the page gets its fresh state, and the exact list also
            // shows a single run and a single reply.
            QCOMPARE(m_log.timeline, (QStringList{"syncing", "reply vaultState"}));
            QCOMPARE(log.messages().filter(kRePushed).size(), 1);
        } else {
            // One reason in the list means that the owner was asked once, with the text for
            // turning the vault off.
            QCOMPARE(m_owner->reasons, QStringList{PresenceGate::reasonText(PresenceGate::Action::vaultOff)});
            QCOMPARE(m_log.timeline, QStringList{"reply vaultState"});
            QVERIFY(log.messages().filter(kRePushed).isEmpty());
        }
    }

    // Declined: the fixed reply, then the unchanged state; the service's
    // setting is not touched. Turning off needs no content key.
    void declinedTurningOffChangesNothing()
    {
        // The script confirms unless told otherwise, as the "off" rows of the switch test rely on;
        // here the owner declines. No content key is loaded, which shows that the key check does
        // not stand in the way of turning off.
        m_owner->confirms = false;
        m_service->setJSON(kSettings, R"({"keep_backup":true})");
        m_service->setJSON(kStats, "{}");
        const LogMark log;

        actions().setVaultEnabled({{"action", "setVaultEnabled"}, {"enabled", false}});
        QTRY_COMPARE_WITH_TIMEOUT(m_log.heard.size(), 2, kWaitMs);
        settle();
        QCOMPARE(m_log.functions(), (QStringList{"vaultError", "vaultState"}));
        QCOMPARE(m_log.heard[0].arguments, QJsonArray{VaultActions::notConfirmed});
        QCOMPARE(m_log.heard[1].arguments, (QJsonArray{QJsonObject{{"keep_backup", true}}}));
        // No PUT among the requests: the service was asked for its state and not told to change
        // it.
        QCOMPARE(requestLines(), (QStringList{"GET " + kSettings, "GET " + kStats}));
        QVERIFY(log.messages().contains("[PresenceGate] vaultOff: not confirmed"));
    }

    // A refused switch: its text for the page exactly (quotes, backslashes
    // and line breaks of the service's body too), nothing logged, no
    // re-push, no fresh state.
    void refusedSwitchReportsTheError_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("on, refused") << true << 500 << QByteArray("it's \\ down\n</script>")
                                     << "Server error 500: it's \\ down\n</script>";
        QTest::newRow("off, refused") << false << 403 << QByteArray("no") << "Server error 403: no";
        // A 200 status is not enough: a body that cannot be parsed counts as a failed switch, so
        // no re-push follows even though the service answered.
        QTest::newRow("on, answer not JSON") << true << 200 << QByteArray("ok") << "illegal value";
    }

    void refusedSwitchReportsTheError()
    {
        QFETCH(bool, on);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        loadContentKey();
        // No statistics answer is set, because after a failed switch the state is not fetched.
        m_service->setJSON(kSettings, body, status);
        const LogMark log;

        actions().setVaultEnabled({{"action", "setVaultEnabled"}, {"enabled", on}});
        QTRY_COMPARE_WITH_TIMEOUT(m_log.heard.size(), 1, kWaitMs);
        settle();
        QCOMPARE(m_log.functions(), QStringList{"vaultError"});
        QCOMPARE(m_log.heard[0].arguments, QJsonArray{text});
        QCOMPARE(requestLines(), QStringList{"PUT " + kSettings});
        // Checked in both directions: a refused "on" must not start the re-push that a successful
        // one would.
        QVERIFY(!m_log.timeline.contains("syncing"));
        QCOMPARE(log.messages().filter("[CloudSync]"), QStringList());
    }

    // A page closed meanwhile hears nothing; the re-push the service's
    // switch calls for still runs.
    void closedPageHearsNothing()
    {
        loadContentKey();
        m_service->setJSON(kSettings, R"({"keep_backup":true})");
        m_service->setJSON(kStats, "{}");
        const LogMark log;

        // Four actions are started back to back, so the page goes away while their work is still
        // outstanding. This one needs the content key loaded above; without it the refusal would
        // reach the page at once.
        actions().setVaultEnabled({{"action", "setVaultEnabled"}, {"enabled", true}});
        actions().getVaultState();
        actions().restoreImages();
        IdentityReport::send(reply(), DeviceIdentity::shared());
        m_page.reset();

        QTRY_COMPARE_WITH_TIMEOUT(log.messages().filter(kRePushed).size(), 1, kWaitMs);
        // At least two requests on this path: the switch's PUT and the GET of the separate state
        // request. Waiting for them shows that the work went on without a page.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->requests(kSettings).size() >= 2, kWaitMs);
        settle();
        // Background work is waited for before the main queue is drained, because a finishing task
        // may still post its reply there; the other order could miss it.
        QVERIFY(Dispatch::waitForGlobalWork(kWaitMs));
        TestEnvironment::drainMainQueue(500);
        QVERIFY(m_log.heard.isEmpty());
    }

    // The number of image rows whose file is missing here: none, or those
    // without a path or with a path that leads nowhere.
    void restoreImagesReportsTheCount_data()
    {
        QTest::addColumn<int>("missing");
        QTest::newRow("nothing missing") << 0;
        QTest::newRow("three missing") << 3;
    }

    void restoreImagesReportsTheCount()
    {
        QFETCH(int, missing);
        // An image's file is one of the images folder's.
        QVERIFY(QDir().mkpath(ClipboardPersistence::imagesDirectory()));
        // The folder has to exist first, since a temporary file cannot be created in a missing
        // one. The file is removed when this object goes out of scope, so it stays present for the
        // whole count.
        QTemporaryFile present(ClipboardPersistence::imagesDirectory() + QStringLiteral("/XXXXXX.png"));
        QVERIFY(present.open());
        m_media->write([&](Database& db) {
            // This row is there in both cases, so an expected count of 0 means that an existing
            // file was looked at and not counted.
            Records::insert(db, imageRow(QStringLiteral("here"), present.fileName()));
            for (int n = 0; n < missing; ++n)
                Records::insert(db, imageRow(QStringLiteral("gone-%1").arg(n),
                                             n % 2 ? std::nullopt : std::optional(QStringLiteral("/nowhere/x.png"))));
        });

        actions().restoreImages();
        QTRY_COMPARE_WITH_TIMEOUT(m_log.heard.size(), 1, kWaitMs);
        QCOMPARE(m_log.heard[0].function, QStringLiteral("restoreImagesResult"));
        QCOMPARE(m_log.heard[0].arguments, QJsonArray{missing});
    }

    // A new Mac's first report makes its identity; the keychain is read off
    // the main thread, and the report names the keys it made.
    void identityReportIsBuiltOffTheMainThread()
    {
        // The identity takes ownership of the store; the plain pointer is kept to read the
        // counters and is valid as long as the identity lives.
        auto* store = new ThreadNotingStore;
        DeviceIdentity identity(std::unique_ptr<KeyItemStore>(store), UserDefaults::shared(), [] {});

        IdentityReport::send(reply(), identity);
        QTRY_COMPARE_WITH_TIMEOUT(m_log.heard.size(), 1, kWaitMs);
        // Without this the next check would also pass if the keychain had not been read at all.
        // Both come before the test's own calls on the identity, which run on the main thread and
        // could add reads there.
        QVERIFY(store->reads > 0);
        QVERIFY(!store->readOnMain);

        QCOMPARE(m_log.heard[0].function, QStringLiteral("identityState"));
        const QJsonObject report = m_log.heard[0].arguments.at(0).toObject();
        QCOMPARE(m_log.heard[0].arguments.size(), 1);
        // QJsonObject gives its keys sorted, so the list is alphabetical and a missing or extra
        // field fails the comparison.
        QCOMPARE(report.keys(), (QStringList{"device_id", "ed25519_pk", "fingerprint", "x25519_pk"}));
        QCOMPARE(report["device_id"].toString(), QStringLiteral("mac-VAULT001"));
        QCOMPARE(report["fingerprint"].toString(), *identity.fingerprint());
        // Five pairs of lower-case hex digits with single spaces between them, in the form "0a 1b
        // 2c 3d 4e", 14 characters in all.
        QVERIFY(QRegularExpression("^([0-9a-f]{2} ){4}[0-9a-f]{2}$").match(report["fingerprint"].toString()).hasMatch());
        // Decoding gives an optional, so text that is not valid Base64 fails here as well as a key
        // that differs from the identity's own.
        QCOMPARE(Base64::decode(report["ed25519_pk"].toString()), std::optional(identity.signingKey().publicKey()));
        QCOMPARE(Base64::decode(report["x25519_pk"].toString()), std::optional(identity.agreementKey().publicKey()));
        QCOMPARE(identity.signingKey().publicKey().size(), 32);
        QCOMPARE(identity.agreementKey().publicKey().size(), 32);
    }

    // A signing key the keychain will not give: an empty key, "identity
    // unavailable" for the fingerprint, and still a report.
    void unreadableSigningKeyStillReports()
    {
        DeviceIdentity identity(std::make_unique<KeychainItemStore>(DeviceIdentity::service), UserDefaults::shared(),
                                [] {});
        // Fetched while the keychain still answers. The report below has to carry this same key
        // although reads fail by then; the signing key has not been asked for yet and so comes out
        // empty.
        const QByteArray agreement = identity.agreementKey().publicKey();
        TestKeychains::login().setReadStatus(KeychainStatus::interactionNotAllowed);
        // Both keychains refuse, so the signing key cannot be had from either one.
        TestKeychains::vault().setReadStatus(KeychainStatus::interactionNotAllowed);

        IdentityReport::send(reply(), identity);
        QTRY_COMPARE_WITH_TIMEOUT(m_log.heard.size(), 1, kWaitMs);
        const QJsonObject report = m_log.heard[0].arguments.at(0).toObject();
        // The whole object is compared: the fields that need no signing key keep their values, and
        // the empty key is a present field with empty text, not a missing one.
        QCOMPARE(report, (QJsonObject{{"device_id", "mac-VAULT001"},
                                      {"fingerprint", IdentityReport::unavailable},
                                      {"ed25519_pk", ""},
                                      {"x25519_pk", Base64::encode(agreement)}}));
        TestKeychains::login().setReadStatus(std::nullopt);
        TestKeychains::vault().setReadStatus(std::nullopt);
    }
};

// The generated moc code is included after this line because the Q_OBJECT class is declared in a
// .cpp file and not in a header.
ZX_TEST_MAIN(TestVaultActions)
#include "TestVaultActions.moc"
