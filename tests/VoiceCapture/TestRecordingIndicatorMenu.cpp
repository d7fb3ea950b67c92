/*
 * Exercises the recording panel's menu against a private PulseAudio server and the settings store.
 * A test usually prepares settings or the server's default source, builds a menu, triggers an item
 * by its title, and then reads back the store, the default source and the number of change
 * notifications. Before each test, init resets the server, adds a second input, empties the
 * settings and zeroes the count; cleanup removes the input and waits for a leftover panel to be
 * deleted. Menus are built anew from the current state, so the preparation has to come before the
 * call to menu().
 */
#include "Platform/Clock.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "PulseAudioDaemon.h"
#include "TestMain.h"
#include "VoiceCapture/AudioInputDevices.h"
#include "VoiceCapture/RecordingIndicator.h"
#include "VoiceCapture/RecordingIndicatorPanel.h"

#include <QLabel>
#include <QMenu>

using Settings = QVariantMap;

namespace {
// These titles double as lookup keys for item(), so they must match the menu's text exactly.
const QString modeHeader = QStringLiteral("Что записывать");
const QString inputHeader = QStringLiteral("Вход (системный вход этого компьютера)");
const QString formatHeader = QStringLiteral("Как оформить результат");
const QString deliveryHeader = QStringLiteral("Когда запись остановлена");
const QString micOnly = QStringLiteral("Только микрофон");
const QString micAndSystem = QStringLiteral("Микрофон и звук системы");
const QString plain = QStringLiteral("Просто текст");
const QString speakers = QStringLiteral("Двухдорожечно: Я и Собеседник");
const QString paste = QStringLiteral("Вставить туда, где я нахожусь");
const QString copy = QStringLiteral("Скопировать в буфер");
const QString nothing = QStringLiteral("Ничего не делать");
const QString changed = QStringLiteral("RecordingCaptureSettingsChanged");
// The second input the tests add to the server, and its title.
const QString secondUid = QStringLiteral("zxsecond_in");
// The title has no space because it is passed unquoted inside a module argument, where a space
// would end the value.
const QString secondName = QStringLiteral("Second_microphone");
} // namespace

// The recording panel's menu against a real private sound server: its four
// sections, what is ticked, what each pick writes and announces, and the
// panel reshaped by a mode change.
class TestRecordingIndicatorMenu : public QObject {
    Q_OBJECT

    PulseAudioDaemon m_pulse;
    RecordingIndicator& indicator = RecordingIndicator::shared();
    NotificationCenter::Token m_token = 0;
    // Counts the posts of the settings-changed notification; init zeroes it, so a test sees just
    // its own.
    int m_posts = 0;
    QString m_secondModule;

    // The caller owns the menu that makeMenu returns, so the smart pointer deletes it when the
    // test ends. The menu can therefore outlive the panel.
    std::unique_ptr<QMenu> menu() { return std::unique_ptr<QMenu>(indicator.makeMenu()); }

    // Returns the first action with exactly this text, or null if there is none.
    static QAction* item(QMenu* menu, const QString& title)
    {
        for (QAction* action : menu->actions())
            if (action->text() == title)
                return action;
        return nullptr;
    }

    // Titles come back in menu order, so the expected lists must follow the order of the sections:
    // mode, input, format, delivery.
    static QStringList ticked(QMenu* menu)
    {
        QStringList titles;
        for (QAction* action : menu->actions())
            if (action->isChecked())
                titles.append(action->text());
        return titles;
    }

    // Values keep their type on the way into the store, which lets a row plant a number or a flag
    // where text is expected.
    static void store(const Settings& settings)
    {
        for (auto entry = settings.cbegin(); entry != settings.cend(); ++entry)
            UserDefaults::shared().set(entry.key(), entry.value());
    }

    // Takes the first input listed; value(0) yields an empty device instead of failing when the
    // list is empty.
    QString microphoneName() const { return AudioInputDevices::inputDevices().value(0).name; }

    // pactl ends its answer with a line break, which would spoil the comparison with a plain name.
    QString serverDefaultSource() const { return m_pulse.pactl({"get-default-source"}).trimmed(); }

private slots:
    void initTestCase()
    {
        ZX_START_PULSEAUDIO(m_pulse);
        m_token = NotificationCenter::shared().addObserver(changed, [this](const QVariantMap&) { ++m_posts; });
    }

    void cleanupTestCase() { NotificationCenter::shared().removeObserver(m_token); }

