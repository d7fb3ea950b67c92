// The pasteboard poll and copy-back of the clipboard manager, on a small
// pasteboard of our own (the system clipboard itself is exercised under Xvfb
// in TestX11Clipboard) and a real, migrated SQLite file per test.

#include "ClipboardManagerFixture.h"
#include "Clipboard/ClipboardPersistence.h"
#include "TestMain.h"

#include <QCryptographicHash>

// Drives the clipboard manager's capture and copy-back through a fake pasteboard with a change
// counter. A test offers content, moves the fixture's clock and calls checkClipboard(), then
// compares history, favourites, table rows and log; two tests let the real timer poll instead. The
// manager is created on first use and takes the pasteboard's count at that moment as already seen,
// so content has to be offered after that to be captured. Pictures are encoded off the main
// thread, hence settle() before their results are read. The declarations here let optional values
// serve as test data columns.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

class TestPasteboardMonitoring : public QObject, private ClipboardManagerFixture {
    Q_OBJECT

    std::unique_ptr<ClipboardManager> m_manager;

    // Creation is put off until the first call, so a test can prepare the pasteboard beforehand.
    // Tests that want a copy captured call this first; otherwise the copy would already be on the
    // pasteboard at creation and be ignored.
    ClipboardManager& manager()
    {
        if (!m_manager)
            m_manager = makeManager();
        return *m_manager;
    }

    // Hides the fixture's function of the same name. It creates a manager if there is none yet.
    void settle() { ClipboardManagerFixture::settle(manager()); }

    // One poll after `ms` of clock time.
    void pollAfter(qint64 ms)
    {
        // The clock moves before the poll, so a captured item bears the time after the step: a
        // copy polled with 1000 is stamped one second later than the moment it was offered.
        clock->advance(ms);
        manager().checkClipboard();
    }

private slots:
    void init() { startTest(); }

    void cleanup()
    {
        // Asked for first because settle() would otherwise create a manager just to wait for it.
        // Waiting comes before the reset so that background work is done while the manager still
        // exists.
        if (m_manager)
            settle();
        m_manager.reset();
        endTest();
    }

    // ---- what a poll takes in -----------------------------------------------

    void typePreference_data()
    {
        QTest::addColumn<std::optional<QString>>("offeredText");
        QTest::addColumn<bool>("withImage");
        QTest::addColumn<std::optional<QString>>("url");
        QTest::addColumn<std::optional<QByteArray>>("rtf");
        // "" for no item.
        QTest::addColumn<QString>("expectedType");
        QTest::addColumn<QString>("expectedText");

        const std::optional<QString> none;
        const std::optional<QByteArray> noRtf;
        // Read as plain text this gives "rich text", a line break and "next": the font table
        // yields nothing, the bold marks vanish, \par becomes the break, and the space after a
        // control word only ends that word.
        const QByteArray goodRtf = "{\\rtf1\\ansi {\\fonttbl\\f0 Helvetica;}\\f0 rich \\b text\\b0\\par next}";

        // The rows together show the order of preference: text that is not empty, then an image,
        // then a link, then rich text. The first form that is present wins and yields the one
        // item.
        QTest::newRow("text and image: text") << std::optional<QString>("words") << true << none << noRtf
                                              << "text" << "words";
        QTest::newRow("empty text and image: image") << std::optional<QString>("") << true << none << noRtf
                                                     << "image" << "";
        QTest::newRow("image and link: image") << none << true << std::optional<QString>("https://a.example/")
                                               << noRtf << "image" << "";
        QTest::newRow("link") << none << false << std::optional<QString>("https://a.example/x") << noRtf << "url"
                              << "https://a.example/x";
        // An empty link is taken as an item with empty text, whereas an empty text is passed over
        // in favour of the next form.
        QTest::newRow("empty link still counts") << none << false << std::optional<QString>("") << noRtf << "url"
                                                 << "";
        QTest::newRow("text before link") << std::optional<QString>("plain") << false
                                          << std::optional<QString>("https://a.example/") << noRtf << "text"
                                          << "plain";
        QTest::newRow("link before rich text") << none << false << std::optional<QString>("file:///tmp/a")
                                               << std::optional<QByteArray>(goodRtf) << "url" << "file:///tmp/a";
        QTest::newRow("rich text as its plain text") << none << false << none << std::optional<QByteArray>(goodRtf)
                                                     << "rtf" << "rich text\nnext";
        QTest::newRow("empty text and rich text") << std::optional<QString>("") << false << none
                                                  << std::optional<QByteArray>(goodRtf) << "rtf" << "rich text\nnext";
        // The group is never closed, so no plain text is derived and the poll yields no item.
        QTest::newRow("rich text that does not parse") << none << false << none
                                                       << std::optional<QByteArray>("{\\rtf1 broken") << "" << "";
        QTest::newRow("rich text that is not rich text") << none << false << none
                                                         << std::optional<QByteArray>("plain bytes") << "" << "";
        QTest::newRow("only an empty text") << std::optional<QString>("") << false << none << noRtf << "" << "";
        QTest::newRow("nothing readable") << none << false << none << noRtf << "" << "";
    }
    void typePreference()
    {
        QFETCH(std::optional<QString>, offeredText);
        QFETCH(bool, withImage);
        QFETCH(std::optional<QString>, url);
        QFETCH(std::optional<QByteArray>, rtf);
        QFETCH(QString, expectedType);
        QFETCH(QString, expectedText);

        ClipboardManager& clipboard = manager();
        // The log is read as a whole, so its size now marks where this test's own lines will
        // begin.
        const qsizetype logBefore = logText().size();
        pasteboard.copy({offeredText, withImage ? picture(Qt::blue) : QImage(), url, rtf});
        pollAfter(1000);
        settle();

        // The change is consumed whatever came of it.
        QCOMPARE(clipboard.lastChangeCount, pasteboard.count);
        const auto history = clipboard.historySnapshot();
        const auto rows = clipboardRows();
        const QByteArray newLog = logText().mid(logBefore);
        // Content that gives no item leaves no trace in history, table or log, although its change
        // has been consumed.
        if (expectedType.isEmpty()) {
            QVERIFY(history.empty());
            QVERIFY(rows.empty());
            QVERIFY(!newLog.contains("New item type"));
            return;
        }
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(rawValue(history.front()->type), expectedType);
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows.front().type, expectedType);
        // The stored row and the item in memory share one id, which is also the name of an image's
        // file.
        QCOMPARE(rows.front().id, history.front()->idString());
        if (expectedType == QLatin1String("image")) {
            QCOMPARE(history.front()->image().pixelColor(0, 0), QColor(Qt::blue));
            QVERIFY(QFile::exists(ClipboardPersistence::imagesDirectory() + "/" + history.front()->idString()
                                  + ".png"));
        } else {
            QCOMPARE(text(history.front()), expectedText);
            // value_or() treats a row without content like one with empty content, which matters
            // for the empty link.
            QCOMPARE(rows.front().content.value_or(QString()), expectedText);
        }
        QVERIFY(newLog.contains("New item type: " + expectedType.toUtf8()));

