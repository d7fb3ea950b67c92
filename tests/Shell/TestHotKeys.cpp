/*
 * Checks how AppDelegate turns stored settings into hot-key registrations and how it answers
 * presses, local key events, settings changes and termination. A typical case stores settings,
 * runs launchHotkeys(), and then compares what the recording centre holds and which lines were
 * logged since the last mark. Presses go through the centre into the delegate's handler, which
 * queues the action, so a case has to drain the main queue before it can see the effect. Settings
 * and the ghost overlay state are shared by the whole process, so init() resets both before each
 * case builds its own centre and delegate.
 */
#include "Images/GhostOverlayController.h"
#include "Images/ScreenCaptureManager.h"
#include "Logging/Logger.h"
#include "Platform/UserDefaults.h"
#include "Platform/X11HotKeyCenter.h"
#include "RecordingHotKeyCenter.h"
#include "Shell/AppDelegate.h"
#include "LogMark.h"
#include "TestMain.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QVBoxLayout>
#include <limits>
#include <memory>

// The shell's four hot keys against a recording hot-key centre: what is
// registered from which settings, re-registration on settings changes, the
// actions of a press, the local monitor and the termination steps.
class TestHotKeys : public QObject {
    Q_OBJECT

    using Registration = RecordingHotKeyCenter::Registration;

    // Declared before the delegate, so that it is destroyed after it; cleanup() keeps the same
    // order.
    std::unique_ptr<RecordingHotKeyCenter> m_center;
    std::unique_ptr<AppDelegate> m_delegate;
    LogMark m_log;

    // Registrations carry this signature, and the delegate's handler ignores a press that comes
    // with another one.
    static constexpr quint32 signature = AppDelegate::hotKeySignature;
    // Shown to the user as Ctrl+Shift, and registered as 256 + 512 = 768.
    static constexpr quint64 commandShift = ModifierFlags::command | ModifierFlags::shift;

    // The messages logged since the mark, in order.
    QStringList loggedSinceMark() const { return m_log.messages(); }
    void markLog() { m_log.mark(); }

    // Storing a value re-registers nothing by itself. A case that wants the delegate to react has
    // to follow up with postSettingsChanged() or call a register method directly.
    static void setSetting(const QString& key, const QVariant& value) { UserDefaults::shared().set(key, value); }
    // The key is a QVariant rather than a string so that rows can post a number, bytes or a list.
    // An invalid variant posts the notification with an empty map, which stands for a missing key.
    static void postSettingsChanged(const QVariant& key)
    {
        QVariantMap info;
        if (key.isValid())
            info.insert(QStringLiteral("key"), key);
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), info);
    }

    // The second launch phase's part: the saved main hot key, then set-up.
    void launchHotkeys()
    {
        // Loading comes first so that set-up registers the stored main pair. The screenshot and
        // voice hot keys need no such step, as their register methods read the settings
        // themselves.
        m_delegate->loadHotkeySettings();
        m_delegate->setupHotkey();
    }

    // Empty when nothing is registered under the id, so a case that dereferences the result relies
    // on the registration being there.
    std::optional<Registration> registered(quint32 id) const { return m_center->registered(id); }
    // The registrations are keyed by reference, so finding one by hot-key id takes a search.
    // Comparing references before and after a step shows whether a hot key was registered anew,
    // even if its key and modifiers stayed the same.
    HotKeyCenter::Ref refOf(quint32 id) const
    {
        for (auto it = m_center->registrations.cbegin(); it != m_center->registrations.cend(); ++it)
            if (it->id == id)
                return it.key();
        // 0 is never a live reference, so it can stand for "not registered".
        return 0;
    }

    // sendEvent delivers the event before it returns, so the log and the widget can be checked on
    // the next line. The text is what a line edit would insert if the key got through to it.
    static void sendKey(QWidget* to, int key, Qt::KeyboardModifiers modifiers, const QString& text)
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(to, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(to, &release);
    }

