// Dictation through the assistant's headless bridge: the microphone of a
// private sound server, the real recognisers with their packaged model, and
// a scripted recogniser for what the real one cannot be made to say.

#include "Bridge/DictationSession.h"
#include "Bridge/DictationTranscription.h"
#include "Bridge/PluginBridge.h"
#include "FakeModelHub.h"
#include "LogMark.h"
#include "Platform/AppPaths.h"
#include "Platform/ModelHub.h"
#include "Platform/Permissions.h"
#include "Platform/PocketSphinxRecognizer.h"
#include "Platform/UserDefaults.h"
#include "Plugins/ScopeStore.h"
#include "PulseAudioDaemon.h"
#include "RecordingProgress.h"
#include "RecordingWindowLevel.h"
#include "ScriptedRecognizer.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "SpeechFixtures.h"
#include "TestMain.h"
#include "VoiceCapture/ParakeetService.h"
#include "VoiceCapture/WhisperModelService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtEndian>
#include <stdexcept>

using namespace SpeechFixtures;

namespace {

// Loading the packaged model and decoding a sentence, on a loaded machine.
constexpr int transcriptionTimeoutMs = 120000;
constexpr int answerTimeoutMs = 20000;

struct Answer {
    int calls = 0;
    std::optional<QString> error;
    std::optional<QJsonValue> result;

    QString text() const { return result ? result->toString() : QStringLiteral("<no result>"); }
};

const QRegularExpression timingPattern(
    QStringLiteral("^Claude dictation: (\\d+\\.\\d)s audio, load \\d+ms, decode \\d+ms \\(\\d+\\.\\dx realtime\\), "
                   "engine (.*), language (.*)$"));
const QRegularExpression stoppedPattern(QStringLiteral("^Claude dictation: stopped, transcribing (\\d+) bytes$"));

QStringList dictationLines(const LogMark& log)
{
    return log.messages().filter(QRegularExpression(QStringLiteral("^Claude dictation: ")));
}

// The dictation's files left in the temporary folder.
QStringList temporaryFiles()
{
    return QDir(AppPaths::temporaryDirectory())
        .entryList({DictationSession::recordingPrefix + u'*', DictationTranscription::copyPrefix + u'*'},
                   QDir::Files);
}

std::shared_ptr<ScriptedRecognizer> scriptedParakeet()
{
    auto scripted = std::make_shared<ScriptedRecognizer>();
    ParakeetService::shared().resetForTesting();
    ParakeetService::shared().setLoader([scripted] { return scripted; });
    UserDefaults::shared().set(QStringLiteral("SpeechEngine"), QStringLiteral("parakeet"));
    return scripted;
}

} // namespace

