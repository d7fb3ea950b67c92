#include "LogMark.h"
#include "MainWindow/DraggableTabButton.h"
#include "MainWindow/MainTabViewControllerV2.h"
#include "MainWindow/StripButton.h"
#include "MainWindow/TabBarScrollView.h"
#include "Platform/UserDefaults.h"
#include "PluginPages/PluginHostViewController.h"
#include "Plugins/PluginManager.h"
#include "Kit/KeyableWindow.h"
#include "ShownMainWindow.h"
#include "TestMain.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <memory>

// Plug-in tabs as the window finds them: the installed plug-ins' manifests
// (written where the plug-in manager reads them at its first use), one
// switched off, the stored tab order's second pass, a plug-in uninstalled
// while its tab or one before the selected tab is shown, moves, and a strip
// with thirty plug-in tabs of an enormous name.
class TestMainWindowPlugins : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyableWindow> m_window;
    MainTabViewControllerV2* m_tabs = nullptr;
    // The tabs right after construction, before any main-queue turn.
    QStringList m_beforeFirstTurn;

    static QJsonObject manifest(const QString& id, const QString& name, const QJsonArray& capturesKeys = {})
    {
        QJsonObject object{{"id", id},           {"name", name}, {"version", "1.0"},
                           {"description", "d"}, {"author", "a"}, {"entry", "index.html"},
                           {"permissions", QJsonArray{}}};
        if (!capturesKeys.isEmpty())
            object.insert("capturesKeys", capturesKeys);
        return object;
    }

    void showWindow(QSize size = QSize(1200, 700)) { ShownMainWindow::show(m_window, m_tabs, size, &m_beforeFirstTurn); }

    QStringList identifiers() const { return ShownMainWindow::identifiers(m_tabs); }

    void verifyInvariants() const { ShownMainWindow::verifyInvariants(m_tabs); }

    QWidget* pageOf(const QString& identifier) const
    {
        for (const TabItem& item : m_tabs->tabItems) {
            if (item.identifier == identifier)
                return item.viewController;
        }
        return nullptr;
    }

    void select(const QString& identifier)
    {
        const int position = int(identifiers().indexOf(identifier));
        QTest::mouseClick(m_tabs->tabButtons[position], Qt::LeftButton, {}, m_tabs->tabButtons[position]->rect().center());
        QCOMPARE(m_tabs->selectedTabIndex, position);
    }

