#include "AudioFixtures.h"
#include "LogMark.h"
#include "Platform/AudioPlayer.h"
#include "Platform/UserDefaults.h"
#include "TestFiles.h"
#include "TestKeychains.h"
#include "TestMain.h"
#include "VoiceLibrary/VoiceManagerViewController.h"
#include "VoiceLibrary/VoicePlayback.h"
#include "WholeText.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>

namespace {
QRect inPage(const QWidget* widget, const QWidget* page)
{
    return QRect(widget->mapTo(page, QPoint(0, 0)), widget->size());
}
} // namespace

// Playback where no sound server runs: a start that plays nothing leaves
// Play showing, polls nothing (so logs no progress) and says why, in the
// Voice tab too, whole.
class TestPlaybackWithoutSoundServer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_tone; // 1.5 s

    static bool prepare(VoicePlayback& playback, const QByteArray& data)
    {
        playback.prepareAudioPlayer(data);
        return QTest::qWaitFor([&] { return playback.audioPlayer() != nullptr; }, ZX_TRY_TIMEOUT_MS);
    }

    static void verifyNotPlaying(const VoicePlayback& playback)
    {
        QVERIFY(!playback.audioPlayer()->isPlaying());
        QCOMPARE(playback.display().playButtonSymbol, VoicePlayback::playSymbol);
        QCOMPARE(playback.display().playButtonDescription, QStringLiteral("Play"));
        QVERIFY(!playback.isPlaybackTimerActive());
        QCOMPARE(playback.display().currentTimeText, QStringLiteral("0:00"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Nothing answers there, and no server of the machine is asked.
        qputenv("PULSE_SERVER", ("unix:" + m_dir.filePath("nobody-here")).toUtf8());
        const QString tone = m_dir.filePath("tone.wav");
        QVERIFY(AudioFixtures::tone(tone, 1.5, 440));
        m_tone = TestFiles::read(tone);
    }

    void aStartThatPlaysNothingSaysWhy()
    {
        LogMark log;
        VoicePlayback playback;
        QVERIFY(prepare(playback, m_tone));
        QCOMPARE(playback.display().playbackMessage, QString());

        // Each press tries again with a player made afresh, which tells why
        // it cannot play either.
        const QString why = QStringLiteral("Cannot play the recording: no PulseAudio server");
        playback.togglePlayback();
        verifyNotPlaying(playback);
        QTRY_COMPARE(playback.display().playbackMessage, why);
        verifyNotPlaying(playback);
        // Pressed again, it tries again: still nothing plays.
        playback.togglePlayback();
        verifyNotPlaying(playback);
        QTRY_COMPARE(log.messages().filter(QStringLiteral("Audio playback did not start")).size(), 2);
        verifyNotPlaying(playback);
        QCOMPARE(playback.display().playbackMessage, why);
        QVERIFY(log.messages().contains("Play command sent, success: false, isPlaying: false"));
        QVERIFY(log.messages().contains("Audio playback did not start: no PulseAudio server"));
        QVERIFY(!log.messages().contains("Paused audio playback"));
        QVERIFY(log.messages().filter(QStringLiteral("Progress update")).isEmpty());

        // Another recording shown starts without the message.
        QVERIFY(prepare(playback, m_tone));
        QCOMPARE(playback.display().playbackMessage, QString());
    }

    // The Voice tab shows the reason under the buttons, whole, at a wide and
    // at a narrow size; the controls grow for it.
    void theVoiceTabShowsTheReasonWhole_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1000x500") << QSize(1000, 500);
        QTest::newRow("520x420") << QSize(520, 420);
    }
    void theVoiceTabShowsTheReasonWhole()
    {
        QFETCH(QSize, size);
        TestKeychains::reset();
        UserDefaults::shared().resetForTesting();
        VoiceManagerViewController page;
        page.resize(size);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(prepare(page.voicePlayback, m_tone));
        page.voicePlayback.setControlsVisible(true);
        QCOMPARE(page.playbackControlsContainer->height(), VoiceManagerViewController::playbackControlsHeight);
        QVERIFY(!page.playbackMessageLabel->isVisible());

        page.playButton->click();
        QCOMPARE(page.playButton->accessibleName(), QStringLiteral("Play"));
        QLabel* label = page.playbackMessageLabel;
        QTRY_VERIFY(label->isVisible());
        QCOMPARE(page.playButton->accessibleName(), QStringLiteral("Play"));
        QCOMPARE(label->text(), QStringLiteral("Cannot play the recording: no PulseAudio server"));
        QTRY_VERIFY(showsWholeText(label));
        QCOMPARE(visiblePart(label), label->rect());
        const QRect container = inPage(page.playbackControlsContainer, &page);
        QVERIFY(container.contains(inPage(label, &page)));
        QVERIFY(page.rect().contains(container));
        QVERIFY(!inPage(label, &page).intersects(inPage(page.playButton, &page)));
    }
};

ZX_TEST_MAIN(TestPlaybackWithoutSoundServer)
#include "TestPlaybackWithoutSoundServer.moc"