    void init()
    {
        // The reset comes before the second input is loaded, so the module is added to a server in
        // its starting state.
        QVERIFY(m_pulse.reset());
        bool ok = false;
        // On success load-module prints the new module's index, which is kept for unloading it
        // later. Remapping the sink's monitor gives a source that the menu lists as an input in
        // its own right.
        m_secondModule = m_pulse
                             .pactl({"load-module", "module-remap-source", "master=zxsink.monitor",
                                     "source_name=" + secondUid, "source_properties=device.description=" + secondName},
                                    &ok)
                             .trimmed();
        QVERIFY(ok);
        UserDefaults::shared().resetForTesting();
        // Zeroed last, so nothing announced during the set-up is counted.
        m_posts = 0;
    }

    void cleanup()
    {
        // The index is empty if loading gave none or if the test has already unloaded the module
        // itself.
        if (!m_secondModule.isEmpty())
            m_pulse.pactl({"unload-module", m_secondModule});
        m_secondModule.clear();
        // Deletion may come after hide returns, so the old panel is watched until it is gone and
        // cannot overlap the next test.
        QPointer<RecordingIndicatorPanel> old = indicator.panel();
        indicator.hide();
        if (old)
            QTRY_VERIFY(!old);
    }

    void sectionsInOrder()
    {
        const auto built = menu();
        const QStringList headers{modeHeader, inputHeader, formatHeader, deliveryHeader};
        QStringList titles;
        for (QAction* action : built->actions()) {
            // A separator has no title and is neither header nor option, so it is noted as "-" and
            // skips the checks below.
            if (action->isSeparator()) {
                titles.append(QStringLiteral("-"));
                continue;
            }
            titles.append(action->text());
            // Headers are inert and unticked; every option can be picked.
            const bool header = headers.contains(action->text());
            QCOMPARE(action->isEnabled(), !header);
            QCOMPARE(action->isCheckable(), !header);
            QVERIFY(action->shortcut().isEmpty());
        }
        QCOMPARE(titles, (QStringList{modeHeader, micOnly, micAndSystem, "-", inputHeader, microphoneName(), secondName,
                                      "-", formatHeader, plain, speakers, "-", deliveryHeader, paste, copy, nothing}));
        // The item shows the title but carries the source's name as its data, which is what a pick
        // stores and switches to.
        QCOMPARE(item(built.get(), secondName)->data(), QVariant(secondUid));
    }

    void ticks_data()
    {
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QString>("defaultSource");
        QTest::addColumn<QStringList>("expected"); // "mic" stands for the microphone's title

        // With an empty store the ticks show the defaults: microphone only, speakers and paste.
        // The device tick comes from the server.
        QTest::newRow("nothing stored") << Settings{} << "zxmic_in" << QStringList{micOnly, "mic", speakers, paste};
        // Each section is moved off its default here, so a tick that ignored its setting would
        // show.
        QTest::newRow("everything chosen")
            << Settings{{"RecordingMode", "mic_system"}, {"TranscriptFormat", "plain"}, {"VoiceTranscriptDelivery", "copy"}}
            << secondUid << QStringList{micAndSystem, secondName, plain, copy};
        QTest::newRow("nothing delivered") << Settings{{"VoiceTranscriptDelivery", "none"}} << "zxmic_in"
                                           << QStringList{micOnly, "mic", speakers, nothing};
        // A mode of neither item ticks neither; an unknown delivery is paste.
        QTest::newRow("other mode, unknown delivery")
            << Settings{{"RecordingMode", "system"}, {"VoiceTranscriptDelivery", "email"}} << "zxmic_in"
            << QStringList{"mic", speakers, paste};
        // Values of another type read as absent.
        QTest::newRow("wrong types") << Settings{{"RecordingMode", 2}, {"TranscriptFormat", true},
                                                 {"VoiceTranscriptDelivery", 1.5}}
                                     << "zxmic_in" << QStringList{micOnly, "mic", speakers, paste};
        // An output's monitor as the default input ticks no device.
        QTest::newRow("monitor as default") << Settings{} << "zxsink.monitor" << QStringList{micOnly, speakers, paste};
    }

