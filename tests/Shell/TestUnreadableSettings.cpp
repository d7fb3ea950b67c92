#include "LogMark.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "ScriptedAlerts.h"
#include "Shell/UnreadableSettingsAlert.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringEncoder>
#include <sys/stat.h>

namespace {

const QDateTime readAt(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);

// What a user who finished set-up has: the flag, a hot key, a server.
QByteArray userSettings()
{
    const QJsonObject settings{
        {"SetupComplete", QJsonObject{{"type", "bool"}, {"value", true}}},
        {"GlobalHotkey", QJsonObject{{"type", "integer"}, {"value", "9"}}},
        {"SyncServerURL", QJsonObject{{"type", "string"}, {"value", "https://sync.example.test"}}},
    };
    return QJsonDocument(settings).toJson();
}

QByteArray nested(int depth)
{
    return "{\"SetupComplete\": {\"type\": \"bool\", \"value\": true}, \"deep\": " + QByteArray(depth, '[') +
           QByteArray(depth, ']') + "}";
}

} // namespace

// A settings file the application cannot read is never written over: it is
// kept beside the new one under a name that says so, the log and the user
// hear of it once, and the fresh settings are private.
class TestUnreadableSettings : public QObject {
    Q_OBJECT

    static UserDefaults& defaults() { return UserDefaults::shared(); }
    static QString settingsPath() { return defaults().filePath(); }
    static QString folder() { return QFileInfo(settingsPath()).absolutePath(); }
    static QString keptName(const QString& suffix = {})
    {
        return settingsPath() + ".unreadable-20240506-070809" + suffix;
    }

private slots:
    void init()
    {
        Clock::setNowProvider([] { return readAt; });
        QDir(folder()).removeRecursively();
        QVERIFY(QDir().mkpath(folder()));
    }
    void cleanup()
    {
        Clock::reset();
        QDir(folder()).removeRecursively();
        defaults().reloadForTesting();
        (void)defaults().takeKeptUnreadableFile();
    }

    void unreadableFileIsKeptAndToldOnce_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray whole = userSettings();
        QTest::newRow("cut short") << whole.left(whole.size() / 2);
        auto toUtf16 = QStringEncoder(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
        QTest::newRow("UTF-16") << QByteArray(toUtf16(QString::fromUtf8(whole)));
        QTest::newRow("top-level array") << "[" + whole + "]";
        QTest::newRow("nested 3,000 deep") << nested(3000);
    }
    void unreadableFileIsKeptAndToldOnce()
    {
        QFETCH(QByteArray, content);
        QVERIFY(TestFiles::write(settingsPath(), content));
        // A copy kept by an earlier launch in the same second.
        QVERIFY(TestFiles::write(keptName(), "kept earlier"));
        LogMark mark;

        defaults().reloadForTesting();

        QVERIFY(!defaults().contains("SetupComplete"));
        QVERIFY(!QFile::exists(settingsPath()));
        QCOMPARE(TestFiles::read(keptName()), QByteArray("kept earlier"));
        QCOMPARE(TestFiles::read(keptName("-2")), content);
        const QStringList logged = mark.messages().filter("could not be read");
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().startsWith("Settings file " + settingsPath() + " could not be read (") &&
                     logged.first().endsWith("kept it as " + keptName("-2") + " and started with fresh settings"),
                 qPrintable(logged.first()));

        // The fresh settings go to a new file that only the user can read.
        const mode_t previous = ::umask(022);
        defaults().set("HistorySize", 1000);
        ::umask(previous);
        QCOMPARE(TestFiles::mode(settingsPath()), 0600);
        QCOMPARE(TestFiles::mode(folder()), 0700);
        QCOMPARE(QJsonDocument::fromJson(TestFiles::read(settingsPath())).object().keys(), QStringList{"HistorySize"});
        QCOMPARE(TestFiles::read(keptName("-2")), content);

        ScriptedAlerts alerts;
        UnreadableSettingsAlert::showIfNeeded();
        UnreadableSettingsAlert::showIfNeeded();
        QCOMPARE(alerts.titles(), QStringList{"Settings Could Not Be Read"});
        QVERIFY(alerts.asked.first().informativeText.endsWith("\n\n" + keptName("-2")));

