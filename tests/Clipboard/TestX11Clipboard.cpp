// The real X11 clipboard under Xvfb: another program (xclip) copies and
// pastes while the clipboard manager polls the system pasteboard.

#include "Clipboard/ClipboardManager.h"
#include "Clipboard/ClipboardPersistence.h"
#include "Database/DatabasePool.h"
#include "Database/EventRecord.h"
#include "LargeLaneHolder.h"
#include "Platform/Pasteboard.h"
#include "Service/BusClient.h"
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
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <memory>
#include <poll.h>
#include <thread>
#include <xcb/xcb.h>

namespace {

// The poll runs every second, so a copy is in normally within that; the
// limit only stops a broken run, and is generous for a loaded machine.
constexpr int captureTimeoutMs = 10000;
constexpr int processTimeoutMs = XclipOwners::processTimeoutMs;
// Ten megabytes go through the X server in pieces; a loaded machine may take
// a while.
constexpr int largeTransferTimeoutMs = 60000;

QImage pattern()
{
    QImage image(40, 24, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y, QColor(x * 6, y * 10, (x + y) % 2 ? 255 : 0));
    return image;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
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
        xcb_set_selection_owner(m_connection, m_window, internAtom(m_connection, "CLIPBOARD"), XCB_CURRENT_TIME);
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

// Another X client that takes the clipboard and offers a text as
// UTF8_STRING, on a thread and connection of its own: `bytes` of it in one
// property (`whole`), or in increments that do not end (`endless`: the next
// piece each time the requestor deletes the last one, until `bytes` have
// gone, a bound only so that a reader that never stops cannot take the
// machine's memory). Or a given text, whole, beside other targets with
// their values (a password manager's hint).
class TextOwner {
public:
    enum class Mode { whole, endless };
    static constexpr qsizetype pieceBytes = 256 * 1024;
    using Forms = QList<std::pair<QByteArray, QByteArray>>; // target name, value

    TextOwner(const QByteArray& text, const Forms& otherForms) : TextOwner(Mode::whole, text.size(), text, otherForms) {}

    TextOwner(Mode mode, qsizetype bytes, const QByteArray& text = {}, const Forms& otherForms = {})
        : m_mode(mode), m_bytes(bytes), m_text(text)
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        // Enables big requests, so one property can hold megabytes.
        m_maxRequestBytes = qsizetype(xcb_get_maximum_request_length(m_connection)) * 4;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_clipboard = internAtom(m_connection, "CLIPBOARD");
        m_targets = internAtom(m_connection, "TARGETS");
        m_utf8 = internAtom(m_connection, "UTF8_STRING");
        m_incr = internAtom(m_connection, "INCR");
        for (const auto& [name, value] : otherForms)
            m_otherForms.emplace_back(internAtom(m_connection, name.constData()), value);
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(m_connection, m_window, m_clipboard, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        m_thread = std::thread([this] { serve(); });
    }
    ~TextOwner()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        xcb_disconnect(m_connection);
    }
    TextOwner(const TextOwner&) = delete;
    TextOwner& operator=(const TextOwner&) = delete;

    xcb_window_t window() const { return m_window; }
    // The window of the last program that asked for the text; 0 before.
    xcb_window_t lastRequestor() const { return m_lastRequestor.load(); }
    // Takes the clipboard again with the same window, now offering `bytes`
    // of text, as a program does for its next copy.
    void retake(qsizetype bytes)
    {
        m_bytes.store(bytes);
        xcb_set_selection_owner(m_connection, m_window, m_clipboard, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    // Whether the server takes the whole text in one request.
    bool fitsOneRequest() const { return m_bytes + 64 <= m_maxRequestBytes; }
    // The most bytes one request of the text was sent, over all requests.
    qsizetype longestTransfer() const { return m_longest.load(); }

private:
    void serve()
    {
        const int fd = xcb_get_file_descriptor(m_connection);
        while (!m_stop.load() && !xcb_connection_has_error(m_connection)) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                const uint8_t kind = event->response_type & 0x7f;
                if (kind == XCB_SELECTION_REQUEST)
                    answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                else if (kind == XCB_PROPERTY_NOTIFY)
                    nextPiece(*reinterpret_cast<xcb_property_notify_event_t*>(event));
                std::free(event);
            }
            xcb_flush(m_connection);
            pollfd descriptor{fd, POLLIN, 0};
            ::poll(&descriptor, 1, 20);
        }
    }

    void answer(const xcb_selection_request_event_t& request)
    {
        m_lastRequestor.store(request.requestor);
        xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        const auto other = std::find_if(m_otherForms.begin(), m_otherForms.end(),
                                        [&request](const auto& form) { return form.first == request.target; });
        if (request.target == m_targets) {
            std::vector<xcb_atom_t> offered{m_targets, m_utf8};
            for (const auto& form : m_otherForms)
                offered.push_back(form.first);
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                uint32_t(offered.size()), offered.data());
        } else if (other != m_otherForms.end()) {
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, other->first, 8,
                                uint32_t(other->second.size()), other->second.constData());
        } else if (request.target == m_utf8 && m_mode == Mode::whole) {
            const QByteArray text = m_text.isNull() ? QByteArray(m_bytes, 'w') : m_text;
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, m_utf8, 8,
                                uint32_t(text.size()), text.constData());
            m_longest.store(std::max(m_longest.load(), text.size()));
        } else if (request.target == m_utf8) {
            // Told of the requestor's deletions from now on; the first one
            // asks for the first piece.
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(m_connection, request.requestor, XCB_CW_EVENT_MASK, &mask);
            const uint32_t lowerBound = pieceBytes;
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, m_incr, 32, 1,
                                &lowerBound);
            m_transferWindow = request.requestor;
            m_transferProperty = property;
            m_sent = 0;
        } else {
            property = XCB_ATOM_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    void nextPiece(const xcb_property_notify_event_t& notify)
    {
        if (notify.window != m_transferWindow || notify.atom != m_transferProperty ||
            notify.state != XCB_PROPERTY_DELETE)
            return;
        // An empty piece ends the transfer.
        const qsizetype length = m_sent >= m_bytes ? 0 : pieceBytes;
        const QByteArray piece(length, 'x');
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_transferWindow, m_transferProperty, m_utf8, 8,
                            uint32_t(piece.size()), piece.constData());
        m_sent += length;
        m_longest.store(std::max(m_longest.load(), m_sent));
        if (length == 0)
            m_transferWindow = 0;
    }

    const Mode m_mode;
    std::atomic<qsizetype> m_bytes;
    const QByteArray m_text;
    std::vector<std::pair<xcb_atom_t, QByteArray>> m_otherForms;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
    qsizetype m_maxRequestBytes = 0;
    xcb_atom_t m_clipboard = 0, m_targets = 0, m_utf8 = 0, m_incr = 0;
    // Used on the owner's thread only.
    xcb_window_t m_transferWindow = 0;
    xcb_atom_t m_transferProperty = 0;
    qsizetype m_sent = 0;
    std::atomic<qsizetype> m_longest{0};
    std::atomic<xcb_window_t> m_lastRequestor{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A PNG file of a picture that claims `size` in its header, of one colour:
// small on disk, whatever it would take to decode. One bit a pixel, so that
// even making it is cheap.
QString oneColourPng(const QString& folder, QSize size)
{
    const QString path = folder + QStringLiteral("/one-colour-%1x%2.png").arg(size.width()).arg(size.height());
    QImage image(size, QImage::Format_Mono);
    image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    image.fill(0);
    return image.save(path, "PNG") ? path : QString();
}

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

    // Copying a stored picture back, from the history or from the
    // screenshots view, never waits on the GUI thread for a decode: not
    // while other pictures (another device's, at 1 GiB each) hold the
    // decode budget's large lane, nor for its own decode. The clipboard is
    // handed the file's own bytes, and another program pastes them while
    // the lane is still held. Once the picture is decoded off the GUI
    // thread, every image form is offered too, as for any other picture,
    // and PNG still pastes the file's own bytes.
    void storedPictureCopyBackLeavesTheWindowAnswering_data()
    {
        QTest::addColumn<bool>("fromScreenshots");
        QTest::newRow("history") << false;
        QTest::newRow("screenshots view") << true;
    }
    void storedPictureCopyBackLeavesTheWindowAnswering()
    {
        QFETCH(bool, fromScreenshots);
        // A picture of each row's own: the history takes a picture in once.
        const int shift = fromScreenshots ? 1 : 0;
        QImage original(300, 200, QImage::Format_ARGB32);
        for (int y = 0; y < original.height(); ++y)
            for (int x = 0; x < original.width(); ++x)
                original.setPixelColor(x, y, QColor(x % 256, y, (x * y + shift) % 256));
        QVERIFY(m_manager->addItem(QVariant::fromValue(original), ClipboardItemType::image));
        settle();
        const ClipboardItemPtr picture = head();
        QVERIFY(picture && picture->type == ClipboardItemType::image && !picture->holdsImage());
        QFile stored(picture->imageFilePath().value_or(QString()));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        const QByteArray storedBytes = stored.readAll();
        // Something else at the head, so the copy moves the picture up; a
        // text of each row's own, never a double copy.
        const QString above = QStringLiteral("above the picture, ") + QLatin1String(QTest::currentDataTag());
        copyWithXclip({}, above.toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(headText(), above, captureTimeoutMs);

        // This picture's decode counts as large, and another thread holds
        // the whole large lane meanwhile.
        LargeLaneHolder holder;

        QElapsedTimer clock;
        qint64 lastTick = 0;
        qint64 longestGap = 0;
        int ticksAfterCopy = 0;
        bool copied = false;
        bool written = false;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, clock.elapsed() - lastTick);
            lastTick = clock.elapsed();
            if (copied)
                ++ticksAfterCopy;
        });
        clock.start();
        ticker.start();
        // Return on the row, or Copy in the screenshots view: the copy runs
        // on the GUI thread between ticks.
        QTimer::singleShot(50, this, [&] {
            if (fromScreenshots) {
                written = m_manager->writeImageToPasteboard(*picture, general());
            } else {
                m_manager->copyToPasteboard(picture);
                written = true;
            }
            copied = true;
        });
        const bool answered = QTest::qWaitFor([&] { return ticksAfterCopy >= 20; }, 30000);
        const QByteArray pasted = pasteWithXclip(QStringLiteral("image/png"));
        holder.release();
        QByteArray targets;
        const bool everyForm = QTest::qWaitFor(
            [&] {
                targets = pasteWithXclip(QStringLiteral("TARGETS"));
                return targets.split('\n').contains("image/bmp");
            },
            30000);
        const QByteArray bmp = pasteWithXclip(QStringLiteral("image/bmp"));
        const QByteArray pastedAfterDecode = pasteWithXclip(QStringLiteral("image/png"));
        ticker.stop();
        qInfo("GUI thread: longest gap between 10 ms ticks %lld ms, copying a picture back while the large lane was "
              "held, then pasting its forms",
              longestGap);
        QVERIFY(answered);
        QVERIFY(written);
        QVERIFY2(longestGap < 2000, qPrintable(QString::number(longestGap)));

        QCOMPARE(head() == picture, !fromScreenshots);
        QCOMPARE(m_manager->lastChangeCount, general().changeCount());
        QCOMPARE(pasted.size(), storedBytes.size());
        QVERIFY(pasted == storedBytes);
        const QImage pastedImage = QImage::fromData(pasted, "PNG");
        QCOMPARE(pastedImage.size(), original.size());
        QCOMPARE(pastedImage.pixelColor(123, 45), original.pixelColor(123, 45));

        QVERIFY2(everyForm, targets.constData());
        const QList<QByteArray> offered = targets.split('\n');
        // Every format Qt writes, under the names its clipboard gives them.
        for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
            const QByteArray type = "image/" + format.toLower();
            QVERIFY2(offered.contains(type), type.constData());
        }
        QVERIFY(pastedAfterDecode == storedBytes);
        QVERIFY(bmp.startsWith("BM"));
        const QImage bmpImage = QImage::fromData(bmp, "BMP");
        QCOMPARE(bmpImage.size(), original.size());
        QCOMPARE(bmpImage.pixelColor(123, 45), original.pixelColor(123, 45));
        QCOMPARE(bmpImage.pixelColor(299, 199), original.pixelColor(299, 199));

        // Our own write is not taken in again.
        settle();
        m_manager->checkClipboard();
        QCOMPARE(general().changeCount(), m_manager->lastChangeCount);
        QCOMPARE(head() == picture, !fromScreenshots);

        // A later copy wins: the text copied right after is what pastes.
        m_manager->copyToPasteboard(picture);
        const auto history = m_manager->historySnapshot();
        const ClipboardItemPtr text = history.at(1);
        QCOMPARE(text->content().toString(), above);
        m_manager->copyToPasteboard(text);
        QCOMPARE(pasteWithXclip(), above.toUtf8());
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

    // A copy its owner marks secret, as password managers do, leaves no
    // row, no stored event (so nothing to sync), no bus broadcast and none
    // of its text in the log; the log says it was skipped. A hint of
    // another value is an ordinary copy. The next copy is captured.
    void copyMarkedSecretIsNotKept_data()
    {
        QTest::addColumn<QByteArray>("hint");
        QTest::addColumn<bool>("kept");
        QTest::newRow("marked secret") << QByteArray("secret") << false;
        QTest::newRow("hint of another value") << QByteArray("public") << true;
    }
    void copyMarkedSecretIsNotKept()
    {
        QFETCH(QByteArray, hint);
        QFETCH(bool, kept);
        const QByteArray text = "SECRET-PIN 4242 " + hint;
        const size_t countBefore = m_manager->historySnapshot().size();
        const qsizetype broadcastsBefore = BusClient::shared().outbox().size();
        const qint64 logStart = TestFiles::logText().size();
        const qint64 before = general().changeCount();
        {
            TextOwner owner(text, {{Pasteboard::passwordManagerHintType, hint}});
            QVERIFY(owner.window());
            QTRY_VERIFY_WITH_TIMEOUT(general().changeCount() > before, captureTimeoutMs);
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->lastChangeCount, general().changeCount(), captureTimeoutMs);
            settle();
        }
        const auto storedTexts = [this] {
            QStringList texts;
            m_pool->read([&texts](Database& db) {
                for (const EventRecord& event : EventRecord::fetchClipboardItems(db, 100000, false))
                    texts << event.content.value_or(QString());
            });
            return texts;
        };
        const QString log = QString::fromUtf8(TestFiles::logText().mid(logStart));
        if (kept) {
            QCOMPARE(headText(), QString::fromUtf8(text));
            QVERIFY(storedTexts().contains(QString::fromUtf8(text)));
            QVERIFY(!log.contains("marked secret"));
        } else {
            QCOMPARE(m_manager->historySnapshot().size(), countBefore);
            QVERIFY(storedTexts().filter("SECRET-PIN").isEmpty());
            QCOMPARE(BusClient::shared().outbox().size(), broadcastsBefore);
            QVERIFY2(!log.contains("SECRET-PIN"), qPrintable(log));
            QVERIFY(log.contains("Clipboard copy marked secret by its owner; not captured"));
        }

        copyWithXclip({}, "after " + hint);
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QString::fromUtf8("after " + hint), captureTimeoutMs);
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

    // A text larger than the clipboard takes in is not read whole, however
    // it comes: the transfer stops at the cap with a line in the log, the
    // change is skipped, and the next copy comes in and is stored as usual.
    void oversizedTextIsSkipped_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("one byte over, from xclip") << "xclip";
        QTest::newRow("one byte over, in one property") << "whole";
        QTest::newRow("increments that never end") << "endless";
    }
    void oversizedTextIsSkipped()
    {
        QFETCH(QString, source);
        const qsizetype cap = Pasteboard::maxTextBytes;
        Pasteboard& pasteboard = general();
        const qint64 logStart = TestFiles::logText().size();
        const size_t countBefore = m_manager->historySnapshot().size();
        const ClipboardItemPtr headBefore = head();
        const quint32 ownerBefore = SystemPasteboard::clipboardOwner();
        const qint64 changesBefore = pasteboard.changeCount();

        std::unique_ptr<TextOwner> owner;
        if (source == QLatin1String("xclip")) {
            copyWithXclip({}, QByteArray(cap + 1, 'v'));
        } else if (source == QLatin1String("whole")) {
            owner = std::make_unique<TextOwner>(TextOwner::Mode::whole, cap + 1);
            if (!owner->fitsOneRequest())
                QSKIP("this X server takes no single request that large");
        } else {
            owner = std::make_unique<TextOwner>(TextOwner::Mode::endless, 4 * cap);
        }
        QTRY_VERIFY(SystemPasteboard::clipboardOwner() != ownerBefore);
        const quint32 ownerWindow = SystemPasteboard::clipboardOwner();
        const QByteArray abandoned = QStringLiteral("Clipboard transfer of UTF8_STRING from window 0x%1 passed %2 "
                                                    "bytes and was abandoned; this clipboard change is skipped")
                                         .arg(ownerWindow, 0, 16)
                                         .arg(cap)
                                         .toUtf8();
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::logText().mid(logStart).contains(abandoned), largeTransferTimeoutMs);
        QCOMPARE(pasteboard.changeCount(), changesBefore);
        QCOMPARE(m_manager->historySnapshot().size(), countBefore);
        QCOMPARE(head(), headBefore);
        // The reader stopped asking for pieces once past the cap.
        if (owner)
            QVERIFY2(owner->longestTransfer() <= cap + TextOwner::pieceBytes,
                     qPrintable(QString::number(owner->longestTransfer())));

        const QString next = QStringLiteral("after ") + QString::fromLatin1(QTest::currentDataTag());
        copyWithXclip({}, next.toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(headText(), next, captureTimeoutMs);
        QTRY_VERIFY(row(head()->id));
    }

    // A small file claiming a picture of more pixels than are taken in
    // (though no side is too long) is refused before it is decoded, and the
    // copy right after it is stored.
    void oversizedImageIsRefusedAndTheNextCopyStored()
    {
        const QString file = oneColourPng(m_dir.path(), QSize(16000, 16000));
        QVERIFY(!file.isEmpty());
        const qint64 logStart = TestFiles::logText().size();
        const size_t countBefore = m_manager->historySnapshot().size();
        copyWithXclip({QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), file}, QByteArray());
        QTRY_VERIFY(TestFiles::logText().mid(logStart).contains(
            "Clipboard image of 16000x16000 pixels is more than 134217728 pixels; not captured"));

        copyWithXclip({}, QByteArray("after a picture too large"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("after a picture too large"), captureTimeoutMs);
        QTRY_VERIFY(row(head()->id));
        QCOMPARE(m_manager->historySnapshot().size(), countBefore + 1);
    }

    // The system pasteboard tells of every change, so the poll is armed
    // only when there is one to find: while nothing changes no timer runs
    // (the idle application does not wake each second), and a copy is still
    // taken in at the next tick.
    void pollSleepsWhileNothingChanges()
    {
        m_manager->startMonitoring();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->lastChangeCount, general().changeCount(), captureTimeoutMs);
        QVERIFY(m_manager->timer);
        QTRY_VERIFY(!m_manager->timer->isActive());

        copyWithXclip({}, QByteArray("copied while the poll slept"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("copied while the poll slept"), captureTimeoutMs);
        QTRY_VERIFY(!m_manager->timer->isActive());

        // Our own write wakes it once at most, and is not taken in.
        const size_t countBefore = m_manager->historySnapshot().size();
        m_manager->copyToPasteboard(head());
        QTRY_VERIFY(!m_manager->timer->isActive());
        QCOMPARE(m_manager->lastChangeCount, general().changeCount());
        QCOMPARE(m_manager->historySnapshot().size(), countBefore);

        // Restarting keeps it asleep while nothing changes.
        m_manager->startMonitoring();
        QVERIFY(!m_manager->timer->isActive());
        copyWithXclip({}, QByteArray("after a restart"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("after a restart"), captureTimeoutMs);
    }

    // A program that takes the clipboard again with the window that already
    // owns it (its next copy) is a new owner to the X server, and so a change.
    void sameWindowTakingTheClipboardAgainIsSeen()
    {
        TextOwner owner(TextOwner::Mode::whole, 5);
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("wwwww"), captureTimeoutMs);
        const qint64 before = general().changeCount();
        owner.retake(7);
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("wwwwwww"), captureTimeoutMs);
        QVERIFY(general().changeCount() > before);
        QCOMPARE(SystemPasteboard::clipboardOwner(), owner.window());
        owner.retake(3);
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("www"), captureTimeoutMs);
    }

    // The clipboard is read over an X connection of its own; when the server
    // ends that connection, the next copies are read over a new one. The
    // next owner takes over from the last without a moment of no owner in
    // between, so the first request made on the lost connection is that
    // copy's own.
    void copiesAfterTheReadersConnectionWasLost()
    {
        TextOwner owner(TextOwner::Mode::whole, 4);
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("wwww"), captureTimeoutMs);
        QVERIFY(owner.lastRequestor());
        // The server ends the client that owns the reader's window, as
        // xkill does.
        xcb_connection_t* killer = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(killer));
        xcb_kill_client(killer, owner.lastRequestor());
        std::free(xcb_get_input_focus_reply(killer, xcb_get_input_focus(killer), nullptr));
        xcb_disconnect(killer);
        copyWithXclip({}, QByteArray("after the connection was lost"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("after the connection was lost"), captureTimeoutMs);
        copyWithXclip({}, QByteArray("and the one after"));
        QTRY_COMPARE_WITH_TIMEOUT(headText(), QStringLiteral("and the one after"), captureTimeoutMs);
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
