/*
 * Runs the service that finishes a recording against real audio files in a temporary directory and
 * judges the results by decoding them. The fixtures are built once before any test, and later
 * tests only read them. Most tests ask for an unused output name, call stitch or mergeToStereo,
 * then check the codec data and listen for sound or silence span by span. Refusals are checked by
 * the return value, the log lines and the state of the output path. Test methods with a partner
 * ending in _data run once for each row that partner adds.
 */
#include "AudioFixtures.h"
#include "LogMark.h"
#include "Platform/AudioFileReader.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VoiceCapture/AudioCaptureService.h"

#include <QDir>
#include <QTemporaryDir>

// A span of the expected output and whether it carries sound.
struct Span {
    // Both bounds are in seconds from the start of the output, not of the source segment.
    double from;
    double to;
    bool loud;
};
// Qt needs these declarations at namespace scope, ahead of the class, before addColumn and QFETCH
// can carry the vectors in a test table.
Q_DECLARE_METATYPE(std::vector<Span>)
Q_DECLARE_METATYPE(std::vector<SystemSegment>)

// Finishing a recording's files: system segments joined on their timeline,
// microphone and system audio merged into one stereo file.
class TestAudioCaptureFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared by all tests and rows, as Qt Test runs them on one object; it only grows, so names
    // are not reused: out-1.m4a, out-2.m4a and so on.
    int m_outputs = 0;
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Only makes the name and creates no file. Tests that expect a refusal rely on that, since
    // they check afterwards that nothing exists at the path.
    QString newOutput() { return path(QStringLiteral("out-%1.m4a").arg(++m_outputs)); }
    // A file of the given bytes in place of any earlier one of that name.
    QString replaceFile(const QString& name, const QByteArray& bytes) const
    {
        QFile::remove(path(name));
        // An empty string means the write failed, so callers check for it before using the path.
        return TestFiles::write(path(name), bytes) ? path(name) : QString();
    }

    // Each span loud (a tone, RMS ~0.35) or quiet, leaving 50 ms at the
    // edges for the codec's smearing.
    static void checkSpans(const std::vector<float>& samples, int channels, int channel, const std::vector<Span>& spans)
    {
        for (const Span& span : spans) {
            // A span of 2.5 to 4.5 s is measured from 2.55 to 4.45 s. Spans must therefore be
            // longer than 0.1 s, or nothing is left to measure.
            const double from = span.from + 0.05, to = span.to - 0.05;
            if (span.loud) {
                // Loud all through: not one quiet 10 ms window inside.
                const auto quiet = AudioFixtures::quietWindows(samples, channels, channel, from, to);
                // The message may be built even when the check passes, so front() must be guarded
                // against an empty list.
                QVERIFY2(quiet.empty(), qPrintable(QStringLiteral("channel %1: silence at %2 s inside %3..%4 s")
                                                       .arg(channel)
                                                       .arg(quiet.empty() ? 0 : quiet.front())
                                                       .arg(span.from)
                                                       .arg(span.to)));
            } else {
                // Silence is judged by the level over the whole span, with a limit instead of
                // exact zero because lossy coding leaves small residues. The limit is about a 35th
                // of the tone's level.
                const double rms = AudioFixtures::rms(samples, channels, channel, from, to);
                QVERIFY2(rms < 0.01, qPrintable(QStringLiteral("channel %1: sound (%2) in %3..%4 s")
                                                    .arg(channel)
                                                    .arg(rms)
                                                    .arg(span.from)
                                                    .arg(span.to)));
            }
        }
    }

    static void checkAac(const QString& file, int channels, double duration)
    {
        const AudioFixtures::Probe probe = AudioFixtures::probe(file);
        QVERIFY(probe.ok);
        QCOMPARE(probe.codec, QStringLiteral("aac"));
        QCOMPARE(probe.profile, QStringLiteral("LC"));
        QCOMPARE(probe.sampleRate, 44100);
        QCOMPARE(probe.channels, channels);
        // An AAC frame of 1,024 samples lasts about 23 ms at 44,100 Hz, so encoded lengths seldom
        // match exactly; 0.2 s leaves room for about eight frames.
        QVERIFY2(qAbs(probe.duration - duration) <= 0.2,
                 qPrintable(QStringLiteral("%1 s, not %2 s").arg(probe.duration).arg(duration)));
    }