private slots:
    void initTestCase()
    {
        // Before the manager's first use, as an earlier run left them.
        const QString directory = PluginManager::pluginsDirectory();
        for (const QString& id : {"alpha", "beta"})
            QVERIFY(QDir().mkpath(directory + "/" + id));
        const QJsonArray installed{manifest("alpha", "Alpha", QJsonArray{"escape"}), manifest("beta", "Beta")};
        QFile file(directory + "/installed.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(installed).toJson());
        file.close();
        QCOMPARE(PluginManager::shared().installedManifests().size(), 2);
    }

    void init()
    {
        UserDefaults::shared().resetForTesting();
    }

    void cleanup()
    {
        m_window.reset();
        m_tabs = nullptr;
        TestEnvironment::drainMainQueue();
    }

    void pluginTabsComeOneTurnLater_data()
    {
        QTest::addColumn<bool>("betaEnabled");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("log");

        QTest::newRow("both enabled") << true
                                      << QStringList{"clipboard", "images", "voice", "plugin-alpha", "plugin-beta", "new"}
                                      << QStringList{"Added plugin tab: Alpha at index 3", "Added plugin tab: Beta at index 4",
                                                     "Loaded 2 of 2 installed plugin(s)"};
        QTest::newRow("beta switched off") << false
                                           << QStringList{"clipboard", "images", "voice", "plugin-alpha", "new"}
                                           << QStringList{"Added plugin tab: Alpha at index 3",
                                                          "Loaded 1 of 2 installed plugin(s)"};
    }
    void pluginTabsComeOneTurnLater()
    {
        QFETCH(bool, betaEnabled);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, log);

        if (!betaEnabled)
            UserDefaults::shared().set("plugin.beta.enabled", false);
        LogMark mark;
        showWindow();
        QCOMPARE(m_beforeFirstTurn, (QStringList{"clipboard", "images", "voice", "new"}));
        QCOMPARE(identifiers(), expected);
        verifyInvariants();
        QStringList seen = mark.messages();
        seen.removeIf([](const QString& line) {
            return !line.startsWith("Added plugin") && !line.endsWith("installed plugin(s)");
        });
        // No stored order: the second pass applies nothing.
        QCOMPARE(seen, log);
        // Adding tabs does not store an order.
        QVERIFY(!UserDefaults::shared().contains("TabOrder"));
        auto* page = qobject_cast<PluginHostViewController*>(pageOf("plugin-alpha"));
        QVERIFY(page);
        QCOMPARE(page->pluginId(), QStringLiteral("alpha"));
        QCOMPARE(m_tabs->tabButtons[3]->width(), 120);
    }

    void selectedPluginCapturesKey()
    {
        showWindow();
        QVERIFY(!m_tabs->selectedPluginCapturesKey("escape"));
        select("plugin-alpha");
        QCOMPARE(m_tabs->tabView->currentWidget(), pageOf("plugin-alpha"));
        QVERIFY(m_tabs->selectedPluginCapturesKey("escape"));
        QVERIFY(!m_tabs->selectedPluginCapturesKey("enter"));
        select("plugin-beta");
        QVERIFY(!m_tabs->selectedPluginCapturesKey("escape"));
    }

    void storedOrderSecondPass()
    {
        UserDefaults::shared().set("TabOrder", QVariantList{"plugin-beta", "voice", "clipboard", "gone"});
        LogMark mark;
        showWindow();
        QCOMPARE(m_beforeFirstTurn, (QStringList{"voice", "clipboard", "images", "new"}));
        QCOMPARE(identifiers(), (QStringList{"plugin-beta", "voice", "clipboard", "images", "plugin-alpha", "new"}));
        verifyInvariants();
        QStringList seen = mark.messages();
        seen.removeIf([](const QString& line) { return !line.startsWith("Loaded tab order"); });
        QCOMPARE(seen, (QStringList{"Loaded tab order: [\"voice\", \"clipboard\"]",
                                    "Loaded tab order: [\"plugin-beta\", \"voice\", \"clipboard\"]"}));
        // The unknown id stays stored until the next save.
        QCOMPARE(UserDefaults::shared().array("TabOrder")->size(), 4);
        // The shell's show selects the first tab on the next turn, after the
        // plug-in tabs took their places: the first in the stored order.
        m_tabs->selectTab(0);
        QCOMPARE(m_tabs->tabView->currentWidget(), pageOf("plugin-beta"));
    }

    // Identifiers of the tabs, the one selected, the plug-in uninstalled;
    // then the tabs and the selected (and shown) tab.
    void uninstalled_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("settingsShown");
        QTest::addColumn<QString>("removed");
        QTest::addColumn<QString>("selectedAfter");

        QTest::newRow("a tab after the selected one") << "images" << false << "alpha" << "images";
        QTest::newRow("the tab before the selected one") << "plugin-beta" << false << "alpha" << "plugin-beta";
        QTest::newRow("the selected tab: the one now there") << "plugin-alpha" << false << "alpha" << "plugin-beta";
        QTest::newRow("the selected tab, last before +") << "plugin-beta" << false << "beta" << "plugin-alpha";
        QTest::newRow("the one before + while + is selected") << "new" << false << "beta" << "plugin-alpha";
        QTest::newRow("the selected tab while Settings shows") << "plugin-alpha" << true << "alpha" << "plugin-beta";
    }
    void uninstalled()
    {
        QFETCH(QString, selected);
        QFETCH(bool, settingsShown);
        QFETCH(QString, removed);
        QFETCH(QString, selectedAfter);

        showWindow();
        select(selected);
        if (settingsShown)
            QTest::mouseClick(m_tabs->settingsButton, Qt::LeftButton);
        QPointer<QWidget> page = pageOf("plugin-" + removed);
        LogMark mark;
        NotificationCenter::shared().post("PluginUninstalled", {{"pluginId", removed}});
        QVERIFY(!identifiers().contains("plugin-" + removed));
        verifyInvariants();
        QCOMPARE(m_tabs->tabItems[m_tabs->selectedTabIndex].identifier, selectedAfter);
        QCOMPARE(m_tabs->isSettingsActive, settingsShown);
        if (settingsShown) {
            QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->settingsTabViewItem());
        } else {
            QCOMPARE(m_tabs->tabView->currentWidget(), pageOf(selectedAfter));
            QVERIFY(m_tabs->tabItems[m_tabs->selectedTabIndex].isSelected);
            QVERIFY(m_tabs->tabButtons[m_tabs->selectedTabIndex]->hasExtendedBackground());
        }
        QCOMPARE(UserDefaults::shared().array("TabOrder").value_or(QVariantList{}).size(), identifiers().size() - 1);
        QVERIFY(mark.messages().contains("Removed plugin tab: " + removed));
        // The controller lets go of the page.
        QTRY_VERIFY(!page);
    }

    void uninstalledWithoutTabOrIdIsIgnored()
    {
        showWindow();
        const QStringList before = identifiers();
        NotificationCenter::shared().post("PluginUninstalled", {{"pluginId", "nobody"}});
        NotificationCenter::shared().post("PluginUninstalled", {{"pluginId", 7}});
        NotificationCenter::shared().post("PluginUninstalled", {});
        QCOMPARE(identifiers(), before);
        QVERIFY(!UserDefaults::shared().contains("TabOrder"));
    }

    void duplicateAddIsIgnored()
    {
        showWindow();
        const QStringList before = identifiers();
        m_tabs->addPluginTabInternal(PluginManager::shared().installedManifests().first());
        QCOMPARE(identifiers(), before);
    }

    void moveTab_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("selected");

        QTest::newRow("first past its neighbour")
            << 0 << 1 << QStringList{"images", "clipboard", "voice", "plugin-alpha", "plugin-beta", "new"} << 1;
        QTest::newRow("beyond +") << 1 << 9
                                  << QStringList{"clipboard", "voice", "plugin-alpha", "plugin-beta", "images", "new"} << 4;
        QTest::newRow("+ never moves") << 5 << 0
                                       << QStringList{"clipboard", "images", "voice", "plugin-alpha", "plugin-beta", "new"}
                                       << 0;
    }
    void moveTab()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QStringList, expected);
        QFETCH(int, selected);

        showWindow();
        QTest::mouseClick(m_tabs->settingsButton, Qt::LeftButton);
        const QList<DraggableTabButton*> before = m_tabs->tabButtons;
        m_tabs->moveTab(from, to);
        QCOMPARE(identifiers(), expected);
        verifyInvariants();
        QCOMPARE(m_tabs->selectedTabIndex, selected);
        if (from != 5) {
            // The moved tab is selected and Settings left; the order stored.
            QVERIFY(!m_tabs->isSettingsActive);
            QCOMPARE(m_tabs->tabView->currentWidget(), m_tabs->tabItems[selected].viewController.data());
            QStringList stored;
            for (const QVariant& id : UserDefaults::shared().array("TabOrder").value_or(QVariantList{}))
                stored << id.toString();
            QCOMPARE(stored, expected.mid(0, 5));
            // Moved, not made anew.
            QCOMPARE(m_tabs->tabButtons[selected], before[from]);
        } else {
            QVERIFY(m_tabs->isSettingsActive);
        }
    }

    // Thirty more plug-ins, one nameless, the others with an enormous name,
    // in a narrow window: each
    // tab keeps its width, the chevrons show, and Ctrl+number stays bounded.
    void thirtyPluginTabs()
    {
        showWindow(QSize(900, 600));
        const QString enormous = QString("An enormous plug-in name ").repeated(40);
        for (int number = 0; number < 30; ++number) {
            PluginManifest extra = PluginManager::shared().installedManifests().first();
            extra.id = QString("many%1").arg(number);
            // The first has no name at all.
            extra.name = number == 0 ? QString() : enormous + QString::number(number);
            m_tabs->addPluginTabInternal(extra);
        }
        TestEnvironment::drainMainQueue();
        QCOMPARE(m_tabs->tabItems.size(), 36);
        verifyInvariants();
        for (DraggableTabButton* button : m_tabs->tabButtons)
            QVERIFY(button->width() <= 120);
        QCOMPARE(m_tabs->tabButtons[5]->text(), QString());
        // An enormous title is elided: its first and last pixels' columns
        // show only the tab's background.
        const QImage tab = m_tabs->tabButtons[6]->grab().toImage();
        const qreal ratio = tab.devicePixelRatio();
        const QColor background = tab.pixelColor(0, 0);
        for (int x : {0, 1, 2, 3, 114, 115, 116, 117})
            for (int y = 0; y < 39; ++y)
                QCOMPARE(tab.pixelColor(int(x * ratio), int(y * ratio)), background);
        QVERIFY(m_tabs->leftChevron->isHidden());
        QVERIFY(!m_tabs->rightChevron->isHidden());

        m_tabs->scrollAnimationMs = 1;
        QTest::mouseClick(m_tabs->rightChevron, Qt::LeftButton);
        QTRY_COMPARE(m_tabs->tabClipScrollView->offset(), 120.0);
        QTRY_VERIFY(!m_tabs->leftChevron->isHidden());
        QTest::mouseClick(m_tabs->leftChevron, Qt::LeftButton);
        QTRY_COMPARE(m_tabs->tabClipScrollView->offset(), 0.0);
        QTRY_VERIFY(m_tabs->leftChevron->isHidden());

        // Selecting a tab out of view scrolls it in.
        m_tabs->selectTab(30);
        const qreal offset = m_tabs->tabClipScrollView->offset();
        QVERIFY(offset > 0);
        QVERIFY(30 * 120 >= offset && 31 * 120 <= offset + m_tabs->tabClipScrollView->visibleWidth());
        QTRY_VERIFY(!m_tabs->leftChevron->isHidden());

        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : m_window.get();
        QTest::keyClick(focus, Qt::Key_6, Qt::ControlModifier);
        QCOMPARE(m_tabs->selectedTabIndex, 5);
        QTest::keyClick(focus, Qt::Key_7, Qt::ControlModifier);
        QCOMPARE(m_tabs->selectedTabIndex, 5);
        QTest::keyClick(focus, Qt::Key_9, Qt::ControlModifier);
        QCOMPARE(m_tabs->selectedTabIndex, 5);
    }
};

ZX_TEST_MAIN(TestMainWindowPlugins)
#include "TestMainWindowPlugins.moc"