        // The next launch reads the new file and has nothing to tell.
        defaults().reloadForTesting();
        UnreadableSettingsAlert::showIfNeeded();
        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(defaults().integer("HistorySize"), 1000);
        QCOMPARE(QDir(folder()).entryList(QDir::Files).size(), 3);
    }

    // Only files up to the cap are read: a larger one is kept aside whole.
    void fileOverTheCapIsKeptAside()
    {
        {
            QFile file(settingsPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(UserDefaults::maximumFileSize + 1));
        }
        LogMark mark;
        defaults().reloadForTesting();
        QCOMPARE(QFileInfo(keptName()).size(), UserDefaults::maximumFileSize + 1);
        QVERIFY(!QFile::exists(settingsPath()));
        QCOMPARE(mark.messages().filter(QString("(%1 bytes, more than the %2 settings can hold)")
                                            .arg(UserDefaults::maximumFileSize + 1)
                                            .arg(UserDefaults::maximumFileSize))
                     .size(),
                 1);
        QCOMPARE(defaults().takeKeptUnreadableFile(), std::optional<QString>(keptName()));
    }

    // A change that would make the file larger than the cap is not made:
    // the earlier file stays as it was, the value is not held either, the
    // log says so, and the next launch reads the file. Changes that fit are
    // still written.
    void writeThatWouldPassTheCapIsRefused()
    {
        defaults().reloadForTesting();
        QVERIFY(defaults().set("HistorySize", 1000));
        // 64 MiB once stored as base64: two would pass the cap.
        const QByteArray half(48 * 1024 * 1024, 'z');
        QVERIFY(defaults().set("first", half));
        const QByteArray written = TestFiles::read(settingsPath());
        QVERIFY(written.size() < UserDefaults::maximumFileSize);
        LogMark mark;

        QVERIFY(!defaults().set("second", half));

        QVERIFY(!defaults().contains("second"));
        QVERIFY(TestFiles::read(settingsPath()) == written);
        const QStringList logged = mark.messages().filter("not written");
        QCOMPARE(logged.size(), 1);
        const QString expected = QString("Settings file %1 not written: storing \"second\" would make it %2 bytes, "
                                         "more than the %3 settings can hold; the earlier file is kept")
                                     .arg(settingsPath())
                                     .arg(written.size() + UserDefaults::storedSize("second", half))
                                     .arg(UserDefaults::maximumFileSize);
        QCOMPARE(logged.first(), expected);

        QVERIFY(defaults().set("HistorySize", 2000));
        defaults().reloadForTesting();
        QCOMPARE(defaults().takeKeptUnreadableFile(), std::nullopt);
        QCOMPARE(defaults().integer("HistorySize"), 2000);
        QVERIFY(defaults().data("first") == half);
        QVERIFY(!defaults().contains("second"));
    }

    // With every name for a kept copy taken, the file stays where it is
    // and nothing is saved over it.
    void fileThatCannotBeMovedIsNeverWrittenOver()
    {
        QVERIFY(TestFiles::write(settingsPath(), "[]"));
        QVERIFY(TestFiles::write(keptName(), "kept earlier"));
        for (int n = 2; n <= 1000; ++n)
            QVERIFY(TestFiles::write(keptName("-" + QString::number(n)), "kept earlier"));
        LogMark mark;
        defaults().reloadForTesting();
        defaults().set("HistorySize", 1000);
        QCOMPARE(TestFiles::read(settingsPath()), QByteArray("[]"));
        QCOMPARE(mark.messages().filter("nor moved aside").size(), 1);
        ScriptedAlerts alerts;
        UnreadableSettingsAlert::showIfNeeded();
        QCOMPARE(alerts.asked.size(), 1);
        QVERIFY(alerts.asked.first().informativeText.endsWith("\n\n" + settingsPath()));
    }

    // A first save under the usual umask makes the folder and the file
    // private from the start.
    void newSettingsArePrivate()
    {
        QDir(folder()).removeRecursively();
        defaults().reloadForTesting();
        const mode_t previous = ::umask(022);
        defaults().set("HistorySize", 1000);
        ::umask(previous);
        QCOMPARE(TestFiles::mode(folder()), 0700);
        QCOMPARE(TestFiles::mode(settingsPath()), 0600);
        QCOMPARE(defaults().takeKeptUnreadableFile(), std::nullopt);
    }
};

ZX_TEST_MAIN(TestUnreadableSettings)
#include "TestUnreadableSettings.moc"