private slots:
    void init()
    {
        // Reset before the delegate is built, so that nothing an earlier case stored can reach it.
        UserDefaults::shared().resetForTesting();
        GhostOverlayController::shared().state = GhostState();
        m_center = std::make_unique<RecordingHotKeyCenter>();
        m_delegate = std::make_unique<AppDelegate>();
        // Marked last, so that anything logged while the fixtures were built stays out of the
        // comparisons.
        markLog();
    }

    void cleanup()
    {
        // A capture a press started shows its overlays a moment later; ended
        // here, it cannot log into the next case.
        if (ScreenCaptureManager::shared().isCapturing())
            ScreenCaptureManager::shared().cancelCapture();
        // The delegate goes first, while the centre it registered with still exists.
        m_delegate.reset();
        m_center.reset();
        // Deleting null does nothing, so cases without a panel need no check here.
        delete GhostOverlayController::shared().imagePanel.data();
        // Actions still waiting in the queue run now instead of in the middle of the next case.
        TestEnvironment::drainMainQueue();
    }

    void freshSettings()
    {
        launchHotkeys();
        QCOMPARE(m_center->registrations.size(), 4);
        // The registered modifier word has its own bits: command 256, shift 512, option 2048 and
        // control 4096. The rows therefore read command and option (256 + 2048), shift, command
        // and shift (256 + 512), and option and control (2048 + 4096).
        const struct {
            quint32 id;
            quint16 key;
            quint32 modifiers;
        // Hot key 1 is never a bare key by default: Ctrl+Alt (command and
        // option, 2304), where the other platform had none.
        } expected[] = {{1, 10, 2304}, {2, 122, 512}, {3, 10, 768}, {4, 5, 6144}};
        for (const auto& e : expected) {
            const auto r = registered(e.id);
            // A missing registration ends the case here, before r is dereferenced below.
            QVERIFY2(r, qPrintable(QString::number(e.id)));
            QCOMPARE(r->keyCode, e.key);
            QCOMPARE(r->modifiers, e.modifiers);
            QCOMPARE(r->signature, signature);
        }
        // In descriptions command appears as Ctrl and option as Alt; key code 10 is the section
        // key.
        QCOMPARE(m_delegate->describeHotkey(), QStringLiteral("Ctrl+Alt+§"));
        // One handler serves all four hot keys: the first registration installs it and the later
        // ones find it in place.
        QCOMPARE(m_center->handlerInstalls, 1);
        // The order counts as well as the text. There are four registrations but only three lines
        // about them, because the ghost hot key logs nothing when it succeeds.
        QCOMPARE(loggedSinceMark(), QStringList({
                                        "Setting up hotkeys...",
                                        "Carbon event handler installed",
                                        "Carbon hotkey registered: keyCode=10, modifiers=2304",
                                        "Screenshot hotkey registered: keyCode=122, modifiers=512",
                                        "Voice hotkey registered: keyCode=10, modifiers=768",
                                        "Hotkeys setup complete",
                                        "Carbon hotkey registered: true",
                                        "Local monitor: true",
                                    }));
    }

    void storedHotKeys()
    {
        setSetting("GlobalHotkey", 49);
        // One of the four known modifiers together with a bit outside them, to tell the stored
        // word from the registered one.
        setSetting("GlobalHotkeyModifiers", qint64(ModifierFlags::option | (1ull << 16)));
        setSetting("screenshotHotkey", 20);
        setSetting("screenshotModifiers", qint64(commandShift));
        setSetting("voiceHotkey", 9);
        setSetting("voiceModifiers", qint64(ModifierFlags::control));
        launchHotkeys();
        QCOMPARE(registered(1)->keyCode, quint16(49));
        // Bits other than the four are kept in the main hot key's modifiers
        // but not registered.
        QCOMPARE(m_delegate->currentModifiers, ModifierFlags::option | (1ull << 16));
        // Only option is left: 2048, without the extra bit.
        QCOMPARE(registered(1)->modifiers, quint32(2048));
        QCOMPARE(registered(2)->keyCode, quint16(20));
        QCOMPARE(registered(2)->modifiers, quint32(768));
        QCOMPARE(registered(3)->keyCode, quint16(9));
        QCOMPARE(registered(3)->modifiers, quint32(4096));
        // A word with none of the four bits holds no modifiers: the
        // default's stand in, so the key is not grabbed bare.
        setSetting("screenshotModifiers", qint64(1ull << 16));
        // No notification is needed: the method reads the settings again and replaces the
        // registration that hot key 2 already had.
        m_delegate->registerScreenshotHotKey();
        // Key and modifiers fall back separately: the stored key 20 stays while shift, 512, comes
        // from the default.
        QCOMPARE(registered(2)->keyCode, quint16(20));
        QCOMPARE(registered(2)->modifiers, quint32(512));
    }

    // Each run replaces every registration and the monitor.
    void setupTwiceKeepsOneOfEach()
    {
        launchHotkeys();
        // Called without loading again, since the main pair is already in the delegate.
        m_delegate->setupHotkey();
        // Four rather than eight: the second run took the first run's registrations away.
        QCOMPARE(m_center->registrations.size(), 4);
        // The handler is the exception to the replacing: it stays installed, and the second run
        // does not install it again.
        QCOMPARE(m_center->handlerInstalls, 1);
        QWidget widget;
        widget.show();
        markLog();
        sendKey(&widget, Qt::Key_section, Qt::ControlModifier | Qt::AltModifier, "§");
        // Only the detection line is there. The toggle it asks for is still queued, so its own
        // lines would appear after the main queue is drained.
        QCOMPARE(loggedSinceMark(), QStringList({"Ctrl+Alt+§ detected locally!"}));
    }

    void switchedOff_data()
    {
        // Only the screenshot and voice hot keys have a switch in this table. The id column also
        // tells the test which register method to call.
        QTest::addColumn<QString>("switchKey");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<QString>("line");
        QTest::newRow("images") << "imagesEnabled" << 2u << "Images plugin disabled — screenshot hotkey not registered";
        QTest::newRow("voice") << "voiceEnabled" << 3u << "Voice plugin disabled — voice hotkey not registered";
    }

    void switchedOff()
    {
        QFETCH(QString, switchKey);
        QFETCH(quint32, id);
        QFETCH(QString, line);
        launchHotkeys();
        QVERIFY(registered(id));
        // Stored after a normal launch, so the register call below has an existing registration to
        // remove.
        setSetting(switchKey, false);
        markLog();
        // Called directly because a SettingsChanged notification for either switch is ignored, as
        // otherNotificationsChangeNothing() checks.
        if (id == 2)
            m_delegate->registerScreenshotHotKey();
        else
            m_delegate->registerVoiceHotKey();
        // The earlier registration is gone, the others stay.
        QVERIFY(!registered(id));
        // Checked by count, so that a second registration lost by mistake would show too.
        QCOMPARE(m_center->registrations.size(), 3);
        QCOMPARE(loggedSinceMark(), QStringList({line}));

        // At launch, likewise: no registration and one line.
        m_delegate = std::make_unique<AppDelegate>();
        // The new delegate has not registered anything yet, so the centre can be exchanged under
        // it.
        m_center.reset(); // before its successor installs itself
        m_center = std::make_unique<RecordingHotKeyCenter>();
        markLog();
        launchHotkeys();
        QCOMPARE(m_center->registrations.size(), 3);
        QVERIFY(!registered(id));
        // Counted rather than compared as a whole, since the launch logs the lines of the other
        // hot keys as well.
        QCOMPARE(loggedSinceMark().count(line), 1);
        // Stored true is on.
        setSetting(switchKey, true);
        // Set-up reads the switch again, so turning it back on takes neither a new delegate nor a
        // notification.
        m_delegate->setupHotkey();
        QVERIFY(registered(id));
    }

    void settingsChangeReregistersOnlyItsHotKey_data()
    {
        // The expected values belong to the hot key whose setting is posted. The test stores
        // control and option for all three hot keys, which gives 4096 + 2048 = 6144 in each row.
        QTest::addColumn<QString>("key");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<quint16>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QStringList>("lines");
        // Modifiers stored without a key are A with those modifiers, as
        // the settings page shows them.
        QTest::newRow("voiceModifiers")
            << "voiceModifiers" << 3u << quint16(0) << 6144u
            << QStringList{"Voice hotkey registered: keyCode=0, modifiers=6144", "Voice hotkey re-registered from settings"};
        // Posting the key's name gives the same result as posting the modifiers' name: either one
        // makes the delegate read the whole pair again. No key was stored, so the code is 0 here
        // too.
        QTest::newRow("voiceHotkey")
            << "voiceHotkey" << 3u << quint16(0) << 6144u
            << QStringList{"Voice hotkey registered: keyCode=0, modifiers=6144", "Voice hotkey re-registered from settings"};
        QTest::newRow("screenshotModifiers")
            << "screenshotModifiers" << 2u << quint16(0) << 6144u
            << QStringList{"Screenshot hotkey registered: keyCode=0, modifiers=6144",
                           "Screenshot hotkey re-registered from settings"};
        QTest::newRow("screenshotHotkey")
            << "screenshotHotkey" << 2u << quint16(0) << 6144u
            << QStringList{"Screenshot hotkey registered: keyCode=0, modifiers=6144",
                           "Screenshot hotkey re-registered from settings"};
        // Unlike the other two, the main hot key keeps its current key, 10, when only modifiers
        // are stored. It also logs the removal of the old registration and describes the new one,
        // with control shown as Super.
        QTest::newRow("GlobalHotkeyModifiers")
            << "GlobalHotkeyModifiers" << 1u << quint16(10) << 6144u
            << QStringList{"Carbon hotkey unregistered", "Carbon hotkey registered: keyCode=10, modifiers=6144",
                           "Hotkey re-registered from settings: Super+Alt+§"};
    }

    void settingsChangeReregistersOnlyItsHotKey()
    {
        QFETCH(QString, key);
        QFETCH(quint32, id);
        QFETCH(quint16, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(QStringList, lines);
        launchHotkeys();
        // Taken before any setting changes, to be compared by reference at the end.
        QMap<quint32, HotKeyCenter::Ref> before;
        for (quint32 other = 1; other <= 4; ++other)
            before.insert(other, refOf(other));
        // All modifier settings change, only the posted one is applied.
        const qint64 controlOption = qint64(ModifierFlags::control | ModifierFlags::option);
        setSetting("GlobalHotkeyModifiers", controlOption);
        setSetting("screenshotModifiers", controlOption);
        setSetting("voiceModifiers", controlOption);
        // Marked after the settings are stored, so the comparison covers just what the
        // notification causes.
        markLog();
        postSettingsChanged(key);
        QCOMPARE(loggedSinceMark(), lines);
        QCOMPARE(registered(id)->keyCode, keyCode);
        QCOMPARE(registered(id)->modifiers, modifiers);
        // An unchanged reference proves that a hot key was left alone. Comparing its key and
        // modifiers would not, since a needless second registration could carry the same values.
        for (quint32 other = 1; other <= 4; ++other) {
            if (other != id)
                QCOMPARE(refOf(other), before.value(other));
            else
                QVERIFY(refOf(other) != before.value(other));
        }
    }

    void globalHotkeyZeroKeepsKeyTakesModifiers()
    {
        // Starts from a pair that differs from the default in both key and modifiers, so that
        // keeping, taking and falling back can be told apart.
        setSetting("GlobalHotkey", 5);
        setSetting("GlobalHotkeyModifiers", qint64(ModifierFlags::command));
        launchHotkeys();
        QCOMPARE(registered(1)->keyCode, quint16(5));
        // A stored 0 does not choose a key for the main hot key. The delegate stays on 5, but the
        // modifiers stored with it still take effect.
        setSetting("GlobalHotkey", 0);
        setSetting("GlobalHotkeyModifiers", qint64(ModifierFlags::shift | ModifierFlags::option));
        markLog();
        postSettingsChanged("GlobalHotkey");
        QCOMPARE(m_delegate->currentHotkey, quint16(5));
        QCOMPARE(m_delegate->currentModifiers, ModifierFlags::shift | ModifierFlags::option);
        QCOMPARE(registered(1)->keyCode, quint16(5));
        // Shift and option: 512 + 2048.
        QCOMPARE(registered(1)->modifiers, quint32(2560));
        QCOMPARE(loggedSinceMark(), QStringList({"Carbon hotkey unregistered",
                                                 "Carbon hotkey registered: keyCode=5, modifiers=2560",
                                                 "Hotkey re-registered from settings: Alt+Shift+G"}));
        // With neither setting holding a value nothing is recorded: the
        // default's Ctrl+Alt, never the bare key.
        UserDefaults::shared().remove("GlobalHotkeyModifiers");
        // GlobalHotkey still holds 0 at this point, so neither half of the pair says anything and
        // the modifiers become 256 + 2048 = 2304.
        postSettingsChanged("GlobalHotkeyModifiers");
        QCOMPARE(m_delegate->currentModifiers, ModifierFlags::command | ModifierFlags::option);
        QCOMPARE(registered(1)->modifiers, quint32(2304));
    }

    // A stored main hot key is registered as stored, a bare one too; only
    // a pair with nothing in it takes the default's modifiers.
    void mainHotKeyAsStored_data()
    {
        // -1 can mark a missing value because the test stores only values from 0 up, and 0 has to
        // be storable: a stored 0 and no value at all are separate rows.
        QTest::addColumn<qint64>("storedKey");       // -1: not stored
        QTest::addColumn<qint64>("storedModifiers"); // -1: not stored
        QTest::addColumn<quint16>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<QString>("description");
        QTest::newRow("nothing stored") << qint64(-1) << qint64(-1) << quint16(10) << 2304u << "Ctrl+Alt+§";
        // A key of 0 with modifiers of 0 counts as an empty pair, so it ends up exactly where the
        // row above does.
        QTest::newRow("both 0") << qint64(0) << qint64(0) << quint16(10) << 2304u << "Ctrl+Alt+§";
        QTest::newRow("F5 alone") << qint64(96) << qint64(0) << quint16(96) << 0u << "F5";
        // With a key stored, missing modifiers mean none. The default's Ctrl+Alt is not added to a
        // key the user chose.
        QTest::newRow("F5, modifiers not stored") << qint64(96) << qint64(-1) << quint16(96) << 0u << "F5";
        QTest::newRow("section alone") << qint64(10) << qint64(0) << quint16(10) << 0u << "§";
        // The reverse case: stored modifiers replace the default's, while the key falls back to
        // 10.
        QTest::newRow("modifiers alone") << qint64(-1) << qint64(ModifierFlags::shift) << quint16(10) << 512u << "Shift+§";
    }

    void mainHotKeyAsStored()
    {
        QFETCH(qint64, storedKey);
        QFETCH(qint64, storedModifiers);
        QFETCH(quint16, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(QString, description);
        // Stored as a 64-bit integer, the type the loader accepts; the same number as text or as a
        // double would count as absent.
        if (storedKey >= 0)
            setSetting("GlobalHotkey", storedKey);
        if (storedModifiers >= 0)
            setSetting("GlobalHotkeyModifiers", storedModifiers);
        launchHotkeys();
        QCOMPARE(registered(1)->keyCode, keyCode);
        QCOMPARE(registered(1)->modifiers, modifiers);
        QCOMPARE(m_delegate->describeHotkey(), description);
    }

    void otherNotificationsChangeNothing_data()
    {
        QTest::addColumn<QVariant>("key");
        QTest::newRow("images switch") << QVariant("imagesEnabled");
        QTest::newRow("voice switch") << QVariant("voiceEnabled");
        QTest::newRow("other setting") << QVariant("HistorySize");
        QTest::newRow("no key") << QVariant();
        QTest::newRow("key not text") << QVariant(5);
        // QVariant could convert these bytes, and the one-item list in the next row, to the text
        // voiceModifiers. Neither may pass for a key name.
        QTest::newRow("key as bytes") << QVariant(QByteArray("voiceModifiers"));
        QTest::newRow("key as list") << QVariant(QStringList{"voiceModifiers"});
    }

    void otherNotificationsChangeNothing()
    {
        QFETCH(QVariant, key);
        launchHotkeys();
        // These are the references, so an equal list afterwards means that no registration was
        // replaced.
        const auto before = m_center->registrations.keys();
        // Both changes would show if a notification were acted on: hot key 2 would disappear, or
        // hot key 3 would get a new reference.
        setSetting("imagesEnabled", false);
        setSetting("voiceModifiers", qint64(ModifierFlags::control));
        markLog();
        postSettingsChanged(key);
        QCOMPARE(m_center->registrations.keys(), before);
        QCOMPARE(loggedSinceMark(), QStringList());
    }

    // Values the settings page never writes count as absent: no crash and
    // never a grab of another key than the default.
    void invalidSettingsCountAsAbsent_data()
    {
        // The expected key and modifiers are the defaults of the hot key in question, so a row
        // passes only if the bad value had no influence at all.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<quint16>("keyCode");
        QTest::addColumn<quint32>("modifiers");

        // The first value that no longer fits in 32 bits. For the screenshot and voice keys this
        // is where a code starts to count as absent; smaller ones past 16 bits are refused at
        // registration instead.
        const qint64 twoTo32 = qint64(1) << 32;
        QTest::newRow("main key negative") << "GlobalHotkey" << QVariant(qint64(-1)) << 1u << quint16(10) << 2304u;
        QTest::newRow("main key 65536") << "GlobalHotkey" << QVariant(qint64(65536)) << 1u << quint16(10) << 2304u;
        // Cut to 16 bits, 65541 would become 5 and grab G. The default key shows that the range is
        // checked before the value is narrowed.
        QTest::newRow("main key 65536 + 5") << "GlobalHotkey" << QVariant(qint64(65541)) << 1u << quint16(10) << 2304u;
        QTest::newRow("main key as text") << "GlobalHotkey" << QVariant("5") << 1u << quint16(10) << 2304u;
        QTest::newRow("main key as double") << "GlobalHotkey" << QVariant(5.0) << 1u << quint16(10) << 2304u;
        QTest::newRow("main key as bool") << "GlobalHotkey" << QVariant(true) << 1u << quint16(10) << 2304u;
        // Read as an unsigned word, -1 has every bit set and would ask for all four modifiers at
        // once.
        QTest::newRow("main modifiers negative") << "GlobalHotkeyModifiers" << QVariant(qint64(-1)) << 1u << quint16(10) << 2304u;
        QTest::newRow("main modifiers minimum")
            << "GlobalHotkeyModifiers" << QVariant(std::numeric_limits<qint64>::min()) << 1u << quint16(10) << 2304u;
        QTest::newRow("main modifiers as text") << "GlobalHotkeyModifiers" << QVariant("1048576") << 1u << quint16(10) << 2304u;
        QTest::newRow("main modifiers as map")
            << "GlobalHotkeyModifiers" << QVariant(QVariantMap{{"a", 1}}) << 1u << quint16(10) << 2304u;
        QTest::newRow("screenshot key negative") << "screenshotHotkey" << QVariant(qint64(-5)) << 2u << quint16(122) << 512u;
        QTest::newRow("screenshot key 2^32") << "screenshotHotkey" << QVariant(twoTo32) << 2u << quint16(122) << 512u;
        // The low 32 bits are 5, so a narrowing without a range check would again grab G.
        QTest::newRow("screenshot key 2^32 + 5") << "screenshotHotkey" << QVariant(twoTo32 + 5) << 2u << quint16(122) << 512u;
        QTest::newRow("screenshot key as text") << "screenshotHotkey" << QVariant("x") << 2u << quint16(122) << 512u;
        QTest::newRow("screenshot modifiers negative") << "screenshotModifiers" << QVariant(qint64(-1)) << 2u << quint16(122) << 512u;
        QTest::newRow("screenshot modifiers as bytes")
            << "screenshotModifiers" << QVariant(QByteArray("\x01")) << 2u << quint16(122) << 512u;
        QTest::newRow("voice key negative") << "voiceHotkey" << QVariant(qint64(-10)) << 3u << quint16(10) << 768u;
        QTest::newRow("voice key as list") << "voiceHotkey" << QVariant(QVariantList{5}) << 3u << quint16(10) << 768u;
        QTest::newRow("voice modifiers as double") << "voiceModifiers" << QVariant(1.5) << 3u << quint16(10) << 768u;
        QTest::newRow("voice modifiers negative") << "voiceModifiers" << QVariant(qint64(-256)) << 3u << quint16(10) << 768u;
        // Switches of another type count as absent: on.
        QTest::newRow("images switch as text") << "imagesEnabled" << QVariant("no") << 2u << quint16(122) << 512u;
        QTest::newRow("images switch as integer") << "imagesEnabled" << QVariant(qint64(0)) << 2u << quint16(122) << 512u;
        QTest::newRow("voice switch as text") << "voiceEnabled" << QVariant("false") << 3u << quint16(10) << 768u;
    }

    void invalidSettingsCountAsAbsent()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(quint32, id);
        QFETCH(quint16, keyCode);
        QFETCH(quint32, modifiers);
        // Only one setting of the pair is stored. Its partner is missing as well, so the expected
        // result is the complete default pair.
        setSetting(key, value);
        launchHotkeys();
        QCOMPARE(m_center->registrations.size(), 4);
        QCOMPARE(registered(id)->keyCode, keyCode);
        QCOMPARE(registered(id)->modifiers, modifiers);
        // The same through a settings change.
        postSettingsChanged(key);
        // Registering again must neither lose the hot key nor leave a second one behind.
        QCOMPARE(m_center->registrations.size(), 4);
        QCOMPARE(registered(id)->keyCode, keyCode);
        QCOMPARE(registered(id)->modifiers, modifiers);
    }

    // A stored code within 32 bits but past 16 names no key: registering it
    // fails rather than grabbing the key its low bits name.
    void keyCodePastSixteenBitsFails_data()
    {
        // The main hot key has no row here: a GlobalHotkey past 16 bits counts as absent and gets
        // the default key, as the 65536 rows above show.
        QTest::addColumn<QString>("key");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<QString>("line");
        QTest::newRow("screenshot") << "screenshotHotkey" << 2u << "Failed to register screenshot hotkey: -9879";
        QTest::newRow("voice") << "voiceHotkey" << 3u << "Failed to register voice hotkey: -9879";
    }

    void keyCodePastSixteenBitsFails()
    {
        QFETCH(QString, key);
        QFETCH(quint32, id);
        QFETCH(QString, line);
        // 65541 has 5 in its low 16 bits, and the largest 32-bit value has 65535 there. The second
        // pass launches the same delegate again, so the mark is set inside the loop to count one
        // failure line per launch.
        for (const qint64 code : {qint64(65536 + 5), qint64(std::numeric_limits<quint32>::max())}) {
            setSetting(key, code);
            markLog();
            launchHotkeys();
            QVERIFY(!registered(id));
            // The hot key with the bad code is the only one missing, in the second pass as in the
            // first.
            QCOMPARE(m_center->registrations.size(), 3);
            QCOMPARE(loggedSinceMark().count(line), 1);
        }
    }

    void failedRegistrationLeavesTheOthers_data()
    {
        QTest::addColumn<quint16>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<QString>("line");
        // Each row refuses the default pair of its own hot key. The main and voice hot keys share
        // key 10, so the refusal has to go by key and modifiers together.
        QTest::newRow("main") << quint16(10) << 2304u << 1u << "Failed to register Carbon hotkey: -9878";
        QTest::newRow("screenshot") << quint16(122) << 512u << 2u << "Failed to register screenshot hotkey: -9878";
        QTest::newRow("voice") << quint16(10) << 768u << 3u << "Failed to register voice hotkey: -9878";
        QTest::newRow("ghost") << quint16(5) << 6144u << 4u << "Failed to register ghost hotkey: -9878";
    }

    void failedRegistrationLeavesTheOthers()
    {
        QFETCH(quint16, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(quint32, id);
        QFETCH(QString, line);
        // Set before the launch, since the centre consults it when the delegate registers.
        m_center->refusedKeys << qMakePair(keyCode, modifiers);
        launchHotkeys();
        QVERIFY(!registered(id));
        QCOMPARE(m_center->registrations.size(), 3);
        const QStringList lines = loggedSinceMark();
        QCOMPARE(lines.count(line), 1);
        // The summary line and carbonHotKeyRef are about the main hot key alone. A failure of
        // another one leaves the line at true and the reference set.
        QCOMPARE(lines.contains("Carbon hotkey registered: false"), id == 1);
        QCOMPARE(m_delegate->carbonHotKeyRef != 0, id != 1);
    }

    void failedHandlerInstallIsRetriedByEachRegistration()
    {
        // Each attempt to install the handler now fails with this status, until it is set back
        // below.
        m_center->handlerStatus = -50;
        launchHotkeys();
        // Each of the four register calls finds no handler and tries again, so one launch makes
        // four attempts.
        QCOMPARE(m_center->handlerInstalls, 4);
        QCOMPARE(m_delegate->carbonEventHandlerRef, HotKeyCenter::Ref(0));
        QCOMPARE(loggedSinceMark().count("Failed to install Carbon event handler: -50"), 4);
        // Registrations go on regardless.
        QCOMPARE(m_center->registrations.size(), 4);
        m_center->handlerStatus = HotKeyCenter::noErr;
        // The fifth attempt succeeds and fills carbonEventHandlerRef. The voice registration that
        // follows sees the reference and leaves the count at 5.
        m_delegate->registerGhostHotKey();
        QCOMPARE(m_center->handlerInstalls, 5);
        QVERIFY(m_delegate->carbonEventHandlerRef);
        m_delegate->registerVoiceHotKey();
        QCOMPARE(m_center->handlerInstalls, 5);
    }

    void pressesActOnTheMainQueue_data()
    {
        // The lines are those the handler logs during the press itself; actionLines are those that
        // appear once the queued action has run.
        QTest::addColumn<quint32>("id");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("actionLines");
        // Without a main window the toggle only says so.
        const QStringList toggled{"Toggle window called. Current visibility: false", "Showing clipboard window...",
                                  "Window not created yet"};
        QTest::newRow("main") << 1u << QStringList{"Carbon hotkey detected globally!"} << toggled;
        QTest::newRow("screenshot") << 2u << QStringList{"Screenshot hotkey detected globally!"} << QStringList{};
        QTest::newRow("voice") << 3u << QStringList{"Voice hotkey detected globally!"} << QStringList{};
        // Nothing is logged for this one. With no overlay open its action has nothing to flip
        // either.
        QTest::newRow("ghost") << 4u << QStringList{} << QStringList{};
    }

    void pressesActOnTheMainQueue()
    {
        QFETCH(quint32, id);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, actionLines);
        launchHotkeys();
        markLog();
        // True means that the press reached an installed handler; once the handler is removed, the
        // same call returns false.
        QVERIFY(m_center->press(id));
        // Compared before the queue is drained: had the action run inside the handler, its lines
        // would already be here.
        QCOMPARE(loggedSinceMark(), lines);
        TestEnvironment::drainMainQueue();
        // The mark has not moved, so the handler's lines are still at the front of the list.
        QCOMPARE(loggedSinceMark(), lines + actionLines);
    }

    void handlerIgnoresOtherSignaturesAndIds_data()
    {
        QTest::addColumn<quint32>("sig");
        QTest::addColumn<quint32>("id");
        // Hot key 1 exists, so only the signature can turn these first two rows away. The last two
        // have the right signature and the ids just outside 1 to 4.
        QTest::newRow("other signature") << 0x51564C22u << 1u;
        QTest::newRow("bytes reversed") << 0x214C5651u << 1u;
        QTest::newRow("id 0") << signature << 0u;
        QTest::newRow("id 5") << signature << 5u;
    }

    void handlerIgnoresOtherSignaturesAndIds()
    {
        QFETCH(quint32, sig);
        QFETCH(quint32, id);
        QWidget panel;
        // With a panel open, a press wrongly taken for the ghost hot key would show up as a
        // changed clickThrough.
        GhostOverlayController::shared().imagePanel = &panel;
        // Called directly, without a launch, so any signature and id can be passed in. The handler
        // reports success for a press it ignores, too.
        QCOMPARE(m_delegate->carbonHotKeyHandler(sig, id), HotKeyCenter::noErr);
        TestEnvironment::drainMainQueue();
        QCOMPARE(loggedSinceMark(), QStringList());
        QVERIFY(!GhostOverlayController::shared().state.clickThrough);
        // cleanup() deletes what this pointer holds, and the panel lives on the stack.
        GhostOverlayController::shared().imagePanel = nullptr;
    }

    void ghostHotKeyFlipsAnOpenOverlayOnly()
    {
        launchHotkeys();
        GhostOverlayController& ghost = GhostOverlayController::shared();
        QVERIFY(!ghost.imagePanel);
        // An odd number of presses: after an even number, flips made by mistake would cancel out
        // and clickThrough would be false again.
        QVERIFY(m_center->press(4));
        QVERIFY(m_center->press(4));
        QVERIFY(m_center->press(4));
        TestEnvironment::drainMainQueue();
        QVERIFY(!ghost.state.clickThrough);
        QVERIFY(!ghost.imagePanel); // no overlay was opened

        QWidget panel;
        ghost.imagePanel = &panel;
        QVERIFY(m_center->press(4));
        // Queued, not run inside the handler.
        QVERIFY(!ghost.state.clickThrough);
        TestEnvironment::drainMainQueue();
        QVERIFY(ghost.state.clickThrough);
        // A second press with the panel still open switches it back, so the hot key toggles rather
        // than sets.
        QVERIFY(m_center->press(4));
        TestEnvironment::drainMainQueue();
        QVERIFY(!ghost.state.clickThrough);
        // Cleared for the same reason as in the case above: the panel is a local variable.
        ghost.imagePanel = nullptr;
    }

    void localMonitor_data()
    {
        // Here 0 marks a missing key, unlike in mainHotKeyAsStored_data(), where it is -1. The
        // modifiers still use -1, because a stored 0 means a bare key.
        QTest::addColumn<qint64>("storedKey");      // 0: not stored
        QTest::addColumn<qint64>("storedModifiers"); // -1: not stored
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("qtModifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line"); // empty: the key passes

        QTest::newRow("defaults, Ctrl+Alt+section") << qint64(0) << qint64(-1) << int(Qt::Key_section)
                                                    << int(Qt::ControlModifier | Qt::AltModifier) << "§"
                                                    << "Ctrl+Alt+§ detected locally!";
        QTest::newRow("defaults, bare section") << qint64(0) << qint64(-1) << int(Qt::Key_section) << 0 << "§" << "";
        // The default needs both Ctrl and Alt, so a single one of them is not enough and the key
        // belongs to the field.
        QTest::newRow("defaults, section with Ctrl") << qint64(0) << qint64(-1) << int(Qt::Key_section)
                                                     << int(Qt::ControlModifier) << "§" << "";
        // Storing 10 with no modifiers makes the bare section key the hot key, and the same event
        // that passes under the defaults is caught.
        QTest::newRow("recorded bare section") << qint64(10) << qint64(0) << int(Qt::Key_section) << 0 << "§"
                                               << "§ detected locally!";
        QTest::newRow("defaults, other key") << qint64(0) << qint64(-1) << int(Qt::Key_A) << 0 << "a" << "";
        QTest::newRow("Ctrl+Shift+G") << qint64(5) << qint64(commandShift) << int(Qt::Key_G)
                                      << int(Qt::ControlModifier | Qt::ShiftModifier) << "G" << "Ctrl+Shift+G detected locally!";
        // The keypad flag is not one of the four modifiers and is left out of the comparison.
        QTest::newRow("Ctrl+Shift+G with keypad") << qint64(5) << qint64(commandShift) << int(Qt::Key_G)
                                                  << int(Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier)
                                                  << "G" << "Ctrl+Shift+G detected locally!";
        // The modifiers must match exactly. This row has one too few and the next one too many,
        // and both keys pass.
        QTest::newRow("Ctrl+G, one modifier short") << qint64(5) << qint64(commandShift) << int(Qt::Key_G)
                                                    << int(Qt::ControlModifier) << "g" << "";
        QTest::newRow("Ctrl+Shift+Alt+G, one too many") << qint64(5) << qint64(commandShift) << int(Qt::Key_G)
                                                        << int(Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier)
                                                        << "G" << "";
        // Qt's Meta modifier corresponds to control, which the log calls Super, while Qt's Control
        // corresponds to command.
        QTest::newRow("Super+Alt+F1") << qint64(122) << qint64(ModifierFlags::control | ModifierFlags::option)
                                      << int(Qt::Key_F1) << int(Qt::MetaModifier | Qt::AltModifier) << ""
                                      << "Super+Alt+F1 detected locally!";
        // Stored bits beyond the four never match a key event.
        QTest::newRow("stored caps-lock bit") << qint64(0) << qint64(1 << 16) << int(Qt::Key_section) << 0 << "§" << "";
    }

    void localMonitor()
    {
        QFETCH(qint64, storedKey);
        QFETCH(qint64, storedModifiers);
        QFETCH(int, qtKey);
        QFETCH(int, qtModifiers);
        QFETCH(QString, text);
        QFETCH(QString, line);
        // A 0 is not stored, so the default key applies; this table has no row for a stored 0.
        if (storedKey)
            setSetting("GlobalHotkey", storedKey);
        if (storedModifiers >= 0)
            setSetting("GlobalHotkeyModifiers", storedModifiers);
        launchHotkeys();

        // A field inside a panel: a key the field ignores goes on to the
        // panel, and the monitor must still see it once.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit(&window);
        layout->addWidget(field);
        window.show();
        // The window has to be on screen before the key is sent to the field inside it.
        QVERIFY(QTest::qWaitForWindowExposed(&window, ZX_TRY_TIMEOUT_MS));
        markLog();
        // Sent to the inner field, not the window, so that an ignored key has a parent to travel
        // on to.
        sendKey(field, qtKey, Qt::KeyboardModifiers(qtModifiers), text);
        // For a key that passes, only the absence of the line is checked. What the field does with
        // it depends on the key and modifiers.
        if (line.isEmpty()) {
            QCOMPARE(loggedSinceMark(), QStringList());
        } else {
            QCOMPARE(loggedSinceMark(), QStringList({line}));
            // Swallowed: the field never saw it.
            QCOMPARE(field->text(), QString());
        }
        TestEnvironment::drainMainQueue();
        // Counts the toggle once the queue has run: exactly one for a match, and none for a key
        // that passed.
        QCOMPARE(loggedSinceMark().count("Toggle window called. Current visibility: false"), line.isEmpty() ? 0 : 1);
    }

    void localMonitorFollowsSettingsChanges()
    {
        // Launched with the defaults first, so the monitor is already running when the settings
        // change.
        launchHotkeys();
        QLineEdit field;
        field.show();
        setSetting("GlobalHotkey", 49);
        setSetting("GlobalHotkeyModifiers", qint64(ModifierFlags::command));
        // One notification is enough for both settings, since the delegate reads key and modifiers
        // together.
        postSettingsChanged("GlobalHotkey");
        markLog();
        // A bare section key matches neither the old pair nor the new one, so it is typed.
        // Ctrl+Space is the new pair, key 49 with command, and is swallowed; the field therefore
        // holds only the section sign.
        sendKey(&field, Qt::Key_section, Qt::NoModifier, "§");
        sendKey(&field, Qt::Key_Space, Qt::ControlModifier, " ");
        QCOMPARE(loggedSinceMark(), QStringList({"Ctrl+Space detected locally!"}));
        QCOMPARE(field.text(), QStringLiteral("§"));
    }

    void terminationRemovesMainHotKeyHandlerAndMonitor()
    {
        // A bare key as recorded, which a field would otherwise type.
        setSetting("GlobalHotkey", 10);
        setSetting("GlobalHotkeyModifiers", 0);
        launchHotkeys();
        m_delegate->quitBoundMs = std::numeric_limits<int>::max();
        markLog();
        m_delegate->applicationWillTerminate();
        // One line, since termination unregisters the main hot key and leaves the other three
        // alone.
        QCOMPARE(loggedSinceMark().count("Carbon hotkey unregistered"), 1);
        QVERIFY(!registered(1));
        QCOMPARE(m_delegate->carbonHotKeyRef, HotKeyCenter::Ref(0));
        QCOMPARE(m_delegate->carbonEventHandlerRef, HotKeyCenter::Ref(0));
        // The other three stay to the end of the process, but no press
        // reaches the delegate any more.
        QCOMPARE(m_center->registrations.size(), 3);
        // Hot key 2 is still registered, so the false comes from the missing handler and not from
        // a missing registration.
        QVERIFY(!m_center->press(2));
        // The monitor is gone; its token stays in the field.
        QVERIFY(m_delegate->localEventMonitor);
        QLineEdit field;
        field.show();
        markLog();
        // This exact key is the recorded hot key, so a monitor still at work would swallow it and
        // log a line.
        sendKey(&field, Qt::Key_section, Qt::NoModifier, "§");
        QCOMPARE(field.text(), QStringLiteral("§"));
        QCOMPARE(loggedSinceMark(), QStringList());
    }

    void terminationWithNothingRegistered()
    {
        // There is no launch in this case, so termination finds no registration, handler or
        // monitor to take down.
        m_delegate->quitBoundMs = std::numeric_limits<int>::max();
        m_delegate->applicationWillTerminate();
        // The line is logged only for a hot key that was really registered.
        QVERIFY(!loggedSinceMark().contains("Carbon hotkey unregistered"));
        QCOMPARE(m_center->registrations.size(), 0);
    }

    // Without an X11 display (this test runs offscreen) every registration is
    // refused and nothing else happens.
    void withoutX11EveryRegistrationIsRefused()
    {
        X11HotKeyCenter center;
        HotKeyCenter::Ref handlerRef = 0;
        // Installing the handler works without a display; it is the registrations that fail.
        QCOMPARE(center.installHandler([](quint32, quint32) {}, &handlerRef), HotKeyCenter::noErr);
        // The codes include the default keys 5, 10 and 122, which register normally with the
        // recording centre, so the refusal is not about a particular key.
        for (const quint16 code : {quint16(5), quint16(10), quint16(122), quint16(200)}) {
            HotKeyCenter::Ref ref = 0;
            QCOMPARE(center.registerHotKey(code, 768, signature, 1, &ref), HotKeyCenter::eventHotKeyInvalidErr);
            // A refused registration leaves the caller's reference at 0, which the delegate reads
            // as "not registered".
            QCOMPARE(ref, HotKeyCenter::Ref(0));
        }
        // No registration succeeded, so this reference was never handed out. Unregistering it has
        // to be harmless.
        center.unregisterHotKey(1);
        center.removeHandler(handlerRef);

        // The shell logs the failures and goes on.
        m_center.reset();
        // With the recording centre gone, the delegate's own registrations meet the same refusal;
        // -9879 in the lines below is the code for eventHotKeyInvalidErr.
        launchHotkeys();
        const QStringList lines = loggedSinceMark();
        QVERIFY(lines.contains("Failed to register Carbon hotkey: -9879"));
        QVERIFY(lines.contains("Failed to register ghost hotkey: -9879"));
        QVERIFY(lines.contains("Carbon hotkey registered: false"));
        // The local monitor does not depend on the centre, so the main hot key still works while
        // one of the application's own windows has the keyboard.
        QVERIFY(lines.contains("Local monitor: true"));
    }
};

// The class is defined in this source file, so its generated moc code has to be included here,
// after the definition.
ZX_TEST_MAIN(TestHotKeys)
#include "TestHotKeys.moc"
