#include "../Shell/LaunchedApp.h"
#include "AudioFixtures.h"
#include "OpenboxSession.h"
#include "Platform/KeyCodes.h"
#include "Platform/PulseRecordStream.h"
#include "PulseAudioDaemon.h"
#include "SpeechFixtures.h"
#include "TestMain.h"
#include "TestWindowProcess.h"
#include "XclipOwners.h"
#include "XdoTool.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <memory>
#include <mutex>

using namespace SpeechFixtures;
using XdoTool::activeWindowPid;
using XdoTool::run;

// A helper's failed check returns from the helper only.
#define ZX_RETURN_IF_FAILED()                                                                                          \
    do {                                                                                                               \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {

void click(const QPoint& place, int count = 1)
{
    // Without --sync, which waits for ever when the pointer is already there.
    run("xdotool", {"mousemove", QString::number(place.x()), QString::number(place.y()), "click", "--repeat",
                    QString::number(count), "--delay", "80", "1"});
}

void pressKeys(const QString& keys) { run("xdotool", {"key", keys}); }

// What the clipboard holds now, as another program reads it.
QString clipboardText() { return run("xclip", {"-o", "-selection", "clipboard"}); }

// The loudest 0.1 s of what a sink's monitor carried while it was listened
// to: the default sink, as a person in front of the speakers hears it.
class SinkListener {
public:
    bool start(const QString& monitor, QString* error)
    {
        m_stream = PulseRecordStream::open(
            monitor,
            [this](const float* samples, size_t count) {
                std::lock_guard lock(m_mutex);
                m_samples.insert(m_samples.end(), samples, samples + count);
            },
            [](const QString&) {}, error);
        return bool(m_stream);
    }

    // Seconds of sound (0.1 s windows with an RMS above 0.01) heard so far.
    double secondsHeard()
    {
        std::lock_guard lock(m_mutex);
        constexpr int rate = int(PulseRecordStream::sampleRate);
        const double heard = double(m_samples.size()) / rate;
        int loud = 0;
        for (double from = 0; from + 0.1 <= heard; from += 0.1)
            loud += AudioFixtures::rms(m_samples, 1, 0, from, from + 0.1, rate) > 0.01 ? 1 : 0;
        return loud / 10.0;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_samples.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<float> m_samples;
    std::unique_ptr<PulseRecordStream> m_stream;
};

} // namespace

// The voice library as a person uses it, on an X11 desktop with a window
// manager, a private sound server and the real application binary in a
// fresh home: the voice hot key over another program, a sentence into the
// microphone, the transcript stored, pasted and in the clipboard history;
// a call recorded from both sources; the Clipboard tab's microphone; play,
// favourite, edit and delete in the Voice tab. What the app did is read
// from outside: its database, its audio folder, the clipboard, the other
// program's field and the sound card's monitor.
class TestVoiceLibraryDesktop : public QObject {
    Q_OBJECT

    // Under `ctest -j8` recognition and the window manager are slow; these
    // bound only the waits, the test goes on as soon as each thing shows.
    static constexpr int launchMs = 60000;
    static constexpr int windowMs = ZX_TRY_TIMEOUT_MS;
    static constexpr int transcriptMs = 90000;
    static constexpr int windowWidth = 1000;
    static constexpr int windowHeight = 600;

    OpenboxSession m_windowManager;
    PulseAudioDaemon m_pulse;
    QString m_first;
    QString m_second;
    std::unique_ptr<LaunchedApp> m_app;
    TestWindowProcess m_notes;
    // The recording the voice hot key made, used by the later cases.
    QString m_recordingId;

    static QString database(const LaunchedApp& app) { return app.appFolder() + "/quarvelline.sqlite"; }

    static QStringList query(const LaunchedApp& app, const QString& sql)
    {
        return LaunchedApp::queryColumn(database(app), sql.toUtf8().constData());
    }

    // Live voice recordings, newest first.
    static QStringList voiceIds(const LaunchedApp& app)
    {
        return query(app, "SELECT id FROM event WHERE channel = 'voice.items' AND isDeleted = 0 "
                          "ORDER BY createdAt DESC, rowid DESC");
    }

    static QString eventField(const LaunchedApp& app, const QString& id, const QString& column)
    {
        return query(app, QStringLiteral("SELECT ifnull(%1, '') FROM event WHERE id = '%2'").arg(column, id)).value(0);
    }

    static QStringList operationKinds(const LaunchedApp& app, const QString& id)
    {
        return query(app, QStringLiteral("SELECT kind FROM eventOp WHERE eventId = '%1' ORDER BY rowid").arg(id));
    }

    static QString lastOperationPayload(const LaunchedApp& app, const QString& id)
    {
        return query(app, QStringLiteral("SELECT ifnull(payload, '') FROM eventOp WHERE eventId = '%1' "
                                         "ORDER BY rowid DESC LIMIT 1")
                              .arg(id))
            .value(0);
    }

    static int logCount(const LaunchedApp& app, const QString& line)
    {
        return int(TestFiles::readText(app.logPath()).count(line));
    }

    // A window of the process other than its main window whose corner is
    // within 100 pixels of the place (a menu popped up there); empty when
    // none shows.
    static QRect popupNear(qint64 pid, const QPoint& place)
    {
        for (const QString& window : XdoTool::visibleWindows(pid)) {
            const QRect rect = XdoTool::windowRect(window);
            if (!rect.isEmpty() && rect.width() < 400 && (rect.topLeft() - place).manhattanLength() < 100)
                return rect;
        }
        return {};
    }

    // The process's visible main window (the recording panel and menus are
    // windows of their own, far smaller); empty while it is hidden.
    static QString mainWindow(qint64 pid)
    {
        for (const QString& window : XdoTool::visibleWindows(pid)) {
            const QRect rect = XdoTool::windowRect(window);
            if (rect.width() >= windowWidth && rect.height() >= windowHeight)
                return window;
        }
        return {};
    }

    static bool hasVisibleWindow(qint64 pid) { return !mainWindow(pid).isEmpty(); }

    // Activation can be lost to a window still settling on a loaded
    // machine: asked again until the window is in front. Without a window
    // named, the process's main window, looked for again on each try;
    // another program's small window is named, since it is no main window.
    static bool activate(qint64 pid, const QString& named = {})
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < windowMs) {
            const QString window = named.isEmpty() ? mainWindow(pid) : named;
            if (!window.isEmpty())
                run("xdotool", {"windowactivate", "--sync", window});
            if (QTest::qWaitFor([&] { return activeWindowPid() == pid; }, 2000))
                return true;
        }
        return false;
    }

    static QJsonObject defaults(const QString& recordingMode, const QString& delivery)
    {
        // Command+Shift+G and Command+Shift+R as stored are Ctrl+Shift+G
        // (the window) and Ctrl+Shift+R (recording) here.
        const qint64 commandShift = qint64(ModifierFlags::command | ModifierFlags::shift);
        return {{"SetupComplete", boolSetting(true)},
                {"GlobalHotkey", integerSetting(5)},
                {"GlobalHotkeyModifiers", integerSetting(commandShift)},
                {"voiceHotkey", integerSetting(15)},
                {"voiceModifiers", integerSetting(commandShift)},
                {"WindowWidth", doubleSetting(windowWidth)},
                {"WindowHeight", doubleSetting(windowHeight)},
                {"RecordingMode", stringSetting(recordingMode)},
                {"VoiceTranscriptDelivery", stringSetting(delivery)}};
    }

    static void launch(LaunchedApp& app, const QJsonObject& settings)
    {
        app.writeDefaults(settings);
        app.start(QStringLiteral("xcb"));
        QVERIFY(app.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(app.launched(), launchMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            TestFiles::readText(app.logPath()).contains("Voice hotkey registered: keyCode=15, modifiers=768"), windowMs);
    }

    // Shows the main window with its hot key and picks a tab with Ctrl+digit.
    void showTab(const QString& digit)
    {
        const qint64 pid = m_app->process.processId();
        if (!hasVisibleWindow(pid)) {
            pressKeys("ctrl+shift+g");
            QTRY_VERIFY_WITH_TIMEOUT(hasVisibleWindow(pid), windowMs);
        }
        QVERIFY(activate(pid));
        pressKeys("ctrl+" + digit);
    }

    // Records with the voice hot key while the files play into their sinks
    // (empty sink: the default sink, what the computer plays).
    void recordWithHotKey(LaunchedApp& app, const QString& mode, const QList<std::pair<QString, QString>>& speech)
    {
        const QString started = QStringLiteral("Started recording (%1)").arg(mode);
        const int startsBefore = logCount(app, started);
        const QString stopped = QStringLiteral("Stopped recording (%1)").arg(mode);
        const int stopsBefore = logCount(app, stopped);
        pressKeys("ctrl+shift+r");
        QTRY_COMPARE_WITH_TIMEOUT(logCount(app, started), startsBefore + 1, windowMs);
        if (mode == QLatin1String("mic_system"))
            QTRY_VERIFY_WITH_TIMEOUT(
                TestFiles::readText(app.logPath()).contains("[AudioCapture] System audio capture started"), windowMs);
        // Each to its end through the server: its tail is still on the way
        // when paplay returns.
        for (const auto& [file, sink] : speech)
            QVERIFY(m_pulse.playUntilHeard(file, sink, 0.5));
        pressKeys("ctrl+shift+r");
        QTRY_COMPARE_WITH_TIMEOUT(logCount(app, stopped), stopsBefore + 1, windowMs);
    }

    // The newest live recording once its transcript is no status text.
    static QString transcribedNewest(const LaunchedApp& app)
    {
        const QString id = voiceIds(app).value(0);
        const QString content = eventField(app, id, "content");
        if (id.isEmpty() || content.isEmpty() || content.endsWith(QLatin1String("...")) ||
            content.startsWith(QLatin1String("Recording")))
            return {};
        return id;
    }

    // The Voice tab's places, from its layout, in screen coordinates: under
    // the tab strip (40) the page's top bar (60) and a separator; the list
    // keeps its 600-wide column on the left, the preview pane has the rest;
    // each pane starts with a toolbar (28) and a separator; list rows are 56
    // high, the More button sits 18 from the row's right end; the playback
    // controls (130, the play button 88 down) stand at the preview pane's
    // foot, above the window's status bar (24).
    struct VoicePlaces {
        QPoint firstRow, moreButton, preview, playButton;
    };
    VoicePlaces voicePlaces() const
    {
        const QRect window = XdoTool::windowRect(mainWindow(m_app->process.processId()));
        const int splitTop = window.y() + 40 + 61;
        const int listWidth = 600;
        const int previewCentre = window.x() + listWidth + 1 + (window.width() - listWidth - 1) / 2;
        VoicePlaces places;
        places.firstRow = QPoint(window.x() + 120, splitTop + 29 + 28);
        places.moreButton = QPoint(window.x() + listWidth - 18, places.firstRow.y());
        places.preview = QPoint(previewCentre, splitTop + 29 + 60);
        places.playButton = QPoint(previewCentre, window.bottom() + 1 - 24 - 130 + 88);
        return places;
    }

    // What the app logged last, for a failed case.
    void showLogTail(const LaunchedApp& app)
    {
        const QStringList lines = TestFiles::readText(app.logPath()).split('\n');
        qInfo("%s", qPrintable(lines.mid(qMax(0, int(lines.size()) - 40)).join('\n')));
    }


private slots:
    void initTestCase()
    {
        ZX_REQUIRE_X11_CLIPBOARD();
        ZX_START_OPENBOX(m_windowManager);
        ZX_START_PULSEAUDIO(m_pulse);
        m_first = m_pulse.speech(firstSentence, QStringLiteral("first"));
        m_second = m_pulse.speech(secondSentence, QStringLiteral("second"));
        QVERIFY(!m_first.isEmpty() && !m_second.isEmpty());

        m_app = std::make_unique<LaunchedApp>();
        launch(*m_app, defaults(QStringLiteral("mic"), QStringLiteral("paste")));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed() && m_app)
            showLogTail(*m_app);
    }

    void cleanupTestCase()
    {
        m_notes.stop();
        if (m_app)
            m_app->stop();
    }

    // The voice hot key over another program's text field, a sentence into
    // the microphone, the hot key again: the recording is stored with its
    // AAC file, transcribed, pasted where the user was typing, put into the
    // clipboard history, and is the Voice tab's first row.
    void hotKeyRecordingIsStoredTranscribedAndPasted()
    {
        LaunchedApp& app = *m_app;
        QString whyNot;
        QVERIFY2(m_notes.start(QStringLiteral("Notes"), QStringLiteral("Notepad"), &whyNot), qPrintable(whyNot));
        QVERIFY(activate(m_notes.processId(), QString::number(m_notes.windowId())));
        QTRY_VERIFY_WITH_TIMEOUT(!hasVisibleWindow(app.process.processId()), windowMs);

        recordWithHotKey(app, QStringLiteral("mic"), {{m_first, QStringLiteral("zxmic")}});
        ZX_RETURN_IF_FAILED();
        QTRY_VERIFY_WITH_TIMEOUT(!transcribedNewest(app).isEmpty(), transcriptMs);
        m_recordingId = transcribedNewest(app);
        const QString transcript = eventField(app, m_recordingId, "content");
        QVERIFY2(heard(transcript, firstWords), qPrintable(transcript));

        // The audio: "<UUID>.m4a" in the audio folder, AAC.
        const QString fileName = eventField(app, m_recordingId, "contentPath");
        static const QRegularExpression uuidName(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.m4a$"),
            QRegularExpression::CaseInsensitiveOption);
        QVERIFY2(uuidName.match(fileName).hasMatch(), qPrintable(fileName));
        const QString audio = app.appFolder() + "/audio/" + fileName;
        QVERIFY2(QFile::exists(audio), qPrintable(audio));
        const QString mismatch = AudioFixtures::aacMismatch(audio, 1);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY(AudioFixtures::probe(audio).duration > 1.0);

        // Delivered: pasted into the field in front, on the clipboard and
        // in the clipboard history.
        QTRY_VERIFY_WITH_TIMEOUT(m_notes.text().contains(transcript.trimmed()), windowMs);
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), transcript.trimmed(), windowMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            query(app, "SELECT content FROM event WHERE channel = 'clipboard.items' AND isDeleted = 0")
                .contains(transcript.trimmed()),
            windowMs);

        // The Voice tab's first row holds it: a double click copies the
        // row's transcript, read back by another program.
        XclipOwners other;
        QVERIFY(other.copy({}, "something else"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), QStringLiteral("something else"), windowMs);
        showTab("3");
        ZX_RETURN_IF_FAILED();
        click(voicePlaces().firstRow, 2);
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), transcript.trimmed(), windowMs);
        QVERIFY(TestFiles::readText(app.logPath()).contains("Copied voice transcription to clipboard"));
    }

    // Play on the first row's preview sends its audio to the default sink.
    void playSendsTheRecordingToTheDefaultSink()
    {
        if (m_recordingId.isEmpty())
            QSKIP("needs the hot-key recording");
        LaunchedApp& app = *m_app;
        showTab("3");
        ZX_RETURN_IF_FAILED();
        const VoicePlaces places = voicePlaces();
        click(places.firstRow);
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains("Audio player prepared"), windowMs);

        SinkListener speakers;
        QString error;
        QVERIFY2(speakers.start(QStringLiteral("zxsink.monitor"), &error), qPrintable(error));
        QTest::qWait(500);
        QCOMPARE(speakers.secondsHeard(), 0.0);
        click(places.playButton);
        QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readText(app.logPath()).contains("Started audio playback"), windowMs);
        // The sentence is about two seconds long: most of it is heard.
        QTRY_VERIFY_WITH_TIMEOUT(speakers.secondsHeard() >= 1.0, windowMs);
    }

    // Space favours the selected row, typing in the preview edits the
    // transcript, the row's More menu deletes it: "meta", "content" and
    // "delete" operations, and the audio file goes.
    void favouriteEditAndDeleteAreOperations()
    {
        if (m_recordingId.isEmpty())
            QSKIP("needs the hot-key recording");
        LaunchedApp& app = *m_app;
        const QString id = m_recordingId;
        showTab("3");
        ZX_RETURN_IF_FAILED();
        const VoicePlaces places = voicePlaces();

        // Each step adds its one operation, with what changed as payload.
        auto newOperations = [&, before = operationKinds(app, id)]() mutable {
            const QStringList all = operationKinds(app, id);
            const QStringList added = all.mid(before.size());
            before = all;
            return added;
        };
        click(places.firstRow);
        pressKeys("space");
        QTRY_VERIFY_WITH_TIMEOUT(eventField(app, id, "metadata").contains("\"isFavorite\":true"), windowMs);
        QCOMPARE(newOperations(), QStringList{"meta"});
        QVERIFY(lastOperationPayload(app, id).contains("\"isFavorite\":true"));

        click(places.preview);
        pressKeys("ctrl+End");
        run("xdotool", {"type", "--delay", "30", " edited"});
        QTRY_VERIFY_WITH_TIMEOUT(eventField(app, id, "content").endsWith(" edited"), windowMs);
        // One save after the last letter, one more for each longer pause a
        // loaded machine puts between the letters.
        const QStringList edits = newOperations();
        QVERIFY(!edits.isEmpty() && edits.count("content") == edits.size());
        QVERIFY(lastOperationPayload(app, id).contains(" edited"));

        const QString audio = app.appFolder() + "/audio/" + eventField(app, id, "contentPath");
        click(places.firstRow);
        click(places.moreButton);
        // The menu below the button: Share, a separator, Delete at its foot.
        QRect menu;
        QTRY_VERIFY_WITH_TIMEOUT(!(menu = popupNear(app.process.processId(), places.moreButton)).isEmpty(), windowMs);
        click(QPoint(menu.x() + 40, menu.bottom() - 12));
        QTRY_COMPARE_WITH_TIMEOUT(eventField(app, id, "isDeleted"), QStringLiteral("1"), windowMs);
        QCOMPARE(newOperations(), QStringList{"delete"});
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(audio), windowMs);
    }

    // The Clipboard tab's microphone: a sentence becomes the first clipboard
    // item and a recording of the Voice tab.
    void clipboardMicrophoneMakesAClipboardItemAndARecording()
    {
        LaunchedApp& app = *m_app;
        const QStringList voiceBefore = voiceIds(app);
        showTab("1");
        ZX_RETURN_IF_FAILED();
        const QRect window = XdoTool::windowRect(mainWindow(app.process.processId()));
        // The microphone sits at the search bar's right end: 20 square,
        // 20 from the edge, in the 60-high bar under the strip.
        const QPoint microphone(window.x() + window.width() - 20 - 10, window.y() + 40 + 30);
        const int startsBefore = logCount(app, "Clipboard: started voice recording");
        click(microphone);
        QTRY_COMPARE_WITH_TIMEOUT(logCount(app, "Clipboard: started voice recording"), startsBefore + 1, windowMs);
        QVERIFY(m_pulse.playUntilHeard(m_first, QStringLiteral("zxmic"), 0.5));
        const int stopsBefore = logCount(app, "Clipboard: stopped recording");
        click(microphone);
        QTRY_COMPARE_WITH_TIMEOUT(logCount(app, "Clipboard: stopped recording"), stopsBefore + 1, windowMs);

        const auto firstClipboardItem = [&] {
            return query(app, "SELECT content FROM event WHERE channel = 'clipboard.items' AND isDeleted = 0 "
                              "ORDER BY createdAt DESC, rowid DESC LIMIT 1")
                .value(0);
        };
        QTRY_VERIFY_WITH_TIMEOUT(heard(firstClipboardItem(), firstWords), transcriptMs);
        QTRY_VERIFY_WITH_TIMEOUT(voiceIds(app).size() == voiceBefore.size() + 1, windowMs);
        const QString memo = voiceIds(app).value(0);
        QVERIFY(!voiceBefore.contains(memo));
        QTRY_VERIFY_WITH_TIMEOUT(heard(eventField(app, memo, "content"), firstWords), transcriptMs);
        // Its audio is in the audio folder, for the Voice tab to play.
        const QString audio = app.appFolder() + "/audio/" + eventField(app, memo, "contentPath");
        QVERIFY2(AudioFixtures::probe(audio).duration > 1.0, qPrintable(audio));
    }

    // A call: the microphone says one sentence, the computer plays another;
    // the transcript has a time-stamped line for each speaker.
    void microphoneAndSystemGiveALinePerSpeaker()
    {
        // One app at a time owns the hot keys.
        m_notes.stop();
        m_app->stop();
        m_app = std::make_unique<LaunchedApp>();
        LaunchedApp& app = *m_app;
        launch(app, defaults(QStringLiteral("mic_system"), QStringLiteral("none")));
        ZX_RETURN_IF_FAILED();
        recordWithHotKey(app, QStringLiteral("mic_system"),
                         {{m_first, QStringLiteral("zxmic")}, {m_second, QString()}});
        ZX_RETURN_IF_FAILED();
        QTRY_VERIFY_WITH_TIMEOUT(!transcribedNewest(app).isEmpty(), transcriptMs);
        const QString transcript = eventField(app, transcribedNewest(app), "content");

        static const QRegularExpression line(QStringLiteral("^\\[\\d+:\\d{2}\\] (Я|Собеседник): (.+)$"),
                                             QRegularExpression::MultilineOption);
        QString me, them;
        for (auto match = line.globalMatch(transcript); match.hasNext();) {
            const auto found = match.next();
            (found.captured(1) == QStringLiteral("Я") ? me : them) += found.captured(2) + ' ';
        }
        QVERIFY2(heard(me, firstWords), qPrintable(transcript));
        QVERIFY2(heard(them, secondWords), qPrintable(transcript));
    }
};

ZX_TEST_MAIN(TestVoiceLibraryDesktop)
#include "TestVoiceLibraryDesktop.moc"
