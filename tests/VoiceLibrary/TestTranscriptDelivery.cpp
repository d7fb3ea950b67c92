// A finished transcript's form and its way out: the composition and line
// tables, the finishing steps in their order, the failure that must not cost
// a good transcript, and delivery onto the real X11 clipboard under Xvfb with
// openbox: into another program's text field, or kept a copy when synthetic
// input is missing or our own window is in front.

#include "Clipboard/ClipboardManager.h"
#include "Database/DatabasePool.h"
#include "LogMark.h"
#include "OpenboxSession.h"
#include "Platform/Pasteboard.h"
#include "Platform/SpeechRecognizer.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "RecordingPasteSynthesizer.h"
#include "Shell/AppDelegate.h"
#include "Sync/SyncService.h"
#include "TestDatabase.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "VoiceLibrary/TranscriptDelivery.h"
#include "XclipOwners.h"
#include "XdoTool.h"

#include <QProcess>
#include <QThreadPool>
#include <QWidget>
#include <memory>

namespace {

// One limit for the waits on xclip, the window manager and the event loop, so that a program that
// does not answer fails the test instead of hanging the run.
constexpr int timeoutMs = ZX_TRY_TIMEOUT_MS;

using Settings = QMap<QString, QString>;

// Removes the four keys before setting the given ones, so nothing is left over from an earlier
// row; an empty map therefore means the defaults. A key given with an empty value is not the same
// as a missing key: the "empty label" row relies on that. A test that sets a fifth key has to add
// it to this list.
void applySettings(const Settings& settings)
{
    for (const QString& key : {QStringLiteral("TranscriptFormat"), QStringLiteral("VoiceTranscriptDelivery"),
                               QStringLiteral("MicSpeakerLabel"), QStringLiteral("SystemSpeakerLabel")})
        UserDefaults::shared().remove(key);
    for (auto it = settings.begin(); it != settings.end(); ++it)
        UserDefaults::shared().set(it.key(), it.value());
}

// The tests compare these lines whole, so the character count and the reason in the log are part
// of what is checked.
QStringList deliveryLines(const LogMark& mark)
{
    return mark.messages().filter(QStringLiteral("[Delivery]"));
}

} // namespace

// The slots share one pool and one manager, and Qt Test runs them in the order they are declared.
// The clipboard history therefore grows from test to test: checks look at its head, or at its size
// before and after, not at a fixed count. x11DesktopUp has to stay ahead of the two paste tests,
// which skip themselves when no window manager is running.
class TestTranscriptDelivery : public QObject {
    Q_OBJECT

    OpenboxSession m_windowManager;
    std::unique_ptr<DatabasePool> m_pool;
    // Built on *m_pool, so it is declared after the pool and is destroyed before it;
    // cleanupTestCase keeps the same order.
    std::unique_ptr<ClipboardManager> m_manager;

    // The delivery with every outward call written down in order.
    struct Wired {
        TranscriptDelivery delivery;
        QStringList calls;
    };
    // The callbacks hold a reference to the calls list inside the struct, so the struct lives on
    // the heap, where its address stays the same when the pointer is returned. It has to outlive
    // the last deferred callback: the tests that use it wait for "guard off" before they let it
    // go.
    std::unique_ptr<Wired> wired(ClipboardManager* manager)
    {
        auto w = std::make_unique<Wired>();
        QStringList& calls = w->calls;
        TranscriptDelivery& d = w->delivery;
        d.clipboardManager = manager;
        d.endTranscriptionProgress = [&calls](bool cancelled) {
            calls << (cancelled ? QStringLiteral("end(cancelled)") : QStringLiteral("end(finished)"));
        };
        d.showTranscriptionFailure = [&calls](const QString& text) { calls << QStringLiteral("failure:") + text; };
        d.reloadRow = [&calls](const VoiceRecordingPtr&) { calls << QStringLiteral("reloadRow"); };
        d.refreshRecording = [&calls](const VoiceRecordingPtr&) { calls << QStringLiteral("refresh"); };
        d.saveVoiceRecordings = [&calls] { calls << QStringLiteral("save"); };
        d.setHandlingLocalRecording = [&calls](bool on) {
            calls << (on ? QStringLiteral("guard on") : QStringLiteral("guard off"));
        };
        d.hideTranscriptionProgress = [&calls](const VoiceRecordingPtr&) { calls << QStringLiteral("hide"); };
        return w;
    }

