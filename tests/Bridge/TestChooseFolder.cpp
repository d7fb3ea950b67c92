// The folder calls of a real plug-in page under Xvfb: the "Grant Folder
// Access" sheet over the page's window (its settings, the main window
// lowered while it is up and put back however it ends, the choice
// remembered, no nested event loop), the home folder, and listings answered
// from off the GUI thread into the page.

#include "Bridge/FolderGrants.h"
#include "Bridge/PluginBridge.h"
#include "FullSettings.h"
#include "Platform/ScriptText.h"
#include "Platform/UserDefaults.h"
#include "PluginPageTab.h"
#include "RecordingWindowLevel.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestFiles.h"
#include "TestMain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QTemporaryDir>
#include <QThread>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int pageTimeoutMs = 60000;

// `pending(id)` makes a call that the test answers through the bridge;
// `settled[id]` is how it ended.
const QByteArray waitingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.settled = {};
window.pending = function(id) {
    new Promise(function(resolve, reject) { quarvelline._callbacks[id] = {resolve: resolve, reject: reject}; })
        .then(function(value) { window.settled[id] = {value: value}; },
              function(error) { window.settled[id] = {error: error.message}; });
};
window.ready = true;
</script></head><body>waiting</body></html>)";

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestChooseFolder : public QObject {
    Q_OBJECT

    RecordingWindowLevel m_levels;
    AppDelegate m_delegate;
    KeyableWindow m_main;
    QTemporaryDir m_tree;

    static std::unique_ptr<PluginHostViewController> openTab(const QString& id)
    {
        auto tab = PluginPageTab::open(id, waitingPage, pageTimeoutMs);
        return tab && tab->webView() && tab->webView()->hasView() ? std::move(tab) : nullptr;
    }

    static void expectCall(PluginHostViewController& tab, const QString& id)
    {
        PluginPageTab::evaluate(tab, QStringLiteral("pending(") + ScriptText::string(id) + QStringLiteral("); 0"));
    }

    // How the page's call ended, as JSON text; "null" while it is pending.
    static QString settled(PluginHostViewController& tab, const QString& id)
    {
        return PluginPageTab::evaluate(tab, QStringLiteral("JSON.stringify(settled[") + ScriptText::string(id) +
                                                QStringLiteral("] || null)"));
    }

    static QFileDialog* sheetOver(QWidget* window) { return window->findChild<QFileDialog*>(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tree.isValid());
        QVERIFY(QDir().mkpath(m_tree.path() + QStringLiteral("/pick")));
        QVERIFY(TestFiles::write(m_tree.path() + QStringLiteral("/b.txt"), "bb"));
        m_delegate.window = &m_main;
        m_main.show();
    }
    void cleanupTestCase() { m_delegate.window = nullptr; }

    // Asked for no folder in particular, the sheet opens in the home folder
    // (not wherever the process was started), and later in the folder the
    // user chose last. Runs first: nothing was chosen before it.
    void sheetStartsAtHomeThenAtTheLastFolderChosen()
    {
        QVERIFY(QDir::currentPath() != QDir::homePath());
        auto tab = openTab(QStringLiteral("starter"));
        QVERIFY(tab);
        const QString pick = m_tree.path() + QStringLiteral("/pick");
        const QString expected[] = {QDir::homePath(), pick};
        for (int round = 0; round < 2; ++round) {
            const QString call = QStringLiteral("s%1").arg(round);
            expectCall(*tab, call);
            tab->bridge()->chooseFolder(call, {});
            QTRY_VERIFY(sheetOver(tab->window()));
            QFileDialog* panel = sheetOver(tab->window());
            QCOMPARE(panel->directory().absolutePath(), expected[round]);
            panel->setDirectory(pick);
            static_cast<QDialog*>(panel)->accept();
            QTRY_VERIFY_WITH_TIMEOUT(settled(*tab, call) != QStringLiteral("null"), pageTimeoutMs);
            QTRY_VERIFY(!sheetOver(tab->window()));
        }
    }

    // The sheet opens after the call has returned, window-modal over the
    // page's window with its title, message and folder-only settings, in
    // the given folder when that is absolute; the main window is lowered
    // while it is up and floats again afterwards; a chosen folder is
    // remembered and answered, a cancel answered {"cancelled": true}.
    void sheetAnswersTheChoice_data()
    {
        QTest::addColumn<QJsonValue>("start");
        QTest::addColumn<QString>("startsIn");
        QTest::addColumn<bool>("choose");
        const QString tree = m_tree.path();
        // Given no usable folder, the sheet starts in the folder chosen last:
        // "pick", chosen in the row "chosen" just before (and by the first
        // test), not the home folder nor the process's working folder.
        const QString chosenLast = tree + QStringLiteral("/pick");
        QTest::newRow("chosen") << QJsonValue(tree) << tree << true;
        QTest::newRow("cancelled") << QJsonValue(tree) << tree << false;
        QTest::newRow("relative start: the folder chosen last") << QJsonValue("Documents") << chosenLast << false;
        QTest::newRow("NUL in the start: the folder chosen last")
            << QJsonValue(tree + QChar(0) + "/x") << chosenLast << true;
    }
    void sheetAnswersTheChoice()
    {
        QFETCH(QJsonValue, start);
        QFETCH(QString, startsIn);
        QFETCH(bool, choose);
        UserDefaults::shared().remove(FolderGrants::defaultsKey);
        UserDefaults::shared().remove(FolderGrants::approvalsKey);
        auto tab = openTab(QStringLiteral("chooser"));
        QVERIFY(tab);
        m_levels.setLevel(&m_main, WindowLevel::floating);
        m_levels.changes.clear();
        expectCall(*tab, QStringLiteral("c1"));

        tab->bridge()->chooseFolder(QStringLiteral("c1"), {{"path", start}});
        QVERIFY(!sheetOver(tab->window()));
        QTRY_VERIFY(sheetOver(tab->window()));
        QFileDialog* panel = sheetOver(tab->window());
        // The test has the loop back while the sheet is up: nothing waits
        // in a loop of its own.
        QCOMPARE(QThread::currentThread()->loopLevel(), 0);
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->windowTitle(), QStringLiteral("Grant Folder Access"));
        QCOMPARE(panel->windowModality(), Qt::WindowModal);
        QCOMPARE(panel->parentWidget(), tab->window());
        QVERIFY(panel->testOption(QFileDialog::DontUseNativeDialog));
        QVERIFY(panel->testOption(QFileDialog::ShowDirsOnly));
        QCOMPARE(panel->fileMode(), QFileDialog::Directory);
        auto* message = panel->findChild<QLabel*>(QStringLiteral("folderAccessMessage"));
        QVERIFY(message && message->isVisible());
        QCOMPARE(message->text(), QStringLiteral("The app can read and save files only inside folders you approve. "
                                                 "Approval is remembered across restarts."));
        QCOMPARE(panel->directory().absolutePath(), startsIn);
        QCOMPARE(m_levels.levelsOf(&m_main), QList<int>{WindowLevel::normal});

        const QString pick = m_tree.path() + QStringLiteral("/pick");
        if (choose) {
            // Choosing the folder the panel is in.
            panel->setDirectory(pick);
            static_cast<QDialog*>(panel)->accept();
        } else {
            panel->reject();
        }
        const QJsonObject answer = choose ? QJsonObject{{"path", pick}} : QJsonObject{{"cancelled", true}};
        QTRY_COMPARE_WITH_TIMEOUT(settled(*tab, QStringLiteral("c1")), compact({{"value", answer}}), pageTimeoutMs);
        QCOMPARE(m_levels.levelsOf(&m_main), QList<int>({WindowLevel::normal, WindowLevel::floating}));
        const QVariantMap remembered = UserDefaults::shared().dictionary(FolderGrants::defaultsKey).value_or(QVariantMap());
        QCOMPARE(remembered.keys(), choose ? QStringList{pick} : QStringList());
        // Approved for the plug-in whose page chose it, and for no other.
        QCOMPARE(FolderGrants::shared().approvedLocation(QStringLiteral("chooser"), pick).has_value(), choose);
        QVERIFY(!FolderGrants::shared().approvedLocation(QStringLiteral("lister"), pick));
        QTRY_VERIFY(!sheetOver(tab->window()));
    }

    // A folder chosen while the settings file has no room for its approval
    // is answered an error, never as chosen: nothing was kept, and the
    // folder stays closed to the plug-in. Once there is room again, the same
    // choice is kept.
    void approvalThatIsNotStoredIsAnError()
    {
        UserDefaults::shared().remove(FolderGrants::defaultsKey);
        UserDefaults::shared().remove(FolderGrants::approvalsKey);
        auto tab = openTab(QStringLiteral("full"));
        QVERIFY(tab);
        const QString pick = m_tree.path() + QStringLiteral("/pick");
        for (const bool full : {true, false}) {
            std::optional<FullSettings> settings;
            if (full) {
                settings.emplace(16);
                QVERIFY(settings->filled);
            }
            const QString call = full ? QStringLiteral("f1") : QStringLiteral("f2");
            expectCall(*tab, call);
            tab->bridge()->chooseFolder(call, {{"path", pick}});
            QTRY_VERIFY(sheetOver(tab->window()));
            sheetOver(tab->window())->setDirectory(pick);
            static_cast<QDialog*>(sheetOver(tab->window()))->accept();
            const QJsonObject answer = full ? QJsonObject{{"error", PluginBridge::folderNotSavedMessage}}
                                            : QJsonObject{{"value", QJsonObject{{"path", pick}}}};
            QTRY_VERIFY_WITH_TIMEOUT(settled(*tab, call) != QStringLiteral("null"), pageTimeoutMs);
            QCOMPARE(settled(*tab, call), compact(answer));
            QCOMPARE(FolderGrants::shared().approvedLocation(QStringLiteral("full"), pick).has_value(), !full);
            QTRY_VERIFY(!sheetOver(tab->window()));
        }
    }

    // A page closed with the sheet up takes the sheet with it, and the
    // main window floats again.
    void closingThePageEndsTheSheet()
    {
        auto tab = openTab(QStringLiteral("closing"));
        QVERIFY(tab);
        m_levels.changes.clear();
        tab->bridge()->chooseFolder(QStringLiteral("c2"), {});
        QTRY_VERIFY(sheetOver(tab->window()));
        QPointer<QFileDialog> panel = sheetOver(tab->window());
        tab.reset();
        QVERIFY(!panel);
        QCOMPARE(m_levels.levelsOf(&m_main), QList<int>({WindowLevel::normal, WindowLevel::floating}));
    }

    // A caller without a page (another device, a back end) is answered
    // "No window", and no sheet opens anywhere.
    void callersWithoutAPageHaveNoWindow()
    {
        m_levels.changes.clear();
        std::optional<std::optional<QString>> error;
        PluginBridge::deviceProxy()->handleRPC(QStringLiteral("video"), QStringLiteral("chooseFolder"),
                                               {{"path", m_tree.path()}},
                                               [&](std::optional<QString> text, std::optional<QJsonValue>) { error = text; });
        QTRY_VERIFY(error);
        QCOMPARE(error->value_or(QString()), QStringLiteral("No window"));
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(m_levels.changes.isEmpty());
    }

    // The home folder is the user's own from the user database, whatever
    // $HOME says.
    void homeIsTheUsersOwn()
    {
        const passwd* user = ::getpwuid(::getuid());
        QVERIFY(user && user->pw_dir);
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", "/nonexistent/home");
        auto tab = openTab(QStringLiteral("home"));
        QVERIFY(tab);
        expectCall(*tab, QStringLiteral("h"));
        tab->bridge()->homeDirectoryResult(QStringLiteral("h"));
        QTRY_COMPARE_WITH_TIMEOUT(settled(*tab, QStringLiteral("h")),
                                  compact({{"value", QJsonObject{{"home", QFile::decodeName(user->pw_dir)}}}}),
                                  pageTimeoutMs);
        qputenv("HOME", home);
    }

    // Listings reach the page: the standardised path with the entries and
    // the parent, or the errors for a relative and a missing path.
    void listingsReachThePage()
    {
        auto tab = openTab(QStringLiteral("lister"));
        QVERIFY(tab);
        const QString tree = m_tree.path();
        // Listings answer inside the plug-in's approved folders.
        FolderGrants::shared().save(tree);
        FolderGrants::shared().approve(QStringLiteral("lister"), tree);
        const QList<QPair<QString, QJsonObject>> calls{
            {tree + QStringLiteral("/pick/.././"),
             {{"value",
               QJsonObject{{"path", tree},
                           {"parent", QFileInfo(tree).path()},
                           {"entries", QJsonArray{QJsonObject{{"name", "pick"}, {"isDirectory", true}},
                                                  QJsonObject{{"name", "b.txt"}, {"isDirectory", false}}}}}}}},
            {QStringLiteral("pick"), {{"error", "Missing or non-absolute path"}}},
            {tree + QStringLiteral("/none"), {{"error", "Cannot read this folder: No such file or directory"}}},
        };
        for (int index = 0; index < calls.size(); ++index) {
            const QString id = QStringLiteral("l%1").arg(index);
            expectCall(*tab, id);
            tab->bridge()->listDirectory(QStringLiteral("files"), id, {{"path", calls[index].first}});
        }
        // The entries as the test compares them: name and kind.
        const QString brief = QStringLiteral(
            "(function(s) { if (s && s.value && s.value.entries) s.value.entries = s.value.entries.map("
            "function(e) { return {isDirectory: e.isDirectory, name: e.name}; }); return JSON.stringify(s || null); })");
        for (int index = 0; index < calls.size(); ++index) {
            const QString id = QStringLiteral("l%1").arg(index);
            QTRY_COMPARE_WITH_TIMEOUT(
                PluginPageTab::evaluate(*tab, brief + QStringLiteral("(settled[") + ScriptText::string(id) + QStringLiteral("])")),
                compact(calls[index].second), pageTimeoutMs);
        }
    }
};

ZX_TEST_MAIN(TestChooseFolder)
#include "TestChooseFolder.moc"
