/*
 * Drives a real page made by the shared fixture and reads the state of its widgets back. A setting
 * takes two steps to arrive: the value is written to UserDefaults, then SettingsChanged is posted
 * with the key, and the page rereads on the notification. Tests that need the page before it is on
 * screen call makePage(false). Results that may arrive after the triggering call are polled with
 * the QTRY macros, the others are compared at once.
 */
#include "ClipboardView/ClipboardPreviewState.h"
#include "ClipboardViewFixture.h"
#include "Kit/FullAreaButton.h"
#include "Kit/SystemColors.h"
#include "TestMain.h"

#include <QLabel>
#include <QLineEdit>
#include "Kit/FavoritesTableView.h"
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>

// The Clipboard page's frame: its view tree as it first shows, the fonts
// from the settings, the divider, the manager and the store telling it of
// changes, and the reset each time the page appears.
class TestClipboardViewController : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    static void storeSize(const QString& key, const QVariant& value)
    {
        // An invalid variant stands for a setting that was never stored, so the key is removed
        // instead of being given an empty value.
        if (value.isValid())
            UserDefaults::shared().set(key, value);
        else
            UserDefaults::shared().remove(key);
    }

private slots:
    // QtTest calls init and cleanup around each test and also around each data row, so a row
    // starts with a fresh page setup.
    void init() { startPage(); }
    void cleanup() { endPage(); }

    void firstDisplayShowsRecentActiveAndTheRestAtRest()
    {
        ClipboardViewController& view = makePage();
        QCOMPARE(view.searchField->placeholderText(), QStringLiteral("Type to search..."));
        // The highlight needs both parts: the palette holds the colour, but a plain widget paints
        // it just when autoFillBackground is on. The resting tab is therefore recognised by the
        // flag alone.
        QCOMPARE(view.recentTab->palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(view.recentTab->autoFillBackground());
        QVERIFY(!view.favoritesTab->autoFillBackground());
        QCOMPARE(view.recentButton->palette().color(QPalette::ButtonText), SystemColors::label());
        QCOMPARE(view.favoritesButton->palette().color(QPalette::ButtonText), SystemColors::secondaryLabel());
        QCOMPARE(view.recentButton->font().weight(), QFont::Medium);
        QCOMPARE(view.favoritesButton->font().weight(), QFont::Normal);
        // isVisible is true just when the widget and its ancestors are shown, so these checks need
        // a page that is already on screen.
        QVERIFY(!view.toolbarShareButton->isVisible());
        QVERIFY(!view.previewImageView->isVisible());
        QVERIFY(!view.audioLevelContainer->isVisible());
        QCOMPARE(view.audioLevelBars.size(), size_t(5));
        QVERIFY(view.micButton->isVisible());
        QCOMPARE(view.micButton->accessibleName(), QStringLiteral("Record"));
        QCOMPARE(view.statusLabel->text(), QStringLiteral("0 items"));
        QVERIFY(view.previewTextView->isVisible());
    }

    // Values that are missing, not positive or not numeric fall back to 14. A double is accepted,
    // 16.0 giving 16, and a huge value is cut to the page's own maximum.
    void previewFontFollowsTheSetting_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("absent") << QVariant() << 14;
        QTest::newRow("zero") << QVariant(qint64(0)) << 14;
        QTest::newRow("negative") << QVariant(qint64(-3)) << 14;
        QTest::newRow("integer") << QVariant(qint64(20)) << 20;
        QTest::newRow("double") << QVariant(16.0) << 16;
        QTest::newRow("absurd") << QVariant(qint64(10000)) << ClipboardViewController::maximumPreviewFontSize;
        QTest::newRow("text") << QVariant(QStringLiteral("big")) << 14;
    }
    void previewFontFollowsTheSetting()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, expected);
        // Stored before the page is made, so the first comparison covers the size read while the
        // page is set up.
        storeSize(QStringLiteral("previewFontSize"), stored);
        ClipboardViewController& view = makePage(false);
        QCOMPARE(view.previewTextView->font().pixelSize(), expected);
        // Either the requested font or the one the system resolved it to may report fixed pitch;
        // platforms differ in which of them does.
        QVERIFY(view.previewTextView->font().fixedPitch() || QFontInfo(view.previewTextView->font()).fixedPitch());

        // The same rule when the settings page reports a change.
        UserDefaults::shared().set(QStringLiteral("previewFontSize"), qint64(30));
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), {{"key", "previewFontSize"}});
        QCOMPARE(view.previewTextView->font().pixelSize(), 30);
        storeSize(QStringLiteral("previewFontSize"), stored);
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), {{"key", "previewFontSize"}});
        QCOMPARE(view.previewTextView->font().pixelSize(), expected);
    }

    void otherSettingsLeaveThePreviewFontAlone_data()
    {
        QTest::addColumn<QVariantMap>("userInfo");
        QTest::newRow("list size") << QVariantMap{{"key", "listFontSize"}};
        QTest::newRow("other key") << QVariantMap{{"key", "selectionColor"}};
        QTest::newRow("no key") << QVariantMap{};
        // The payload is loosely typed, so a key that is a number must be ignored like an unknown
        // one.
        QTest::newRow("key not text") << QVariantMap{{"key", 7}};
    }
    void otherSettingsLeaveThePreviewFontAlone()
    {
        QFETCH(QVariantMap, userInfo);
        ClipboardViewController& view = makePage();
        // A different size is stored but not announced under its own key. If the page reread it on
        // any notification, the font would be 25 instead of 14.
        UserDefaults::shared().set(QStringLiteral("previewFontSize"), qint64(25));
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), userInfo);
        QCOMPARE(view.previewTextView->font().pixelSize(), 14);
    }

    void listFontSizeRedrawsTheRows()
    {
        addTexts({QStringLiteral("a row")});
        ClipboardViewController& view = makePage();
        // The row height before the change is the yardstick: a list font of 30 must leave the
        // height as it was, and the preview font too.
        const int before = view.tableView->sizeHintForRow(0);
        UserDefaults::shared().set(QStringLiteral("listFontSize"), qint64(30));
        NotificationCenter::shared().post(QStringLiteral("SettingsChanged"), {{"key", "listFontSize"}});
        QCOMPARE(view.tableView->sizeHintForRow(0), before);
        QCOMPARE(view.previewTextView->font().pixelSize(), 14);
    }

    void dividerStartsAt600AndKeepsBothPanesUsable()
    {
        ClipboardViewController& view = makePage();
        // The divider may be placed some time after the page is shown, hence the polling.
        QTRY_COMPARE(view.splitView->sizes().value(0), ClipboardPreviewState::initialDividerPosition);
        // Dragging to either edge stops 300 from the left and 200 from the right.
        view.splitView->setSizes({10, 2000});
        QCOMPARE(view.splitView->sizes().value(0), ClipboardPreviewState::minimumListWidth);
        view.splitView->setSizes({2000, 10});
        QCOMPARE(view.splitView->sizes().value(1), ClipboardPreviewState::minimumPreviewWidth);
        // A collapsible pane could be dragged to zero in spite of its minimum width.
        QVERIFY(!view.splitView->childrenCollapsible());
    }

    // A page made while its window is hidden, as at a first launch (the
    // main window waits behind the setup window), still has its divider at
    // 600 when the window is later shown wide.
    void dividerStartsAt600WhenThePageIsShownLater()
    {
        ClipboardViewController& view = makePage(false);
        // Lets work queued while the page was being made run while it is still hidden, so a
        // divider placed too early, at a small width, would be caught below.
        QTest::qWait(0);
        TestEnvironment::drainMainQueue(50);
        view.resize(1920, 1024);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(view.splitView->sizes().value(0), ClipboardPreviewState::initialDividerPosition);
        // Both panes and the handle fill the splitter exactly, which shows that the sizes belong
        // to the new, wide layout.
        QCOMPARE(view.splitView->sizes().value(0) + view.splitView->sizes().value(1) + view.splitView->handleWidth(),
                 view.splitView->width());
    }

    void storeCountIsObservedAndFollowsNewCopies()
    {
        addTexts({QStringLiteral("one"), QStringLiteral("two")});
        ClipboardViewController& view = makePage();
        settlePage();
        // The count is an optional, so a page that has not heard from the store yet is distinct
        // from one that was told zero.
        QTRY_COMPARE(view.observedItemCount, std::optional<qint64>(2));
        // A copy from another application reaches the store, whose new count
        // reaches the page.
        m_manager->addItem(QStringLiteral("three"), ClipboardItemType::text);
        settlePage();
        QTRY_COMPARE(view.observedItemCount, std::optional<qint64>(3));
    }

    void pageIsTheManagersDelegateWhileItLives()
    {
        makePage(false);
        // QCOMPARE needs equal types on both sides, and the cast also adjusts the pointer to the
        // delegate base of the page.
        QCOMPARE(m_manager->delegate, static_cast<ClipboardManagerDelegate*>(page.get()));
        // Destroying the page must clear the manager's raw pointer to it; otherwise the copy added
        // below would call into a dead object.
        page.reset();
        QCOMPARE(m_manager->delegate, nullptr);
        // The manager goes on without a page.
        m_manager->addItem(QStringLiteral("after the page"), ClipboardItemType::text);
        // Waiting here keeps callbacks from the manager's pending work inside this test.
        settle(*m_manager);
    }

    void appearingEmptiesTheSearchAndFocusesIt()
    {
        ClipboardViewController& view = makePage();
        // A widget gets keyboard focus just in an active window, so activation is awaited before
        // focus is checked.
        QVERIFY(QTest::qWaitForWindowActive(&view, ZX_TRY_TIMEOUT_MS));
        QTRY_VERIFY(view.searchField->hasFocus());
        view.searchField->setText(QStringLiteral("left over"));
        // Moves the focus away, so that finding it on the search field later proves that appearing
        // put it there.
        view.nameField->setFocus();
        view.hide();
        view.show();
        QCOMPARE(view.searchField->text(), QString());
        // The window's own activation is the window manager's; the page
        // leaves the search field as the window's focus.
        QCOMPARE(view.focusWidget(), view.searchField);
    }
};

// The moc include below must follow the class, which is declared with Q_OBJECT in this source
// file.
ZX_TEST_MAIN(TestClipboardViewController)
#include "TestClipboardViewController.moc"