        // The next poll with no change reads nothing and adds nothing.
        const int reads = pasteboard.reads;
        pollAfter(1000);
        // The poll compares the change count first. With no change the content is not fetched at
        // all, so the number of reads stays the same.
        QCOMPARE(pasteboard.reads, reads);
        QCOMPARE(clipboard.historySnapshot().size(), size_t(1));
    }

    void unreadableContentDoesNotStopLaterCopies()
    {
        ClipboardManager& clipboard = manager();
        // Two changes that give nothing, broken rich text and an empty pasteboard, come before a
        // normal copy. Each has to be consumed without keeping the poll from the next.
        pasteboard.copy({std::nullopt, QImage(), std::nullopt, QByteArray("{\\rtf1 {unbalanced")});
        pollAfter(1000);
        pasteboard.copy({});
        pollAfter(1000);
        QVERIFY(clipboard.historySnapshot().empty());
        pasteboard.copyText(QStringLiteral("after"));
        pollAfter(1000);
        QCOMPARE(text(clipboard.historySnapshot().front()), QStringLiteral("after"));
    }

    void logNamesTypeAndLengthNotContent()
    {
        // Called for its effect: the manager has to exist before the first copy, or that copy
        // would count as already seen.
        manager();
        const QString secret = QStringLiteral("correct horse battery staple");
        const qsizetype logBefore = logText().size();
        pasteboard.copyText(secret);
        pollAfter(1000);
        pasteboard.copy({std::nullopt, QImage(), QStringLiteral("https://secret.example/token=abc"), std::nullopt});
        pollAfter(5000);
        settle();
        const QByteArray newLog = logText().mid(logBefore);
        // The passphrase has 28 characters and the link 32. The exact lengths show that the log
        // describes the copied values without quoting them.
        QVERIFY(newLog.contains("New item type: text, length: 28"));
        QVERIFY(newLog.contains("New item type: url, length: 32"));
        QVERIFY(!newLog.contains("correct horse"));
        QVERIFY(!newLog.contains("token=abc"));
    }

    void hugeTextIsTakenIn()
    {
        ClipboardManager& clipboard = manager();
        // 10 * 1024 * 1024 is 10485760, the length the log line has to state. The five letters put
        // in next replace five others, so the size stays the same.
        QString huge(10 * 1024 * 1024, u'x');
        huge.replace(0, 5, QStringLiteral("start"));
        pasteboard.copyText(huge);
        pollAfter(1000);
        settle();
        const auto history = clipboard.historySnapshot();
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(text(history.front()).size(), huge.size());
        const auto stored = row(history.front()->id);
        QVERIFY(stored);
        QCOMPARE(stored->content.value_or(QString()).size(), huge.size());
        QVERIFY(logText().contains("New item type: text, length: 10485760"));
    }

    // The largest text kept is counted in UTF-8 bytes; a larger one, of any
    // kind, is skipped with a line in the log, never kept cut.
    void textSizeCap_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("isLink");
        QTest::addColumn<bool>("kept");
        // The rows are built around the real cap. If it were 10, five two-byte letters would take
        // exactly 10 bytes and be kept, while an added "x" would make 11 bytes from just six
        // characters and be refused. This arithmetic needs an even cap.
        const qsizetype cap = Pasteboard::maxTextBytes;
        const QString twoByteLetter = QString(QChar(0xE9));
        QTest::newRow("one byte over") << QString(cap + 1, u'x') << false << false;
        QTest::newRow("at the cap in two-byte letters") << twoByteLetter.repeated(cap / 2) << false << true;
        QTest::newRow("over the cap in UTF-8, not in characters")
            << twoByteLetter.repeated(cap / 2) + QStringLiteral("x") << false << false;
        QTest::newRow("a link one byte over") << QString(cap + 1, u'l') << true << false;
    }
    void textSizeCap()
    {
        QFETCH(QString, offered);
        QFETCH(bool, isLink);
        QFETCH(bool, kept);
        ClipboardManager& clipboard = manager();
        const qsizetype logBefore = logText().size();
        if (isLink)
            pasteboard.copy({std::nullopt, QImage(), offered, std::nullopt});
        else
            pasteboard.copyText(offered);
        pollAfter(1000);
        settle();
        // An oversized copy is consumed too. If its change stayed open, each later poll would
        // fetch and refuse the same text again.
        QCOMPARE(clipboard.lastChangeCount, pasteboard.count);
        const QByteArray newLog = logText().mid(logBefore);
        if (kept) {
            QCOMPARE(clipboard.historySnapshot().size(), size_t(1));
            QCOMPARE(clipboardRows().size(), size_t(1));
            QCOMPARE(clipboardRows().front().content.value_or(QString()), offered);
            return;
        }
        QVERIFY(clipboard.historySnapshot().empty());
        QVERIFY(clipboardRows().empty());
        QVERIFY(!newLog.contains("New item type"));
        // The line gives the kind, the size in UTF-8 bytes and the cap. The size is taken from
        // toUtf8(), since the number of characters differs once letters outside ASCII occur.
        const QString line = QStringLiteral("Clipboard %1 of %2 bytes is larger than %3 bytes; not captured")
                                 .arg(isLink ? QStringLiteral("url") : QStringLiteral("text"))
                                 .arg(offered.toUtf8().size())
                                 .arg(Pasteboard::maxTextBytes);
        QVERIFY2(newLog.contains(line.toUtf8()), newLog.constData());

        // The poll goes on.
        pasteboard.copyText(QStringLiteral("next"));
        pollAfter(1000);
        QCOMPARE(texts(clipboard.historySnapshot()), QStringList{QStringLiteral("next")});
    }

    // ---- changes and the double copy -----------------------------------------

    void contentOnThePasteboardAtCreationIsNotTaken()
    {
        pasteboard.copyText(QStringLiteral("before launch"));
        // An arbitrary count other than zero, to show that the manager starts from whatever the
        // pasteboard reports and not from a fixed value.
        pasteboard.count = 41;
        ClipboardManager& clipboard = manager();
        QCOMPARE(clipboard.lastChangeCount, qint64(41));
        // The count is still 41, so this poll finds no change and the text from before creation
        // stays out.
        pollAfter(1000);
        QVERIFY(clipboard.historySnapshot().empty());

        // A change after creation and before monitoring starts is taken by
        // the first poll of the timer.
        pasteboard.copyText(QStringLiteral("after launch"));
        // Set before startMonitoring(), which passes the interval on to the timer. At 5 ms the
        // wait below ends quickly.
        clipboard.pollIntervalMs = 5;
        clipboard.startMonitoring();
        QTRY_COMPARE_WITH_TIMEOUT(clipboard.historySnapshot().size(), size_t(1), 2000);
        QCOMPARE(text(clipboard.historySnapshot().front()), QStringLiteral("after launch"));
        clipboard.stopMonitoring();
        QVERIFY(!clipboard.timer);
    }

    void timerPollsUntilStopped()
    {
        ClipboardManager& clipboard = manager();
        // One second is the default. Together with the double-copy window of under two seconds it
        // lets two copies caught by neighbouring polls count as a pair.
        QCOMPARE(clipboard.pollIntervalMs, 1000);
        clipboard.startMonitoring();
        QVERIFY(clipboard.timer && clipboard.timer->isActive());
        QCOMPARE(clipboard.timer->interval(), 1000);

        // Restarting re-arms the one timer with the current interval.
        clipboard.pollIntervalMs = 5;
        // Called while monitoring already runs, which is allowed; a changed interval takes effect
        // through this call.
        clipboard.startMonitoring();
        QCOMPARE(clipboard.timer->interval(), 5);

        pasteboard.copy({});
        // An empty change gives no item, so the count catching up is the sign that the timer has
        // polled. The macro keeps the event loop running while it waits.
        QTRY_COMPARE_WITH_TIMEOUT(clipboard.lastChangeCount, pasteboard.count, 2000);
        pasteboard.copyText(QStringLiteral("polled"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard.historySnapshot().size(), size_t(1), 2000);

        clipboard.stopMonitoring();
        QVERIFY(!clipboard.timer);
        pasteboard.copyText(QStringLiteral("not polled"));
        // 50 ms would be enough for ten polls at the 5 ms interval, so a timer that was still
        // running would show up.
        TestEnvironment::drainMainQueue(50);
        QCOMPARE(clipboard.historySnapshot().size(), size_t(1));
        // The last copy remains unseen: the manager's count has stayed behind the pasteboard's.
        QVERIFY(clipboard.lastChangeCount != pasteboard.count);
    }

    void twoCopiesBetweenPollsCountOnce()
    {
        ClipboardManager& clipboard = manager();
        pasteboard.copyText(QStringLiteral("first"));
        // The poll sees that the count has changed, not by how much, and reads what is there now.
        // The first text is gone by then and is never captured.
        pasteboard.copyText(QStringLiteral("second"));
        pollAfter(1000);
        const auto history = clipboard.historySnapshot();
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(text(history.front()), QStringLiteral("second"));
    }

    void doubleCopy_data()
    {
        // gapMs is the time between the two captures, since the clock stands still between the
        // first poll and the second copy.
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<bool>("favourite");
        QTest::newRow("next poll, 1 s") << 1000 << true;
        // The window is open at its end: 1999 ms still makes a pair, 2000 ms no longer does.
        QTest::newRow("just inside the window") << 1999 << true;
        QTest::newRow("2 s apart") << 2000 << false;
        QTest::newRow("3 s apart") << 3000 << false;
    }
    void doubleCopy()
    {
        QFETCH(int, gapMs);
        QFETCH(bool, favourite);

        ClipboardManager& clipboard = manager();
        int favouritePosts = 0;
        const auto token = NotificationCenter::shared().addObserver(QStringLiteral("FavoritesUpdated"),
                                                                    [&](const QVariantMap&) { ++favouritePosts; });
        // Lets notifications from the manager's creation arrive first, so that the counter set to
        // zero next covers the two copies alone.
        settle();
        favouritePosts = 0;
        const qsizetype logBefore = logText().size();

        pasteboard.copyText(QStringLiteral("twice"));
        pollAfter(1000);
        pasteboard.copyText(QStringLiteral("twice"));
        pollAfter(gapMs);
        settle();
        // The observer refers to a local variable, so it must be gone before the test returns. It
        // is removed after settle(), once the pending posts have been counted.
        NotificationCenter::shared().removeObserver(token);

        const auto history = clipboard.historySnapshot();
        // Copying the same text again adds no second entry in either case; the gap decides only
        // whether the one entry becomes a favourite.
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(clipboard.isFavorite(*history.front()), favourite);
        QCOMPARE(clipboard.favoritesSnapshot().size(), size_t(favourite ? 1 : 0));
        const auto stored = row(history.front()->id);
        QVERIFY(stored);
        QCOMPARE(stored->metaBool(QStringLiteral("isFavorite")), favourite);
        QCOMPARE(clipboardRows().size(), size_t(1));
        QCOMPARE(favouritePosts > 0, favourite);
        QCOMPARE(logText().mid(logBefore).contains("Double Cmd+C detected - marking as favorite!"), favourite);
    }

    void doubleCopyOfAnOlderEntryFavouritesThatEntry()
    {
        ClipboardManager& clipboard = manager();
        pasteboard.copyText(QStringLiteral("older"));
        // The captures fall at 5000, 6000, 7000 and 8000 ms. "older" is thus seen at 5000, again
        // 2000 ms later, which is too late for a pair, and once more after 1000 ms, which makes
        // one.
        pollAfter(5000);
        pasteboard.copyText(QStringLiteral("other"));
        pollAfter(1000);
        // 2 s after its own capture: no double copy, the entry just moves up.
        pasteboard.copyText(QStringLiteral("older"));
        pollAfter(1000);
        QVERIFY(clipboard.favoritesSnapshot().empty());
        // Copied again at once: the entry moved to the front becomes the
        // favourite, not a new one.
        pasteboard.copyText(QStringLiteral("older"));
        pollAfter(1000);
        const auto history = clipboard.historySnapshot();
        QCOMPARE(history.size(), size_t(2));
        // Still two entries: the repeated copies moved the existing one and created none.
        QCOMPARE(text(history.front()), QStringLiteral("older"));
        QVERIFY(clipboard.isFavorite(*history.front()));
        QVERIFY(!clipboard.isFavorite(*history.back()));
    }

    void imagesNeverDoubleCopy()
    {
        ClipboardManager& clipboard = manager();
        pasteboard.copy({std::nullopt, picture(Qt::red), std::nullopt, std::nullopt});
        pollAfter(1000);
        settle();
        // The same picture one second later. For a text this gap would make a favourite, as
        // doubleCopy() shows.
        pasteboard.copy({std::nullopt, picture(Qt::red), std::nullopt, std::nullopt});
        pollAfter(1000);
        settle();
        QVERIFY(clipboard.favoritesSnapshot().empty());
        // The second copy is the same picture: folded into the first entry.
        QCOMPARE(clipboard.historySnapshot().size(), size_t(1));
    }

    // Copied images are encoded and added off the main thread, one after the
    // other: copies keep their order (a text copied after them too), and each
    // image is encoded once, its file being the very bytes its stored hash
    // was taken over.
    void copiedImagesKeepTheirOrderAndAreEncodedOnce()
    {
        ClipboardManager& clipboard = manager();
        const QList<QColor> colours = {Qt::red, Qt::green, Qt::blue};
        for (const QColor& colour : colours) {
            pasteboard.copy({std::nullopt, picture(colour, 32), std::nullopt, std::nullopt});
            // No settle() between the copies, so several pictures can be waiting to be encoded at
            // once and their order is really put to the test.
            pollAfter(1000);
        }
        pasteboard.copyText(QStringLiteral("after the pictures"));
        pollAfter(1000);
        // Once the pictures are in, the text's item is first and the
        // pictures are below it, in the order copied.
        settle();
        const auto history = clipboard.historySnapshot();
        QCOMPARE(history.size(), size_t(4));
        QCOMPARE(text(history.front()), QStringLiteral("after the pictures"));
        // The history runs from newest to oldest, with the text at 0. Copy 0 is therefore found at
        // 3, copy 1 at 2 and copy 2 at 1.
        for (int index = 0; index < 3; ++index)
            QCOMPARE(history[size_t(3 - index)]->image().pixelColor(0, 0), colours[index]);

        // The store holds them in the same order by time; the text, not held
        // behind the pictures, need not have been written last.
        QCOMPARE(clipboardRows().size(), size_t(4));
        // Walks from the text back to the first picture. Each stored time has to be strictly
        // earlier than the one before it, so equal times would fail too.
        QDateTime newer = row(history.front()->id).value().createdAt;
        for (int index = 2; index >= 0; --index) {
            const EventRecord stored = row(history[size_t(3 - index)]->id).value();
            QCOMPARE(stored.type, QStringLiteral("image"));
            QVERIFY(stored.createdAt < newer);
            newer = stored.createdAt;
            // Hashing the file as it lies on disk and comparing with the stored value shows that
            // both come from the same bytes. A second encoding could differ from the first.
            const QByteArray file = TestFiles::read(*stored.contentPath);
            QCOMPARE(stored.metaString(QStringLiteral("imageHash")),
                     std::optional<QString>(QString::fromLatin1(
                         QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex())));
            // The hash computed anew from an equal picture has to match as well; a later copy of
            // the same picture can be recognised by it.
            QCOMPARE(stored.metaString(QStringLiteral("imageHash")),
                     std::optional<QString>(computeImageHash(picture(colours[index], 32))));
        }
    }

    // A copy made while a large picture is still being encoded is added at
    // once rather than after it; the picture then goes below it, where its
    // copy time puts it, in memory and in the store alike.
    void copyIsNotHeldBehindAnImageBeingEncoded()
    {
        ClipboardManager& clipboard = manager();
        // Noise encodes slowly: this one takes far longer than the two polls,
        // and its file (about 7.7 MB) stays under the largest image kept.
        QImage noise(1600, 1600, QImage::Format_ARGB32);
        // A fixed start value makes the noise the same on every run. The multiplication below
        // wraps around in 32 bits, as unsigned arithmetic does.
        quint32 state = 12345;
        for (int y = 0; y < noise.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x) {
                state = state * 1664525u + 1013904223u;
                // The top byte is set to full so that each pixel is opaque; the lower three carry
                // the noise.
                line[x] = state | 0xFF000000u;
            }
        }
        // The time the next poll will see, as pollAfter(1000) steps the clock first. It is noted
        // here for comparison with the finished entry.
        const QDateTime copiedAt = clock->now().addMSecs(1000);
        pasteboard.copy({std::nullopt, noise, std::nullopt, std::nullopt});
        pollAfter(1000);
        pasteboard.copyText(QStringLiteral("copied while the picture is encoded"));
        pollAfter(1000);
        // Looked at before settle(), while the picture is still being encoded: the later text is
        // already in the history and the picture is not.
        QCOMPARE(texts(clipboard.historySnapshot()), QStringList{QStringLiteral("copied while the picture is encoded")});

        settle();
        const auto history = clipboard.historySnapshot();
        QCOMPARE(history.size(), size_t(2));
        QCOMPARE(text(history[0]), QStringLiteral("copied while the picture is encoded"));
        QCOMPARE(history[1]->type, ClipboardItemType::image);
        // The entry bears the time of its copy and not the time its encoding finished. That is
        // what puts it below the text although it was added later.
        QCOMPARE(history[1]->timestamp, copiedAt);
        const auto picture = row(history[1]->id);
        const auto words = row(history[0]->id);
        QVERIFY(picture && words);
        QVERIFY(picture->createdAt < words->createdAt);
        QCOMPARE(picture->createdAt, copiedAt);
    }

    void recentContentsArePrunedAfterTenSeconds()
    {
        ClipboardManager& clipboard = manager();
        pasteboard.copyText(QStringLiteral("a"));
        pollAfter(1000);
        const QString keyA = clipboard.historySnapshot().front()->contentKey();
        pasteboard.copyText(QStringLiteral("b"));
        // "a" is 9999 ms old at this poll and still remembered. The next step of 1 ms makes it
        // 10000, the age at which it is dropped.
        pollAfter(9999);
        QVERIFY(clipboard.lastContentTime.contains(keyA));
        pasteboard.copyText(QStringLiteral("c"));
        pollAfter(1);
        // "a" is exactly 10 s old now.
        QVERIFY(!clipboard.lastContentTime.contains(keyA));
        // "b" and "c" are left. The list of recent contents is thus bounded by time and does not
        // grow with every text copied.
        QCOMPARE(clipboard.lastContentTime.size(), 2);
        QCOMPARE(clipboard.lastContentTime.value(clipboard.historySnapshot().front()->contentKey()), clock->now());
    }

    // ---- copy-back ------------------------------------------------------------

    void copyBackIsNotTakenInAgain()
    {
        ClipboardManager& clipboard = manager();
        RecordingDelegate delegate;
        clipboard.delegate = &delegate;
        pasteboard.copyText(QStringLiteral("alpha"));
        pollAfter(1000);
        pasteboard.copyText(QStringLiteral("beta"));
        pollAfter(5000);
        settle();
        const ClipboardItemPtr alpha = clipboard.historySnapshot().back();
        const QDateTime memoryTime = alpha->timestamp;
        // Forgets the calls made by the two captures, so the index recorded next belongs to the
        // copy-back.
        delegate.indexes.clear();

        clock->advance(60'000);
        clipboard.copyToPasteboard(alpha);
        QCOMPARE(pasteboard.text, std::optional<QString>(QStringLiteral("alpha")));
        // The manager's own write raises the pasteboard's count. Taking that count over at once is
        // what keeps the next poll from capturing the text as a new copy.
        QCOMPARE(clipboard.lastChangeCount, pasteboard.count);
        // The delegate is given 1, the place "alpha" had before it moved to the front.
        QCOMPARE(delegate.indexes, QList<int>{1});
        settle();
        const auto stored = row(alpha->id);
        QVERIFY(stored);
        // The stored time moves to the moment of the copy-back, while the timestamp of the item in
        // memory stays as it was, as checked further down.
        QCOMPARE(stored->createdAt, clock->now());
        QCOMPARE(stored->updatedAt, stored->createdAt);

        pollAfter(1000);
        settle();
        // The delegate is a local object, so the manager has to let go of it before the test
        // returns; cleanup() still works with the manager afterwards.
        clipboard.delegate = nullptr;
        const auto history = clipboard.historySnapshot();
        QCOMPARE(history.size(), size_t(2));
        // The same object is at the front, so the entry was moved and not replaced by a new one.
        QCOMPARE(history.front(), alpha);
        QCOMPARE(alpha->timestamp, memoryTime);
        QCOMPARE(clipboardRows().size(), size_t(2));
        // A copy-back is no copy for the double-copy rule either.
        pasteboard.copyText(QStringLiteral("alpha"));
        // This copy is captured 1500 ms after the copy-back, inside the two-second window. It
        // would make a favourite if the copy-back counted as the first of a pair.
        pollAfter(500);
        QVERIFY(clipboard.favoritesSnapshot().empty());
    }

    void copyBackWritesPlainText_data()
    {
        QTest::addColumn<std::optional<QString>>("url");
        QTest::addColumn<std::optional<QByteArray>>("rtf");
        QTest::addColumn<QString>("expected");
        QTest::newRow("link") << std::optional<QString>("https://b.example/page") << std::optional<QByteArray>()
                              << "https://b.example/page";
        // The escape \'e9 stands for an accented e and \tab for a tab character, so the text kept
        // is "café", a tab and "bar".
        QTest::newRow("rich text") << std::optional<QString>()
                                   << std::optional<QByteArray>("{\\rtf1 caf\\'e9\\tab bar}") << "caf\u00e9\tbar";
    }
    void copyBackWritesPlainText()
    {
        QFETCH(std::optional<QString>, url);
        QFETCH(std::optional<QByteArray>, rtf);
        QFETCH(QString, expected);

        ClipboardManager& clipboard = manager();
        pasteboard.copy({std::nullopt, QImage(), url, rtf});
        pollAfter(1000);
        pasteboard.copyText(QStringLiteral("other"));
        pollAfter(5000);
        const ClipboardItemPtr item = clipboard.historySnapshot().back();
        QCOMPARE(text(item), expected);

        clipboard.copyToPasteboard(item);
        QCOMPARE(pasteboard.text, std::optional<QString>(expected));
        // The item goes back as text alone: neither the link nor the rich text it was captured
        // from is offered again.
        QVERIFY(!pasteboard.url);
        QVERIFY(!pasteboard.rtf);
        QVERIFY(pasteboard.picture.isNull());
        pollAfter(1000);
        QCOMPARE(clipboard.historySnapshot().size(), size_t(2));
        QCOMPARE(clipboard.historySnapshot().front(), item);
    }

    void copyBackOfAFavouriteNoLongerInTheHistory()
    {
        ClipboardManager& clipboard = manager();
        // With room for two, "x" and "y" push "keeper" out of the history. It lives on as a
        // favourite, having been copied twice one second apart.
        clipboard.maxHistorySize = 2;
        pasteboard.copyText(QStringLiteral("keeper"));
        pollAfter(1000);
        pasteboard.copyText(QStringLiteral("keeper"));
        pollAfter(1000);
        pasteboard.copyText(QStringLiteral("x"));
        pollAfter(5000);
        pasteboard.copyText(QStringLiteral("y"));
        pollAfter(5000);
        settle();
        const auto favourites = clipboard.favoritesSnapshot();
        QCOMPARE(favourites.size(), size_t(1));
        const ClipboardItemPtr old = favourites.front();
        QCOMPARE(text(old), QStringLiteral("keeper"));
        QCOMPARE(clipboard.historySnapshot().size(), size_t(2));
        const auto oldRow = row(old->id);
        QVERIFY(oldRow);

        clock->advance(30'000);
        // The item has no place in the history to move up from, so the copy-back makes a fresh
        // entry with an id of its own.
        clipboard.copyToPasteboard(old);
        QCOMPARE(pasteboard.text, std::optional<QString>(QStringLiteral("keeper")));
        pollAfter(1000);
        settle();

        const auto history = clipboard.historySnapshot();
        QCOMPARE(history.size(), size_t(2));
        const ClipboardItemPtr fresh = history.front();
        QVERIFY(fresh->id != old->id);
        QCOMPARE(text(fresh), QStringLiteral("keeper"));
        QCOMPARE(fresh->type, ClipboardItemType::text);
        // The entry is stamped at the copy-back. The poll after it moved the clock on by 1000 ms,
        // hence the subtraction.
        QCOMPARE(fresh->timestamp, clock->now().addMSecs(-1000));
        QCOMPARE(text(history.back()), QStringLiteral("y"));

        const auto favouritesAfter = clipboard.favoritesSnapshot();
        QCOMPARE(favouritesAfter.size(), size_t(1));
        // The fresh entry takes the old one's place among the favourites, so the text is not
        // listed twice.
        QCOMPARE(favouritesAfter.front(), fresh);
        QVERIFY(clipboard.isFavorite(*fresh));
        QVERIFY(!clipboard.isFavorite(*old));

        const auto freshRow = row(fresh->id);
        QVERIFY(freshRow);
        QVERIFY(freshRow->metaBool(QStringLiteral("isFavorite")));
        QCOMPARE(freshRow->content, std::optional<QString>(QStringLiteral("keeper")));
        // The old row stays in the table with the same times and metadata and is not marked
        // deleted; the favourite is exchanged without rewriting it.
        const auto oldRowAfter = row(old->id);
        QVERIFY(oldRowAfter);
        QCOMPARE(oldRowAfter->createdAt, oldRow->createdAt);
        QCOMPARE(oldRowAfter->updatedAt, oldRow->updatedAt);
        QCOMPARE(oldRowAfter->metadata, oldRow->metadata);
        QCOMPARE(oldRowAfter->isDeleted, false);
    }

    void copyBackOfAnImage()
    {
        ClipboardManager& clipboard = manager();
        pasteboard.copy({std::nullopt, picture(Qt::green, 9), std::nullopt, std::nullopt});
        pollAfter(1000);
        pasteboard.copyText(QStringLiteral("text after"));
        pollAfter(5000);
        settle();
        // As loaded from the store: the item stands for its file.
        clipboard.loadFromDatabase();
        // Runs what loadFromDatabase() has left for the main thread, so that the snapshot below
        // shows the loaded items.
        TestEnvironment::drainMainQueue();
        const ClipboardItemPtr stored = clipboard.historySnapshot().back();
        QCOMPARE(stored->type, ClipboardItemType::image);
        QVERIFY(stored->_imagePath);

        clipboard.copyToPasteboard(stored);
        QCOMPARE(pasteboard.picture.size(), QSize(9, 9));
        QCOMPARE(pasteboard.picture.pixelColor(4, 4), QColor(Qt::green));
        // Handed over as its stored file, not decoded on the way.
        QCOMPARE(pasteboard.imageFile, stored->_imagePath);
        QCOMPARE(pasteboard.imageFileType, QStringLiteral("image/png"));
        QVERIFY(!pasteboard.text);
        pollAfter(1000);
        // Neither a new entry nor a second picture: the poll took the copy-back for the manager's
        // own write, just as with text.
        QCOMPARE(clipboard.historySnapshot().front(), stored);
        QCOMPARE(clipboard.historySnapshot().size(), size_t(2));

        // Its file gone: the pasteboard is left empty and the entry still
        // moves to the front.
        clipboard.copyToPasteboard(clipboard.historySnapshot().back());
        // The copy-back just before this has moved the text entry to the front, so the picture is
        // at the back again and its return to the front can be seen.
        QVERIFY(QFile::remove(*stored->_imagePath));
        clipboard.copyToPasteboard(stored);
        QVERIFY(pasteboard.picture.isNull());
        // The text written a moment ago is gone too. Had the failed write left it there, pasting
        // would give content other than the entry just chosen.
        QVERIFY(!pasteboard.text);
        QCOMPARE(clipboard.lastChangeCount, pasteboard.count);
        QCOMPARE(clipboard.historySnapshot().front(), stored);
        QCOMPARE(clipboard.historySnapshot().size(), size_t(2));
    }

    // A favourite picture no longer in the history is copied back, but its
    // file no longer reads as a picture: nothing can be stored for the fresh
    // entry, so it is taken back (the log says why), the favourite returns
    // in its place and the history is as it was before the copy-back.
    void copyBackOfAPictureWhoseFileNoLongerReads()
    {
        ClipboardManager& clipboard = manager();
        const ClipboardItemPtr added = clipboard.addItem(picture(Qt::green, 24), ClipboardItemType::image);
        QVERIFY(added);
        clipboard.addToFavorites(added);
        settle();
        // With room for one, the next text pushes the picture out, and the favourite is the entry
        // that still refers to its file.
        clipboard.maxHistorySize = 1;
        clipboard.addItem(QStringLiteral("pushes the picture out"), ClipboardItemType::text);
        settle();
        const ClipboardItemPtr favourite = clipboard.favoritesSnapshot().front();
        QVERIFY(favourite->_imagePath);
        // Cutting the file to 40 bytes keeps the PNG signature of 8 bytes and the header chunk of
        // 25, 33 in all. The size of the picture can still be read, but the pixel data cannot.
        QFile file(*favourite->_imagePath);
        // Its header stays, so it is still offered; its pixels are gone.
        QVERIFY(file.resize(40));
        const qsizetype logBefore = logText().size();

        clipboard.copyToPasteboard(favourite);
        settle();
        QCOMPARE(texts(clipboard.historySnapshot()), QStringList{QStringLiteral("pushes the picture out")});
        const auto favourites = clipboard.favoritesSnapshot();
        QCOMPARE(favourites.size(), size_t(1));
        // Compared by id and not by pointer, so the favourite may come back as another object as
        // long as it stands for the same entry.
        QCOMPARE(favourites.front()->id, favourite->id);
        QVERIFY(clipboard.isFavorite(*favourite));
        // One row for the picture and one for the text; the fresh entry that was taken back has
        // left none.
        QCOMPARE(clipboardRows().size(), size_t(2));
        QVERIFY(logText().mid(logBefore).contains("its source file could not be read again"));
    }

    // Once a picture's file and row are stored, its entries (recent and
    // favourite alike) stand for the file: they hold no decoded pixels, and
    // the picture is read from the file whenever it is asked for. Its file
    // gone, the entry gives nothing, as one loaded from the store does.
    void storedImageIsHeldAsItsFile_data()
    {
        // The four ways by which a picture gets into an entry; each has to end with the entry
        // standing for its file.
        QTest::addColumn<QString>("way");
        QTest::newRow("copied by another program") << "copied";
        QTest::newRow("added by a caller") << "added";
        QTest::newRow("favourite as its first copy") << "favourite";
        QTest::newRow("copied back as a fresh entry") << "copied back";
    }
    void storedImageIsHeldAsItsFile()
    {
        QFETCH(QString, way);
        ClipboardManager& clipboard = manager();
        const QImage image = picture(Qt::magenta, 24);
        // Kept as a plain value for comparison with what is read from the file later.
        const QRgb pixel = image.pixel(5, 5);
        if (way == "copied") {
            pasteboard.copy({std::nullopt, image, std::nullopt, std::nullopt});
            pollAfter(1000);
            // The pasteboard lets go of it too, as another copy would make it.
            pasteboard.picture = QImage();
        } else {
            const ClipboardItemPtr added = clipboard.addItem(image, ClipboardItemType::image);
            QVERIFY(added);
            if (way != "added")
                clipboard.addToFavorites(added);
            if (way == "copied back") {
                // The picture has to be stored before it is pushed out, since the fresh entry made
                // by the copy-back is to come from its file.
                settle();
                clipboard.maxHistorySize = 1;
                clipboard.addItem(QStringLiteral("pushes the picture out"), ClipboardItemType::text);
                QCOMPARE(clipboard.historySnapshot().front()->type, ClipboardItemType::text);
                clipboard.copyToPasteboard(clipboard.favoritesSnapshot().front());
                QVERIFY(clipboard.historySnapshot().front()->id != added->id);
                // The pasteboard's own reference has to go, or the check at the end would find the
                // pixels shared through it.
                pasteboard.picture = QImage();
            }
        }
        // Waits until file and row are stored. Before that the entries may still hold the pixels,
        // as there may be no file to read from yet.
        settle();

        std::vector<ClipboardItemPtr> entries;
        for (const ClipboardItemPtr& entry : clipboard.allItemsSnapshot())
            if (entry->type == ClipboardItemType::image)
                entries.push_back(entry);
        // A plain capture or add gives one entry. A favourite gives two, the recent and the
        // favourite one, and after the copy-back these are the fresh entry and its favourite.
        QCOMPARE(entries.size(), size_t(way == "copied" || way == "added" ? 1 : 2));
        for (const ClipboardItemPtr& entry : entries) {
            // Checked on the field itself, because content() and image() would read the file and
            // so give a picture either way.
            QVERIFY(entry->_content.typeId() != QMetaType::QImage);
            const std::optional<EventRecord> stored = row(entry->id);
            QVERIFY(stored);
            QCOMPARE(entry->_imagePath, stored->contentPath);
            // The pixel comes from the decoded file, and PNG is lossless, so it equals the
            // original exactly.
            QCOMPARE(entry->image().pixel(5, 5), pixel);
            QCOMPARE(entry->content().value<QImage>().size(), image.size());
        }
        // Nothing else holds the copied pixels.
        QVERIFY(image.isDetached());

        QVERIFY(QFile::remove(*entries.front()->_imagePath));
        QVERIFY(entries.front()->image().isNull());
        QVERIFY(!entries.front()->content().isValid());
        // The accessor answers for a file that can still be found, so it gives nothing here even
        // though the entry had a path a moment ago.
        QVERIFY(!entries.front()->imageFilePath());
        QVERIFY(entries.front()->thumbnail(80).isNull());
    }

    void writeImageToPasteboard()
    {
        ClipboardManager& clipboard = manager();
        QVERIFY(clipboard.writeImageToPasteboard(picture(Qt::yellow), pasteboard));
        // As with a copy-back, the manager takes over the new count, and the poll that follows
        // captures nothing.
        QCOMPARE(clipboard.lastChangeCount, pasteboard.count);
        QCOMPARE(pasteboard.picture.pixelColor(0, 0), QColor(Qt::yellow));
        pollAfter(1000);
        QVERIFY(clipboard.historySnapshot().empty());

        // Another pasteboard: written, and the poll's count left alone.
        FakePasteboard other;
        // A count that differs from the manager's, so taking it over by mistake would be noticed.
        other.count = 100;
        const qint64 before = clipboard.lastChangeCount;
        QVERIFY(clipboard.writeImageToPasteboard(picture(Qt::cyan), other));
        QCOMPARE(other.picture.pixelColor(0, 0), QColor(Qt::cyan));
        QCOMPARE(clipboard.lastChangeCount, before);

        // A failed write is reported, and the cleared pasteboard stays ours.
        QVERIFY(!clipboard.writeImageToPasteboard(QImage(), pasteboard));
        // The failed write has cleared the pasteboard and so changed its count. That change is
        // taken over as well, and the poll below does not see it as a copy from elsewhere.
        QCOMPARE(clipboard.lastChangeCount, pasteboard.count);
        QVERIFY(pasteboard.picture.isNull());
        pollAfter(1000);
        QVERIFY(clipboard.historySnapshot().empty());
    }
};

// The test class is defined in this .cpp, so the code that moc generates for its Q_OBJECT has to
// be included after it.
ZX_TEST_MAIN(TestPasteboardMonitoring)
#include "TestPasteboardMonitoring.moc"
