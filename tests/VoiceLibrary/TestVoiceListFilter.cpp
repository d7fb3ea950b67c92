/*
 * Runs a VoiceListFilter against recordings built in memory, with its outward hooks replaced by
 * lambdas that append one text line per call to a shared log. A test can so check both which rows
 * are shown and in what order the callbacks came. The filter is rebuilt before each test function
 * and each data row; a test then loads recordings, which also empties the log, acts, and compares.
 * The key tests need no filter: they turn a plain input struct into an action. The import tests
 * run the real asynchronous import on files in temporary folders and wait for its future before
 * they look at the list.
 */
#include "AudioFixtures.h"
#include "FakePasteboard.h"
#include "FutureWait.h"
#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/KeyCodes.h"
#include "Platform/UUIDString.h"
#include "Sync/SyncService.h"
#include "TestMain.h"
#include "VoiceLibrary/VoiceKeyRouter.h"
#include "VoiceLibrary/VoiceListFilter.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <sys/stat.h>

// The Voice tab's filter and commands over real recordings, and its import
// over real files: a WAV made with sox, an empty file, a text file, a
// folder, a FIFO with nobody writing, and a sparse 2 GB file.
class TestVoiceListFilter : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Path of the 1.5 second tone written once in initTestCase(). Several tests depend on its
    // exact bytes and length, so a test that needs a changed file works on a copy.
    QString m_wav;
    // The store's list in the page; declared first, it outlives the filter.
    VoiceRecordingList m_recordings;
    // Made anew by wire(), so no search text, chosen tab or replaced hook carries over from one
    // test to the next.
    std::unique_ptr<VoiceListFilter> m_filter;
    // The filter holds the address of this member. init() therefore assigns a fresh value to it
    // instead of putting another object in its place.
    FakePasteboard m_pasteboard;
    // What the hooks were asked, in order.
    QStringList m_calls;
    // The answer of the isRecording hook. The start and stop hooks only write to the log, so a
    // test has to flip this by hand to act as if recording had begun.
    bool m_recording = false;

    // Four bytes are enough for a recording to count as having audio, since nothing here decodes
    // them. With audio false the data is absent altogether, which is the case that retranscription
    // has to leave alone.
    static VoiceRecordingPtr recording(const QString& text, bool favorite = false, bool audio = true)
    {
        auto made = std::make_shared<VoiceRecording>(
            text, audio ? std::optional<QByteArray>(QByteArray("RIFF")) : std::nullopt, 3.0);
        made->isFavorite = favorite;
        return made;
    }
    // The texts of the shown recordings, in order.
    QStringList shown() const
    {
        QStringList texts;
        for (const auto& r : m_filter->filteredRecordings)
            texts << r->transcription;
        return texts;
    }
    // Connects the hooks to the log. showPreview is not set here; the test that needs it installs
    // its own.
    void wire()
    {
        // The old filter goes before the list is emptied, because it was built on a reference to
        // that same list.
        m_filter.reset();
        m_recordings.clear();
        m_filter = std::make_unique<VoiceListFilter>(m_recordings);
        m_filter->pasteboard = &m_pasteboard;
        m_filter->reloadData = [this] { m_calls << QStringLiteral("reloadData"); };
        m_filter->reloadRow = [this](int row) { m_calls << QStringLiteral("reloadRow %1").arg(row); };
        // The text is asked from the filter at the moment of the call, so the logged count shows
        // whether the filtered list was already up to date when the hook ran.
        m_filter->updateStatusCount = [this] { m_calls << QStringLiteral("status ") + m_filter->statusCountText(); };
        m_filter->selectRow = [this](int row) { m_calls << QStringLiteral("select %1").arg(row); };
        m_filter->styleListTabs = [this](bool f) { m_calls << QStringLiteral("styleListTabs %1").arg(f); };
        m_filter->styleToolbarTabs = [this](bool t) { m_calls << QStringLiteral("styleToolbarTabs %1").arg(t); };
        m_filter->attributedPreview = [this](const QString& text, const VoiceRecordingPtr&) {
            m_calls << QStringLiteral("preview ") + text;
        };
        // Logs the recording's text as it is when the hook runs, which shows whether the
        // placeholder was put in first. An absent task is logged as "settings", to keep it apart
        // from an explicit transcribe or translate.
        m_filter->transcribeRecording = [this](const VoiceRecordingPtr& r, std::optional<DecodingTask> task) {
            m_calls << QStringLiteral("transcribe %1 %2")
                           .arg(r->transcription)
                           .arg(!task ? QStringLiteral("settings")
                                      : *task == DecodingTask::translate ? QStringLiteral("translate")
                                                                         : QStringLiteral("transcribe"));
        };
        m_filter->saveVoiceRecordings = [this] { m_calls << QStringLiteral("save"); };
        m_filter->isRecording = [this] { return m_recording; };
        m_filter->startRecording = [this] { m_calls << QStringLiteral("start"); };
        m_filter->stopRecording = [this] { m_calls << QStringLiteral("stop"); };
    }
    // Replaces the whole library and filters once, so that the shown rows match it. The log is
    // cleared last: the reload and status calls caused by this setup would otherwise appear in
    // front of the calls a test wants to compare.
    void library(const QList<VoiceRecordingPtr>& recordings)
    {
        m_filter->voiceRecordings.assign(recordings.begin(), recordings.end());
        m_filter->applyFilter();
        m_calls.clear();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_wav = m_dir.filePath(QStringLiteral("tone.wav"));
        QVERIFY(AudioFixtures::tone(m_wav, 1.5, 440, 22050));
        // 600,000 ms is ten minutes, far longer than these tests take, so a push waiting on this
        // interval does not fall due during the run.
        SyncService::shared().pushDebounceIntervalMs = 600'000;
    }
    // QtTest calls this before each test function and again before each data row, so rows cannot
    // influence one another through the log, the pasteboard or the filter.
    void init()
    {
        m_calls.clear();
        m_recording = false;
        m_pasteboard = FakePasteboard();
        wire();
    }

    void filter_data()
    {
        QTest::addColumn<bool>("favorites");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("expected");
        // These are the same six texts that filter() loads, in the same order. The two lists have
        // to be changed together, or the expectations no longer describe the library.
        const QStringList all = {"Buy MILK today", "call (555) 123", "[0:05] Я: a.b*c", "price $5+tax", "no-space",
                                 "milk & honey"};
        QTest::newRow("empty search shows all") << false << "" << all;
        QTest::newRow("letter case ignored") << false << "milk" << QStringList{"Buy MILK today", "milk & honey"};
        QTest::newRow("upper-case search") << false << "MILK" << QStringList{"Buy MILK today", "milk & honey"};
        // A single blank is not trimmed to an empty search: "no-space" is the one text without a
        // blank, and it is the one missing from the result.
        QTest::newRow("one blank is a search") << false << " "
                                               << QStringList{"Buy MILK today", "call (555) 123", "[0:05] Я: a.b*c",
                                                              "price $5+tax", "milk & honey"};
        QTest::newRow("parenthesis is plain text") << false << "(555" << QStringList{"call (555) 123"};
        // As a pattern this would match all six texts. Taken literally it matches none, because in
        // "a.b*c" the dot and the star are separated by the b.
        QTest::newRow("dot star is plain text") << false << ".*" << QStringList{};
        QTest::newRow("dot and star literally") << false << "a.b*" << QStringList{"[0:05] Я: a.b*c"};
        QTest::newRow("bracket") << false << "[0:" << QStringList{"[0:05] Я: a.b*c"};
        QTest::newRow("dollar plus") << false << "$5+" << QStringList{"price $5+tax"};
        // The search is a backslash followed by d. Read as a pattern for digits it would find the
        // texts with 123, 0:05 and $5.
        QTest::newRow("backslash d") << false << "\\d" << QStringList{};
        // Case is ignored outside ASCII too: the small letter has to find the capital one.
        QTest::newRow("cyrillic case") << false << "я:" << QStringList{"[0:05] Я: a.b*c"};
        QTest::newRow("favorites") << true << "" << QStringList{"call (555) 123", "milk & honey"};
        QTest::newRow("favorites and search") << true << "MiLk" << QStringList{"milk & honey"};
        // "tax" does occur in the library, but in a text that is not a favorite, so both
        // conditions must hold at once.
        QTest::newRow("favorites, nothing") << true << "tax" << QStringList{};
    }
    void filter()
    {
        QFETCH(bool, favorites);
        QFETCH(QString, search);
        QFETCH(QStringList, expected);
        library({recording("Buy MILK today"), recording("call (555) 123", true), recording("[0:05] Я: a.b*c"),
                 recording("price $5+tax"), recording("no-space"), recording("milk & honey", true)});
        m_filter->searchText = search;
        // Choosing the tab filters by itself, with the search text set just before. That is why
        // this branch makes no call to applyFilter().
        if (favorites)
            m_filter->showFavoritesTab();
        else
            m_filter->applyFilter();
        QCOMPARE(shown(), expected);
        // The list reloads, then the status counts what it shows.
        QCOMPARE(m_calls.mid(m_calls.size() - 2),
                 (QStringList{"reloadData", "status " + VoiceListFilter::statusCountText(expected.size())}));
        // The tabs are styled before the list reloads. A bool passed to arg() is written as a
        // number, so true reads as 1.
        if (favorites)
            QCOMPARE(m_calls.first(), QStringLiteral("styleListTabs 1"));
    }

    void statusCount_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << "0 voice recordings";
        QTest::newRow("one") << 1 << "1 voice recording";
        QTest::newRow("two") << 2 << "2 voice recordings";
        // Eleven ends in the digit one but still takes the plural, so the wording must depend on
        // the whole number and not on its last digit.
        QTest::newRow("eleven") << 11 << "11 voice recordings";
    }
    void statusCount()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(VoiceListFilter::statusCountText(count), text);
    }

    // The search keeps lower-cased transcripts between keystrokes; a
    // transcript changed in place (a finished transcription) is searched anew.
    void aTranscriptChangedInPlaceIsSearchedAnew()
    {
        // The filter holds the same shared object, so the edits below reach it without any call
        // that would announce them.
        const auto changing = recording("Transcribing...");
        library({changing, recording("other")});
        m_filter->searchText = QStringLiteral("apples");
        m_filter->applyFilter();
        QCOMPARE(shown(), QStringList{});
        // The search text stays "apples" here. Only the transcript differs from the previous
        // filter run, so a result remembered by search text alone would still be empty.
        changing->transcription = QStringLiteral("Green APPLES");
        m_filter->applyFilter();
        QCOMPARE(shown(), QStringList{"Green APPLES"});
        // A second edit, made after the first changed text has already been searched, shows that
        // the kept copy is replaced again and not just once.
        changing->transcription += QStringLiteral(" and pears");
        m_filter->searchText = QStringLiteral("pears");
        m_filter->applyFilter();
        QCOMPARE(shown(), QStringList{"Green APPLES and pears"});
    }

    void recentAndFavoritesTabs()
    {
        library({recording("a", true), recording("b")});
        m_filter->showFavoritesTab();
        QVERIFY(m_filter->showingFavorites);
        QCOMPARE(shown(), QStringList{"a"});
        m_filter->showRecentTab();
        QVERIFY(!m_filter->showingFavorites);
        QCOMPARE(shown(), (QStringList{"a", "b"}));
        // Each tab change styles the tabs exactly once, with 1 for Favorites and 0 for Recent.
        QCOMPARE(m_calls.filter("styleListTabs"), (QStringList{"styleListTabs 1", "styleListTabs 0"}));
    }

    void retranscribe_data()
    {
        QTest::addColumn<bool>("translate");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QStringList>("calls");
        // The selection comes unsorted, as {2, 1}. Row 2 has no audio, so taking the first entry
        // would start nothing; the smallest number, 1, is the row that runs.
        QTest::newRow("transcribe the lowest selected row")
            << false << QList<int>{2, 1}
            << QStringList{"styleToolbarTabs 1", "reloadRow 1", "preview Transcribing...",
                           "transcribe Transcribing... transcribe"};
        QTest::newRow("translate") << true << QList<int>{0}
                                   << QStringList{"styleToolbarTabs 0", "reloadRow 0", "preview Translating...",
                                                  "transcribe Translating... translate"};
        // The toolbar follows the chosen task even when there is nothing to run it on. This and
        // the next two rows expect that one call and no other.
        QTest::newRow("no selection") << false << QList<int>{} << QStringList{"styleToolbarTabs 1"};
        // The library has three rows, 0 to 2, so 3 is the first number outside it.
        QTest::newRow("past the rows") << true << QList<int>{3} << QStringList{"styleToolbarTabs 0"};
        QTest::newRow("no audio") << false << QList<int>{2} << QStringList{"styleToolbarTabs 1"};
    }
    void retranscribe()
    {
        QFETCH(bool, translate);
        QFETCH(QList<int>, selected);
        QFETCH(QStringList, calls);
        library({recording("zero"), recording("one"), recording("silent", false, false)});
        if (translate)
            m_filter->translateSelected(selected);
        else
            m_filter->retranscribeSelected(selected);
        QCOMPARE(m_calls, calls);
        // The task is remembered in every case, including those where no recording was started.
        QCOMPARE(m_filter->activeToolbarTask, translate ? DecodingTask::translate : DecodingTask::transcribe);
        // The toolbar styling is always the first entry, so a second entry means that a
        // transcription was really started.
        const bool ran = calls.size() > 1;
        // With an empty selection row 0 is looked at instead, to show that it was not started by
        // default. For the selection {3} there is no recording, and the check below is skipped.
        const auto chosen = m_filter->recordingAt(selected.isEmpty() ? 0 : *std::min_element(selected.begin(), selected.end()));
        if (chosen)
            QCOMPARE(chosen->isTranscribing, ran);
        // The recording without audio keeps its text.
        QCOMPARE(m_filter->recordingAt(2)->transcription, QStringLiteral("silent"));
    }

    void doubleClickCopies_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("copied"); // empty: nothing
        QTest::newRow("row 1") << 1 << "second\ntext";
        QTest::newRow("outside the rows") << -1 << "";
        QTest::newRow("past the end") << 2 << "";
    }
    void doubleClickCopies()
    {
        QFETCH(int, row);
        QFETCH(QString, copied);
        library({recording("first"), recording("second\ntext")});
        // Text put there beforehand makes a refused copy visible: the old text has to survive,
        // which an empty pasteboard could not show.
        m_pasteboard.copyText(QStringLiteral("before"));
        LogMark log;
        m_filter->tableViewDoubleClick(row);
        // Reading the value without a test is fine because the line above the click has already
        // stored a text.
        QCOMPARE(*m_pasteboard.string(), copied.isEmpty() ? QStringLiteral("before") : copied);
        QCOMPARE(log.messages().contains("Copied voice transcription to clipboard"), !copied.isEmpty());
    }

    // Space in the Favorites view clears the flag and keeps the row shown and
    // selected until the next filter.
    void spaceTogglesTheFavorite()
    {
        const auto a = recording("a", true);
        const auto b = recording("b", true);
        library({recording("plain"), a, b});
        m_filter->showFavoritesTab();
        m_calls.clear();
        LogMark log;
        // Row 1 counts in the shown list, a and b, and so means b. In the whole library row 1
        // would be a, which is why a is checked to be still a favorite.
        m_filter->handleSpacebarToggle(1);
        QVERIFY(!b->isFavorite);
        QVERIFY(a->isFavorite);
        // The change is saved before the list reloads, and the row is selected after the reload.
        // No status call is expected, because the number of shown rows has not changed yet.
        QCOMPARE(m_calls, (QStringList{"save", "reloadData", "select 1"}));
        QCOMPARE(shown(), (QStringList{"a", "b"}));
        QVERIFY(log.messages().contains("Toggling favorite for voice recording at row 1"));
        m_filter->applyFilter();
        QCOMPARE(shown(), QStringList{"a"});

        m_calls.clear();
        // After the last filter only row 0 is left, so -1 and 1 both lie outside the list and must
        // neither save nor reload.
        m_filter->handleSpacebarToggle(-1);
        m_filter->handleSpacebarToggle(1);
        QCOMPARE(m_calls, QStringList{});
    }

    void selectingARowShowsItsPreview()
    {
        const auto second = recording("second");
        library({recording("first"), second});
        QList<VoiceRecordingPtr> previewed;
        m_filter->showPreview = [&](const VoiceRecordingPtr& r) { previewed << r; };
        LogMark log;
        QVERIFY(m_filter->shouldSelectRow(1));
        // A row that does not exist is still allowed to be selected. It only brings no preview and
        // no log line, as the single entry expected below shows.
        QVERIFY(m_filter->shouldSelectRow(2));
        QVERIFY(m_filter->shouldSelectRow(-1));
        QCOMPARE(previewed, QList<VoiceRecordingPtr>{second});
        QCOMPARE(log.messages().filter("Selected voice recording: "),
                 QStringList{"Selected voice recording: " + UUIDString::string(second->id)});
    }

    void microphoneButtonTogglesTheRecording()
    {
        LogMark log;
        m_filter->quickRecordFromSearch();
        // Flipped between two identical calls, so the different outcome comes from the isRecording
        // hook alone and not from a count of clicks kept in the filter.
        m_recording = true;
        m_filter->quickRecordFromSearch();
        QCOMPARE(m_calls, (QStringList{"start", "stop"}));
        QCOMPARE(log.messages().count("Quick record from search microphone icon clicked"), 2);
    }

    void keys_data()
    {
        using F = VoiceKeyInput::Focus;
        using K = VoiceKeyAction::Kind;
        // Enum values travel as int columns and are cast back in keys().
        QTest::addColumn<int>("key");
        QTest::addColumn<quint64>("modifiers");
        QTest::addColumn<int>("focus");
        QTest::addColumn<bool>("favorites");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("previewStart");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("switchFilter");
        QTest::addColumn<int>("row");
        const int left = VoiceKeyRouter::leftArrow, right = VoiceKeyRouter::rightArrow;
        const int down = VoiceKeyRouter::downArrow, up = VoiceKeyRouter::upArrow;
        // The defaults, no filter switch and row -1, are what an action carries when neither
        // applies, so most rows can leave them out.
        auto row = [](const char* name, int key, quint64 mods, F focus, bool fav, int rows, int sel, int start, K kind,
                      bool sw = false, int r = -1) {
            QTest::newRow(name) << key << mods << int(focus) << fav << rows << sel << start << int(kind) << sw << r;
        };
        // Left leaves the preview only when the caret is at position 0. In the next row it is at
        // 4, and the key is passed on.
        row("left in preview at start", left, 0, F::preview, false, 3, 0, 0, K::focusList);
        row("left in preview further on", left, 0, F::preview, false, 3, 0, 4, K::pass);
        // The filter is switched only if the other tab was active. Pressing Left while Recent is
        // already shown, as in the next row, gives the same action with switchFilter false.
        row("left on tabs from favorites", left, 0, F::listTabs, true, 3, -1, 0, K::focusRecentTab, true);
        row("left on tabs on recent", left, 0, F::listTabs, false, 3, -1, 0, K::focusRecentTab, false);
        row("left in list", left, 0, F::list, false, 3, 1, 0, K::pass);
        row("right in list", right, 0, F::list, false, 3, 1, 0, K::focusPreview);
        row("right on tabs from recent", right, 0, F::listTabs, false, 3, -1, 0, K::focusFavoritesTab, true);
        row("right on tabs on favorites", right, 0, F::listTabs, true, 3, -1, 0, K::focusFavoritesTab, false);
        row("right in search", right, 0, F::search, false, 3, -1, 0, K::pass);
        // Going down from the tabs leads to row 0 although row 2 was selected before.
        row("down on tabs", down, 0, F::listTabs, false, 3, 2, 0, K::leaveTabsForList, false, 0);
        // With no rows there is no place in the list to go to, so another action is returned than
        // for a filled list.
        row("down on tabs, empty list", down, 0, F::listTabs, false, 0, -1, 0, K::restyleTabs);
        row("down in search", down, 0, F::search, true, 3, -1, 0, K::focusActiveTab);
        row("down in list", down, 0, F::list, false, 3, 0, 0, K::pass);
        row("up in list on row 0", up, 0, F::list, false, 3, 0, 0, K::focusActiveTab);
        // No selection, given as -1, is treated like row 0: nothing lies above it, so the key
        // leaves the list.
        row("up in list, no selection", up, 0, F::list, false, 3, -1, 0, K::focusActiveTab);
        row("up in list on row 2", up, 0, F::list, false, 3, 2, 0, K::pass);
        row("up on tabs", up, 0, F::listTabs, false, 3, -1, 0, K::leaveTabsForSearch);
        row("up in search", up, 0, F::search, false, 3, -1, 0, K::pass);
        // This and the next three rows put a modifier on a key that would act without it. Down in
        // the search field, for instance, would go to the active tab.
        row("shift", down, ModifierFlags::shift, F::search, false, 3, -1, 0, K::pass);
        row("control", up, ModifierFlags::control, F::listTabs, false, 3, -1, 0, K::pass);
        row("option", right, ModifierFlags::option, F::list, false, 3, 0, 0, K::pass);
        row("command", left, ModifierFlags::command, F::preview, false, 3, 0, 0, K::pass);
        row("another key", 49, 0, F::list, false, 3, 0, 0, K::pass);
    }
    void keys()
    {
        QFETCH(int, key);
        QFETCH(quint64, modifiers);
        QFETCH(int, focus);
        QFETCH(bool, favorites);
        QFETCH(int, rows);
        QFETCH(int, selected);
        QFETCH(int, previewStart);
        QFETCH(int, kind);
        QFETCH(bool, switchFilter);
        QFETCH(int, row);
        VoiceKeyInput input;
        input.keyCode = quint16(key);
        input.modifierFlags = modifiers;
        input.focus = VoiceKeyInput::Focus(focus);
        input.showingFavorites = favorites;
        input.rowCount = rows;
        input.selectedRow = selected;
        input.previewSelectionStart = previewStart;
        const VoiceKeyAction action = VoiceKeyRouter::route(input);
        QCOMPARE(int(action.kind), kind);
        QCOMPARE(action.switchFilter, switchFilter);
        QCOMPARE(action.row, row);
        // A page that is not in a window passes every key.
        input.inWindow = false;
        QVERIFY(!VoiceKeyRouter::route(input).consumed());
    }

    // Keypad and function flags, which arrow keys carry, do not count as
    // modifiers; Shift does.
    void keyEventsBecomeInputs()
    {
        const QKeyEvent keypad(QEvent::KeyPress, Qt::Key_Up, Qt::KeypadModifier);
        VoiceKeyInput input = VoiceKeyRouter::keyInput(keypad);
        QCOMPARE(input.keyCode, VoiceKeyRouter::upArrow);
        // The event tells only about the key and its modifiers. Where the focus is must be filled
        // in by the caller before routing.
        input.focus = VoiceKeyInput::Focus::listTabs;
        QCOMPARE(VoiceKeyRouter::route(input).kind, VoiceKeyAction::Kind::leaveTabsForSearch);
        const QKeyEvent shifted(QEvent::KeyPress, Qt::Key_Up, Qt::ShiftModifier);
        input = VoiceKeyRouter::keyInput(shifted);
        input.focus = VoiceKeyInput::Focus::listTabs;
        QVERIFY(!VoiceKeyRouter::route(input).consumed());
    }

    void importAddsARecordingAtTheFront()
    {
        library({recording("older")});
        LogMark log;
        const QFuture<VoiceRecordingPtr> imported = m_filter->importAudioFile(m_wav);
        QVERIFY(finish(imported));
        const VoiceRecordingPtr r = imported.result();
        QVERIFY(r);
        // The result of the future and the entry at the front are the same object, not two equal
        // ones.
        QCOMPARE(m_filter->voiceRecordings.front(), r);
        QCOMPARE(r->transcription, QStringLiteral("Transcribing..."));
        QVERIFY(r->isTranscribing);
        QVERIFY(!r->isFavorite);
        QCOMPARE(r->recordingMode, RecordingMode::mic);
        // A fresh import keeps its audio in memory and names no file yet.
        QVERIFY(!r->audioFileURL);
        QFile wav(m_wav);
        QVERIFY(wav.open(QIODevice::ReadOnly));
        QCOMPARE(*r->audioData(), wav.readAll()); // byte for byte
        QVERIFY(qAbs(r->duration - 1.5) < 0.01);
        // The log is compared straight after the future has finished, so the future may complete
        // only once the last hook has run. Transcription comes last and without an explicit task,
        // logged as "settings"; the count of 2 is the import plus the older recording.
        QCOMPARE(m_calls, (QStringList{"reloadData", "status 2 voice recordings", "save", "select 0",
                                       "transcribe Transcribing... settings"}));
        QVERIFY(log.messages().contains(QStringLiteral("Imported audio: tone.wav, %1 bytes, 1.5s").arg(wav.size())));
    }

    // In the Favorites view the import is not shown; row 0 is still selected
    // when the list shows anything.
    void importInTheFavoritesView()
    {
        library({recording("fav", true)});
        m_filter->showFavoritesTab();
        m_calls.clear();
        const auto imported = m_filter->importAudioFile(m_wav);
        QVERIFY(finish(imported));
        QCOMPARE(shown(), QStringList{"fav"});
        // Row 0 here is the old favorite and not the imported recording, which is no favorite and
        // so is filtered out.
        QVERIFY(m_calls.contains("select 0"));
    }

    void importRefusesBadInput_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged"); // the start of the logged line
        QTest::newRow("empty file") << "empty" << "Imported audio file is empty";
        QTest::newRow("not audio") << "text" << "Failed to import audio file: ";
        QTest::newRow("image") << "image" << "Failed to import audio file: ";
        QTest::newRow("missing") << "missing" << "Failed to import audio file: ";
        QTest::newRow("folder") << "folder" << "Failed to import audio file: ";
        QTest::newRow("fifo") << "fifo" << "Failed to import audio file: ";
        QTest::newRow("2 GB") << "huge" << "Failed to import audio file: ";
    }
    void importRefusesBadInput()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        // Each data row gets its own folder, which is removed at the end of the function together
        // with the FIFO or the sparse file.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("input"));
        // The kind "missing" has no branch below: the path is simply left without a file.
        if (kind == QLatin1String("empty")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("text")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The sentence has 49 bytes, repeated to 9,800, so the refusal cannot come from the
            // file being nearly empty.
            file.write(QByteArray("Hello, this is a plain note and no audio at all.\n").repeated(200));
        } else if (kind == QLatin1String("image")) {
            QImage image(64, 64, QImage::Format_RGB32);
            image.fill(Qt::red);
            // The format is named because the path has no suffix from which Qt could derive it.
            QVERIFY(image.save(path, "PNG"));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("fifo")) {
            // Nobody ever writes: a blocking open or read would never end.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == QLatin1String("huge")) {
            // Sparse: a WAV's first bytes, then a hole up to 2 GB.
            QVERIFY(QFile::copy(m_wav, path));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // The file is exactly as long as the limit and must be refused, so the largest size
            // accepted is one byte less.
            QVERIFY(file.resize(VoiceListFilter::maxImportBytes));
        }
        library({recording("older")});
        LogMark log;
        const auto imported = m_filter->importAudioFile(path);
        QVERIFY(finish(imported, 30000));
        // A refusal is a finished future with a null recording. The caller gets no exception, and
        // the reason is found in the log only.
        QVERIFY(!imported.result());
        QCOMPARE(m_filter->voiceRecordings.size(), size_t(1));
        // No hook may run for a refused file: no reload, no save and no change of selection.
        QCOMPARE(m_calls, QStringList{});
        const QStringList lines = log.messages().filter(logged);
        QCOMPARE(lines.size(), 1);
        if (kind == QLatin1String("huge"))
            QVERIFY2(lines[0].contains("too large"), qPrintable(lines[0]));
        if (kind == QLatin1String("fifo"))
            QVERIFY2(lines[0].contains("not a regular file"), qPrintable(lines[0]));
    }

    // The panel asks for one existing audio file without blocking; its OK imports it.
    void importPanel()
    {
        library({});
        QWidget window;
        window.show();
        m_filter->showImportPanel(&window);
        auto* panel = window.findChild<QFileDialog*>();
        QVERIFY(panel);
        QTRY_VERIFY(panel->isVisible());
        QCOMPARE(panel->windowTitle(), QStringLiteral("Select Audio File"));
        QCOMPARE(panel->fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(panel->nameFilters(), VoiceListFilter::importNameFilters());
        panel->selectFile(m_wav);
        // accept() is protected in QFileDialog but public in QDialog, so the call goes through the
        // base class and still reaches the override.
        static_cast<QDialog*>(panel)->accept(); // as its OK button does
        // OK only starts the import, so the test has to keep the event loop turning until the
        // recording arrives.
        QTRY_COMPARE(m_filter->voiceRecordings.size(), size_t(1));
        QVERIFY(qAbs(m_filter->voiceRecordings.front()->duration - 1.5) < 0.01);

        // Cancelled: nothing is imported.
        m_filter->showImportPanel(&window);
        // The pointer from the first panel must not be used again, so the child is looked up anew.
        // Waiting for a visible one passes over a closed panel that has not been deleted yet.
        QTRY_VERIFY((panel = window.findChild<QFileDialog*>()) && panel->isVisible());
        panel->reject();
        // A dismissed panel has to be deleted and not merely hidden, or one more would collect
        // under the window with each use.
        QTRY_VERIFY(!window.findChild<QFileDialog*>());
        QCOMPARE(m_filter->voiceRecordings.size(), size_t(1));
    }

    // The read and the probe run off the main thread: the event loop turns
    // while a big file is read.
    void importReadsOffTheMainThread()
    {
        const QString big = m_dir.filePath(QStringLiteral("long.wav"));
        // 120 seconds at 44,100 Hz are 5,292,000 samples, long enough that the import is not
        // expected to be done by the time the call returns.
        QVERIFY(AudioFixtures::tone(big, 120, 440, 44100));
        library({});
        const auto imported = m_filter->importAudioFile(big);
        // Checked before the event loop gets a turn: the call has returned with the work still
        // going on, and no hook has run yet.
        QVERIFY(!imported.isFinished());
        QVERIFY(m_calls.isEmpty());
        QVERIFY(finish(imported));
        QVERIFY(imported.result());
        QVERIFY(qAbs(imported.result()->duration - 120) < 0.05);
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included after it for the
// class to link.
ZX_TEST_MAIN(TestVoiceListFilter)
#include "TestVoiceListFilter.moc"
