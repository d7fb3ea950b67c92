/*
 * Compares the listing, the default and the switching of recording devices with what pactl reports
 * from a PulseAudio server run for these tests. The server is started once and reset before each
 * test and each data row, so a default set by one test is not carried into the next. Tests that
 * need a second input load a remap module and unload it by the index pactl printed. The last test
 * takes the server away and expects empty answers instead of a failure.
 */
#include "VoiceCapture/AudioInputDevices.h"
#include "LogMark.h"
#include "PulseAudioDaemon.h"
#include "TestMain.h"

// The inputs come from a real private PulseAudio server: its sinks' monitors
// are not inputs, the remapped microphone is; switching the default input is
// seen by the server.
class TestAudioInputDevices : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;

    // name → (index, description) of the server's sources, as pactl says.
    QMap<QString, std::pair<uint32_t, QString>> serverSources()
    {
        // The listing is read as a stream of lines: index and name are held until the description
        // line completes the entry. "Source #3", "Name: zxmic_in" and "Description: Mic" give
        // zxmic_in → (3, "Mic"). The English labels are matched, so a translated listing would
        // give an empty map.
        QMap<QString, std::pair<uint32_t, QString>> sources;
        QString name;
        uint32_t index = 0;
        const QString listing = m_pulse.pactl({"list", "sources"});
        for (QString line : listing.split(u'\n')) {
            line = line.trimmed();
            if (line.startsWith("Source #"))
                index = line.mid(8).toUInt();
            else if (line.startsWith("Name: "))
                name = line.mid(6);
            else if (line.startsWith("Description: "))
                sources[name] = {index, line.mid(13)};
        }
        return sources;
    }

private slots:
    void initTestCase() { ZX_START_PULSEAUDIO(m_pulse); }
    void init() { QVERIFY(m_pulse.reset()); }

    void listsOnlyRecordingSourcesWithTheirIndexDescriptionAndName()
    {
        bool ok = false;
        // On success pactl prints the index of the new module, which is needed to unload it at the
        // end.
        const QString module =
            m_pulse.pactl({"load-module", "module-remap-source", "master=zxsink.monitor", "source_name=zxsecond_in",
                           "source_properties=device.description=Second_microphone"},
                          &ok);
        QVERIFY(ok);
        const auto sources = serverSources();
        QVERIFY(sources.contains("zxsink.monitor")); // there, but no input

        const QList<AudioInputDevices::Device> devices = AudioInputDevices::inputDevices();
        QStringList uids;
        for (const auto& device : devices) {
            uids << device.uid;
            // A uid the server does not know yields index 0 and an empty description here, so an
            // invented device does not pass both comparisons.
            QCOMPARE(device.id, sources[device.uid].first);
            QCOMPARE(device.name, sources[device.uid].second);
        }
        // Fixes the order as well as the set, and ends the test on a mismatch, so devices[1] below
        // is known to exist.
        QCOMPARE(uids, (QStringList{"zxmic_in", "zxsecond_in"}));
        QCOMPARE(devices[1].name, QStringLiteral("Second_microphone"));

        m_pulse.pactl({"unload-module", module.trimmed()}, &ok);
        QVERIFY(ok);
        QCOMPARE(AudioInputDevices::inputDevices().size(), 1); // read afresh
    }

    void defaultIsTheServersDefaultSourceUnlessAMonitor_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expectedUid");
        QTest::newRow("microphone") << "zxmic_in" << "zxmic_in";
        QTest::newRow("an output's monitor") << "zxsink.monitor" << "";
    }
    void defaultIsTheServersDefaultSourceUnlessAMonitor()
    {
        QFETCH(QString, source);
        QFETCH(QString, expectedUid);
        bool ok = false;
        m_pulse.pactl({"set-default-source", source}, &ok);
        QVERIFY(ok);
        const auto device = AudioInputDevices::defaultInputDevice();
        // An empty expectedUid stands for no device at all: a monitor set as default must not be
        // reported as an input.
        QCOMPARE(device.has_value(), !expectedUid.isEmpty());
        if (device) {
            QCOMPARE(device->uid, expectedUid);
            QVERIFY(AudioInputDevices::inputDevices().contains(*device));
        }
    }

    void setInputSwitchesTheServersDefault()
    {
        bool ok = false;
        const QString module = m_pulse.pactl(
            {"load-module", "module-remap-source", "master=zxsink.monitor", "source_name=zxother_in"}, &ok);
        QVERIFY(ok);
        const auto devices = AudioInputDevices::inputDevices();
        const auto other = std::find_if(devices.begin(), devices.end(),
                                        [](const auto& d) { return d.uid == QLatin1String("zxother_in"); });
        // Ends the test before the iterator is dereferenced if the new source was not listed.
        QVERIFY(other != devices.end());

        QVERIFY(AudioInputDevices::setInput(*other));
        QCOMPARE(m_pulse.pactl({"get-default-source"}).trimmed(), QStringLiteral("zxother_in"));
        // Compares the whole device, not only the uid, so the default must be described just as
        // the listing describes it.
        QCOMPARE(AudioInputDevices::defaultInputDevice(), std::optional(*other));
        m_pulse.pactl({"unload-module", module.trimmed()}, &ok);
    }

    void aRefusedSwitchIsLoggedAndKeepsTheDefault()
    {
        // Neither the index nor the name belongs to a source of the server, so the switch has to
        // be refused.
        const AudioInputDevices::Device gone{4242, "Unplugged headset", "zxgone_in"};
        LogMark mark;
        QVERIFY(!AudioInputDevices::setInput(gone));
        QCOMPARE(m_pulse.pactl({"get-default-source"}).trimmed(), QStringLiteral("zxmic_in"));
        const QStringList lines = mark.messages().filter("AudioInputDevices: could not select ");
        QCOMPARE(lines.size(), 1);
        // The status may be negative and its value is left open; only the wording and the device's
        // name are fixed.
        QVERIFY2(QRegularExpression("^AudioInputDevices: could not select Unplugged headset \\(status -?\\d+\\)$")
                     .match(lines[0])
                     .hasMatch(),
                 qPrintable(lines[0]));
    }

    void withoutAServerNothingIsListed()
    {
        // Qt Test runs slots in the order of their declaration. As the last one, this leaves no
        // later test to find the server stopped.
        m_pulse.stop();
        QVERIFY(AudioInputDevices::inputDevices().isEmpty());
        QVERIFY(!AudioInputDevices::defaultInputDevice());
        QVERIFY(!AudioInputDevices::setInput({1, "Microphone", "zxmic_in"}));
    }
};

ZX_TEST_MAIN(TestAudioInputDevices)
#include "TestAudioInputDevices.moc"
