/*
 * Builds each page widget on its own, without a main window, and checks what the surrounding
 * window relies on. One table-driven test runs the same background check over eight pages, and a
 * template helper runs the same search field check for two of them. The remaining tests cover the
 * focus policy of the new tab page and the id and manifest the plug-in page hands back.
 */
#include "ClipboardView/ClipboardViewController.h"
#include "Images/ImagesViewController.h"
#include "PluginPages/NewTabViewController.h"
#include "PluginPages/PluginHostViewController.h"
#include "SettingsPages/CloudSyncViewController.h"
#include "SettingsPages/LogViewController.h"
#include "SettingsPages/SettingsViewController.h"
#include "TestMain.h"
#include "VoiceLibrary/VoiceManagerViewController.h"

#include <QLineEdit>
#include <memory>

// The pages the main window's tabs and buttons show, as the controller
// finds them: white, with a search field where the arrow keys expect one.
class TestTabPages : public QObject {
    Q_OBJECT

    template <typename Page>
    static void checkSearchField(const QString& placeholder = QStringLiteral("Search"))
    {
        Page page;
        QVERIFY(page.searchField);
        QVERIFY(page.isAncestorOf(page.searchField));
        QCOMPARE(page.searchField->placeholderText(), placeholder);
        page.resize(400, 300);
        page.show();
        // isVisible() is true only once the field's ancestors are shown too, so the page has to be
        // shown first.
        QVERIFY(page.searchField->isVisible());
    }

private slots:
    void pagesAreWhite_data()
    {
        // The rows are all built before the first one runs, so the table shares ownership of each
        // page with the test that fetches it.
        QTest::addColumn<std::shared_ptr<QWidget>>("page");
        QTest::newRow("Clipboard") << std::shared_ptr<QWidget>(new ClipboardViewController);
        QTest::newRow("Screenshots") << std::shared_ptr<QWidget>(new ImagesViewController);
        QTest::newRow("Voice") << std::shared_ptr<QWidget>(new VoiceManagerViewController);
        QTest::newRow("Settings") << std::shared_ptr<QWidget>(new SettingsViewController);
        QTest::newRow("Log") << std::shared_ptr<QWidget>(new LogViewController);
        QTest::newRow("account") << std::shared_ptr<QWidget>(new CloudSyncViewController);
        QTest::newRow("+") << std::shared_ptr<QWidget>(new NewTabViewController);
        QTest::newRow("plug-in") << std::shared_ptr<QWidget>(new PluginHostViewController(QStringLiteral("x"), {}));
    }
    void pagesAreWhite()
    {
        QFETCH(std::shared_ptr<QWidget>, page);
        // Both checks are needed: a child widget paints its palette's Window colour only when it
        // fills its own background.
        QVERIFY(page->autoFillBackground());
        QCOMPARE(page->palette().color(QPalette::Window), QColor(Qt::white));
    }

    void clipboardPageHasASearchField() { checkSearchField<ClipboardViewController>(QStringLiteral("Type to search...")); }
    void voicePageHasASearchField()
    {
        checkSearchField<VoiceManagerViewController>(QStringLiteral("Search voice recordings..."));
    }

    void newTabPageTakesTheFocusItself()
    {
        NewTabViewController page;
        QCOMPARE(page.focusPolicy(), Qt::StrongFocus);
        QVERIFY(page.tabController.isNull());
    }

    void pluginPageKeepsItsPlugin()
    {
        PluginManifest manifest;
        manifest.id = QStringLiteral("com.example.notes");
        manifest.name = QStringLiteral("Notes");
        PluginHostViewController page(QStringLiteral("com.example.notes"), manifest);
        QCOMPARE(page.pluginId(), QStringLiteral("com.example.notes"));
        // Compares the whole manifest, so a field left at its default here must come back
        // unchanged too.
        QCOMPARE(page.manifest(), manifest);
    }
};

ZX_TEST_MAIN(TestTabPages)
#include "TestTabPages.moc"
