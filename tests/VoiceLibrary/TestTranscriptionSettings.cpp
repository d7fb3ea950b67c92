/*
 * Checks how the transcription settings load from user defaults, react to their controls, store
 * the cloud key and test the connection. The tests drive a real TranscriptionSettings and compare
 * its properties with the stored defaults, the log and the calls it makes to its hooks, which
 * makeSettings records in m_calls. The user defaults, the model service and the cloud client are
 * shared by the whole process, so init resets them before a test builds its settings. Tests that
 * expect stored values to show must store them before calling loadTranscriptionSettings. The
 * connection and model tests need a running event loop, since their results arrive later.
 */
#include "FakeSpeechCloud.h"
#include "LogMark.h"
#include "TestKeychains.h"
#include "TestMain.h"

#include "Keys/KeyItemStore.h"
#include "Platform/UserDefaults.h"
#include "VoiceCapture/GroqService.h"
#include "VoiceCapture/WhisperModelService.h"
#include "VoiceLibrary/TranscriptionSettings.h"

#include <QFuture>
#include <memory>

using Colour = TranscriptionSettings::StatusColour;
// Lets the colour travel as a QVariant through the data column that connectionTest fetches.
Q_DECLARE_METATYPE(Colour)

namespace {

UserDefaults& defaults()
{
    return UserDefaults::shared();
}

// The seven keys as stored: value and type.
QVariantMap storedSettings()
{
    // Keys that are absent stay out of the map. An empty map therefore proves that nothing was
    // saved, and a size of 7 that a save wrote the whole set.
    QVariantMap stored;
    for (const QString& key : {TranscriptionSettings::modelKey, TranscriptionSettings::languageKey,
                               TranscriptionSettings::translateKey, TranscriptionSettings::temperatureKey,
                               TranscriptionSettings::silenceThresholdKey, TranscriptionSettings::wordTimestampsKey,
                               TranscriptionSettings::engineKey}) {
        if (const auto value = defaults().object(key))
            stored.insert(key, *value);
    }
    return stored;
}

QString storedKey()
{
    // Reads through the service's key store rather than through the settings, so a test sees what
    // was really stored and not what the key row claims.
    return QString::fromUtf8(GroqService::shared().keys().read(GroqService::apiKeyAccount).bytes());
}

} // namespace

// The transcription settings over the real user defaults, the real model
// service (the packaged model) and the real cloud client against its
// loopback stand-in.
class TestTranscriptionSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeSpeechCloud> m_cloud;
    // Held by pointer so that a test can drop the settings while work is under way, or build them
    // anew over the same stored values as if the panel were opened again.
    std::unique_ptr<TranscriptionSettings> m_settings;
    // What the settings asked of the rest of the tab, in order.
    QStringList m_calls;

    // Valid only while m_settings holds an object: after a reset, makeSettings has to run before
    // this is called again.
    TranscriptionSettings& settings() { return *m_settings; }

    // Builds new settings and connects their hooks to m_calls. It leaves the defaults and the key
    // store alone, so what an earlier object saved is there for the new one to load.
    void makeSettings()
    {
        m_settings = std::make_unique<TranscriptionSettings>();
        m_settings->retranscribe = [this] {
            // Reads the stored values at the moment of the call, not the properties. The recorded
            // text thus shows whether the choice was saved before the new run was asked for; "-"
            // would mean that the key was not stored yet.
            m_calls << QStringLiteral("retranscribe model=%1 language=%2")
                           .arg(defaults().string(TranscriptionSettings::modelKey).value_or("-"),
                                defaults().string(TranscriptionSettings::languageKey).value_or("-"));
        };
        m_settings->cancelActiveTranscription = [this] { m_calls << QStringLiteral("cancelActiveTranscription"); };
        m_settings->endTranscriptionProgress = [this](bool cancelled) {
            // The bool is formatted as a number, so the expected texts read cancelled=0 for false.
            m_calls << QStringLiteral("endTranscriptionProgress cancelled=%1").arg(cancelled);
        };
        m_settings->displayChanged = [this] { m_calls << QStringLiteral("displayChanged"); };
    }

