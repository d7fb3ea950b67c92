// One device of a multi-device sync test, as its own process: the sync
// engine, the session and the clipboard history are process-wide, so two
// devices need two processes. SyncDevice (SyncDevice.h) starts it with its
// own XDG folders, which hold its database, settings and media.
//
// Environment: ZX_SYNC_DEVICE_ID (the "SyncDeviceID" setting),
// ZX_SYNC_SERVER_URL (the "SyncServerURL" setting). Keys live in in-memory
// keychains, never the user's.
//
// It reads one command a line on stdin and answers each with one JSON line
// on stdout: {"ok": true, ...data} or {"ok": false, "error": text}. Commands
// run one after another; a command that waits for the engine answers when
// the engine reports it done.
//
//   signin <user> <password>   start | stop | state
//   copy <text>                image <file> | recording <file>
//   delete <id> | undelete <id>
//   lock <id> <password>       checkpassword <id> <password>
//   bus <id> <text>            (an item delivered by the clipboard bus)
//   newkey                     (a random key, version 2; answers its recovery code)
//   recover <code>             (the key moved here by its recovery code)
//   set <interval> <value>     (an interval the engine lets tests shorten)
//   push | pull | rows | quit

#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ClipboardManagerEffects.h"
#include "Database/DatabaseManager.h"
#include "Database/EventOpRecord.h"
#include "Database/EventRecord.h"
#include "Database/RecordMapping.h"
#include "Keys/E2EEManager.h"
#include "Keys/SessionKeychain.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/SecureBytes.h"
#include "Platform/Dispatch.h"
#include "Platform/Pasteboard.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Service/APIClient.h"
#include "Service/APIError.h"
#include "Service/AuthError.h"
#include "Service/AuthManager.h"
#include "Service/SyncConfiguration.h"
#include "Shell/ClipboardServices.h"
#include "Sync/SyncService.h"
#include "TestKeychains.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceCapture/VoiceRecording.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Reply = std::function<void(QJsonObject)>;

// The answers' stream: the process's stdout as it started. Everything else
// the process prints (the debug log writes to stdout) goes to stderr, so it
// never mixes with an answer line.
FILE* answers = stdout;

// Long enough for a loaded machine; a command that passes it answers with
// an error instead of leaving the test waiting.
constexpr int kCommandTimeoutMs = 60'000;
constexpr int kWatchIntervalMs = 10;

QJsonObject ok(QJsonObject data = {})
{
    data.insert(QStringLiteral("ok"), true);
    return data;
}

QJsonObject failure(const QString& error)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

