// The real X11 clipboard under Xvfb: another program (xclip) copies and
// pastes while the clipboard manager polls the system pasteboard.

#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "Platform/Pasteboard.h"
#include "Platform/SpotlightIndex.h"
#include "Platform/SystemPasteboard.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "XclipOwners.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <memory>
#include <xcb/xcb.h>

namespace {

// The poll runs every second, so a copy is in normally within that; the
// limit only stops a broken run, and is generous for a loaded machine.
constexpr int captureTimeoutMs = 10000;
constexpr int processTimeoutMs = XclipOwners::processTimeoutMs;

QImage pattern()
{
    QImage image(40, 24, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y, QColor(x * 6, y * 10, (x + y) % 2 ? 255 : 0));
    return image;
}

// Another X client that takes the clipboard and then never answers a
// request, as a stopped or hung program does.
class SilentOwner {
public:
    SilentOwner()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_intern_atom_reply_t* clipboard = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, 9, "CLIPBOARD"), nullptr);
        xcb_set_selection_owner(m_connection, m_window, clipboard->atom, XCB_CURRENT_TIME);
        std::free(clipboard);
        // A round trip, so the server has made us the owner on return.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    ~SilentOwner() { xcb_disconnect(m_connection); }
    SilentOwner(const SilentOwner&) = delete;
    SilentOwner& operator=(const SilentOwner&) = delete;

    xcb_window_t window() const { return m_window; }

    // Answers now every request that came while it kept silent, as an owner
    // that was only slow would: writes the answer into the requestor's
    // window and tells it. Counts the answers and those that met an X error
    // (a requestor window that is gone; many programs end on such an error).
    struct LateAnswers {
        int answered = 0;
        int failed = 0;
    };
    LateAnswers answerLate()
    {
        LateAnswers result;
        // A round trip, so that every request already sent is in our queue.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
                const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
                const char answer[] = "late";
                xcb_generic_error_t* error = xcb_request_check(
                    m_connection, xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, request->requestor,
                                                              request->property, XCB_ATOM_STRING, 8,
                                                              sizeof answer - 1, answer));
                ++result.answered;
                if (error) {
                    ++result.failed;
                    std::free(error);
                }
            }
            std::free(event);
        }
        return result;
    }

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
};

} // namespace

class TestX11Clipboard : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<DatabasePool> m_pool;
    std::unique_ptr<ClipboardManager> m_manager;
    XclipOwners m_owners;

    Pasteboard& general() { return Pasteboard::general(); }

    // Another program takes the clipboard.
    void copyWithXclip(const QStringList& arguments, const QByteArray& input)
    {
        QVERIFY2(m_owners.copy(arguments, input), "xclip did not start");
    }

    // Pastes with xclip -o while our event loop runs, so that Qt can answer
    // the selection request.
    QByteArray pasteWithXclip(const QString& target = {})
    {
        QProcess process;
        QStringList arguments{QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")};
        if (!target.isEmpty())
            arguments << QStringLiteral("-t") << target;
        process.start(QStringLiteral("xclip"), arguments);
        if (!process.waitForStarted(processTimeoutMs))
            return QByteArray("<xclip did not start>");
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, processTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            return QByteArray("<xclip -o timed out>");
        }
        return process.readAllStandardOutput();
    }

    void settle()
    {
        m_manager->drainWrites();
        TestEnvironment::drainMainQueue();
        SpotlightIndex::shared().waitUntilIdle();
    }

    std::optional<EventRecord> row(const QUuid& id)
    {
        return m_pool->read([&](Database& db) { return EventRecord::fetchById(db, UUIDString::string(id)); });
    }

    ClipboardItemPtr head() const
    {
        const auto history = m_manager->historySnapshot();
        return history.empty() ? nullptr : history.front();
    }

    QString headText() const
    {
        const ClipboardItemPtr item = head();
        return item && item->type != ClipboardItemType::image ? item->content().toString() : QString();
    }