    // What another program gets when it pastes, read while our loop runs
    // so that Qt can answer for the clipboard we own.
    static QString pastedByAnotherProgram()
    {
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                              QStringLiteral("clipboard")});
        // waitForFinished would block this thread while xclip waits for the clipboard's content
        // from this same process, and neither would get on. qWaitFor keeps events running instead.
        // A failure comes back as a marker text, so a comparison shows the cause and not just an
        // empty string.
        if (!xclip.waitForStarted(timeoutMs)
            || !QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, timeoutMs))
            return QStringLiteral("<xclip failed>");
        return QString::fromUtf8(xclip.readAllStandardOutput());
    }

    QString historyHead() const
    {
        // With no history the result is an empty string, so a comparison fails in the normal way
        // instead of reading the front of an empty list.
        const auto history = m_manager->historySnapshot();
        return history.empty() ? QString() : history.front()->content().toString();
    }

    // Waits twice: xdotool's --sync waits for the window to become active, and the second wait is
    // for Workspace to report that process as frontmost. With nothing in front, the default
    // RunningApplication stands in and the polling goes on.
    void bringToFront(TestWindowProcess& window)
    {
        XdoTool::run(QStringLiteral("xdotool"),
                     {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window.windowId())});
        QTRY_COMPARE_WITH_TIMEOUT(Workspace::shared().frontmostApplication().value_or(RunningApplication{})
                                      .processIdentifier,
                                  window.processId(), timeoutMs);
    }