private slots:
    // Qt Test calls this once before the other tests and skips them all if a check here fails.
    // Each WAV must be written before the M4A made from it.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Segments as the system path writes them: mono AAC in M4A.
        QVERIFY(AudioFixtures::tone(path("a.wav"), 3.0, 440));
        QVERIFY(AudioFixtures::toM4A(path("a.wav"), path("seg3s.m4a")));
        QVERIFY(AudioFixtures::tone(path("b.wav"), 2.0, 660));
        QVERIFY(AudioFixtures::toM4A(path("b.wav"), path("seg2s.m4a")));
        QVERIFY(AudioFixtures::videoOnly(path("video.mp4")));
        // Microphone 10 s, system 6 s.
        QVERIFY(AudioFixtures::tone(path("mic10.wav"), 10.0, 300));
        QVERIFY(AudioFixtures::toM4A(path("mic10.wav"), path("mic10.m4a")));
        QVERIFY(AudioFixtures::tone(path("sys6.wav"), 6.0, 500));
        QVERIFY(AudioFixtures::toM4A(path("sys6.wav"), path("sys6.m4a")));
        // Tracks whose decoded blocks differ in size: AAC (1,024 frames, the
        // first one short) and a 16 kHz WAV (resampled, blocks of its own),
        // with a pause whose place must survive the merge.
        QVERIFY(AudioFixtures::tones(path("pattern16k.wav"), {{400, 1.0}, {0, 0.5}, {400, 1.0}}, 16000));
        // As long as the pattern, 1.0 + 0.5 + 1.0 s, so neither track needs padding at the end and
        // silence found elsewhere comes from the merge.
        QVERIFY(AudioFixtures::tone(path("steady.wav"), 2.5, 700));
        QVERIFY(AudioFixtures::toM4A(path("steady.wav"), path("steady.m4a")));
    }

    void emptyListJoinsNothing()
    {
        AudioCaptureService service;
        const QString out = newOutput();
        // An empty list counts as failure, not as an empty recording.
        QVERIFY(!service.stitch({}, out));
        QVERIFY(!QFile::exists(out));
    }

    void loneSegmentAtZeroIsCopied()
    {
        AudioCaptureService service;
        const QString out = newOutput();
        QVERIFY(service.stitch({{path("seg3s.m4a"), 0}}, out));
        // Byte equality shows that the segment was not encoded again, which would cost quality.
        QCOMPARE(TestFiles::read(out), TestFiles::read(path("seg3s.m4a")));
    }

    void segmentsLandOnTheirOffsets_data()
    {
        QTest::addColumn<std::vector<SystemSegment>>("segments");
        QTest::addColumn<double>("duration");
        QTest::addColumn<std::vector<Span>>("spans");
        const QString a = path("seg3s.m4a"), b = path("seg2s.m4a");
        // A lone segment too, but its offset rules out a plain copy: 2.5 s of silence must come
        // first, giving 2.5 + 2.0 = 4.5 s.
        QTest::newRow("one segment at 2.5 s") << std::vector<SystemSegment>{{b, 2.5}} << 4.5
                                              << std::vector<Span>{{0, 2.5, false}, {2.5, 4.5, true}};
        QTest::newRow("end to end") << std::vector<SystemSegment>{{a, 0}, {b, 3.0}} << 5.0
                                    << std::vector<Span>{{0, 5.0, true}};
        QTest::newRow("gap before a later offset")
            << std::vector<SystemSegment>{{a, 0}, {b, 4.0}} << 6.0
            << std::vector<Span>{{0, 3.0, true}, {3.0, 4.0, false}, {4.0, 6.0, true}};
        // The second segment asks for 1.5 s while the first runs to 3.0 s, so it is moved to 3.0 s
        // and ends at 5.0 s. Nothing is mixed or cut.
        QTest::newRow("overlapping offset starts after the previous end")
            << std::vector<SystemSegment>{{a, 0}, {b, 1.5}} << 5.0 << std::vector<Span>{{0, 5.0, true}};
        // Offsets decide the order, not list positions: the 3 s segment fills 0.5 to 3.5 s, then
        // the other follows at 4.0 s after half a second of silence.
        QTest::newRow("listed out of order")
            << std::vector<SystemSegment>{{b, 4.0}, {a, 0.5}} << 6.0
            << std::vector<Span>{{0, 0.5, false}, {0.5, 3.5, true}, {3.5, 4.0, false}, {4.0, 6.0, true}};
        // The file left out takes no time of its own, yet the offset of the next one still holds,
        // so the first second is silent.
        QTest::newRow("segment without audio left out")
            << std::vector<SystemSegment>{{path("video.mp4"), 0}, {b, 1.0}} << 3.0
            << std::vector<Span>{{0, 1.0, false}, {1.0, 3.0, true}};
    }
    void segmentsLandOnTheirOffsets()
    {
        QFETCH(std::vector<SystemSegment>, segments);
        QFETCH(double, duration);
        QFETCH(std::vector<Span>, spans);
        AudioCaptureService service;
        const QString out = newOutput();
        QVERIFY(service.stitch(segments, out));
        checkAac(out, 1, duration);
        // Decoded at the file's own rate and channel count, so span times map straight to sample
        // positions.
        const auto samples = AudioFileReader::readAllFloat(out, 44100, 1);
        QVERIFY(samples.has_value());
        checkSpans(*samples, 1, 0, spans);
    }

    void microphoneLeftSystemRight()
    {
        AudioCaptureService service;
        const QString out = newOutput();
        // Set before the call whose log lines are read back.
        LogMark mark;
        QVERIFY(service.mergeToStereo(path("mic10.m4a"), path("sys6.m4a"), out));
        QVERIFY(mark.messages().contains("[AudioCapture] Stereo merge complete: " + QFileInfo(out).fileName()));
        // The longer track sets the length: the right channel has sound for 6 s and is filled with
        // silence up to 10 s.
        checkAac(out, 2, 10.0);
        const auto samples = AudioFileReader::readAllFloat(out, 44100, 2);
        QVERIFY(samples.has_value());
        checkSpans(*samples, 2, 0, {{0, 10.0, true}});
        checkSpans(*samples, 2, 1, {{0, 6.0, true}, {6.0, 10.0, false}});
    }

    // Pairing the decoders' blocks by their order padded every short block
    // with silence: pauses inside a track and a track drifting late.
    void tracksStayWholeWhateverTheirBlocks_data()
    {
        QTest::addColumn<QString>("mic");
        QTest::addColumn<QString>("system");
        QTest::addColumn<std::vector<Span>>("micSpans");
        QTest::addColumn<std::vector<Span>>("systemSpans");
        const std::vector<Span> pattern{{0, 1.0, true}, {1.0, 1.5, false}, {1.5, 2.5, true}};
        const std::vector<Span> steady{{0, 2.5, true}};
        QTest::newRow("aac left, wav right") << "steady.m4a" << "pattern16k.wav" << steady << pattern;
        // The same pair swapped, so that each kind of block is tried on both sides.
        QTest::newRow("wav left, aac right") << "pattern16k.wav" << "steady.m4a" << pattern << steady;
    }
    void tracksStayWholeWhateverTheirBlocks()
    {
        QFETCH(QString, mic);
        QFETCH(QString, system);
        QFETCH(std::vector<Span>, micSpans);
        QFETCH(std::vector<Span>, systemSpans);
        AudioCaptureService service;
        const QString out = newOutput();
        QVERIFY(service.mergeToStereo(path(mic), path(system), out));
        checkAac(out, 2, 2.5);
        const auto samples = AudioFileReader::readAllFloat(out, 44100, 2);
        QVERIFY(samples.has_value());
        checkSpans(*samples, 2, 0, micSpans);
        checkSpans(*samples, 2, 1, systemSpans);
    }

    void mergeRefusesBadSources_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        // The kind of bad input picks the expected log line. The second text is only a prefix, as
        // the cause follows it, which is why the test compares with startsWith.
        for (const auto& bad : AudioFixtures::badInputs(path("mic10.wav"), path("sys6.m4a"), m_dir.path()))
            QTest::newRow(qPrintable(bad.name))
                << bad.bytes
                << QString(bad.noAudioStream ? "[AudioCapture] Missing audio tracks for stereo merge"
                                             : "[AudioCapture] Stereo merge error: ");
    }
    void mergeRefusesBadSources()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        const QString bad = replaceFile("bad-source", bytes);
        QVERIFY(!bad.isEmpty());
        AudioCaptureService service;
        // The bad file is tried on each side beside a good one. Each pass has its own mark and
        // output name, so the first cannot satisfy the checks of the second.
        for (bool badOnLeft : {true, false}) {
            LogMark mark;
            const QString out = newOutput();
            QVERIFY(!service.mergeToStereo(badOnLeft ? bad : path("sys6.m4a"), badOnLeft ? path("sys6.m4a") : bad,
                                           out));
            QVERIFY2(!QFile::exists(out), "a failed merge leaves no file");
            const QStringList messages = mark.messages();
            QVERIFY2(std::any_of(messages.begin(), messages.end(), [&](const QString& m) { return m.startsWith(line); }),
                     qPrintable(messages.join('\n')));
        }
    }

    // A segment with no audio stream is left out; one that is no whole
    // audio fails the join, which would otherwise pass for complete.
    void stitchJudgesBadSegments_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("noAudioStream");
        for (const auto& bad : AudioFixtures::badInputs(path("a.wav"), path("seg3s.m4a"), m_dir.path()))
            QTest::newRow(qPrintable(bad.name)) << bad.bytes << bad.noAudioStream;
    }
    void stitchJudgesBadSegments()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, noAudioStream);
        // The log lines checked below contain this file name, so the two must change together.
        const QString bad = replaceFile("bad-segment.m4a", bytes);
        QVERIFY(!bad.isEmpty());
        AudioCaptureService service;
        LogMark mark;
        const QString out = newOutput();
        // The flag doubles as the expected result: true where the segment is merely left out,
        // false where it spoils the join.
        QCOMPARE(service.stitch({{path("seg2s.m4a"), 0}, {bad, 2.0}}, out), noAudioStream);
        const QString messages = mark.messages().join('\n');
        if (noAudioStream) {
            QVERIFY(messages.contains("[AudioCapture] Missing audio track in segment: bad-segment.m4a"));
            // Only the good 2 s segment remains; the one left out at 2.0 s adds no trailing
            // silence.
            checkAac(out, 1, 2.0);
        } else {
            QVERIFY2(messages.contains("[AudioCapture] Stitch error: bad-segment.m4a"), qPrintable(messages));
            QVERIFY(!QFile::exists(out));
        }
    }

    void existingOutputIsNeverWrittenOver_data()
    {
        // The number selects the call in the test below. Offset 0 takes the copying path and
        // offset 1.0 the joining one, so each way of producing a file meets an existing output.
        QTest::addColumn<int>("operation");
        QTest::newRow("copy of a lone segment") << 0;
        QTest::newRow("join") << 1;
        QTest::newRow("merge") << 2;
    }
    void existingOutputIsNeverWrittenOver()
    {
        QFETCH(int, operation);
        const QString out = newOutput();
        QVERIFY(TestFiles::write(out, "earlier recording"));
        AudioCaptureService service;
        bool ok = true;
        if (operation == 0)
            ok = service.stitch({{path("seg2s.m4a"), 0}}, out);
        else if (operation == 1)
            ok = service.stitch({{path("seg2s.m4a"), 1.0}}, out);
        else
            ok = service.mergeToStereo(path("mic10.m4a"), path("sys6.m4a"), out);
        QVERIFY(!ok);
        // Returning false is not enough: the earlier contents must survive, so a refusal may
        // neither truncate nor delete the file.
        QCOMPARE(TestFiles::read(out), QByteArray("earlier recording"));
    }
};

// A class with Q_OBJECT defined in a .cpp file needs its generated .moc included after the
// definition, as done below.
ZX_TEST_MAIN(TestAudioCaptureFiles)
#include "TestAudioCaptureFiles.moc"