QString describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AuthError& e) {
        return e.errorDescription();
    } catch (const APIError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString stateName(SyncService::State::Kind kind)
{
    switch (kind) {
    case SyncService::State::Kind::idle: return QStringLiteral("idle");
    case SyncService::State::Kind::syncing: return QStringLiteral("syncing");
    case SyncService::State::Kind::connected: return QStringLiteral("connected");
    case SyncService::State::Kind::offline: return QStringLiteral("offline");
    case SyncService::State::Kind::error: return QStringLiteral("error");
    }
    return {};
}

DatabasePool& pool()
{
    return DatabaseManager::shared().dbPool();
}

// The clipboard row a copy stored or moved to the front: the newest one.
QString newestClipboardId()
{
    return pool().read([](Database& db) {
        return db.fetchValue(QStringLiteral("SELECT id FROM event WHERE channel = ? AND isDeleted = 0 "
                                            "ORDER BY createdMs DESC, rowid DESC LIMIT 1"),
                             {EventRecord::clipboardChannel})
            .toString();
    });
}

qint64 unsyncedCount()
{
    return pool().read([](Database& db) {
        return db.fetchValue(QStringLiteral("SELECT (SELECT count(*) FROM event WHERE synced = 0) + "
                                            "(SELECT count(*) FROM eventOp WHERE synced = 0)"))
            .toLongLong();
    });
}

QJsonObject rowObject(const EventRecord& event)
{
    const auto hash = event.metaString(QStringLiteral("passwordHash"));
    return {{QStringLiteral("id"), event.id},
            {QStringLiteral("channel"), event.channel},
            {QStringLiteral("type"), event.type},
            {QStringLiteral("sourceDevice"), event.sourceDevice},
            {QStringLiteral("content"), event.content ? QJsonValue(*event.content) : QJsonValue()},
            {QStringLiteral("contentPath"), event.contentPath ? QJsonValue(*event.contentPath) : QJsonValue()},
            {QStringLiteral("isDeleted"), event.isDeleted},
            {QStringLiteral("isLocked"), event.metaBool(QStringLiteral("isLocked"))},
            {QStringLiteral("passwordHash"), hash ? QJsonValue(*hash) : QJsonValue()},
            {QStringLiteral("synced"), event.synced},
            {QStringLiteral("fileExists"), SyncService::hasMediaFile(event, VoicePersistence::audioDirectory())}};
}

class Driver : public QObject {
public:
    Driver()
    {
        m_commands = {
            {QStringLiteral("signin"), [this](const QStringList& a, const QString&, Reply r) { signIn(a, r); }},
            {QStringLiteral("start"), [this](const QStringList&, const QString&, Reply r) {
                 SyncService::shared().start();
                 r(state());
             }},
            {QStringLiteral("stop"), [this](const QStringList&, const QString&, Reply r) {
                 SyncService::shared().stop();
                 r(state());
             }},
            {QStringLiteral("state"), [this](const QStringList&, const QString&, Reply r) { r(state()); }},
            {QStringLiteral("copy"), [this](const QStringList&, const QString& rest, Reply r) {
                 if (rest.isEmpty())
                     return r(failure(QStringLiteral("copy needs a text")));
                 Pasteboard::general().writeString(rest);
                 copied(r);
             }},
            {QStringLiteral("image"), [this](const QStringList&, const QString& rest, Reply r) {
                 const QImage image(rest);
                 if (image.isNull())
                     return r(failure(QStringLiteral("not an image: ") + rest));
                 Pasteboard::general().writeImage(image);
                 copied(r);
             }},
            {QStringLiteral("recording"), [](const QStringList&, const QString& rest, Reply r) { storeRecording(rest, r); }},
            {QStringLiteral("delete"), [this](const QStringList& a, const QString&, Reply r) { deleteItem(a, r); }},
            {QStringLiteral("undelete"), [](const QStringList& a, const QString&, Reply r) { undelete(a, r); }},
            {QStringLiteral("lock"), [](const QStringList& a, const QString&, Reply r) {
                 if (a.size() != 2)
                     return r(failure(QStringLiteral("lock <id> <password>")));
                 ClipboardManager::shared().setPassword(QUuid(a[0]), a[1]).then(qApp, [r](bool stored) {
                     r(stored ? ok() : failure(QStringLiteral("password not stored")));
                 });
             }},
            {QStringLiteral("checkpassword"), [](const QStringList& a, const QString&, Reply r) {
                 if (a.size() != 2)
                     return r(failure(QStringLiteral("checkpassword <id> <password>")));
                 const bool accepted = pool().read([&a](Database& db) {
                     return ClipboardManager::checkPasswordInDatabase(db, QUuid(a[0]), a[1]);
                 });
                 r(ok({{QStringLiteral("accepted"), accepted}}));
             }},
            {QStringLiteral("bus"), [](const QStringList& a, const QString& rest, Reply r) {
                 if (a.size() < 2)
                     return r(failure(QStringLiteral("bus <id> <text>")));
                 const QString text = rest.mid(rest.indexOf(u' ') + 1);
                 SyncService::shared().handleClipboardBusMessage(
                     {{QStringLiteral("payload"),
                       QJsonObject{{QStringLiteral("id"), a[0]}, {QStringLiteral("content"), text},
                                   {QStringLiteral("type"), QStringLiteral("text")}}}});
                 r(ok());
             }},
            {QStringLiteral("newkey"), [](const QStringList&, const QString&, Reply r) {
                 E2EEManager& keys = E2EEManager::shared();
                 const std::optional<SecureBytes> key = keys.generateRandomKey();
                 if (!key || !keys.activateRandomKey(*key))
                     return r(failure(QStringLiteral("no new key")));
                 r(ok({{QStringLiteral("recoveryCode"), Base64::encode(key->view())}}));
             }},
            {QStringLiteral("recover"), [](const QStringList& a, const QString&, Reply r) {
                 if (a.size() != 1)
                     return r(failure(QStringLiteral("recover <code>")));
                 r(E2EEManager::shared().importRecoveryCode(a[0]) ? ok() : failure(QStringLiteral("code refused")));
             }},
            {QStringLiteral("set"), [](const QStringList& a, const QString&, Reply r) { setInterval(a, r); }},
            {QStringLiteral("push"), [this](const QStringList&, const QString&, Reply r) { push(r); }},
            {QStringLiteral("pull"), [](const QStringList&, const QString&, Reply r) {
                 SyncService::shared().performIncrementalSync([r] { r(ok()); });
             }},
            {QStringLiteral("rows"), [](const QStringList&, const QString&, Reply r) { rows(r); }},
            {QStringLiteral("quit"), [](const QStringList&, const QString&, Reply r) {
                 ClipboardManager::shared().drainWrites(ClipboardManager::terminationDrainTimeoutMs);
                 r(ok());
                 QCoreApplication::quit();
             }},
        };
    }

    // Main thread. Commands queue while one runs.
    void enqueue(const QString& line)
    {
        m_queue.push_back(line);
        if (!m_running)
            runNext();
    }

private:
    using Command = std::function<void(const QStringList& args, const QString& rest, Reply reply)>;

    void runNext()
    {
        if (m_queue.empty()) {
            m_running = false;
            return;
        }
        m_running = true;
        const QString line = m_queue.front();
        m_queue.pop_front();
        const QString name = line.section(u' ', 0, 0);
        const QString rest = line.section(u' ', 1);
        QStringList args = rest.split(u' ', Qt::SkipEmptyParts);
        // Each command answers exactly once, and only then the next one runs.
        auto answered = std::make_shared<bool>(false);
        Reply reply = [this, answered](QJsonObject answer) {
            if (std::exchange(*answered, true))
                return;
            const QByteArray json = QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
            std::fwrite(json.constData(), 1, size_t(json.size()), answers);
            std::fflush(answers);
            QTimer::singleShot(0, this, [this] { runNext(); });
        };
        const auto command = m_commands.constFind(name);
        if (command == m_commands.constEnd())
            return reply(failure(QStringLiteral("unknown command: ") + name));
        try {
            command.value()(args, rest, reply);
        } catch (...) {
            reply(failure(describe(std::current_exception())));
        }
    }

    QJsonObject state() const
    {
        SyncService& engine = SyncService::shared();
        const SyncService::State current = engine.state();
        return ok({{QStringLiteral("state"), stateName(current.kind)},
                   {QStringLiteral("message"), current.message},
                   {QStringLiteral("progress"), engine.syncProgress()},
                   {QStringLiteral("deviceId"), SyncConfiguration::deviceID()},
                   {QStringLiteral("signedIn"), AuthManager::shared().accessToken().has_value()},
                   {QStringLiteral("encrypted"), E2EEManager::shared().isEnabled()},
                   {QStringLiteral("keyVersion"), E2EEManager::shared().keyVersion()},
                   {QStringLiteral("identityConfirmed"), engine.isIdentityConfirmed()},
                   {QStringLiteral("syncing"), engine.isSyncing()},
                   {QStringLiteral("pushing"), engine.isPushingUnsynced()}});
    }

    // The blocking sign-in runs on the pool, where the client's future may
    // be awaited; the answer comes back to the main thread.
    static void signIn(const QStringList& args, const Reply& reply)
    {
        if (args.size() != 2)
            return reply(failure(QStringLiteral("signin <user> <password>")));
        Dispatch::globalAsync([args, reply] {
            QJsonObject answer = ok();
            try {
                APIClient::awaitResult(AuthManager::shared().login(args[0], args[1]));
            } catch (...) {
                answer = failure(describe(std::current_exception()));
            }
            Dispatch::mainAsync([reply, answer] { reply(answer); });
        });
    }

    // What the history's poll does with a new pasteboard content, then the
    // stored write awaited off the main thread.
    static void copied(const Reply& reply)
    {
        ClipboardManager::shared().checkClipboard();
        Dispatch::globalAsync([reply] {
            const bool stored = ClipboardManager::shared().drainWrites(kCommandTimeoutMs);
            QJsonObject answer = stored ? ok({{QStringLiteral("id"), newestClipboardId()}})
                                        : failure(QStringLiteral("the copy was not stored in time"));
            Dispatch::mainAsync([reply, answer] { reply(answer); });
        });
    }

    // The voice library has no store operation of its own yet: the file goes
    // to the audio folder and its row is written as the recording's own
    // (VoiceRecording::toEventRecord), then a push is asked for.
    static void storeRecording(const QString& path, const Reply& reply)
    {
        QFile source(path);
        if (!source.open(QIODevice::ReadOnly))
            return reply(failure(QStringLiteral("cannot read ") + path));
        const QByteArray audio = source.readAll();
        const VoiceRecording recording(QFileInfo(path).completeBaseName(), audio, 1.0);
        const QString fileName = recording.id.toString(QUuid::WithoutBraces) + u'.' + QFileInfo(path).suffix();
        const QString folder = VoicePersistence::audioDirectory();
        QDir().mkpath(folder);
        QFile target(folder + u'/' + fileName);
        if (!target.open(QIODevice::WriteOnly) || target.write(audio) != audio.size())
            return reply(failure(QStringLiteral("cannot write ") + target.fileName()));
        target.close();
        const EventRecord record = recording.toEventRecord(fileName, SyncConfiguration::deviceID());
        pool().write([&record](Database& db) { Records::insert(db, record); });
        SyncService::shared().schedulePush();
        reply(ok({{QStringLiteral("id"), record.id}}));
    }

    static void deleteItem(const QStringList& args, const Reply& reply)
    {
        if (args.size() != 1)
            return reply(failure(QStringLiteral("delete <id>")));
        ClipboardManager& history = ClipboardManager::shared();
        for (const ClipboardItemPtr& item : history.allItemsSnapshot()) {
            if (item->id == QUuid(args[0])) {
                history.deleteItem(item);
                Dispatch::globalAsync([reply] {
                    const bool stored = ClipboardManager::shared().drainWrites(kCommandTimeoutMs);
                    Dispatch::mainAsync([reply, stored] {
                        reply(stored ? ok() : failure(QStringLiteral("the delete was not stored in time")));
                    });
                });
                return;
            }
        }
        reply(failure(QStringLiteral("no item ") + args[0]));
    }

    // The history offers no undelete of its own: the operation is recorded
    // as this device's, as a delete is, and the lists are reloaded.
    static void undelete(const QStringList& args, const Reply& reply)
    {
        if (args.size() != 1)
            return reply(failure(QStringLiteral("undelete <id>")));
        const bool found = pool().write([&args](Database& db) {
            const std::optional<EventRecord> event = EventRecord::fetchById(db, args[0]);
            if (!event)
                return false;
            EventOpRecord op;
            op.id = UUIDString::newString();
            op.eventId = event->id;
            op.channel = event->channel;
            op.kind = EventOpRecord::undeleteKind;
            op.originDevice = SyncConfiguration::deviceID();
            op.createdAt = Clock::now();
            EventOpRecord::recordAndApply(op, db);
            return true;
        });
        if (!found)
            return reply(failure(QStringLiteral("no row ") + args[0]));
        ClipboardManager::shared().loadFromDatabase();
        SyncService::shared().schedulePush();
        reply(ok());
    }

    // The engine's intervals that tests shorten, by their member's name.
    static void setInterval(const QStringList& args, const Reply& reply)
    {
        SyncService& engine = SyncService::shared();
        bool number = false;
        const double value = args.value(1).toDouble(&number);
        const QHash<QString, std::function<void()>> setters{
            {QStringLiteral("pollTimeScale"), [&] { engine.pollTimeScale = value; }},
            {QStringLiteral("pushDebounceIntervalMs"), [&] { engine.pushDebounceIntervalMs = int(value); }},
            {QStringLiteral("identityChallengeWaitIntervalMs"), [&] { engine.identityChallengeWaitIntervalMs = int(value); }},
            {QStringLiteral("identityProofWaitIntervalMs"), [&] { engine.identityProofWaitIntervalMs = int(value); }},
            {QStringLiteral("blobRetryBaseDelayMs"), [&] { engine.blobRetryBaseDelayMs = int(value); }},
        };
        const auto setter = setters.constFind(args.value(0));
        if (args.size() != 2 || !number || setter == setters.constEnd())
            return reply(failure(QStringLiteral("set <interval> <number>")));
        setter.value()();
        reply(ok());
    }

    // The engine's push has no completion: it is over once its single-flight
    // flag was seen raised and lowered again, or when nothing is left to
    // push and no push runs.
    void push(const Reply& reply)
    {
        SyncService::shared().pushUnsyncedItems();
        // A push that did not start (no session, or sync paused) answers at
        // once: nothing will end.
        if (!SyncService::shared().isPushingUnsynced())
            return reply(ok({{QStringLiteral("unsynced"), unsyncedCount()}, {QStringLiteral("started"), false}}));
        auto watch = new QTimer(this);
        auto seenRunning = std::make_shared<bool>(false);
        auto waited = std::make_shared<int>(0);
        connect(watch, &QTimer::timeout, this, [watch, seenRunning, waited, reply] {
            const bool running = SyncService::shared().isPushingUnsynced();
            *seenRunning = *seenRunning || running;
            const bool done = !running && (*seenRunning || unsyncedCount() == 0);
            *waited += kWatchIntervalMs;
            if (!done && *waited < kCommandTimeoutMs)
                return;
            watch->deleteLater();
            watch->stop();
            reply(done ? ok({{QStringLiteral("unsynced"), unsyncedCount()}})
                       : failure(QStringLiteral("the push did not end")));
        });
        watch->start(kWatchIntervalMs);
    }

    static void rows(const Reply& reply)
    {
        Dispatch::globalAsync([reply] {
            QJsonArray rows;
            for (const EventRecord& event : pool().read([](Database& db) {
                     return Records::fetchAll<EventRecord>(db, {}, {}, QStringLiteral("createdMs, id"));
                 }))
                rows.append(rowObject(event));
            Dispatch::mainAsync([reply, rows] { reply(ok({{QStringLiteral("rows"), rows}})); });
        });
    }

    QHash<QString, Command> m_commands;
    std::deque<QString> m_queue;
    bool m_running = false;
};

} // namespace