private slots:
    void initTestCase()
    {
        UserDefaults::shared().resetForTesting();
        // No debounce delay for the whole run, so a push does not sit waiting on a timer while the
        // tests go on.
        SyncService::shared().pushDebounceIntervalMs = 0;
        m_pool = TestDatabase::migratedPool(QStringLiteral("delivery"));
        m_manager = std::make_unique<ClipboardManager>(*m_pool, Pasteboard::general());
        // Work on the global thread pool ends first, and only then is the main queue drained,
        // since a finished job may have posted its result there. In the other order a late result
        // could arrive in the middle of the first test and change the history sizes it compares.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(timeoutMs));
        TestEnvironment::drainMainQueue();
    }

    void cleanupTestCase()
    {
        // Qt Test calls this even when initTestCase failed, so the manager may not exist. Pending
        // writes are drained while both the manager and the pool are still there.
        if (m_manager)
            m_manager->drainWrites();
        m_manager.reset();
        m_pool.reset();
        applySettings({});
    }

    // Runs before each data row as well as before each plain test, so a row that sets nothing sees
    // the defaults.
    void init() { applySettings({}); }

    void formatSegmentLine_data()
    {
        QTest::addColumn<float>("start");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: no line

        // 65.9 s is cut to 65: 65 / 60 gives minute 1 and 65 % 60 gives 5, padded to "05".
        // Rounding would give [1:06].
        QTest::newRow("start truncated") << 65.9f << QStringLiteral(" hello ") << QStringLiteral("[1:05] hello");
        QTest::newRow("ten minutes") << 600.0f << QStringLiteral("x") << QStringLiteral("[10:00] x");
        // Tokens between <| and |> and the blank marker go first and the rest is trimmed after
        // that; otherwise the spaces beside the removed pieces would stay around "hi".
        QTest::newRow("tokens and blank marker removed")
            << 0.4f << QStringLiteral("<|startoftranscript|><|en|> hi [BLANK_AUDIO]<|0.00|>")
            << QStringLiteral("[0:00] hi");
        QTest::newRow("only tokens") << 3.0f << QStringLiteral("<|en|><|notimestamps|>") << QString();
        QTest::newRow("only blank audio") << 3.0f << QStringLiteral(" [BLANK_AUDIO] ") << QString();
    }

    void formatSegmentLine()
    {
        QFETCH(float, start);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        TranscriptionSegment segment;
        segment.start = start;
        segment.text = text;
        const std::optional<QString> line = TranscriptDelivery::formatSegmentLine(segment);
        if (expected.isEmpty())
            QVERIFY(!line);
        else
            QCOMPARE(line.value_or(QStringLiteral("<none>")), expected);
    }

    // Parts are trimmed, empty ones and the no-speech placeholder are dropped, and the rest is
    // joined by a newline for speakers or a space for plain. Only when nothing is left does the
    // placeholder come back as the result.
    void composeTranscript_data()
    {
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QStringList>("earlier");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        const Settings plain{{QStringLiteral("TranscriptFormat"), QStringLiteral("plain")}};
        const QString none = TranscriptDelivery::noSpeechText;

        QTest::newRow("speakers: parts on lines, placeholder dropped")
            << Settings{} << QStringList{QStringLiteral(" A "), none} << QStringLiteral("B\n")
            << QStringLiteral("A\nB");
        QTest::newRow("plain: parts on one line") << plain << QStringList{QStringLiteral("A"), none}
                                                  << QStringLiteral("B") << QStringLiteral("A B");
        // The format value is matched with its case, so "Plain" is not "plain" and the stamp and
        // label stay. The empty last part adds no trailing newline.
        QTest::newRow("other format value reads as speakers")
            << Settings{{QStringLiteral("TranscriptFormat"), QStringLiteral("Plain")}}
            << QStringList{QStringLiteral("[0:01] Я: a")} << QString() << QStringLiteral("[0:01] Я: a");
        QTest::newRow("nothing left, speakers") << Settings{} << QStringList{none, QStringLiteral("  ")}
                                                << QStringLiteral("\n") << none;
        QTest::newRow("nothing left, plain") << plain << QStringList{} << none << none;
        // The blank line between the two adds no second space, and the run of spaces after the
        // second label goes with the label.
        QTest::newRow("plain: stamp and default labels removed")
            << plain << QStringList{}
            << QStringLiteral("[0:05] Я: привет\n\n[0:07] Собеседник:   how are you")
            << QStringLiteral("привет how are you");
        // The user's own words before a colon are not a speaker: the line
        // stays whole, where the pattern alone would take all up to the colon.
        QTest::newRow("plain: colon in the user's words is no speaker, line kept whole")
            << plain << QStringList{} << QStringLiteral("[0:05] Note: buy milk")
            << QStringLiteral("[0:05] Note: buy milk");
        QTest::newRow("plain: stamp without a speaker stays")
            << plain << QStringList{} << QStringLiteral("[12:34]  hello there") << QStringLiteral("[12:34]  hello there");
        // The first line loses its stamp with its speaker. The second has no speaker, so its stamp
        // stays, although it now stands in the middle of the joined line.
        QTest::newRow("plain: stamps kept between speakers' lines")
            << plain << QStringList{QStringLiteral("[0:01] Я: hi")} << QStringLiteral("[0:05] hello there")
            << QStringLiteral("hi [0:05] hello there");
        QTest::newRow("plain: line without stamp whole")
            << plain << QStringList{} << QStringLiteral("Я: not a tagged line") << QStringLiteral("Я: not a tagged line");
        // Only the microphone label is changed. "Anna" is now a speaker and "Я" no longer is, so
        // the 1:03 line stays whole, while the system label keeps its default and is still
        // removed.
        QTest::newRow("plain: labels in force, not the defaults")
            << Settings{{QStringLiteral("TranscriptFormat"), QStringLiteral("plain")},
                        {QStringLiteral("MicSpeakerLabel"), QStringLiteral("Anna")}}
            << QStringList{} << QStringLiteral("[1:02] Anna: ok\n[1:03] Я: x\n[1:04] Собеседник: y")
            << QStringLiteral("ok [1:03] Я: x y");
        // Cutting at the first colon would leave "(b)+: text", and the label used as an unescaped
        // pattern would not match its own brackets and plus sign. The second line's "A" is only
        // the beginning of the label, so that line is kept whole.
        QTest::newRow("plain: label holding ': ' and regex characters")
            << Settings{{QStringLiteral("TranscriptFormat"), QStringLiteral("plain")},
                        {QStringLiteral("MicSpeakerLabel"), QStringLiteral("A: (b)+")}}
            << QStringList{} << QStringLiteral("[0:01] A: (b)+: text\n[0:02] A: other")
            << QStringLiteral("text [0:02] A: other");
        // Both labels fit the start of the first line. Taking the shorter "A" would leave "B:
        // text", so the longer one has to win; the second line fits "A" alone and gives "mine".
        QTest::newRow("plain: one label begins with the other")
            << Settings{{QStringLiteral("TranscriptFormat"), QStringLiteral("plain")},
                        {QStringLiteral("MicSpeakerLabel"), QStringLiteral("A")},
                        {QStringLiteral("SystemSpeakerLabel"), QStringLiteral("A: B")}}
            << QStringList{} << QStringLiteral("[0:01] A: B: text\n[0:02] A: mine") << QStringLiteral("text mine");
        // A label stored as empty is used as it is and not replaced by the default, so the bare
        // colon counts as the speaker's mark.
        QTest::newRow("plain: empty label")
            << Settings{{QStringLiteral("TranscriptFormat"), QStringLiteral("plain")},
                        {QStringLiteral("SystemSpeakerLabel"), QString()}}
            << QStringList{} << QStringLiteral("[0:01] : text") << QStringLiteral("text");
        // Only the colon that ends the label is cut; the one inside the Arabic text belongs to the
        // words and stays.
        QTest::newRow("plain: right-to-left text")
            << plain << QStringList{QStringLiteral("[0:01] Собеседник: שלום עולם")}
            << QStringLiteral("[0:04] Я: مرحبا: بك") << QStringLiteral("שלום עולם مرحبا: بك");
        const QString line = QStringLiteral("a fairly long sentence of a long call, said once more");
        QStringList lines, words;
        // One line for each second: the last, i = 19999, is stamped [333:19], so three-digit
        // minutes are covered too. At about 65 characters a line the input comes to some 1.3
        // million characters, enough for a cost that grows faster than the length to show.
        for (int i = 0; i < 20000; ++i) {
            lines << QStringLiteral("[%1:%2] Я: ").arg(i / 60).arg(i % 60, 2, 10, QLatin1Char('0')) + line;
            words << line;
        }
        QTest::newRow("plain: a 1 MB transcript") << plain << QStringList{} << lines.join(u'\n') << words.join(u' ');
    }

    void composeTranscript()
    {
        QFETCH(Settings, settings);
        QFETCH(QStringList, earlier);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // composeTranscript takes no format or labels as arguments, so the settings have to be in
        // place before the call. The earlier parts are its second argument but come first in the
        // result.
        applySettings(settings);
        QCOMPARE(TranscriptDelivery::composeTranscript(text, earlier), expected);
    }

    // The finishing step's order: stored, area at rest, row and preview,
    // the guarded save (guard off only on the next turn), delivery, the
    // indicator's end.
    void finishStoresSavesUnderGuardAndDelivers()
    {
        applySettings({{QStringLiteral("VoiceTranscriptDelivery"), QStringLiteral("copy")}});
        RecordingPasteSynthesizer synthesizer;
        auto w = wired(m_manager.get());
        auto recording = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing..."), std::nullopt, 3.0);
        // Set beforehand so that the check below proves the flag was cleared and not merely left
        // at its default.
        recording->isTranscribing = true;
        LogMark mark;

        w->delivery.finishTranscription(recording, QStringLiteral("second part"), {QStringLiteral("first part")});

        QCOMPARE(recording->transcription, QStringLiteral("first part\nsecond part"));
        QVERIFY(!recording->isTranscribing);
        // There is no "guard off" yet: when finishTranscription returns, the guard still stands.
        // It is lifted from the event loop, which the last line of the test waits for.
        QCOMPARE(w->calls, (QStringList{"end(finished)", "reloadRow", "refresh", "guard on", "save", "hide"}));
        QCOMPARE(deliveryLines(mark).size(), 1);
        QCOMPARE(historyHead(), QStringLiteral("first part\nsecond part"));
        QTRY_COMPARE_WITH_TIMEOUT(w->calls.last(), QStringLiteral("guard off"), timeoutMs);
    }

    void failTranscription_data()
    {
        // A null string becomes nullopt in the call, while the "blank" row's spaces are passed on
        // as a real text. Neither counts as a transcript worth keeping.
        QTest::addColumn<QString>("previous"); // null: none given
        QTest::addColumn<bool>("kept");

        QTest::newRow("no previous text") << QString() << false;
        QTest::newRow("fresh recording") << QStringLiteral("Transcribing...") << false;
        QTest::newRow("re-translation of a fresh one") << QStringLiteral("Translating...")
                                                       << false;
        QTest::newRow("stopped placeholder") << QStringLiteral("Recording… 0:05") << false;
        QTest::newRow("earlier failure") << QStringLiteral("Transcription failed: old")
                                         << false;
        QTest::newRow("blank") << QStringLiteral("  ") << false;
        QTest::newRow("good transcript") << QStringLiteral("[0:01] Я: the plan is set")
                                         << true;
        // That no speech was found is itself the result of a finished run, so unlike the progress
        // placeholders it outlasts a later failure.
        QTest::newRow("no speech result") << TranscriptDelivery::noSpeechText << true;
    }

    // A failed re-transcription keeps the transcript the recording had and
    // says so in the phase label; a recording that never had one stores the
    // failure. Either way nothing reaches the clipboard.
    void failTranscription()
    {
        QFETCH(QString, previous);
        QFETCH(bool, kept);
        applySettings({{QStringLiteral("VoiceTranscriptDelivery"), QStringLiteral("copy")}});
        auto w = wired(m_manager.get());
        // The recording holds a placeholder while it is being redone, so a transcript that is kept
        // can only come from the previous argument.
        auto recording = std::make_shared<VoiceRecording>(QStringLiteral("Transcribing…"), std::nullopt, 3.0);
        recording->isTranscribing = true;
        const qint64 countBefore = Pasteboard::general().changeCount();
        const size_t historyBefore = m_manager->historySnapshot().size();
        LogMark mark;

        w->delivery.failTranscription(recording, QStringLiteral("The model could not load."),
                                      previous.isNull() ? std::nullopt : std::optional<QString>(previous));

        const QString failure = QStringLiteral("Transcription failed: The model could not load.");
        QCOMPARE(recording->transcription, kept ? previous : failure);
        QVERIFY(!recording->isTranscribing);
        // With the old transcript kept, the failure is not stored in the recording, so it has to
        // go to the phase label. Otherwise the failure is the stored text and the progress simply
        // ends. The row, the preview and the guarded save follow in both cases.
        const QString progressCall = kept ? QStringLiteral("failure:") + failure : QStringLiteral("end(finished)");
        QCOMPARE(w->calls, (QStringList{progressCall, "reloadRow", "refresh", "guard on", "save", "hide"}));
        // The change count would show a write even if the same text were put on the clipboard
        // again, which comparing the content would miss.
        QCOMPARE(Pasteboard::general().changeCount(), countBefore);
        QCOMPARE(m_manager->historySnapshot().size(), historyBefore);
        QVERIFY(deliveryLines(mark).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(w->calls.last(), QStringLiteral("guard off"), timeoutMs);
    }

    // A slot of its own, so that one window manager, held as a member, serves the later slots. The
    // copy test needs only the clipboard; the paste tests need windows that can be activated.
    void x11DesktopUp()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        ZX_START_OPENBOX(m_windowManager);
    }

    // "copy": the trimmed text is what another program pastes and the head
    // of the history, once: the poll does not take our own write in again.
    void copyReachesClipboardAndHistoryOnce()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        applySettings({{QStringLiteral("VoiceTranscriptDelivery"), QStringLiteral("copy")}});
        RecordingPasteSynthesizer synthesizer;
        TranscriptDelivery delivery;
        delivery.clipboardManager = m_manager.get();
        LogMark mark;

        delivery.deliver(QStringLiteral("  Привет, world 👋🏽\n"));

        QCOMPARE(pastedByAnotherProgram(), QStringLiteral("Привет, world 👋🏽"));
        QCOMPARE(historyHead(), QStringLiteral("Привет, world 👋🏽"));
        // The manager has already noted the count of its own write. That is why the poll below
        // finds nothing new and the history keeps its size.
        QCOMPARE(m_manager->lastChangeCount, Pasteboard::general().changeCount());
        const size_t historySize = m_manager->historySnapshot().size();
        m_manager->checkClipboard();
        QCOMPARE(m_manager->historySnapshot().size(), historySize);
        QCOMPARE(synthesizer.pastes, 0);
        // The count is of characters as a reader sees them: 14 up to and including the space
        // before the hand, and one for the hand with its skin tone. In UTF-16 units it would be
        // 18.
        QCOMPARE(deliveryLines(mark),
                 QStringList{QStringLiteral("[Delivery] copied 15 chars (own app frontmost: false, accessibility: true)")});
    }

    void nothingDelivered_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("transcript");
        // A good text with delivery turned off; the two rows after it have delivery on and nothing
        // to deliver. Each has to leave the clipboard as the user had it.
        QTest::newRow("none") << QStringLiteral("none") << QStringLiteral("a transcript");
        QTest::newRow("blank transcript, paste") << QStringLiteral("paste") << QStringLiteral(" \n\t ");
        QTest::newRow("blank transcript, copy") << QStringLiteral("copy") << QString();
    }

    void nothingDelivered()
    {
        QFETCH(QString, setting);
        QFETCH(QString, transcript);
        applySettings({{QStringLiteral("VoiceTranscriptDelivery"), setting}});
        RecordingPasteSynthesizer synthesizer;
        TranscriptDelivery delivery;
        delivery.clipboardManager = m_manager.get();
        const qint64 countBefore = Pasteboard::general().changeCount();
        const size_t historyBefore = m_manager->historySnapshot().size();
        LogMark mark;

        delivery.deliver(transcript);

        QCOMPARE(Pasteboard::general().changeCount(), countBefore);
        QCOMPARE(m_manager->historySnapshot().size(), historyBefore);
        QCOMPARE(synthesizer.pastes, 0);
        QVERIFY(deliveryLines(mark).isEmpty());
    }

    // "paste" with another program in front: the real keystroke lands the
    // text in its field.
    void pasteLandsInTheWindowInFront()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        if (!m_windowManager.isRunning())
            QSKIP("needs the window manager");
        // No RecordingPasteSynthesizer is made in this test, so the keystroke is really sent.
        AppDelegate appDelegate;
        TestWindowProcess notes;
        QString whyNot;
        QVERIFY2(notes.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        bringToFront(notes);
        TranscriptDelivery delivery;
        delivery.clipboardManager = m_manager.get();
        LogMark mark;

        delivery.deliver(QStringLiteral("meet at noon: room 4"));

        // The other process handles the keystroke in its own time, so its field is polled. The
        // text is 20 characters long, the number in the log line below.
        QTRY_COMPARE_WITH_TIMEOUT(notes.text(), QStringLiteral("meet at noon: room 4"), timeoutMs);
        QCOMPARE(historyHead(), QStringLiteral("meet at noon: room 4"));
        QCOMPARE(deliveryLines(mark), QStringList{QStringLiteral("[Delivery] pasted 20 chars into Notepad")});
    }

    // "paste" degrades to a copy, and the log says why.
    void pasteDegradesToCopy_data()
    {
        // A paste needs another program in front and synthetic input available; each row takes
        // away one of the two.
        QTest::addColumn<bool>("ownWindowInFront");
        QTest::addColumn<bool>("syntheticInput");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("own window in front")
            << true << true << QStringLiteral("[Delivery] copied 6 chars (own app frontmost: true, accessibility: true)");
        QTest::newRow("no XTest") << false << false
                                  << QStringLiteral(
                                         "[Delivery] copied 6 chars (own app frontmost: false, accessibility: false)");
    }

    void pasteDegradesToCopy()
    {
        QFETCH(bool, ownWindowInFront);
        QFETCH(bool, syntheticInput);
        QFETCH(QString, logLine);
        ZX_REQUIRE_X11_CLIPBOARD();
        if (!m_windowManager.isRunning())
            QSKIP("needs the window manager");
        AppDelegate appDelegate;
        TestWindowProcess notes;
        QString whyNot;
        QVERIFY2(notes.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        // Notes is put in front for both rows. In the "no XTest" row a paste thus has a proper
        // target and only the missing input stops it; in the other row our own window then takes
        // its place.
        bringToFront(notes);
        QWidget ownWindow;
        ownWindow.resize(200, 100);
        if (ownWindowInFront) {
            Workspace::shared().activateOwnWindow(&ownWindow);
            // Waits on the delivery's own test of who is in front, so that deliver does not run
            // while Notes still counts as frontmost.
            QTRY_VERIFY_WITH_TIMEOUT(TranscriptDelivery::isOwnApplicationFrontmost(), timeoutMs);
        }
        RecordingPasteSynthesizer synthesizer;
        synthesizer.available = syntheticInput;
        TranscriptDelivery delivery;
        delivery.clipboardManager = m_manager.get();
        LogMark mark;

        delivery.deliver(QStringLiteral("memo 7"));

        QCOMPARE(synthesizer.pastes, 0);
        QCOMPARE(deliveryLines(mark), QStringList{logLine});
        QCOMPARE(pastedByAnotherProgram(), QStringLiteral("memo 7"));
        QCOMPARE(historyHead(), QStringLiteral("memo 7"));
        // Degrading to a copy must not type anything: the field is still empty although the text
        // is on the clipboard and at the head of the history.
        QCOMPARE(notes.text(), QString());
    }
};

ZX_TEST_MAIN(TestTranscriptDelivery)
#include "TestTranscriptDelivery.moc"
