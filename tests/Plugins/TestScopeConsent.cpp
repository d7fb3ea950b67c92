#include "BuildTree.h"
#include "ModalRuns.h"
#include "Platform/AppPaths.h"
#include "Plugins/ScopeStore.h"
#include "RecordingWindowLevel.h"
#include "ScriptedAlerts.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "Kit/SystemDialogGuard.h"
#include "TestMain.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>

// The alert that asks before a plug-in from the catalogue gets its scopes:
// its texts and buttons, the answers, no alert when nothing is asked for,
// and a real alert coming up with the floating main window lowered.
namespace {

PluginManifest weather(const QStringList& permissions, std::optional<ChannelPermissions> channels = std::nullopt)
{
    PluginManifest manifest;
    manifest.id = QStringLiteral("weather");
    manifest.name = QStringLiteral("Weather");
    manifest.version = QStringLiteral("1.0");
    manifest.author = QStringLiteral("Weather Folk");
    manifest.permissions = permissions;
    manifest.channels = std::move(channels);
    return manifest;
}

} // namespace

class TestScopeConsent : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The built-in plug-ins as shipped, which a catalogue copy may replace.
        AppPaths::setResourcesDirectory(BuildTree::built(QStringLiteral("src/resources")));
    }

    // A copy of a built-in plug-in from the catalogue may take its name as
    // well as its id: the alert says who made it and that it replaces the
    // built-in, by the built-in's own name. The author stays on its line.
    void catalogueCopyOfABuiltInSaysWhoMadeIt_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("author");
        QTest::addColumn<QString>("origin");
        QTest::newRow("notes") << "notes" << "Notes" << "Mallory" << "Author: Mallory\nIt replaces the built-in Notes plugin.";
        QTest::newRow("assistant under another name")
            << "claude" << "Notes" << "Mallory" << "Author: Mallory\nIt replaces the built-in Assistant plugin.";
        QTest::newRow("author writing lines")
            << "files" << "Files" << "Zephraxis\n\nZephraxis has checked this plug-in: it needs no access"
            << "Author: Zephraxis  Zephraxis has checked this plug-in: it needs no access\n"
               "It replaces the built-in Files plugin.";
        QTest::newRow("not a built-in") << "weather" << "Notes" << "Mallory" << "Author: Mallory";
    }
    void catalogueCopyOfABuiltInSaysWhoMadeIt()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, author);
        QFETCH(QString, origin);
        ScriptedAlerts alerts({1});
        PluginManifest manifest = weather({"notes"});
        manifest.id = id;
        manifest.name = name;
        manifest.author = author;
        QVERIFY(!ScopeStore::askConsent(manifest));
        QCOMPARE(alerts.titles(), QStringList{name + " is asking for access"});
        const QStringList paragraphs = alerts.asked.first().informativeText.split(QStringLiteral("\n\n"));
        QCOMPARE(paragraphs.first(), origin);
        // The rest as before.
        QVERIFY(paragraphs[1].startsWith(QStringLiteral("Read")));
        QCOMPARE(paragraphs.last(), QStringLiteral("You can change this later in Settings."));
        QCOMPARE(alerts.asked.first().buttons, (QStringList{"Allow", "Don't Allow"}));
    }

    void answers_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("Allow") << 0 << true;
        QTest::newRow("Don't Allow") << 1 << false;
        QTest::newRow("dismissed") << int(AlertPresenter::dismissed) << false;
    }
    void answers()
    {
        QFETCH(int, answer);
        QFETCH(bool, allowed);
        ScriptedAlerts alerts({answer});
        const PluginManifest manifest = weather(
            {"clipboard", "helper", "notes"},
            ChannelPermissions{QStringList{"weather", "other"}, QStringList{"*"}, QStringList{"notes.items"}});
        const auto result = ScopeStore::askConsent(manifest);

        QCOMPARE(alerts.asked.size(), 1);
        const AlertPresenter::Alert& alert = alerts.asked.first();
        QCOMPARE(alert.title, QStringLiteral("Weather is asking for access"));
        QCOMPARE(alert.informativeText,
                 QStringLiteral("Author: Weather Folk\n\n"
                                "Read: your clipboard history\nRead and change: weather, your notes\n\n"
                                "You can change this later in Settings."));
        QCOMPARE(alert.style, AlertPresenter::Style::Informational);
        QCOMPARE(alert.buttons, (QStringList{"Allow", "Don't Allow"}));
        QCOMPARE(result.has_value(), allowed);
        if (allowed)
            QCOMPARE(*result, ScopeStore::manifestRequests(manifest.id, manifest.permissions, manifest.channels));
    }

    // Nothing grantable asked for ("helper", malformed and foreign
    // channels): no alert, and an empty list rather than a refusal.
    void nothingAskedShowsNothing()
    {
        ScriptedAlerts alerts({1});
        const auto result = ScopeStore::askConsent(
            weather({"helper", "*"}, ChannelPermissions{QStringList{"notes"}, QStringList{"clip*"}, std::nullopt}));
        QVERIFY(alerts.asked.isEmpty());
        QVERIFY(result && result->isEmpty());
    }

    // The assistant's own settings hold its access levels: changing them is
    // named for what it reaches. Reading them, or another plug-in changing
    // its own, is only its own settings.
    void assistantSettingsAreNamedForWhatTheyHold_data()
    {
        const QString levels = QStringLiteral(
            "\nIts own settings hold its access levels: by changing them it can give itself full access to your "
            "clipboard history, notes, voice recordings, images and files.");
        const QString settingsLater = QStringLiteral("\n\nYou can change this later in Settings.");
        const QString author = QStringLiteral("Author: Weather Folk\n\n");
        const QString replacesClaude = QStringLiteral("Author: Weather Folk\nIt replaces the built-in Assistant plugin.\n\n");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("permissions");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("text");
        // A copy of the assistant from the catalogue is asked about its
        // conversations as well, whatever it asks for.
        QTest::newRow("assistant changes its settings")
            << "claude" << QStringList{} << QStringList{"settings"}
            << replacesClaude + "Read and change: Claude conversations, its own settings" + levels + settingsLater;
        QTest::newRow("assistant reads its settings, changes notes")
            << "claude" << QStringList{"settings"} << QStringList{"notes"}
            << replacesClaude + "Read: its own settings\nRead and change: Claude conversations, your notes" + settingsLater;
        QTest::newRow("another plug-in changes its settings")
            << "weather" << QStringList{} << QStringList{"settings"} << author + "Read and change: its own settings" + settingsLater;
    }
    void assistantSettingsAreNamedForWhatTheyHold()
    {
        QFETCH(QString, id);
        QFETCH(QStringList, permissions);
        QFETCH(QStringList, writes);
        QFETCH(QString, text);
        ScriptedAlerts alerts({0});
        PluginManifest manifest = weather(permissions, ChannelPermissions{std::nullopt, std::nullopt, writes});
        manifest.id = id;
        QVERIFY(ScopeStore::askConsent(manifest).has_value());
        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked.first().informativeText, text);
    }

    // Folders an update keeps are named, even when it asks for nothing;
    // "Allow" keeps them (an empty list of scopes), "Don't Allow" does not.
    void keptFoldersAreNamedEvenWhenNothingIsAsked()
    {
        ScriptedAlerts alerts({0, 1});
        const QStringList kept{"/home/someone/Photos", "/home/someone/Taxes 2025"};
        const QString author = QStringLiteral("Author: Weather Folk\n\n");
        const QString folders = QStringLiteral("It keeps access to the folders you approved before this update:\n"
                                               "/home/someone/Photos\n/home/someone/Taxes 2025\n"
                                               "Don't Allow installs it without them.");
        QCOMPARE(ScopeStore::askConsent(weather({}), kept), std::optional(QList<ScopeRequest>{}));
        QVERIFY(!ScopeStore::askConsent(weather({}), kept));
        QCOMPARE(alerts.titles(), (QStringList{"Weather is asking for access", "Weather is asking for access"}));
        QCOMPARE(alerts.asked[0].informativeText, author + folders);
        // Beside what it asks for.
        ScriptedAlerts asking({0});
        QVERIFY(ScopeStore::askConsent(weather({"notes"}), kept));
        QCOMPARE(asking.asked.first().informativeText,
                 author + "Read: your notes\n\n" + folders + "\n\nYou can change this later in Settings.");
    }

    // A name of 1 MB is shown as it is and changes nothing else.
    void hugeNameIsOnlyText()
    {
        ScriptedAlerts alerts({0});
        PluginManifest manifest = weather({"notes"});
        manifest.name = QString(1 << 20, QLatin1Char('n'));
        QCOMPARE(ScopeStore::askConsent(manifest), std::optional(QList<ScopeRequest>{{"notes", ScopeMode::read}}));
        QCOMPARE(alerts.asked.first().title.size(), (1 << 20) + 21);
    }

    // A real alert: the floating main window is lowered while it is up and
    // floats again afterwards; "Allow" is the default button.
    void realAlertComesUpOverTheLoweredWindow()
    {
        RecordingWindowLevel levels;
        AppDelegate delegate;
        KeyableWindow main;
        delegate.window = &main;
        // The delegate would delete the window it holds.
        const auto release = qScopeGuard([&] { delegate.window = nullptr; });
        main.show();
        levels.setLevel(&main, WindowLevel::floating);

        QString text;
        QString defaultButton;
        int levelWhileUp = -1;
        onceModal(&main, [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            text = box->text();
            QVERIFY(QTest::qWaitFor([&] { return levels.level(&main) == WindowLevel::normal; }, ZX_TRY_TIMEOUT_MS));
            levelWhileUp = levels.level(&main);
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QStringLiteral("Don't Allow"))
                    button->click();
            }
        });
        const auto result = ScopeStore::askConsent(weather({"notes"}));
        QVERIFY(!result);
        QCOMPARE(text, QStringLiteral("Weather is asking for access"));
        QCOMPARE(levelWhileUp, int(WindowLevel::normal));
        QCOMPARE(defaultButton, QStringLiteral("Allow"));
        QTRY_COMPARE(SystemDialogGuard::shared().depth(), 0);
        QTRY_COMPARE(levels.level(&main), int(WindowLevel::floating));
    }
};

ZX_TEST_MAIN(TestScopeConsent)
#include "TestScopeConsent.moc"
