/*
 * Each test signs in an account with a known key, puts sealed or plain rows in the history and
 * asks for a password change. It then compares the two-part reply with the requests the service
 * received, the stored key, the rows and the log. Reading the rows both as sealed and as opened
 * tells an untouched row from one re-sealed under another key. A sync start can follow the reply,
 * so it is waited for.
 */
#include "KeyChangeFixture.h"
#include "SettingsPages/PasswordChange.h"
#include "TestMain.h"

// Changing the account password against the fake service, over the real key
// manager and a real history file: both roads, a second change after a first
// (texts of both sealed forms still open), a keychain that refuses the new
// key, a re-sealing that fails half-way, two changes asked at once, and the
// service's and the salt's failures.
class TestPasswordChange : public QObject, private KeyChangeFixture {
    Q_OBJECT

    QJsonArray change(const QString& oldPassword, const QString& newPassword)
    {
        return replyOf(startChange(oldPassword, newPassword));
    }
    // Returns the future without waiting, so that a test can have two changes pending; change() is
    // the same call with the reply awaited.
    QFuture<QJsonArray> startChange(const QString& oldPassword, const QString& newPassword)
    {
        // The request is dereferenced unchecked, which holds because both fields are always texts
        // here; even empty ones are taken, as requestFields() shows.
        auto request = PasswordChange::fromRequest({{"oldPassword", oldPassword}, {"newPassword", newPassword}});
        return PasswordChange::start(std::move(*request), services(), *queue);
    }
    static QJsonArray succeeded() { return {true, QJsonValue::Null}; }

private slots:
    // QTest runs init() and cleanup() around each data row too, so every row of a data-driven test
    // gets its own account and history.
    void initTestCase() { prepareProcess(); }
    void init() { startTest(); }
    void cleanup() { endTest(); }

