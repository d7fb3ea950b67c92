/*
 * Checks the logic behind the account page as plain function calls, with no web view and no
 * service. Most tests are data-driven: a slot ending in _data fills a table, and the slot of the
 * same name runs once for each row and fetches the columns by name. Replies to the page are
 * compared as the exact JavaScript text that PageReplyScript::call renders, so function name,
 * argument order and escaping are checked together. The tests share no state; the helpers in the
 * unnamed namespace build their JSON values, clipboard items and files.
 */
#include "Clipboard/ClipboardItem.h"
#include "SettingsPages/CloudSyncAction.h"
#include "SettingsPages/CloudSyncErrorText.h"
#include "SettingsPages/CloudSyncStats.h"
#include "SettingsPages/CloudSyncStatus.h"
#include "SettingsPages/PageReplyScript.h"
#include "Service/APIError.h"
#include "Service/AuthError.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent>

// The account page's rules without a page: which handler each request
// reaches and behind which owner check, the fixed replies of a decline, what
// counts as a request at all (and that a refused one is described without
// its values), the sync status shown for each engine state, the library
// statistics, and the texts a failed call shows.
namespace {

using Handler = CloudSyncAction::Handler;
using Gate = std::optional<PresenceGate::Action>;

// Parses one JSON value of any kind. QJsonDocument takes only an array or object at the top level,
// so the text is wrapped in brackets and the first element taken: "null" becomes "[null]" and
// comes back as a JSON null. Malformed text gives an empty array and so an undefined value, not an
// error.
QJsonValue parsed(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().first();
}

// Identifier and time are new on each call, so expectations can rest only on the type and the
// text.
ClipboardItemPtr textItem(const QString& text)
{
    return ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::text, text, QDateTime::currentDateTimeUtc());
}

// Builds an image item with empty content. The path is set on the mutable item before it is handed
// out; std::nullopt leaves the item without a path of its own, so its size can only be found
// through `id`.
ClipboardItemPtr imageItem(const QUuid& id, std::optional<QString> path)
{
    MutableClipboardItemPtr item =
        ClipboardItem::make(id, ClipboardItemType::image, QVariant(), QDateTime::currentDateTimeUtc());
    item->_imagePath = std::move(path);
    return item;
}

// Creates a file of exactly `size` bytes. It has to return void because QVERIFY and QCOMPARE leave
// the function with a plain return when they fail. The file is closed and its buffer flushed when
// `file` goes out of scope, so the full size is on disk once the helper returns.
void writeFile(const QString& path, qsizetype size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(size, 'x')), size);
}

} // namespace

class TestCloudSyncActions : public QObject {
    Q_OBJECT

private slots:
    // Every action of the page: its handler, its owner check and, for a
    // checked one, the exact reply of a decline.
    void actionTable_data()
    {
        // Column names and types must match the QFETCH lines in actionTable() exactly.
        QTest::addColumn<QString>("name");
        QTest::addColumn<Handler>("handler");
        QTest::addColumn<Gate>("gate");
        QTest::addColumn<QString>("denial");
        const Gate none;
        using G = PresenceGate::Action;
        // The name serves both as the row's tag and as the looked-up value. `denial` is the full
        // script expected after a decline; for a row without a gate it stays empty and is not
        // compared.
        const auto row = [](const char* name, Handler handler, Gate gate, const char* denial) {
            QTest::newRow(name) << QString::fromLatin1(name) << handler << gate << QString::fromUtf8(denial);
        };
        row("login", Handler::login, none, "");
        row("register", Handler::registerAccount, none, "");
        row("logout", Handler::logout, G::logout, "window.logoutCancelled()");
        row("getAuthState", Handler::getAuthState, none, "");
        row("getStats", Handler::getStats, none, "");
        row("getSyncConfig", Handler::getSyncConfig, none, "");
        row("setSyncConfig", Handler::setSyncConfig, none, "");
        row("getSyncStatus", Handler::getSyncStatus, none, "");
        row("nukeAndResync", Handler::nukeAndResync, none, "");
        row("changePassword", Handler::changePassword, none, "");
        // Each checked action has its own reply function and argument list, so the declines are
        // not interchangeable: this one fills five arguments, with 0 among the nulls, while logout
        // passes none.
        row("pairDevice", Handler::pairDevice, G::pairingQR,
            R"(window.pairDeviceResult(false, null, null, 0, "Not confirmed on this computer"))");
        row("migrateToDeviceKey", Handler::migrateToDeviceKey, G::recoveryCode,
            R"(window.migrateResult(false, "Not confirmed on this computer", null))");
        row("rotateKey", Handler::rotateKey, none, "");
        // Here and for restoreKey the reason is the bare word "cancelled", where pairDevice and
        // migrateToDeviceKey send a whole sentence.
        row("deleteAccount", Handler::deleteAccount, G::deleteAccount, R"(window.deleteAccountResult(false, "cancelled"))");
        row("restoreKey", Handler::restoreKey, G::restoreKey, R"(window.restoreKeyResult(false, "cancelled"))");
        row("restoreImages", Handler::restoreImages, none, "");
        row("getVaultState", Handler::getVaultState, none, "");
        row("getIdentity", Handler::getIdentity, none, "");
        // Asks inside its handler, and only when turning the vault off.
        row("setVaultEnabled", Handler::setVaultEnabled, none, "");
    }
    void actionTable()
    {
        QFETCH(QString, name);
        QFETCH(Handler, handler);
        QFETCH(Gate, gate);
        QFETCH(QString, denial);

        const std::optional<CloudSyncAction> action = CloudSyncAction::find(name);
        // Ends the row on an unknown name, before `action` is dereferenced below.
        QVERIFY(action);
        QCOMPARE(action->name, name);
        QCOMPARE(action->handler, handler);
        QCOMPARE(action->gate, gate);
        // Gate and denial come as a pair: an action with an owner check must carry a reply for a
        // decline, and one without a check must carry none.
        QCOMPARE(action->denial.has_value(), gate.has_value());
        if (action->denial)
            QCOMPARE(PageReplyScript::call(action->denial->function, action->denial->arguments), denial);
    }