class TestDictation : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    QString m_first;
    QString m_second;
    std::shared_ptr<PluginBridge> m_bridge;

    std::shared_ptr<Answer> call(const QString& method)
    {
        auto answer = std::make_shared<Answer>();
        m_bridge->handleRPC(QStringLiteral("claude"), method, {},
                            [answer](std::optional<QString> error, std::optional<QJsonValue> result) {
                                ++answer->calls;
                                answer->error = std::move(error);
                                answer->result = std::move(result);
                            });
        return answer;
    }

    // The call's only answer; fails the test when there is none in time.
    static bool answered(const std::shared_ptr<Answer>& answer, int timeoutMs = answerTimeoutMs)
    {
        if (!QTest::qWaitFor([&] { return answer->calls > 0; }, timeoutMs))
            return false;
        QTest::qWait(0); // a second answer would be delivered by now
        return answer->calls == 1;
    }

    void startRecording()
    {
        const auto started = call(QStringLiteral("startDictation"));
        QVERIFY(answered(started));
        QCOMPARE(started->error, std::nullopt);
        QCOMPARE(started->text(), QStringLiteral("recording"));
    }

    // Records for at least `seconds` of silence: the scripted recogniser
    // answers whatever was recorded.
    std::shared_ptr<Answer> recordSilence(double seconds = 0.3)
    {
        auto stopped = std::make_shared<Answer>();
        startRecording();
        if (QTest::currentTestFailed())
            return stopped;
        QTest::qWait(int(seconds * 1000));
        return call(QStringLiteral("stopDictation"));
    }

    // Seconds of audio and engine the timing line names.
    static std::optional<std::pair<double, QString>> timing(const LogMark& log, QString* language = nullptr)
    {
        for (const QString& line : dictationLines(log)) {
            const QRegularExpressionMatch match = timingPattern.match(line);
            if (match.hasMatch()) {
                if (language)
                    *language = match.captured(3);
                return std::pair(match.captured(1).toDouble(), match.captured(2));
            }
        }
        return std::nullopt;
    }

    // The logged length of a recording stopped once RecordingProgress::covers
    // passed: at least what the file then held, at most the time it ran. A
    // loaded machine writes the sound late, so the time alone may run seconds
    // ahead of the sound.
    static bool lastsAsRecorded(double seconds, double covered, double recorded)
    {
        return seconds >= covered - 0.06 && seconds < recorded + 1.0;
    }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        m_first = m_pulse.speech(firstSentence, QStringLiteral("first"));
        m_second = m_pulse.speech(secondSentence, QStringLiteral("second"));
        QVERIFY(!m_first.isEmpty() && !m_second.isEmpty());
        ScopeStore::shared().grant(ScopeSubject::plugin(QStringLiteral("claude")), QStringLiteral("claude"),
                                   ScopeMode::write, QStringLiteral("user"));
        // The packaged model loaded once, as the application keeps it.
        QFuture<WhisperModelService::Recognizer> ready = WhisperModelService::shared().ensureReady();
        QVERIFY(QTest::qWaitFor([&] { return ready.isFinished(); }, transcriptionTimeoutMs));
        QVERIFY(ready.result());
    }

    void init()
    {
        QVERIFY(m_pulse.reset());
        UserDefaults::shared().resetForTesting();
        Permissions::setMicrophoneAnswer(true);
        ParakeetService::shared().resetForTesting();
        ParakeetService::shared().setLoader(
            [] { return std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::ModelFiles::packaged()); });
        m_bridge = PluginBridge::create(QStringLiteral("claude"), std::nullopt, false);
    }

    void cleanup()
    {
        if (m_bridge)
            PluginBridge::unregister(m_bridge->pluginId(), m_bridge.get());
        m_bridge.reset();
        Permissions::setMicrophoneAnswer(std::nullopt);
        for (const QString& name : temporaryFiles())
            QFile::remove(QDir(AppPaths::temporaryDirectory()).filePath(name));
    }

    // The microphone not yet decided: the floating main window drops while
    // the system asks, and floats again once it has answered.
    void undecidedMicrophoneLowersTheWindowWhileAsking()
    {
        RecordingWindowLevel levels;
        AppDelegate delegate;
        KeyableWindow main;
        delegate.window = &main;
        main.show();
        levels.setLevel(&main, WindowLevel::floating);
        levels.changes.clear();
        Permissions::setMicrophoneAnswer(std::nullopt);

        startRecording();
        QCOMPARE(levels.levelsOf(&main), (QList<int>{WindowLevel::normal, WindowLevel::floating}));
        const auto stopped = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(stopped, transcriptionTimeoutMs));
        QCOMPARE(stopped->error, std::nullopt);
        delegate.window = nullptr;
    }

    // A sentence said into the microphone comes back as its words, from
    // either engine, recorded as 16-bit mono WAV at 44,100 Hz; nothing of it
    // is left in the temporary folder.
    void spokenSentenceComesBackAsItsWords_data()
    {
        QTest::addColumn<QVariant>("engine");
        QTest::addColumn<QString>("logged");
        QTest::newRow("whisper by default") << QVariant() << QStringLiteral("whisper");
        QTest::newRow("parakeet") << QVariant(QStringLiteral("parakeet")) << QStringLiteral("parakeet");
    }
    void spokenSentenceComesBackAsItsWords()
    {
        QFETCH(QVariant, engine);
        QFETCH(QString, logged);
        if (engine.isValid())
            UserDefaults::shared().set(QStringLiteral("SpeechEngine"), engine);
        LogMark log;
        QElapsedTimer sinceStart;
        sinceStart.start();
        startRecording();
        QElapsedTimer recording;
        recording.start();

        QVERIFY(m_pulse.play(m_first, QStringLiteral("zxmic")));
        const std::optional<QString> path = m_bridge->dictationSession()->recordingPath();
        QVERIFY(path);
        QVERIFY(QFileInfo(*path).fileName().startsWith(QStringLiteral("claude_dictation_")));
        // The tail of the sentence has left the sound server and is in the
        // file, after the header the recorder wrote out first.
        const double covered = double(sinceStart.elapsed() + 300) / 1000.0;
        QVERIFY(RecordingProgress::covers(*path, sinceStart, 300));
        QFile file(*path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray header = file.read(44);
        QCOMPARE(header.size(), 44);
        QCOMPARE(header.mid(0, 4), QByteArray("RIFF"));
        QCOMPARE(header.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 20), quint16(1)); // integer PCM
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 22), quint16(1)); // mono
        QCOMPARE(qFromLittleEndian<quint32>(header.constData() + 24), quint32(44100));
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 34), quint16(16));

        const double recorded = double(recording.elapsed()) / 1000.0;
        const auto stopped = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(stopped, transcriptionTimeoutMs));
        QCOMPARE(stopped->error, std::nullopt);
        QVERIFY2(heard(stopped->text(), firstWords), qPrintable(stopped->text()));

        const QStringList lines = dictationLines(log);
        QCOMPARE(lines.value(0), QStringLiteral("Claude dictation: started recording"));
        const QRegularExpressionMatch stoppedLine = stoppedPattern.match(lines.value(1));
        QVERIFY2(stoppedLine.hasMatch(), qPrintable(lines.join(u'\n')));
        const auto [seconds, loggedEngine] = timing(log).value_or(std::pair(-1.0, QString()));
        QCOMPARE(loggedEngine, logged);
        // The byte count at 88,200 bytes a second, about the time recorded.
        QVERIFY(qAbs(seconds - stoppedLine.captured(1).toDouble() / 88200.0) <= 0.051);
        QVERIFY2(lastsAsRecorded(seconds, covered, recorded),
                 qPrintable(QStringLiteral("%1 vs %2 to %3").arg(seconds).arg(covered).arg(recorded)));
        QCOMPARE(lines.last(), QStringLiteral("Claude dictation: transcribed: ") + stopped->text().left(50) +
                                   QStringLiteral("..."));
        QCOMPARE(temporaryFiles(), QStringList());
    }

    // What the recogniser says, and how that is answered and logged.
    void recognisersAnswer_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("thrown");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("lastLine");
        const QString sixty = QStringLiteral("0123456789").repeated(6);
        QTest::newRow("no speech marker") << QStringList{"(no speech detected)"} << QString() << std::optional<QString>()
                                          << QString() << "Claude dictation: no speech detected";
        QTest::newRow("nothing") << QStringList{} << QString() << std::optional<QString>() << QString()
                                 << "Claude dictation: no speech detected";
        QTest::newRow("white space around") << QStringList{" \n hello there \t\n"} << QString()
                                            << std::optional<QString>() << "hello there"
                                            << "Claude dictation: transcribed: hello there...";
        QTest::newRow("long text") << QStringList{sixty} << QString() << std::optional<QString>() << sixty
                                   << "Claude dictation: transcribed: " + sixty.left(50) + "...";
        QTest::newRow("failure") << QStringList{} << "decoder broke"
                                 << std::optional<QString>("Transcription failed: decoder broke") << QString()
                                 << "Claude dictation: transcription error: decoder broke";
    }
    void recognisersAnswer()
    {
        QFETCH(QStringList, texts);
        QFETCH(QString, thrown);
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, result);
        QFETCH(QString, lastLine);
        const auto scripted = scriptedParakeet();
        if (!texts.isEmpty())
            scripted->results = ScriptedRecognizer::segments(texts);
        if (!thrown.isEmpty())
            scripted->error = std::make_exception_ptr(std::runtime_error(thrown.toStdString()));
        LogMark log;
        const auto stopped = recordSilence();
        QVERIFY(answered(stopped, transcriptionTimeoutMs));
        QCOMPARE(stopped->error, error);
        if (error)
            QCOMPARE(stopped->result, std::nullopt);
        else
            QCOMPARE(stopped->text(), result);
        QCOMPARE(dictationLines(log).last(), lastLine);
        QCOMPARE(timing(log).has_value(), !error.has_value());
        QCOMPARE(scripted->calls.load(), 1);
        QCOMPARE(temporaryFiles(), QStringList());
    }

    // Models that cannot be made ready: the failure is the answer.
    void modelThatCannotLoad_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("whisper") << QStringLiteral("whisper");
        QTest::newRow("parakeet") << QStringLiteral("parakeet");
    }
    void modelThatCannotLoad()
    {
        QFETCH(QString, engine);
        FakeModelHub hub; // publishes nothing
        UserDefaults::shared().set(QStringLiteral("SpeechEngine"), engine);
        UserDefaults::shared().set(QStringLiteral("WhisperModel"), QStringLiteral("large-v3-turbo"));
        WhisperModelService::shared().clearPipe();
        WhisperModelService::shared().setHubAddress(hub.address());
        ParakeetService::shared().setLoader([]() -> ParakeetService::Recognizer {
            throw std::runtime_error("the model files are gone");
        });
        LogMark log;
        const auto stopped = recordSilence();
        QVERIFY(answered(stopped, transcriptionTimeoutMs));
        WhisperModelService::shared().setHubAddress(ModelHub::packagedHub);
        WhisperModelService::shared().clearPipe();

        QVERIFY2(stopped->error && stopped->error->startsWith(QStringLiteral("Transcription failed: ")),
                 qPrintable(stopped->error.value_or("<none>")));
        const QString reason = stopped->error->mid(QStringLiteral("Transcription failed: ").size());
        QVERIFY(!reason.isEmpty());
        if (engine == u"parakeet")
            QCOMPARE(reason, QStringLiteral("the model files are gone"));
        QCOMPARE(dictationLines(log).last(), QStringLiteral("Claude dictation: transcription error: ") + reason);
        QCOMPARE(temporaryFiles(), QStringList());
    }

    // Only exactly "parakeet" picks Parakeet; the Whisper family is given
    // the language unless it is "auto", and both are logged as stored.
    void engineAndLanguageAsStored_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<QVariant>("language");
        QTest::addColumn<QString>("loggedLanguage");
        QTest::addColumn<QString>("error");
        QTest::newRow("capitalised engine, auto") << "Parakeet" << QVariant("auto") << "auto" << QString();
        QTest::newRow("english") << "whisper" << QVariant("en") << "en" << QString();
        QTest::newRow("language the engine lacks")
            << "whisper" << QVariant("de") << QString()
            << "Transcription failed: Recognition of the language 'de' is not available on this device";
    }
    void engineAndLanguageAsStored()
    {
        QFETCH(QString, engine);
        QFETCH(QVariant, language);
        QFETCH(QString, loggedLanguage);
        QFETCH(QString, error);
        const auto scripted = scriptedParakeet();
        scripted->results = ScriptedRecognizer::segments({QStringLiteral("said by parakeet")});
        UserDefaults::shared().set(QStringLiteral("SpeechEngine"), engine);
        UserDefaults::shared().set(QStringLiteral("WhisperLanguage"), language);
        LogMark log;
        const auto stopped = recordSilence(0.5);
        QVERIFY(answered(stopped, transcriptionTimeoutMs));
        QCOMPARE(scripted->calls.load(), 0);
        if (!error.isEmpty()) {
            QVERIFY2(stopped->error.value_or(QString()).startsWith(error), qPrintable(stopped->error.value_or("")));
            return;
        }
        QCOMPARE(stopped->error, std::nullopt);
        QString logged;
        QCOMPARE(timing(log, &logged).value_or(std::pair(0.0, QString())).second, engine);
        QCOMPARE(logged, loggedLanguage);
    }

    // Stopping with nothing recording answers the empty text and does
    // nothing else.
    void stopWithoutStartAnswersEmpty()
    {
        LogMark log;
        const auto stopped = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(stopped));
        QCOMPARE(stopped->error, std::nullopt);
        QCOMPARE(stopped->text(), QString());
        QCOMPARE(dictationLines(log), QStringList());
    }

    // A second start drops the first recording: both answer "recording", and
    // the stop transcribes only what was said after the second.
    void secondStartRecordsAfresh()
    {
        LogMark log;
        startRecording();
        const QString abandoned = m_bridge->dictationSession()->recordingPath().value_or(QString());
        QVERIFY(m_pulse.play(m_first, QStringLiteral("zxmic")));
        QElapsedTimer sinceStart;
        sinceStart.start();
        startRecording();
        QElapsedTimer recording;
        recording.start();
        QVERIFY(m_pulse.play(m_second, QStringLiteral("zxmic")));
        // The tail of the sentence is in the second recording's file.
        const std::optional<QString> path = m_bridge->dictationSession()->recordingPath();
        QVERIFY(path && *path != abandoned);
        const double covered = double(sinceStart.elapsed() + 300) / 1000.0;
        QVERIFY(RecordingProgress::covers(*path, sinceStart, 300));
        const double recorded = double(recording.elapsed()) / 1000.0;
        const auto stopped = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(stopped, transcriptionTimeoutMs));
        QCOMPARE(stopped->error, std::nullopt);
        QVERIFY2(heard(stopped->text(), secondWords), qPrintable(stopped->text()));
        QVERIFY2(wordsFound(stopped->text(), firstWords) <= 1, qPrintable(stopped->text()));
        const double seconds = timing(log).value_or(std::pair(-1.0, QString())).first;
        QVERIFY2(lastsAsRecorded(seconds, covered, recorded),
                 qPrintable(QStringLiteral("%1 vs %2 to %3").arg(seconds).arg(covered).arg(recorded)));
        // The dropped recording's file is left to the temporary folder.
        QCOMPARE(temporaryFiles(), QStringList{QFileInfo(abandoned).fileName()});
    }

    // While one dictation is transcribed, a second stop answers the empty
    // text at once, and a new dictation runs and answers on its own.
    void stopsWhileTranscribing()
    {
        const auto scripted = scriptedParakeet();
        scripted->results = ScriptedRecognizer::segments({QStringLiteral("slowly decoded")});
        scripted->reports = std::vector<TranscriptionProgress>(5);
        scripted->reportDelayMs = 300;
        const auto first = recordSilence();
        const auto second = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(second));
        QCOMPARE(second->text(), QString());
        QCOMPARE(first->calls, 0);

        startRecording();
        QCOMPARE(first->calls, 0);
        QTest::qWait(300);
        const auto third = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(first, transcriptionTimeoutMs));
        QVERIFY(answered(third, transcriptionTimeoutMs));
        QCOMPARE(first->text(), QStringLiteral("slowly decoded"));
        QCOMPARE(third->text(), QStringLiteral("slowly decoded"));
        QCOMPARE(second->calls, 1);
        QCOMPARE(scripted->calls.load(), 2);
    }

    // The page hears the real cause: there is no permission to deny here.
    void missingMicrophoneRecordsNothing()
    {
        Permissions::setMicrophoneAnswer(false);
        const auto started = call(QStringLiteral("startDictation"));
        QVERIFY(answered(started));
        QCOMPARE(started->error, std::optional<QString>("No microphone: the sound server has no input device"));
        QCOMPARE(started->result, std::nullopt);
        QVERIFY(!m_bridge->dictationSession()->hasRecorder());
        QCOMPARE(temporaryFiles(), QStringList());
    }

    // A bridge released while recording stops the microphone and leaves no
    // file.
    void releasedBridgeEndsItsRecording()
    {
        startRecording();
        const QString path = m_bridge->dictationSession()->recordingPath().value_or(QString());
        QVERIFY(QFile::exists(path));
        PluginBridge::unregister(m_bridge->pluginId(), m_bridge.get());
        m_bridge.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), answerTimeoutMs);
    }

    // Without a sound server the recording cannot start; the session stays
    // idle and starts again once there is one.
    void startWithoutSoundServerFails()
    {
        m_pulse.stop();
        const auto started = call(QStringLiteral("startDictation"));
        QVERIFY(answered(started));
        QCOMPARE(started->error, std::optional<QString>("Failed to start recording"));
        QCOMPARE(temporaryFiles(), QStringList());
        const auto stopped = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(stopped));
        QCOMPARE(stopped->text(), QString());

        ZX_START_PULSEAUDIO(m_pulse);
        startRecording();
        const auto scripted = scriptedParakeet();
        scripted->results = ScriptedRecognizer::segments({QStringLiteral("back again")});
        const auto again = call(QStringLiteral("stopDictation"));
        QVERIFY(answered(again, transcriptionTimeoutMs));
        QCOMPARE(again->text(), QStringLiteral("back again"));
    }
};

ZX_TEST_MAIN(TestDictation)
#include "TestDictation.moc"
