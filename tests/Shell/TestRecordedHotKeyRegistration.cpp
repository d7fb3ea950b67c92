/*
 * Checks that two stored integers, a key code and a modifier word, end up as the expected global
 * hot key. One test writes the integers to UserDefaults directly, the other has HotkeyRecorder
 * produce them from a simulated key press. AppDelegate then loads and registers them, and the
 * RecordingHotKeyCenter is asked what it holds under the hot key's id. Later changes reach the
 * delegate through a SettingsChanged notification, with no second call to load or set up.
 */
#include "Platform/KeyCodes.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "RecordingHotKeyCenter.h"
#include "SettingsPages/HotkeyRecorder.h"
#include "Shell/AppDelegate.h"
#include "Kit/HotKeyNames.h"
#include "TestMain.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <memory>

// The screenshot and voice hot keys as registered from their two stored
// integers: a word without modifiers takes the default's modifiers, so a key
// recorded alone is never grabbed bare; a key code of 0 is A beside
// modifiers and the default's key when both are unset; the settings page
// names what is registered.
class TestRecordedHotKeyRegistration : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingHotKeyCenter> m_center;
    std::unique_ptr<AppDelegate> m_delegate;

    // Marks a setting that is to be missing. It has to differ from 0, which is a real stored
    // value: key code 0 is A, and word 0 means no modifiers.
    static constexpr qint64 absent = -1;

    // Turns a row's value into the state of the defaults: absent removes the key, so -1 itself is
    // not written, and other values, 0 included, are stored.
    static void store(const QString& key, qint64 value)
    {
        if (value == absent)
            UserDefaults::shared().remove(key);
        else
            UserDefaults::shared().set(key, value);
    }