    void tableHasEachNameAndHandlerOnce()
    {
        // Sets drop duplicates, so a repeated name or handler makes its set smaller than the
        // table: 19 entries with one shared handler would leave 18 handlers.
        QSet<QString> names;
        QSet<int> handlers;
        for (const CloudSyncAction& action : CloudSyncAction::table()) {
            names.insert(action.name);
            handlers.insert(int(action.handler));
        }
        // actionTable_data() lists 19 different names and each must be found, so these counts also
        // prove that the table holds nothing beyond those rows. A new action needs a row there and
        // all three numbers raised.
        QCOMPARE(CloudSyncAction::table().size(), 19);
        QCOMPARE(names.size(), 19);
        QCOMPARE(handlers.size(), 19);
    }

    // Names match exactly: another case, spaces or a prefix name nothing.
    void unknownNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("upper case") << QStringLiteral("LOGIN");
        QTest::newRow("mixed case") << QStringLiteral("getauthstate");
        QTest::newRow("trailing space") << QStringLiteral("logout ");
        // Several real actions start with "get", so a lookup by prefix would wrongly find one.
        QTest::newRow("prefix") << QStringLiteral("get");
        QTest::newRow("empty") << QString();
        // Ordinary JavaScript objects inherit a property of this name; here it must be as unknown
        // as any other word.
        QTest::newRow("constructor") << QStringLiteral("constructor");
    }
    void unknownNames()
    {
        QFETCH(QString, name);
        QVERIFY(!CloudSyncAction::find(name));
    }

    // What reaches the dispatcher as a request, and how a refused body is
    // logged: its kind and keys, never a value (it may be a password).
    void requests_data()
    {
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<std::optional<QString>>("action");
        QTest::addColumn<QString>("described");
        // No action at all, meaning the body is not a request. It is a typed variable because the
        // value streamed into a row must have the column's exact type.
        const std::optional<QString> invalid;
        QTest::newRow("text") << parsed(R"("login")") << invalid << QStringLiteral("a text");
        QTest::newRow("array") << parsed(R"(["login"])") << invalid << QStringLiteral("an array");
        QTest::newRow("empty object") << parsed("{}") << invalid << QStringLiteral("an empty object");
        QTest::newRow("number") << parsed("1e308") << invalid << QStringLiteral("a number");
        QTest::newRow("null") << parsed("null") << invalid << QStringLiteral("null");
        // A numeric action does not count as one, yet its key is still listed. QJsonObject keeps
        // its keys sorted, which gives the order "action, password" whatever order the body had.
        QTest::newRow("action a number") << parsed("{\"action\": 7, \"password\": \"s3cret\"}") << invalid
                                         << QStringLiteral("an object with the keys action, password");
        QTest::newRow("action null") << parsed(R"({"action": null})") << invalid
                                     << QStringLiteral("an object with the keys action");
        QTest::newRow("no action") << parsed(R"({"password": "s3cret"})") << invalid
                                   << QStringLiteral("an object with the keys password");
        // The last column stays empty for accepted bodies, since requests() describes only refused
        // ones.
        QTest::newRow("login") << parsed(R"({"action": "login", "password": "s3cret"})")
                               << std::optional<QString>(QStringLiteral("login")) << QString();
        // actionOf() only extracts the text and does not consult the table. "LOGIN" therefore
        // passes here and is turned down later by find(), as unknownNames() checks.
        QTest::newRow("other case is a request") << parsed(R"({"action": "LOGIN"})")
                                                 << std::optional<QString>(QStringLiteral("LOGIN")) << QString();
    }
    void requests()
    {
        QFETCH(QJsonValue, body);
        QFETCH(std::optional<QString>, action);
        QFETCH(QString, described);
        QCOMPARE(CloudSyncAction::actionOf(body), action);
        if (!action) {
            QCOMPARE(CloudSyncAction::describeInvalid(body), described);
            // Holds for every refused row apart from the exact wording, so rewording a description
            // cannot let the password value through.
            QVERIFY(!CloudSyncAction::describeInvalid(body).contains(u"s3cret"));
        }
    }

    // An entry of the wrong type counts as missing.
    void fields()
    {
        // Nothing is converted between types: the text "true" is no flag, and neither the flag
        // true nor the number 1 is a text. Each gives std::nullopt, the same answer as a key that
        // is absent.
        const QJsonObject body = parsed(R"({"key": "SyncEnabled", "value": "true", "enabled": true, "n": 1})").toObject();
        QCOMPARE(CloudSyncAction::text(body, QStringLiteral("key")), std::optional<QString>(QStringLiteral("SyncEnabled")));
        QCOMPARE(CloudSyncAction::flag(body, QStringLiteral("value")), std::nullopt);
        QCOMPARE(CloudSyncAction::flag(body, QStringLiteral("enabled")), std::optional<bool>(true));
        QCOMPARE(CloudSyncAction::text(body, QStringLiteral("enabled")), std::nullopt);
        QCOMPARE(CloudSyncAction::text(body, QStringLiteral("n")), std::nullopt);
        QCOMPARE(CloudSyncAction::text(body, QStringLiteral("missing")), std::nullopt);
    }

    // The sync status for each engine state, as the page receives it.
    void syncStatus_data()
    {
        using Kind = SyncService::State::Kind;
        // The state's kind travels as an int and is cast back to the enum in syncStatus().
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("logged");
        QTest::newRow("idle, signed out") << int(Kind::idle) << QString() << QString() << false
                                          << R"(window.syncStatusReceived({"dotClass":"offline","label":"No Sync"}))"
                                          << QString();
        // Being signed in changes only the label of the idle state, from "No Sync" to "Offline";
        // the dot class stays the same.
        QTest::newRow("idle, signed in") << int(Kind::idle) << QString() << QString() << true
                                         << R"(window.syncStatusReceived({"dotClass":"offline","label":"Offline"}))"
                                         << QString();
        QTest::newRow("syncing, no progress") << int(Kind::syncing) << QString() << QString() << true
                                              << R"(window.syncStatusReceived({"dotClass":"syncing","label":"Syncing..."}))"
                                              << QString();
        QTest::newRow("syncing, awkward progress")
            << int(Kind::syncing) << QString() << QStringLiteral("Ann's 3/5 \\ \"x\"\n\u2028") << true
            << QStringLiteral("window.syncStatusReceived({\"dotClass\":\"syncing\",\"label\":\"Ann's 3/5 \\\\ \\\"x\\\"\\n\\u2028\"})")
            << QString();
        QTest::newRow("connected") << int(Kind::connected) << QString() << QString() << false
                                   << R"(window.syncStatusReceived({"dotClass":"online","label":"Online"}))"
                                   << QString();
        QTest::newRow("offline") << int(Kind::offline) << QString() << QString() << false
                                 << R"(window.syncStatusReceived({"dotClass":"offline","label":"Offline"}))"
                                 << QString();
        // The engine's message goes only to the log value; the page sees the plain label "Error",
        // and progress is not shown in this state.
        QTest::newRow("error") << int(Kind::error) << QStringLiteral("socket 'closed'") << QStringLiteral("ignored")
                               << true << R"(window.syncStatusReceived({"dotClass":"error","label":"Error"}))"
                               << QStringLiteral("socket 'closed'");
    }
    void syncStatus()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QString, progress);
        QFETCH(bool, signedIn);
        QFETCH(QString, script);
        QFETCH(QString, logged);
        const SyncService::State state{SyncService::State::Kind(kind), message};
        const CloudSyncStatus status = CloudSyncStatus::of(state, progress, signedIn);
        QCOMPARE(PageReplyScript::call(QStringLiteral("syncStatusReceived"), {status.toJson()}), script);
        // An absent loggedError compares as empty text, which is what the rows other than "error"
        // expect.
        QCOMPARE(status.loggedError.value_or(QString()), logged);
    }

    void statsOfAnEmptyLibrary()
    {
        // The keys in the expected script are in alphabetical order because QJsonObject sorts
        // them, not because of the order in which toJson() fills them in.
        const CloudSyncStats stats = CloudSyncStats::of({}, 0, QDir::tempPath());
        QCOMPARE(PageReplyScript::call(QStringLiteral("statsReceived"), {stats.toJson(), QJsonValue::Null}),
                 QStringLiteral(
                     R"(window.statsReceived({"favorites":0,"images":0,"text":0,"totalBytes":0,"totalItems":0}, null))"));
    }

    // Texts count their UTF-8 bytes; images the size of their file: their
    // own path, else "<ID>.png" in the images folder, else nothing.
    // Favourites are counted only.
    void statsOfALibrary()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QUuid byID = QUuid::createUuid();
        // The file name must be the identifier in upper case without braces; on a case-sensitive
        // file system a lower-case name would not be found and its 300 bytes would be missing from
        // the total.
        writeFile(QDir(folder.path()).filePath(byID.toString(QUuid::WithoutBraces).toUpper() + ".png"), 300);
        const QString ownPath = QDir(folder.path()).filePath(QStringLiteral("own.png"));
        writeFile(ownPath, 4000);

        // Two items count as text and four as images. The last two images, one with no file for
        // its identifier and one whose path leads nowhere, still count as images but add no bytes.
        std::vector<ClipboardItemPtr> history{
            textItem(QStringLiteral("héllo")),
            imageItem(byID, std::nullopt),
            imageItem(QUuid::createUuid(), ownPath),
            imageItem(QUuid::createUuid(), std::nullopt),
            imageItem(QUuid::createUuid(), QDir(folder.path()).filePath(QStringLiteral("gone.png"))),
            ClipboardItem::make(QUuid::createUuid(), ClipboardItemType::url, QStringLiteral("https://a.b/"),
                                QDateTime::currentDateTimeUtc()),
        };
        const CloudSyncStats stats = CloudSyncStats::of(history, 42, folder.path());
        QCOMPARE(stats.totalItems, 6);
        // The number of favourites is passed in and reported unchanged, even though it exceeds the
        // six items in the list.
        QCOMPARE(stats.favorites, 42);
        QCOMPARE(stats.text, 2);
        QCOMPARE(stats.images, 4);
        // "héllo" is 6 bytes because é takes two in UTF-8, the two image files add 300 and 4000,
        // and the 12 characters of the web address add 12, making 4318.
        QCOMPARE(stats.totalBytes, 6 + 300 + 4000 + 12);
    }

    void statsOfOneWord()
    {
        // Five characters but 6 bytes, so counting characters would fail here.
        const CloudSyncStats stats = CloudSyncStats::of({textItem(QStringLiteral("héllo"))}, 0, QDir::tempPath());
        QCOMPARE(stats.text, 1);
        QCOMPARE(stats.totalBytes, 6);
    }

    // The text a failed call shows on the page.
    void errorTexts()
    {
        // A server error shows both its status code and the service's own text, with quotes left
        // unescaped, since this is display text and not script.
        QCOMPARE(CloudSyncErrorText::of(std::make_exception_ptr(APIError::serverError(400, QStringLiteral("bad 'x'")))),
                 QStringLiteral("Server error 400: bad 'x'"));
        QCOMPARE(CloudSyncErrorText::of(std::make_exception_ptr(AuthError::foreignAccount())),
                 QStringLiteral("This computer holds the encryption key of another account. Sign in with that account."));
        // An exception outside the app's own error types falls back to its what() text.
        QCOMPARE(CloudSyncErrorText::of(std::make_exception_ptr(std::runtime_error("plain"))), QStringLiteral("plain"));

        // The error is raised on a pool thread and reaches the caller through the future. Nothing
        // here waits for either run, so this overload has to obtain the outcome itself; success
        // gives std::nullopt, not an empty text.
        QFuture<void> failed = QtConcurrent::run([] { APIError::unauthorized().raise(); });
        QCOMPARE(CloudSyncErrorText::of(failed), std::optional<QString>(QStringLiteral("Authentication required")));
        QFuture<int> succeeded = QtConcurrent::run([] { return 1; });
        QCOMPARE(CloudSyncErrorText::of(succeeded), std::nullopt);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the generated .moc file must be included after
// it for its meta-object code to be compiled.
ZX_TEST_MAIN(TestCloudSyncActions)
#include "TestCloudSyncActions.moc"