    // What counts is that both fields are there and are texts, not what they say: a number or null
    // is refused, an empty text is taken.
    void requestFields_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<bool>("taken");
        QTest::newRow("new password absent") << QJsonObject{{"oldPassword", "a"}} << false;
        QTest::newRow("old password a number") << QJsonObject{{"oldPassword", 5}, {"newPassword", "b"}} << false;
        // A default QJsonValue is null, not undefined, so the key is present in this object,
        // unlike in the first row.
        QTest::newRow("new password null") << QJsonObject{{"oldPassword", "a"}, {"newPassword", QJsonValue()}} << false;
        QTest::newRow("nothing") << QJsonObject{} << false;
        QTest::newRow("two empty texts") << QJsonObject{{"oldPassword", ""}, {"newPassword", ""}} << true;
    }
    void requestFields()
    {
        QFETCH(QJsonObject, body);
        QFETCH(bool, taken);
        QCOMPARE(PasswordChange::fromRequest(body).has_value(), taken);
        QCOMPARE(PasswordChange::missingFieldsReply(), (QJsonArray{false, "Missing fields"}));
    }

    // Key version 2: only the service hears of it.
    void deviceKeyRoadTouchesNoKey()
    {
        UserDefaults::shared().set(keyVersionDefault, 2);
        // A key with known bytes lets the test seal the row itself, under the same key the manager
        // is given.
        const QByteArray deviceKey(32, 'd');
        QVERIFY(keys->activateRandomKey(SecureBytes::copyOf(deviceKey)));
        insertRow("A", sealed("e2ee:v2:", "kept", deviceKey));
        // The sealed texts are compared, not the opened ones, so a row rewritten into another form
        // that still opens would be noticed.
        const QStringList before = storedTexts();
        LogMark log;

        QCOMPARE(change("old pw", "new pw"), succeeded());

        // No salt is fetched on this road; the change is the single request.
        QCOMPARE(requestPaths(), QStringList{changePath});
        const QJsonObject body = QJsonDocument::fromJson(service->requests().front().body).object();
        QCOMPARE(body, (QJsonObject{{"old_password", "old pw"}, {"new_password", "new pw"}}));
        QCOMPARE(storedTexts(), before);
        QCOMPARE(storedKey(), std::optional<QByteArray>(deviceKey));
        QVERIFY(log.messages().contains("[CloudSync] Password changed on server (v2: keys untouched)"));
        // A sync start may come after the reply, so a count of zero read at once would prove
        // little.
        QTest::qWait(50);
        QCOMPARE(syncStarts.load(), 0);
    }

    // The first change re-seals the password key's texts as "e2ee:v2:"; the
    // second must take those as well as texts sealed since under "e2ee:v1:".
    void secondChangeKeepsEveryTextOpen()
    {
        signedInWithPassword("pass-one");
        // Content and metadata of A are both sealed while B is plain, so one change has to handle
        // two texts in one row and leave another row alone.
        insertRow("A", *keys->encryptString("alpha"), *keys->encryptString("alpha meta"));
        insertRow("B", "plain");
        LogMark log;

        QCOMPARE(change("pass-one", "pass-two"), succeeded());
        QCOMPARE(storedKey(), std::optional<QByteArray>(passwordKey("pass-two")));
        // The key the manager hands out is checked apart from the stored one, since both have to
        // move to the new password.
        QCOMPARE(bytesOf(keys->loadContentKey()), std::optional<QByteArray>(passwordKey("pass-two")));
        QVERIFY(rows()[0].content->startsWith("e2ee:v2:"));
        QCOMPARE(openedTexts(), (QStringList{"alpha", "alpha meta", "plain"}));
        QTRY_COMPARE(syncStarts.load(), 1);

        insertRow("C", *keys->encryptString("gamma"));
        // New texts get the "e2ee:v1:" form, so the second change meets all three kinds: A as
        // "e2ee:v2:", B plain and C as "e2ee:v1:".
        QVERIFY(rows()[2].content->startsWith("e2ee:v1:"));
        QCOMPARE(change("pass-two", "pass-three"), succeeded());
        QCOMPARE(storedKey(), std::optional<QByteArray>(passwordKey("pass-three")));
        QCOMPARE(openedTexts(), (QStringList{"alpha", "alpha meta", "plain", "gamma"}));
        QTRY_COMPARE(syncStarts.load(), 2);
        // A machine that signs in afresh with the last password reads them too.
        keys = makeKeys();
        QCOMPARE(openedTexts(), (QStringList{"alpha", "alpha meta", "plain", "gamma"}));

        QCOMPARE(requestPaths(), (QStringList{saltPath, changePath, saltPath, changePath}));
        const QStringList messages = log.messages();
        // Rows are counted, not texts: the first change re-seals A, with its two texts, out of A
        // and B, giving 1/2; the second re-seals A and C out of three, giving 2/3.
        QCOMPARE(messages.filter("[CloudSync]"),
                 (QStringList{"[CloudSync] Password changed on server", "[CloudSync] Re-encrypted 1/2 events",
                              "[CloudSync] Password changed on server", "[CloudSync] Re-encrypted 2/3 events"}));
        for (const char* password : {"pass-one", "pass-two", "pass-three"})
            QVERIFY(!messages.join('\n').contains(password));
    }

    void emptyHistory()
    {
        signedInWithPassword("pass-one");
        LogMark log;
        QCOMPARE(change("pass-one", "pass-two"), succeeded());
        QVERIFY(log.messages().contains("[CloudSync] Re-encrypted 0/0 events"));
    }

    // Without the new key stored the rows stay under the old one.
    void refusedKeychainWriteLeavesRows()
    {
        const QStringList before = passwordAccountHolding({"alpha"});
        // Refused only now, because setting up the account has to store the key of "pass-one"
        // first.
        refuseKeychainWrites();
        LogMark log;

        const QJsonArray reply = change("pass-one", "pass-two");

        QCOMPARE(reply.at(0), QJsonValue(false));
        QCOMPARE(reply.at(1).toString(), "The password was changed, but the new key could not be stored on this "
                                         "computer; your items stay under the old key.");
        QCOMPARE(storedTexts(), before);
        QCOMPARE(storedKey(), std::optional<QByteArray>(passwordKey("pass-one")));
        QCOMPARE(bytesOf(keys->loadContentKey()), std::optional<QByteArray>(passwordKey("pass-one")));
        QCOMPARE(openedTexts(), QStringList{"alpha"});
        QVERIFY(log.messages().contains("[CloudSync] Password change failed: " + reply.at(1).toString()));
        QTest::qWait(50);
        QCOMPARE(syncStarts.load(), 0);
    }

    // The write is undone; the old key goes back so key and rows agree.
    void failedResealingStoresOldKeyBack()
    {
        const QStringList before = passwordAccountHolding({"alpha", "beta"});
        // Only the update of B fails, so A may already be rewritten by then; comparing both rows
        // shows that nothing of a partial write remains.
        refuseUpdatesOf("B");

        const QJsonArray reply = change("pass-one", "pass-two");

        QCOMPARE(reply.at(0), QJsonValue(false));
        QVERIFY2(reply.at(1).toString().startsWith("SQLite error"), qPrintable(reply.at(1).toString()));
        // The reply gives SQLite's error without the statement that failed.
        QVERIFY(!reply.at(1).toString().contains("UPDATE"));
        QCOMPARE(storedTexts(), before);
        QCOMPARE(storedKey(), std::optional<QByteArray>(passwordKey("pass-one")));
        QCOMPARE(keys->keyVersion(), qint64(1));
        QCOMPARE(openedTexts(), (QStringList{"alpha", "beta"}));
        // A new manager starts without what the old one held, so this shows that the key put back
        // in storage opens the rows.
        keys = makeKeys();
        QCOMPARE(openedTexts(), (QStringList{"alpha", "beta"}));
        QCOMPARE(syncStarts.load(), 0);
    }

    // A double click: the second change starts only after the first ended,
    // so the history is re-sealed under the key that ends up stored.
    void twoChangesAtOnceRunInOrder()
    {
        passwordAccountHolding({"alpha"});
        service->queueResponse(changePath, {200, "application/json", R"({"detail":"ok"})", 400});

        QFuture<QJsonArray> one = startChange("pass-one", "pass-two");
        // Asked before the first has ended, and its old password is the first one's new password,
        // so the two fit together only in this order.
        QFuture<QJsonArray> two = startChange("pass-two", "pass-three");

        QCOMPARE(replyOf(one), succeeded());
        QCOMPARE(replyOf(two), succeeded());
        // Overlapping changes would show here as two salt requests in a row.
        QCOMPARE(requestPaths(), (QStringList{saltPath, changePath, saltPath, changePath}));
        QCOMPARE(storedKey(), std::optional<QByteArray>(passwordKey("pass-three")));
        QCOMPARE(openedTexts(), QStringList{"alpha"});
    }

    void failures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("paths");

        // A salt failure ends the change before the new password is sent, so the change path must
        // not appear.
        const QStringList saltOnly{saltPath};
        const QStringList both{saltPath, changePath};
        QTest::newRow("salt not base64") << saltPath << 200 << QByteArray(R"({"salt":"not base64!"})")
                                         << "Invalid base64 salt" << saltOnly;
        // The \n is a JSON escape inside a raw string, so the decoded salt holds a real line
        // break. Without it, "AAECAwQ=" would be valid base64 for five bytes; the break alone
        // causes the refusal.
        QTest::newRow("salt with a line break") << saltPath << 200 << QByteArray(R"({"salt":"AAEC\nAwQ="})")
                                                << "Invalid base64 salt" << saltOnly;
        QTest::newRow("salt not JSON") << saltPath << 200 << QByteArray("<html>") << "Decoding error:" << saltOnly;
        QTest::newRow("salt refused") << saltPath << 500 << QByteArray("down") << "Server error 500: down"
                                      << saltOnly;
        QTest::newRow("awkward error text") << changePath << 400 << QByteArray("don't \\ \"x\"\n</script>")
                                            << "Server error 400: don't \\ \"x\"\n</script>" << both;
        QTest::newRow("answer not JSON") << changePath << 200 << QByteArray("<html>ok</html>") << "Decoding error:"
                                         << both;
        // Valid JSON, but "detail" has to be a text.
        QTest::newRow("answer holds a number") << changePath << 200 << QByteArray(R"({"detail":1})")
                                               << "Decoding error:" << both;
        QTest::newRow("empty answer") << changePath << 200 << QByteArray() << "Decoding error:" << both;
    }
    void failures()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QFETCH(QStringList, paths);
        const QStringList before = passwordAccountHolding({"alpha"});
        service->setResponse(path, {status, "application/json", body});
        LogMark log;

        const QJsonArray reply = change("pass-one", "pass-two");

        QCOMPARE(reply.size(), 2);
        QCOMPARE(reply.at(0), QJsonValue(false));
        // Compared as a beginning, because a decoding error goes on with details after the colon.
        QVERIFY2(reply.at(1).toString().startsWith(text), qPrintable(reply.at(1).toString()));
        QCOMPARE(requestPaths(), paths);
        QCOMPARE(storedTexts(), before);
        // Also holds for the rows with status 200: an answer that cannot be decoded counts as a
        // failure, and the old key stays.
        QCOMPARE(storedKey(), std::optional<QByteArray>(passwordKey("pass-one")));
        // The log file breaks a text with a line break over two lines.
        QVERIFY(log.messages().contains("[CloudSync] Password change failed: " + reply.at(1).toString().section('\n', 0, 0)));
    }
};

ZX_TEST_MAIN(TestPasswordChange)
#include "TestPasswordChange.moc"