private slots:
    // Qt Test runs this before each data row, so no row sees settings or registrations left by the
    // one before.
    void init()
    {
        UserDefaults::shared().resetForTesting();
        // The delegate is not handed the center, so the center is made first and outlives it.
        m_center = std::make_unique<RecordingHotKeyCenter>();
        m_delegate = std::make_unique<AppDelegate>();
    }

    void cleanup()
    {
        // Reverse order of init(): the delegate goes while the center it registered with still
        // exists.
        m_delegate.reset();
        m_center.reset();
        TestEnvironment::drainMainQueue();
    }

    // The casts and u suffixes matter: QFETCH needs the exact type its column was declared with.
    // In the carbon column 256 is Ctrl, 512 is Shift and 768 is both.
    void storedPairsAreRegisteredNeverBare_data()
    {
        QTest::addColumn<QString>("row"); // "screenshot" or "voice"
        QTest::addColumn<qint64>("storedKey");
        QTest::addColumn<qint64>("storedWord");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<quint16>("keyCode");
        QTest::addColumn<quint32>("carbon");

        // What the rows call Ctrl is the command flag in the stored word, registered as 256.
        const qint64 ctrl = qint64(ModifierFlags::command);
        const qint64 shift = qint64(ModifierFlags::shift);
        QTest::newRow("screenshot Ctrl+A") << "screenshot" << qint64(0) << ctrl << 2u << quint16(0) << 256u;
        // Word 0 with key 96 takes the screenshot default's Shift, hence 512; the key itself is
        // kept.
        QTest::newRow("screenshot F5 alone") << "screenshot" << qint64(96) << qint64(0) << 2u << quint16(96) << 512u;
        QTest::newRow("screenshot F5, word absent") << "screenshot" << qint64(96) << absent << 2u << quint16(96) << 512u;
        QTest::newRow("screenshot Escape alone") << "screenshot" << qint64(53) << qint64(0) << 2u << quint16(53) << 512u;
        QTest::newRow("screenshot Ctrl+F5") << "screenshot" << qint64(96) << ctrl << 2u << quint16(96) << 256u;
        // A missing key reads as 0, and beside a modifier that is A, so the default's key 122 is
        // not used here.
        QTest::newRow("screenshot Shift, key absent") << "screenshot" << absent << shift << 2u << quint16(0) << 512u;
        QTest::newRow("screenshot both 0") << "screenshot" << qint64(0) << qint64(0) << 2u << quint16(122) << 512u;
        QTest::newRow("screenshot both absent") << "screenshot" << absent << absent << 2u << quint16(122) << 512u;
        QTest::newRow("voice Shift+A") << "voice" << qint64(0) << shift << 3u << quint16(0) << 512u;
        // The voice default carries two modifiers, so a lone Escape becomes 256 + 512 = 768.
        QTest::newRow("voice Escape alone") << "voice" << qint64(53) << qint64(0) << 3u << quint16(53) << 768u;
        QTest::newRow("voice both 0") << "voice" << qint64(0) << qint64(0) << 3u << quint16(10) << 768u;
        QTest::newRow("voice both absent") << "voice" << absent << absent << 3u << quint16(10) << 768u;
        // Bits nobody reads are no modifiers: F5 with only caps lock's bit
        // is grabbed with the default's modifiers, never bare.
        QTest::newRow("voice F5 with the caps-lock bit") << "voice" << qint64(96) << qint64(1 << 16) << 3u << quint16(96)
                                                         << 768u;
    }

    void storedPairsAreRegisteredNeverBare()
    {
        QFETCH(QString, row);
        QFETCH(qint64, storedKey);
        QFETCH(qint64, storedWord);
        QFETCH(quint32, id);
        QFETCH(quint16, keyCode);
        QFETCH(quint32, carbon);
        // The row's word is the prefix of both setting names, for example screenshotHotkey and
        // screenshotModifiers.
        const QString keySetting = row + QStringLiteral("Hotkey");
        const QString wordSetting = row + QStringLiteral("Modifiers");
        store(keySetting, storedKey);
        store(wordSetting, storedWord);

        // At launch.
        m_delegate->loadHotkeySettings();
        m_delegate->setupHotkey();
        // Must come before the comparisons, which dereference the result; a failed QVERIFY leaves
        // the test.
        QVERIFY(m_center->registered(id));
        QCOMPARE(m_center->registered(id)->keyCode, keyCode);
        QCOMPARE(m_center->registered(id)->modifiers, carbon);

        // After the settings page announces either integer.
        for (const QString& changed : {keySetting, wordSetting}) {
            // Clearing both settings and announcing it first moves the registration back to the
            // default. Otherwise the one made at launch would still match, and a notification that
            // did nothing would pass.
            UserDefaults::shared().remove(keySetting);
            UserDefaults::shared().remove(wordSetting);
            NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), {{QStringLiteral("key"), changed}});
            store(keySetting, storedKey);
            store(wordSetting, storedWord);
            // Both integers are back before this post, and either key name alone must bring both
            // into effect. The comparison follows without running the event loop, so the
            // registration has to change during the post.
            NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), {{QStringLiteral("key"), changed}});
            QCOMPARE(m_center->registered(id)->keyCode, keyCode);
            QCOMPARE(m_center->registered(id)->modifiers, carbon);
        }
    }

    // From the key press on the settings page to the global registration,
    // and the page told the hot key that was registered.
    void recordedPressIsRegistered_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<int>("qtModifiers");
        QTest::addColumn<quint16>("keyCode");
        QTest::addColumn<quint32>("carbon");
        QTest::addColumn<QString>("shown");
        QTest::newRow("screenshot Ctrl+A") << "screenshot" << 2u << int(Qt::Key_A) << int(Qt::ControlModifier)
                                           << quint16(0) << 256u << "Ctrl+A";
        // A bare F5 is shown as Shift+F5, since the page must name the borrowed modifier too.
        QTest::newRow("screenshot F5") << "screenshot" << 2u << int(Qt::Key_F5) << 0 << quint16(96) << 512u
                                       << "Shift+F5";
        QTest::newRow("screenshot Escape") << "screenshot" << 2u << int(Qt::Key_Escape) << 0 << quint16(53) << 512u
                                           << "Shift+Escape";
        // Alt is a modifier of its own, so the default's Shift is not added: 2048, not 2560.
        QTest::newRow("screenshot Alt+Escape") << "screenshot" << 2u << int(Qt::Key_Escape) << int(Qt::AltModifier)
                                               << quint16(53) << 2048u << "Alt+Escape";
        QTest::newRow("voice Escape") << "voice" << 3u << int(Qt::Key_Escape) << 0 << quint16(53) << 768u
                                      << "Ctrl+Shift+Escape";
    }

    void recordedPressIsRegistered()
    {
        QFETCH(QString, row);
        QFETCH(quint32, id);
        QFETCH(int, qtKey);
        QFETCH(int, qtModifiers);
        QFETCH(quint16, keyCode);
        QFETCH(quint32, carbon);
        QFETCH(QString, shown);
        // init() emptied the settings, so this registers the defaults, and the key press below has
        // to replace them.
        m_delegate->loadHotkeySettings();
        m_delegate->setupHotkey();

        // Only gives the key press a window to land in; the recorder is never told about it.
        QLineEdit field;
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field, ZX_TRY_TIMEOUT_MS));
        HotkeyRecorder recorder;
        QStringList replies;
        recorder.record(row + QStringLiteral("Hotkey"), row + QStringLiteral("Modifiers"),
                        [&replies](const QString& script) { replies << script; });
        QTest::keyClick(&field, Qt::Key(qtKey), Qt::KeyboardModifiers(qtModifiers));
        // Exactly one reply per press; this also guards the first() below.
        QCOMPARE(replies.size(), 1);
        QCOMPARE(m_center->registered(id)->keyCode, keyCode);
        QCOMPARE(m_center->registered(id)->modifiers, carbon);
        // The quotes make the match cover the whole name: without them Shift+Escape would also be
        // found inside Ctrl+Shift+Escape.
        QVERIFY2(replies.first().contains(QStringLiteral("\"") + shown + QStringLiteral("\"")), qPrintable(replies.first()));
    }
};

ZX_TEST_MAIN(TestRecordedHotKeyRegistration)
#include "TestRecordedHotKeyRegistration.moc"