    void ticks()
    {
        QFETCH(Settings, settings);
        QFETCH(QString, defaultSource);
        QFETCH(QStringList, expected);
        store(settings);
        bool ok = false;
        // The ticked input follows the server's default source, not a stored setting, so it must
        // be switched before the menu is built.
        m_pulse.pactl({"set-default-source", defaultSource}, &ok);
        QVERIFY(ok);
        // Rows are made before init runs, so the microphone's real title is filled in here. The
        // anchors limit the replacement to an entry that is exactly "mic".
        expected.replaceInStrings(QRegularExpression("^mic$"), microphoneName());
        QCOMPARE(ticked(menu().get()), expected);
    }

    void transcriptDelivery_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<RecordingIndicator::TranscriptDelivery>("delivery");
        QTest::newRow("absent") << QVariant() << RecordingIndicator::TranscriptDelivery::paste;
        QTest::newRow("paste") << QVariant("paste") << RecordingIndicator::TranscriptDelivery::paste;
        QTest::newRow("copy") << QVariant("copy") << RecordingIndicator::TranscriptDelivery::copy;
        QTest::newRow("none") << QVariant("none") << RecordingIndicator::TranscriptDelivery::none;
        // The comparison minds case: "Copy" is not "copy" and falls back to paste.
        QTest::newRow("other") << QVariant("Copy") << RecordingIndicator::TranscriptDelivery::paste;
        QTest::newRow("not text") << QVariant(1) << RecordingIndicator::TranscriptDelivery::paste;
    }

    void transcriptDelivery()
    {
        QFETCH(QVariant, stored);
        QFETCH(RecordingIndicator::TranscriptDelivery, delivery);
        // An invalid variant stands for an absent key, so nothing is written for it.
        if (stored.isValid())
            UserDefaults::shared().set(QStringLiteral("VoiceTranscriptDelivery"), stored);
        QCOMPARE(RecordingIndicator::transcriptDelivery(), delivery);
    }

    void pickMode_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("written");
        QTest::addColumn<int>("posts");
        QTest::addColumn<int>("width");

        QTest::newRow("the other mode") << QVariant("mic") << micAndSystem << "mic_system" << 1 << 214;
        QTest::newRow("back to the microphone") << QVariant("mic_system") << micOnly << "mic" << 1 << 186;
        // Picking the mode that is already stored changes nothing: no post, and the same panel
        // object stays.
        QTest::newRow("the stored mode again") << QVariant("mic_system") << micAndSystem << "mic_system" << 0 << 214;
        // Absent: even the ticked default is written, and announced.
        QTest::newRow("absent, the ticked default") << QVariant() << micOnly << "mic" << 1 << 186;
        // The stored "system" ticks neither item, yet picking one still replaces it and is
        // announced.
        QTest::newRow("from another mode") << QVariant("system") << micOnly << "mic" << 1 << 186;
    }

    void pickMode()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, title);
        QFETCH(QString, written);
        QFETCH(int, posts);
        QFETCH(int, width);
        if (stored.isValid())
            UserDefaults::shared().set(QStringLiteral("RecordingMode"), stored);
        Clock::setNowProvider([] { return QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC); });
        indicator.show();
        // The clock moves on by 125 seconds between showing and picking, so a rebuilt panel that
        // keeps its start time reads "2:05"; one that started over would read "0:00".
        Clock::setNowProvider([] { return QDateTime(QDate(2026, 3, 1), QTime(9, 2, 5), Qt::UTC); });
        // A mode change may delete the old panel, so it is held by a pointer that turns null
        // instead of dangling.
        QPointer<RecordingIndicatorPanel> before = indicator.panel();

        const auto built = menu();
        item(built.get(), title)->trigger();
        // Put back before the checks, because a failing check leaves the function at once and the
        // false time would stay for later tests.
        Clock::reset();
        QCOMPARE(UserDefaults::shared().string("RecordingMode"), std::optional<QString>(written));
        QCOMPARE(m_posts, posts);
        // Reshaped at once when written, with the time running on.
        QCOMPARE(indicator.panel()->width(), width);
        // A width of 214 goes with two groups of five bars, 186 with one.
        QCOMPARE(indicator.state().bars.heights().size(), width == 214 ? 10 : 5);
        // A rebuild yields a new object. If the old one is already deleted, its pointer is null
        // and still differs from the new panel.
        QCOMPARE(indicator.panel() != before.data(), posts == 1);
        if (posts == 1)
            QCOMPARE(indicator.panel()->timeLabel->text(), QStringLiteral("2:05"));
    }

    // A mode picked after the panel went away (the menu stays open on its
    // own) is stored and announced, but raises no panel.
    void pickModeWithoutAPanel()
    {
        indicator.show();
        // The menu must be built while the panel is up and triggered after it is hidden; this
        // order makes the pick a late one.
        const auto built = menu();
        indicator.hide();
        item(built.get(), micAndSystem)->trigger();
        QCOMPARE(UserDefaults::shared().string("RecordingMode"), std::optional<QString>("mic_system"));
        QCOMPARE(m_posts, 1);
        QVERIFY(!indicator.panel());
    }

    // A device pick has three effects, checked together: the name is stored, the server's default
    // source is switched and one change is announced.
    void pickDevice()
    {
        const auto built = menu();
        item(built.get(), secondName)->trigger();
        QCOMPARE(UserDefaults::shared().string("VoiceInputDeviceUID"), std::optional<QString>(secondUid));
        QCOMPARE(serverDefaultSource(), secondUid);
        QCOMPARE(m_posts, 1);

        // The device already chosen: written, switched and announced again.
        UserDefaults::shared().remove("VoiceInputDeviceUID");
        // The stored name is gone but the server still uses the second input, so the new menu
        // ticks it, and the repeated write can be seen.
        const auto again = menu();
        QVERIFY(item(again.get(), secondName)->isChecked());
        item(again.get(), secondName)->trigger();
        QCOMPARE(UserDefaults::shared().string("VoiceInputDeviceUID"), std::optional<QString>(secondUid));
        QCOMPARE(serverDefaultSource(), secondUid);
        QCOMPARE(m_posts, 2);
    }

    void aDeviceGoneSincePickingDoesNothing()
    {
        // Built while the second input exists, so the menu keeps an item for a source that is
        // unloaded before the pick.
        const auto built = menu();
        bool ok = false;
        m_pulse.pactl({"unload-module", m_secondModule}, &ok);
        QVERIFY(ok);
        // Cleared so that cleanup does not try to unload the same module again.
        m_secondModule.clear();
        item(built.get(), secondName)->trigger();
        QVERIFY(!UserDefaults::shared().contains("VoiceInputDeviceUID"));
        // A vanished device must be noticed before anything is stored; otherwise the setting would
        // name a source that the server lacks.
        QCOMPARE(serverDefaultSource(), QStringLiteral("zxmic_in"));
        QCOMPARE(m_posts, 0);
    }

    // Each row gives an item's title, the key it writes and the text stored under that key.
    void formatAndDeliveryAreWrittenQuietly_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << plain << "TranscriptFormat" << "plain";
        QTest::newRow("speakers") << speakers << "TranscriptFormat" << "speakers";
        QTest::newRow("paste") << paste << "VoiceTranscriptDelivery" << "paste";
        QTest::newRow("copy") << copy << "VoiceTranscriptDelivery" << "copy";
        QTest::newRow("none") << nothing << "VoiceTranscriptDelivery" << "none";
    }

    void formatAndDeliveryAreWrittenQuietly()
    {
        QFETCH(QString, title);
        QFETCH(QString, key);
        QFETCH(QString, value);
        const auto built = menu();
        item(built.get(), title)->trigger();
        QCOMPARE(UserDefaults::shared().string(key), std::optional<QString>(value));
        // Unlike a mode or a device, a format or delivery pick is stored without a notification.
        QCOMPARE(m_posts, 0);
    }

    // Items whose value is not text are left alone by every handler.
    void itemsWithoutATextValueAreIgnored()
    {
        QAction odd;
        // A number and a byte array would both convert to text, and the bytes even to the valid
        // mode "mic". The handlers must therefore test for the text type itself, not for whether
        // the value can be converted.
        for (const QVariant& data : {QVariant(), QVariant(7), QVariant(QByteArray("mic"))}) {
            odd.setData(data);
            indicator.pickMode(&odd);
            indicator.pickDevice(&odd);
            indicator.pickFormat(&odd);
            indicator.pickDelivery(&odd);
        }
        // A null action must be tolerated as well, as when the sender is not an action.
        indicator.pickMode(nullptr);
        // Comparing the whole store catches a write under any key; init emptied it beforehand.
        QCOMPARE(UserDefaults::shared().dictionaryRepresentation(), QVariantMap());
        QCOMPARE(m_posts, 0);
        QCOMPARE(serverDefaultSource(), QStringLiteral("zxmic_in"));
    }
};

ZX_TEST_MAIN(TestRecordingIndicatorMenu)
#include "TestRecordingIndicatorMenu.moc"