int main(int argc, char** argv)
{
    answers = ::fdopen(::dup(STDOUT_FILENO), "w");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (!answers)
        return 1;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Zephraxis"));

    TestKeychains::reset();
    UserDefaults& defaults = UserDefaults::shared();
    if (const QString id = qEnvironmentVariable("ZX_SYNC_DEVICE_ID"); !id.isEmpty())
        defaults.set(QStringLiteral("SyncDeviceID"), id);
    if (const QString url = qEnvironmentVariable("ZX_SYNC_SERVER_URL"); !url.isEmpty())
        defaults.set(QStringLiteral("SyncServerURL"), url);

    // As the launch wires them, before the history exists.
    ClipboardManagerEffects::install(ClipboardServices::shared());
    SessionKeychain::install();
    ClipboardManager::shared();

    Driver driver;
    // Lines are read on a thread of their own and handed to the main queue;
    // the end of input ends the device.
    std::thread([&driver] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString command = QString::fromStdString(line).trimmed();
            if (!command.isEmpty())
                Dispatch::mainAsync([&driver, command] { driver.enqueue(command); });
        }
        Dispatch::mainAsync([&driver] { driver.enqueue(QStringLiteral("quit")); });
    }).detach();

    const int status = app.exec();
    std::fflush(answers);
    std::fflush(stdout);
    // The services are never torn down (they outlive every thread).
    std::_Exit(status);
}