private slots:
    // Qt Test runs this before each test function and each data row, so no row sees what the one
    // before it stored.
    void init()
    {
        TestKeychains::reset();
        defaults().resetForTesting();
        // The service outlives the test object's settings: modelChange loads a recogniser, and
        // several tests leave the cancelled flag set. Without these two resets the outcome would
        // depend on the order of the tests.
        WhisperModelService::shared().clearPipe();
        WhisperModelService::shared().setCancelled(false);
        m_cloud = std::make_unique<FakeSpeechCloud>();
        GroqService::shared().setHost(m_cloud->host());
        m_calls.clear();
        makeSettings();
    }

    void cleanup()
    {
        m_settings.reset();
        GroqService::shared().setHost(GroqService::serviceHost);
    }

    // Nothing stored: the properties keep their first values, and the first
    // save writes all seven keys with their defaults and types.
    void defaultsWhenNothingIsStored()
    {
        settings().loadTranscriptionSettings();
        QCOMPARE(settings().selectedModel, "tiny");
        QVERIFY(!settings().selectedLanguage);
        QCOMPARE(settings().selectedTask, DecodingTask::transcribe);
        QCOMPARE(settings().temperature, 0.0f);
        QCOMPARE(settings().noSpeechThreshold, 0.6f);
        QVERIFY(!settings().wordTimestamps);
        QCOMPARE(settings().selectedEngine, "local");
        QCOMPARE(settings().languagePopupIndex, 0);
        QCOMPARE(settings().modelPopupIndex, 0);
        QCOMPARE(settings().temperatureText(), "0.0");
        QCOMPARE(settings().silenceText(), "0.6");
        QVERIFY(!settings().isAPIKeyRowVisible());
        QVERIFY(settings().apiKeyStatus.isEmpty());
        // Loading only reads: the defaults shown above are not written back until a save.
        QVERIFY(storedSettings().isEmpty());

        settings().saveTranscriptionSettings();
        // The threshold is held as a float and widened when stored. Hence double(0.6f), about
        // 0.60000002, which would not compare equal to a plain 0.6.
        const QVariantMap expected{
            {TranscriptionSettings::modelKey, QStringLiteral("tiny")},
            {TranscriptionSettings::languageKey, QStringLiteral("auto")},
            {TranscriptionSettings::translateKey, false},
            {TranscriptionSettings::temperatureKey, 0.0},
            {TranscriptionSettings::silenceThresholdKey, double(0.6f)},
            {TranscriptionSettings::wordTimestampsKey, false},
            {TranscriptionSettings::engineKey, QStringLiteral("local")},
        };
        const QVariantMap stored = storedSettings();
        QCOMPARE(stored, expected);
        // QVariant compares numbers across types, so a stored 0 would pass as false or as 0.0 in
        // the comparison above. The types need checks of their own.
        QCOMPARE(stored[TranscriptionSettings::translateKey].typeId(), QMetaType::Bool);
        QCOMPARE(stored[TranscriptionSettings::temperatureKey].typeId(), QMetaType::Double);
    }

    // What was stored, of the right or a wrong type, and what the
    // properties and the controls show after loading it.
    void loadsStoredSettings_data()
    {
        // Each row stores a single key and leaves the other six absent, so the properties not
        // named in the row stay at their defaults.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("property"); // the property as text after loading
        QTest::addColumn<int>("popupIndex");   // the pop-up or segment it moves, -2: not checked

        QTest::newRow("model from the list") << "WhisperModel" << QVariant("small.en") << "small.en" << 5;
        // The name is kept as the selected model although no entry matches, and the index -1
        // leaves the pop-up without a selection.
        QTest::newRow("model outside the list selects none") << "WhisperModel" << QVariant("huge") << "huge" << -1;
        // A number is not taken as a model name, so the default "tiny" at index 0 stays.
        QTest::newRow("model of another type ignored") << "WhisperModel" << QVariant(3) << "tiny" << 0;
        QTest::newRow("language in the table") << "WhisperLanguage" << QVariant("en") << "en" << 1;
        // Stored before the table held English alone: in force, not shown.
        QTest::newRow("language no longer offered") << "WhisperLanguage" << QVariant("ru") << "ru" << 0;
        QTest::newRow("language auto") << "WhisperLanguage" << QVariant("auto") << "(auto)" << 0;
        // Index 0 here is just where a new pop-up starts; unknownLanguageKeepsThePopup shows that
        // such a code does not move it there.
        QTest::newRow("language outside the table keeps the pop-up") << "WhisperLanguage" << QVariant("xx") << "xx" << 0;
        QTest::newRow("language of another type") << "WhisperLanguage" << QVariant(true) << "(auto)" << 0;
        QTest::newRow("translate") << "WhisperTranslate" << QVariant(true) << "translate" << 1;
        QTest::newRow("translate off") << "WhisperTranslate" << QVariant(false) << "transcribe" << 0;
        QTest::newRow("temperature") << "WhisperTemperature" << QVariant(0.46) << "0.46" << -2;
        // A whole number stored as an integer is accepted as a temperature, while the text "0.3"
        // in the next row is not converted and leaves 0.
        QTest::newRow("temperature whole") << "WhisperTemperature" << QVariant(1) << "1" << -2;
        QTest::newRow("temperature as text ignored") << "WhisperTemperature" << QVariant("0.3") << "0" << -2;
        QTest::newRow("silence") << "WhisperSilenceThreshold" << QVariant(0.35) << "0.35" << -2;
        QTest::newRow("word timestamps") << "WhisperWordTimestamps" << QVariant(true) << "true" << -2;
        QTest::newRow("cloud engine") << "WhisperEngine" << QVariant("groq") << "groq" << 1;
        // The comparison is case-sensitive: "Groq" stays in the property as stored, but the local
        // segment is selected and the key row stays hidden.
        QTest::newRow("unknown engine counts as local") << "WhisperEngine" << QVariant("Groq") << "Groq" << 0;
    }
    void loadsStoredSettings()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, property);
        QFETCH(int, popupIndex);
        // Has to come before the load, which is what copies the stored value into the properties.
        defaults().set(key, value);
        settings().loadTranscriptionSettings();
        TranscriptionSettings& s = settings();
        if (key == TranscriptionSettings::modelKey) {
            QCOMPARE(s.selectedModel, property);
            QCOMPARE(s.modelPopupIndex, popupIndex);
        } else if (key == TranscriptionSettings::languageKey) {
            QCOMPARE(s.selectedLanguage.value_or("(auto)"), property);
            QCOMPARE(s.languagePopupIndex, popupIndex);
        } else if (key == TranscriptionSettings::translateKey) {
            QCOMPARE(s.selectedTask == DecodingTask::translate ? "translate" : "transcribe", property);
            QCOMPARE(s.taskSegment(), popupIndex);
        } else if (key == TranscriptionSettings::temperatureKey) {
            QCOMPARE(s.temperature, property.toFloat());
            // Both sides use the same formatter, so this checks that the label follows the
            // property, not how it rounds. The rounding is pinned by the fixed texts in
            // controlsWriteThrough, where 0.46 gives "0.5".
            QCOMPARE(s.temperatureText(), TranscriptionSettings::valueText(property.toDouble()));
        } else if (key == TranscriptionSettings::silenceThresholdKey) {
            QCOMPARE(s.noSpeechThreshold, property.toFloat());
            // Narrowed to 32 bits, 0.35 lies just below the half.
            QCOMPARE(s.silenceText(), QStringLiteral("0.3"));
        } else if (key == TranscriptionSettings::wordTimestampsKey) {
            QCOMPARE(s.wordTimestamps ? "true" : "false", property);
        } else if (key == TranscriptionSettings::engineKey) {
            QCOMPARE(s.selectedEngine, property);
            QCOMPARE(s.engineSegment(), popupIndex);
            // The key row shows for segment 1 alone, so the unknown engine at segment 0 must hide
            // it.
            QCOMPARE(s.isAPIKeyRowVisible(), popupIndex == 1);
        }
    }

    // A language code outside the table leaves the pop-up on what it showed
    // before; "auto" puts it back on Auto.
    void unknownLanguageKeepsThePopup()
    {
        // The same settings object loads three times. Starting from index 1 makes the difference
        // visible: had "xx" reset the pop-up, it would stand at 0.
        defaults().set(TranscriptionSettings::languageKey, QStringLiteral("en"));
        settings().loadTranscriptionSettings();
        QCOMPARE(settings().languagePopupIndex, 1);
        defaults().set(TranscriptionSettings::languageKey, QStringLiteral("xx"));
        settings().loadTranscriptionSettings();
        QCOMPARE(settings().languagePopupIndex, 1);
        QCOMPARE(settings().selectedLanguage, QStringLiteral("xx"));
        // A missing key, unlike an unknown code, counts as Auto: the index returns to 0 and the
        // earlier "xx" is dropped from the property.
        defaults().remove(TranscriptionSettings::languageKey);
        settings().loadTranscriptionSettings();
        QCOMPARE(settings().languagePopupIndex, 0);
        QVERIFY(!settings().selectedLanguage);
    }

    // Every control writes all seven keys at once, logs its line (the
    // sliders none) and asks for a new transcription only where the
    // setting changes the text of the selected recording.
    void controlsWriteThrough_data()
    {
        // The action names the control's method to call with the argument; key and stored give the
        // one value checked exactly, log and calls what the change must leave behind, in order.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QStringList>("calls");

        const QStringList none;
        QTest::newRow("language") << "language" << QVariant("English") << "WhisperLanguage" << QVariant("en")
                                  << QStringList{"Language changed to: en"}
                                  << QStringList{"retranscribe model=tiny language=en"};
        // Auto has three forms: no value in the property, "auto" in the store and "auto-detect" in
        // the log. An empty choice in the next row ends in the same state.
        QTest::newRow("language auto") << "language" << QVariant("Auto") << "WhisperLanguage" << QVariant("auto")
                                       << QStringList{"Language changed to: auto-detect"}
                                       << QStringList{"retranscribe model=tiny language=auto"};
        QTest::newRow("language none chosen") << "language" << QVariant("") << "WhisperLanguage" << QVariant("auto")
                                              << QStringList{"Language changed to: auto-detect"}
                                              << QStringList{"retranscribe model=tiny language=auto"};
        // Switching the task is saved and logged but asks for no new run, unlike a change of
        // language.
        QTest::newRow("translate") << "task" << QVariant(1) << "WhisperTranslate" << QVariant(true)
                                   << QStringList{"Task changed to: translate"} << none;
        QTest::newRow("transcribe") << "task" << QVariant(0) << "WhisperTranslate" << QVariant(false)
                                    << QStringList{"Task changed to: transcribe"} << none;
        // The label rounds; the store keeps the slider's value.
        QTest::newRow("temperature") << "temperature" << QVariant(0.46) << "WhisperTemperature"
                                     << QVariant(double(0.46f)) << none << none;
        QTest::newRow("silence") << "silence" << QVariant(0.84) << "WhisperSilenceThreshold"
                                 << QVariant(double(0.84f)) << none << none;
        QTest::newRow("word timestamps") << "words" << QVariant(true) << "WhisperWordTimestamps" << QVariant(true)
                                         << QStringList{"Word timestamps: true"} << none;
        QTest::newRow("cloud engine") << "engine" << QVariant(1) << "WhisperEngine" << QVariant("groq")
                                      << QStringList{"Transcription engine changed to: groq"}
                                      << QStringList{"displayChanged"};
    }
    void controlsWriteThrough()
    {
        QFETCH(QString, action);
        QFETCH(QVariant, argument);
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QStringList, log);
        QFETCH(QStringList, calls);
        settings().loadTranscriptionSettings();
        m_calls.clear();
        // Set after the load so that only lines logged by the control itself are compared.
        LogMark mark;
        // An action missing from this chain would call nothing, and the count of seven stored keys
        // below would then fail, because loading alone stores none.
        if (action == u"language")
            settings().languageChanged(argument.toString());
        else if (action == u"task")
            settings().taskChanged(argument.toInt());
        else if (action == u"temperature")
            settings().temperatureChanged(argument.toDouble());
        else if (action == u"silence")
            settings().silenceChanged(argument.toDouble());
        else if (action == u"words")
            settings().wordTimestampsChanged(argument.toBool());
        else if (action == u"engine")
            settings().engineChanged(argument.toInt());
        // The store was empty before, so seven keys after one control prove that it saved the
        // whole set and not just its own key.
        QCOMPARE(storedSettings().size(), 7);
        QCOMPARE(defaults().object(key), stored);
        QCOMPARE(mark.messages(), log);
        QCOMPARE(m_calls, calls);
        if (action == u"temperature")
            QCOMPARE(settings().temperatureText(), "0.5");
        if (action == u"silence")
            QCOMPARE(settings().silenceText(), "0.8");
    }

    // Choosing the engine it already has changes nothing, nor writes.
    void sameEngineDoesNothing()
    {
        settings().loadTranscriptionSettings();
        m_calls.clear();
        LogMark mark;
        // Segment 0 is "local", the engine in force when nothing is stored.
        settings().engineChanged(0);
        QVERIFY(storedSettings().isEmpty());
        QVERIFY(mark.messages().isEmpty());
        QVERIFY(m_calls.isEmpty());
    }

    // Another model: the running job and a download are cancelled, the
    // loaded recogniser goes (nothing new is prepared), the choice is saved
    // before the selected recording runs again. The same model again: no
    // cancellation, no reset, no new run.
    void modelChange()
    {
        WhisperModelService& service = WhisperModelService::shared();
        QFuture<WhisperModelService::Recognizer> ready = service.ensureReady();
        // qWaitFor keeps the event loop running while the model loads. A recogniser must be loaded
        // first, or the later check that the change drops it would prove nothing.
        QVERIFY(QTest::qWaitFor([&] { return ready.isFinished(); }, 60000));
        QVERIFY(service.pipe());
        QCOMPARE(service.loadedModel(), QStringLiteral("tiny"));
        settings().loadTranscriptionSettings();
        m_calls.clear();

        LogMark mark;
        // "tiny" is already selected by default. The recogniser surviving, the flag staying clear
        // and the store staying empty show that the call returned without side effects.
        settings().modelChanged(QStringLiteral("tiny"));
        QVERIFY(m_calls.isEmpty());
        QVERIFY(service.pipe());
        QVERIFY(!service.isCancelled());
        QVERIFY(storedSettings().isEmpty());

        settings().modelChanged(QStringLiteral("base.en"));
        // The order matters: the old job is cancelled and its progress ended before the new run
        // starts. The new run already reads base.en from the store, and language=auto because the
        // save wrote the other keys too.
        QCOMPARE(m_calls, (QStringList{"cancelActiveTranscription", "endTranscriptionProgress cancelled=0",
                                       "retranscribe model=base.en language=auto"}));
        // The flag is still set after the change; the settings do not clear it themselves.
        QVERIFY(service.isCancelled());
        QVERIFY(!service.pipe());
        QVERIFY(!service.loadedModel());
        QCOMPARE(settings().selectedModel, "base.en");
        QCOMPARE(settings().modelPopupIndex, 3);
        QCOMPARE(mark.messages(), (QStringList{"WhisperModelService: Pipe reset (model change)",
                                               "Model changed to: base.en (will download on next transcription)"}));
        // Nothing is prepared in the background meanwhile.
        QVERIFY(!service.pipe());

        // No selection in the pop-up reads as "tiny".
        m_calls.clear();
        settings().modelChanged(QString());
        QCOMPARE(settings().selectedModel, "tiny");
        // Only the last call is compared, since the cancellation calls come before it. It shows
        // that "tiny" was stored, not an empty name.
        QCOMPARE(m_calls.last(), "retranscribe model=tiny language=auto");
    }

    void cancelDownloadWithoutAJob()
    {
        // No transcription runs here, yet the hooks are still called and the progress area is
        // ended, with cancelled passed as false.
        settings().cancelDownload();
        QVERIFY(WhisperModelService::shared().isCancelled());
        QCOMPARE(m_calls, (QStringList{"cancelActiveTranscription", "endTranscriptionProgress cancelled=0"}));
        // Unwired, it still cancels the service's download.
        WhisperModelService::shared().setCancelled(false);
        // None of the hooks is set on this object, so cancelDownload has to get by without them
        // and still reach the service.
        TranscriptionSettings bare;
        bare.cancelDownload();
        QVERIFY(WhisperModelService::shared().isCancelled());
    }

    // The panel's heights: 24 closed, 70 open, 96 open for the cloud, which
    // the engine switch changes at once; the gear's symbol follows.
    void panelHeights()
    {
        settings().loadTranscriptionSettings();
        QCOMPARE(settings().statusBarHeight(), 24);
        QCOMPARE(settings().gearSymbol(), "gearshape");
        settings().toggleSettings();
        QVERIFY(settings().settingsExpanded);
        QCOMPARE(settings().statusBarHeight(), 70);
        QCOMPARE(settings().gearSymbol(), "gearshape.fill");
        // Height goes 70 to 96 without a reload or a second toggle, and back to 70 when the engine
        // returns to local.
        settings().engineChanged(1);
        QCOMPARE(settings().statusBarHeight(), 96);
        QVERIFY(settings().isAPIKeyRowVisible());
        settings().engineChanged(0);
        QCOMPARE(settings().statusBarHeight(), 70);
        QVERIFY(!settings().isAPIKeyRowVisible());
        // Leaves the cloud engine chosen before closing: the closed height of 24 wins over the
        // taller cloud panel.
        settings().engineChanged(1);
        settings().toggleSettings();
        QCOMPARE(settings().statusBarHeight(), 24);
        QCOMPARE(settings().gearSymbol(), "gearshape");
    }

    // The key field: blanks commit nothing; a key is stored trimmed, the
    // field is to be cleared and the row says so; a stored key is shown at
    // the next load.
    void apiKeyCommit()
    {
        settings().loadTranscriptionSettings();
        QCOMPARE(settings().apiKeyPlaceholder, "gsk_...");
        LogMark mark;
        // The result tells the caller whether to clear the field. False for blanks means that the
        // typed text stays and no status appears.
        QVERIFY(!settings().apiKeyCommitted(QStringLiteral(" \n\t")));
        QVERIFY(!GroqService::shared().hasAPIKey());
        QVERIFY(settings().apiKeyStatus.isEmpty());

        QVERIFY(settings().apiKeyCommitted(QStringLiteral("  gsk_secret\n")));
        QCOMPARE(storedKey(), "gsk_secret");
        QCOMPARE(settings().apiKeyPlaceholder, "saved — type to replace");
        QCOMPARE(settings().apiKeyStatus, "✓ saved to the keyring");
        QCOMPARE(settings().apiKeyStatusColour, Colour::secondary);
        // The key itself is never logged.
        QCOMPARE(mark.messages(), QStringList{"Groq API key saved to Keychain"});

        // Blanks leave the stored key alone.
        QVERIFY(!settings().apiKeyCommitted(QString()));
        QCOMPARE(storedKey(), "gsk_secret");

        // New settings over the same key store stand for reopening the panel. The status now comes
        // from the load, so it reads "key in the keyring" instead of "saved to the keyring".
        makeSettings();
        settings().loadTranscriptionSettings();
        QCOMPARE(settings().apiKeyPlaceholder, "saved — type to replace");
        QCOMPARE(settings().apiKeyStatus, "✓ key in the keyring");
        QCOMPARE(settings().apiKeyStatusColour, Colour::secondary);
    }

    // Test: with a typed key, a stored key, or neither, against the service.
    void connectionTest_data()
    {
        // An empty stored text means that no key is saved beforehand; typed is the content of the
        // field when the test is started.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("clearsField");
        QTest::addColumn<QString>("status");
        QTest::addColumn<Colour>("colour");
        QTest::addColumn<QString>("keySent"); // empty: no request

        QTest::newRow("typed key valid") << "" << " test-key " << true << "✓ valid" << Colour::green << "test-key";
        QTest::newRow("typed key replaces stored") << "old" << "test-key" << true << "✓ valid" << Colour::green
                                                  << "test-key";
        // With nothing typed the stored key is used, and there is nothing in the field to clear.
        QTest::newRow("stored key tested") << "test-key" << "" << false << "✓ valid" << Colour::green << "test-key";
        // The status carries the service's error body word for word after the code. The key stays
        // stored even though it was refused.
        QTest::newRow("refused key stays stored")
            << "wrong" << "" << false
            << "✗ Groq API error 401: "
               R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})" << Colour::red << "wrong";
        // Blanks count as nothing typed. With no stored key either, the error shows at once and no
        // request is sent.
        QTest::newRow("no key at all") << "" << "  " << false << "✗ enter a key first" << Colour::red << "";
    }
    void connectionTest()
    {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(bool, clearsField);
        QFETCH(QString, status);
        QFETCH(Colour, colour);
        QFETCH(QString, keySent);
        m_cloud->answer(FakeSpeechCloud::modelsPath, {.body = R"({"data":[]})"});
        // Stored before the load so that the settings start out knowing of the key.
        if (!stored.isEmpty())
            GroqService::shared().setAPIKey(stored);
        settings().loadTranscriptionSettings();
        m_calls.clear();

        QCOMPARE(settings().testGroqConnection(typed), clearsField);
        if (!keySent.isEmpty()) {
            // Must be checked before anything runs the event loop: the call returns with the
            // request still open, and the wait below lets the answer replace this text.
            QCOMPARE(settings().apiKeyStatus, "testing…");
            QCOMPARE(settings().apiKeyStatusColour, Colour::secondary);
            // displayChanged is the signal that the answer has been taken in; the final status is
            // valid only after it.
            QTRY_COMPARE_WITH_TIMEOUT(m_calls, QStringList{"displayChanged"}, 30000);
        }
        QCOMPARE(settings().apiKeyStatus, status);
        QCOMPARE(settings().apiKeyStatusColour, colour);
        if (clearsField)
            QCOMPARE(settings().apiKeyPlaceholder, "saved — type to replace");
        QCOMPARE(m_cloud->requests().size(), keySent.isEmpty() ? 0 : 1);
        if (!keySent.isEmpty()) {
            // For the row that types " test-key " this also proves the trimming, since the header
            // holds the key without blanks.
            QCOMPARE(m_cloud->requests().first().header("Authorization"), "Bearer " + keySent.toUtf8());
            // The typed key replaces the stored one: with "old" stored and "test-key" typed,
            // "test-key" is left in the store.
            QCOMPARE(storedKey(), keySent);
        }
    }

    // A test whose panel is gone before the answer shows nothing (and
    // touches nothing freed).
    void connectionTestOutlivedByNothing()
    {
        GroqService::shared().setAPIKey(QStringLiteral("test-key"));
        m_cloud->answer(FakeSpeechCloud::modelsPath, {.body = R"({"data":[]})"});
        settings().testGroqConnection(QString());
        // Dropped before the event loop runs again, so the answer cannot have been handled yet.
        // From here on settings() must not be called in this test.
        m_settings.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_cloud->requests().size(), 1, 30000);
        // The answer is on its way back; give it time to arrive.
        QTest::qWait(300);
        // The recorder belongs to the test object and outlives the settings, so a late
        // displayChanged would still show up here.
        QVERIFY(m_calls.isEmpty());
    }
};

// The .moc include must follow the class: it holds the meta-object code through which Qt Test
// finds the private slots and their _data functions.
ZX_TEST_MAIN(TestTranscriptionSettings)
#include "TestTranscriptionSettings.moc"