private slots:
    void initTestCase()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        UserDefaults::shared().resetForTesting();
        SyncService::shared().pushDebounceIntervalMs = 0;
        m_pool = TestDatabase::migratedPool(QStringLiteral("x11"));
        m_manager = std::make_unique<ClipboardManager>(*m_pool, general());
        QThreadPool::globalInstance()->waitForDone();
        TestEnvironment::drainMainQueue();
        // A shorter poll than the application's; capture must still come
        // within the application's own bound of about a second.
        m_manager->pollIntervalMs = 50;
        m_manager->startMonitoring();
    }

    void cleanupTestCase()
    {
        if (m_manager) {
            m_manager->stopMonitoring();
            settle();
        }
        m_owners.endAll();
        m_manager.reset();
        m_pool.reset();
    }

    void copiedByAnotherProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expectedType");
        QTest::addColumn<QString>("expectedText");

        QTest::newRow("text") << QStringList() << QByteArray("copied by xclip \xc3\xa9") << "text"
                              << QStringLiteral("copied by xclip \u00e9");
        QTest::newRow("link") << QStringList{QStringLiteral("-t"), QStringLiteral("text/uri-list")}
                              << QByteArray("file:///tmp/report.pdf\r\n") << "url"
                              << QStringLiteral("file:///tmp/report.pdf\r\n");
        QTest::newRow("rich text") << QStringList{QStringLiteral("-t"), QStringLiteral("text/rtf")}
                                   << QByteArray("{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}\\f0 rich \\b copy\\b0\\par}")
                                   << "rtf" << QStringLiteral("rich copy\n");
    }
    void copiedByAnotherProgram()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, expectedType);
        QFETCH(QString, expectedText);

        copyWithXclip(arguments, input);
        QTRY_COMPARE_WITH_TIMEOUT(headText(), expectedText, captureTimeoutMs);
        const ClipboardItemPtr item = head();
        QCOMPARE(rawValue(item->type), expectedType);
        QCOMPARE(m_manager->lastChangeCount, general().changeCount());
        settle();
        const auto stored = row(item->id);
        QVERIFY(stored);
        QCOMPARE(stored->channel, EventRecord::clipboardChannel);
        QCOMPARE(stored->type, expectedType);
        QCOMPARE(stored->content, std::optional<QString>(expectedText));
    }

    void imageCopiedByAnotherProgram()
    {
        const QImage original = pattern();
        const QString file = m_dir.filePath(QStringLiteral("copied.png"));
        QVERIFY(original.save(file, "PNG"));
        copyWithXclip({QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), file}, QByteArray());

        QTRY_VERIFY_WITH_TIMEOUT(head() && head()->type == ClipboardItemType::image, captureTimeoutMs);
        const ClipboardItemPtr item = head();
        settle();
        const auto stored = row(item->id);
        QVERIFY(stored);
        QCOMPARE(stored->type, QStringLiteral("image"));
        const QString path = ClipboardPersistence::imagesDirectory() + "/" + item->idString() + ".png";
        QVERIFY2(QFile::exists(path), qPrintable(path));
        const QImage saved(path);
        QCOMPARE(saved.size(), original.size());
        QCOMPARE(saved.pixelColor(7, 5), original.pixelColor(7, 5));
        QCOMPARE(saved.pixelColor(39, 23), original.pixelColor(39, 23));
    }

    void copyBackIsPastedElsewhereAndNotCapturedAgain()
    {
        copyWithXclip({}, QByteArray("first"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("first"), captureTimeoutMs);
        copyWithXclip({}, QByteArray("second"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("second"), captureTimeoutMs);
        settle();
        const auto before = m_manager->historySnapshot();
        ClipboardItemPtr first;
        for (const auto& item : before)
            if (item->type == ClipboardItemType::text && item->content().toString() == QLatin1String("first"))
                first = item;
        QVERIFY(first);

        m_manager->copyToPasteboard(first);
        QCOMPARE(m_manager->lastChangeCount, general().changeCount());
        QCOMPARE(head(), first);
        QCOMPARE(pasteWithXclip(), QByteArray("first"));

        // Qt's late reports of our own clear and write, and the paste, are
        // no new copies: the count holds and the poll adds nothing.
        settle();
        m_manager->checkClipboard();
        QCOMPARE(general().changeCount(), m_manager->lastChangeCount);
        QCOMPARE(m_manager->historySnapshot().size(), before.size());
        QCOMPARE(head(), first);
    }

    void imageCopyBackIsPastedElsewhere()
    {
        const QImage original = pattern();
        QVERIFY(m_manager->writeImageToPasteboard(original, general()));
        QCOMPARE(m_manager->lastChangeCount, general().changeCount());
        const QImage pasted = QImage::fromData(pasteWithXclip(QStringLiteral("image/png")), "PNG");
        QCOMPARE(pasted.size(), original.size());
        QCOMPARE(pasted.pixelColor(11, 3), original.pixelColor(11, 3));
        settle();
        m_manager->checkClipboard();
        QCOMPARE(general().changeCount(), m_manager->lastChangeCount);
    }

    void ownWritesRaiseTheCountOnceEach()
    {
        Pasteboard& pasteboard = general();
        settle();
        const qint64 start = pasteboard.changeCount();
        pasteboard.clearContents();
        QCOMPARE(pasteboard.changeCount(), start + 1);
        QVERIFY(pasteboard.writeString(QStringLiteral("ours")));
        QCOMPARE(pasteboard.changeCount(), start + 2);
        QCOMPARE(pasteboard.string(), std::optional<QString>(QStringLiteral("ours")));
        settle();
        QCOMPARE(pasteboard.changeCount(), start + 2);

        // Qt may report our own changes again later; such a report is no
        // new owner while the clipboard still holds what we left there.
        QClipboard* clipboard = QGuiApplication::clipboard();
        emit clipboard->changed(QClipboard::Clipboard);
        QCOMPARE(pasteboard.changeCount(), start + 2);
        pasteboard.clearContents();
        QCOMPARE(pasteboard.changeCount(), start + 3);
        emit clipboard->changed(QClipboard::Clipboard);
        QCOMPARE(pasteboard.changeCount(), start + 3);
        QVERIFY(!pasteboard.string());
        QVERIFY(pasteboard.image().isNull());
        // The primary selection is another matter entirely.
        emit clipboard->changed(QClipboard::Selection);
        QCOMPARE(pasteboard.changeCount(), start + 3);
        QVERIFY(pasteboard.writeImage(pattern()));
        QCOMPARE(pasteboard.changeCount(), start + 4);
        emit clipboard->changed(QClipboard::Clipboard);
        QCOMPARE(pasteboard.changeCount(), start + 4);
        QCOMPARE(pasteboard.image().size(), pattern().size());
        QVERIFY(!pasteboard.string());

        // Another owner raises it again.
        copyWithXclip({}, QByteArray("theirs"));
        QTRY_VERIFY_WITH_TIMEOUT(pasteboard.changeCount() > start + 2, captureTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("theirs"), captureTimeoutMs);
    }

    void unreadableOffers_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("unknown type") << "application/x-zephraxis-unknown" << QByteArray("opaque");
        QTest::newRow("image that does not decode") << "image/png" << QByteArray("not a png at all");
        QTest::newRow("rich text that does not parse") << "text/rtf" << QByteArray("{\\rtf1 {never closed");
    }
    void unreadableOffers()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, input);

        const size_t countBefore = m_manager->historySnapshot().size();
        const ClipboardItemPtr headBefore = head();
        const qint64 before = general().changeCount();
        copyWithXclip({QStringLiteral("-t"), target}, input);
        QTRY_VERIFY_WITH_TIMEOUT(general().changeCount() > before, captureTimeoutMs);
        // Consumed by the poll, with nothing added.
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->lastChangeCount, general().changeCount(), captureTimeoutMs);
        QCOMPARE(m_manager->historySnapshot().size(), countBefore);
        QCOMPARE(head(), headBefore);

        // The poll goes on.
        const QString next = QStringLiteral("after ") + QString::fromLatin1(QTest::currentDataTag());
        copyWithXclip({}, next.toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(headText(), next, captureTimeoutMs);
    }

    void ownerGoneBeforeTheRead()
    {
        m_manager->stopMonitoring();
        const size_t countBefore = m_manager->historySnapshot().size();
        const qint64 before = general().changeCount();
        copyWithXclip({}, QByteArray("gone before anyone read it"));
        QTRY_VERIFY_WITH_TIMEOUT(general().changeCount() > before, captureTimeoutMs);
        const xcb_window_t goneOwner = SystemPasteboard::clipboardOwner();
        QProcess& owner = m_owners.last();
        owner.kill();
        QVERIFY(owner.waitForFinished(processTimeoutMs));
        // Until the X server has noticed the end of its client, the owner
        // still stands, and what it offered is the clipboard's content.
        QTRY_VERIFY_WITH_TIMEOUT(SystemPasteboard::clipboardOwner() != goneOwner, captureTimeoutMs);

        // The change is seen but nobody answers any more.
        m_manager->checkClipboard();
        QCOMPARE(m_manager->historySnapshot().size(), countBefore);
        settle();
        m_manager->checkClipboard();
        QCOMPARE(m_manager->lastChangeCount, general().changeCount());
        QCOMPARE(m_manager->historySnapshot().size(), countBefore);

        m_manager->startMonitoring();
        copyWithXclip({}, QByteArray("next owner"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("next owner"), captureTimeoutMs);
    }

    void silentOwnerGoneBeforeItAnswered()
    {
        m_manager->stopMonitoring();
        const size_t countBefore = m_manager->historySnapshot().size();
        const qint64 before = general().changeCount();
        {
            SilentOwner owner;
            QVERIFY(owner.window());
            QTRY_COMPARE_WITH_TIMEOUT(SystemPasteboard::clipboardOwner(), owner.window(), captureTimeoutMs);
            TestEnvironment::drainMainQueue();
        }
        // Its end is a change of its own, with nothing to read.
        QTRY_VERIFY_WITH_TIMEOUT(general().changeCount() > before, captureTimeoutMs);
        m_manager->checkClipboard();
        QCOMPARE(m_manager->lastChangeCount, general().changeCount());
        QCOMPARE(m_manager->historySnapshot().size(), countBefore);
        QVERIFY(!general().string());

        m_manager->startMonitoring();
        copyWithXclip({}, QByteArray("after an owner that never answered"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("after an owner that never answered"), captureTimeoutMs);
    }

    void silentOwnerIsLoggedAndSkipped()
    {
        auto& pasteboard = static_cast<SystemPasteboard&>(general());
        pasteboard.setReadTimeoutMs(100);
        const qint64 logStart = TestFiles::logText().size();
        const size_t countBefore = m_manager->historySnapshot().size();
        const qint64 before = pasteboard.changeCount();
        {
            SilentOwner owner;
            QVERIFY(owner.window());
            const QByteArray expected = QStringLiteral("Clipboard owner window 0x%1 did not answer within 100 ms")
                                            .arg(owner.window(), 0, 16)
                                            .toUtf8();
            QTRY_VERIFY_WITH_TIMEOUT(TestFiles::logText().mid(logStart).contains(expected), captureTimeoutMs);
            // Skipped: no change to take in.
            QCOMPARE(pasteboard.changeCount(), before);
            QCOMPARE(m_manager->historySnapshot().size(), countBefore);
        }
        pasteboard.setReadTimeoutMs(X11SelectionReader::defaultTimeoutMs);
        copyWithXclip({}, QByteArray("after a silent owner"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("after a silent owner"), captureTimeoutMs);
    }

    // An owner that was only slow answers after the reader gave up on it: the
    // window it answers to is still there, so it meets no X error.
    void lateAnswerFindsTheRequestorWindow()
    {
        auto& pasteboard = static_cast<SystemPasteboard&>(general());
        pasteboard.setReadTimeoutMs(100);
        const qint64 logStart = TestFiles::logText().size();
        {
            SilentOwner owner;
            QVERIFY(owner.window());
            const QByteArray skipped = QStringLiteral("Clipboard owner window 0x%1 did not answer within 100 ms")
                                           .arg(owner.window(), 0, 16)
                                           .toUtf8();
            QTRY_VERIFY_WITH_TIMEOUT(TestFiles::logText().mid(logStart).contains(skipped), captureTimeoutMs);
            const SilentOwner::LateAnswers late = owner.answerLate();
            QVERIFY(late.answered >= 1);
            QCOMPARE(late.failed, 0);
        }
        pasteboard.setReadTimeoutMs(X11SelectionReader::defaultTimeoutMs);
        copyWithXclip({}, QByteArray("after a late answer"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("after a late answer"), captureTimeoutMs);
    }

    void silentOwnerLeavesTheGuiThreadAnswering()
    {
        auto& pasteboard = static_cast<SystemPasteboard&>(general());
        // Far longer than the test: whatever ends the wait, it is not the clock.
        pasteboard.setReadTimeoutMs(600000);
        const qint64 before = pasteboard.changeCount();
        SilentOwner owner;
        QVERIFY(owner.window());

        // The poll keeps running (every 50 ms here) while the owner is read;
        // a timer on the same thread keeps its pace.
        int ticks = 0;
        QElapsedTimer clock;
        qint64 lastTick = 0;
        qint64 longestGap = 0;
        QTimer timer;
        timer.setInterval(10);
        connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            longestGap = std::max(longestGap, clock.elapsed() - lastTick);
            lastTick = clock.elapsed();
        });
        clock.start();
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 50, captureTimeoutMs);
        qInfo("GUI thread: %d timer ticks of 10 ms, longest gap %lld ms, with a silent clipboard owner", ticks,
              longestGap);
        QCOMPARE(pasteboard.changeCount(), before);

        // The next owner ends the wait; its copy is captured.
        copyWithXclip({}, QByteArray("after a stalled read"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("after a stalled read"), captureTimeoutMs);
        pasteboard.setReadTimeoutMs(X11SelectionReader::defaultTimeoutMs);
    }

    void largeTextArrives()
    {
        // Larger than one X request: xclip hands it over in increments.
        QByteArray big(10 * 1024 * 1024, 'z');
        big.replace(0, 5, "begin");
        copyWithXclip({}, big);
        QTRY_COMPARE_WITH_TIMEOUT(headText().size(), qsizetype(big.size()), 20000);
        QVERIFY(headText().startsWith(QLatin1String("beginzzz")));
        settle();
    }
};

ZX_TEST_MAIN(TestX11Clipboard)
#include "TestX11Clipboard.moc"
