/*
 * Checks the menu bar, the status item and the commands behind them, for the most part by building
 * an AppDelegate inside the test and comparing its menus, its alerts or a text field with literal
 * expectations. A ScriptedAlerts object answers alerts by button index, so a command that asks
 * runs straight through and its question can be read afterwards. The last two tests clear the
 * responder instead and quit while a real modal alert is open. The clipboard history is shared by
 * the whole run, so texts put into it have to be told apart by their wording. The quit tests
 * depend on their place at the end.
 */
#include "Clipboard/ClipboardManager.h"
#include "Platform/AlertPresenter.h"
#include "Platform/StatusItem.h"
#include "Platform/StatusItemIcon.h"
#include "Shell/AppDelegate.h"
#include "Shell/AppMenus.h"
#include "Shell/EditCommands.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWorkspace.h"
#include "TestFiles.h"
#include "HistoryTexts.h"
#include "ModalRuns.h"
#include "ScriptedAlerts.h"
#include "TestMain.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// A menu as text: "title|shortcut" per entry, "---" per separator.
QStringList entries(const QMenu* menu)
{
    QStringList lines;
    // An action without a shortcut gives an empty key string, so its line ends in a bare bar:
    // "Delete|" in the Edit menu, against "Copy|Ctrl+C".
    for (const QAction* action : menu->actions())
        lines << (action->isSeparator() ? QStringLiteral("---")
                                        : action->text() + '|' + action->shortcut().toString());
    return lines;
}

// Compares whole titles, so an ellipsis or the hot key in brackets has to be part of the search
// text. The first match wins, and null comes back when no title fits; callers that trigger the
// result directly rely on the entry being there.
QAction* entry(const QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

// Counts top-level items from 0. An index past the last item gives null instead of reading beyond
// the list, and an item without a menu gives null as well, so the caller's own check reports both
// cases.
QMenu* submenu(const QMenuBar* bar, int index)
{
    const QList<QAction*> items = bar->actions();
    return index < items.size() ? items[index]->menu() : nullptr;
}

void addTexts(const QStringList& texts, const QString& favorite = {})
{
    ClipboardManager& manager = ClipboardManager::shared();
    for (const QString& text : texts) {
        // The front of the snapshot is taken to be the item just added, so the favorite has to be
        // marked inside the loop, before the next text takes its place there.
        manager.addItem(text, ClipboardItemType::text);
        if (text == favorite)
            manager.addToFavorites(manager.historySnapshot().front());
    }
    // Waits for the queued writes, so that a test starts from a history in which these texts have
    // already arrived.
    manager.drainWrites();
}
} // namespace

// Qt Test runs the private slots in the order they are declared, which is what keeps the quitting
// tests last. A new test belongs above them.
class TestMenus : public QObject {
    Q_OBJECT

private slots:
    // ---- menu layout ----------------------------------------------------------

    void menuLayout_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("application") << "application" << ""
                                     << QStringList{"About Zephraxis|", "Check for Updates...|", "---",
                                                    "Quit Zephraxis|Ctrl+Q"};
        QTest::newRow("edit") << "edit"
                              << "Edit"
                              << QStringList{"Undo|Ctrl+Z", "Redo|Ctrl+Shift+Z", "---",       "Cut|Ctrl+X",
                                             "Copy|Ctrl+C", "Paste|Ctrl+V",      "Delete|",   "---",
                                             "Select All|Ctrl+A"};
        // The %1 stays open in this row, since the hot key's description can only be asked of a
        // delegate, and the data function has none. The test fills it in.
        QTest::newRow("status") << "status" << ""
                                << QStringList{"Show Clipboard (%1)|", "---", "Settings...|", "Setup Permissions|",
                                               "---", "Clear History|", "---", "Quit|Ctrl+Q"};
    }

    void menuLayout()
    {
        QFETCH(QString, menu);
        QFETCH(QString, title);
        QFETCH(QStringList, expected);
        AppDelegate delegate;
        delegate.setupMainMenu();
        delegate.setupStatusItem();

        QVERIFY(delegate.mainMenu);
        // The bar has no parent and is not shown: it is there to hold the actions, and the
        // delegate does not place it in a window by itself.
        QCOMPARE(delegate.mainMenu->parent(), nullptr);
        QVERIFY(!delegate.mainMenu->isVisible());
        QCOMPARE(delegate.mainMenu->actions().size(), 2);
        // Item 0 is the application menu and item 1 the Edit menu; a row with another name falls
        // through to the status item's menu.
        QMenu* shown = menu == "application" ? submenu(delegate.mainMenu, 0)
                       : menu == "edit"      ? submenu(delegate.mainMenu, 1)
                                             : delegate.statusItem->menu();
        QVERIFY(shown);
        QCOMPARE(shown->title(), title);
        // Only the first status entry has a placeholder, so the other two menus are compared
        // exactly as written in their rows.
        if (menu == "status")
            expected[0] = expected[0].arg(delegate.describeHotkey());
        QCOMPARE(entries(shown), expected);
        // The main window carries these actions; their shortcuts work there.
        for (const QAction* action : shown->actions())
            QCOMPARE(action->shortcutContext(), Qt::WindowShortcut);
    }

    // ---- what each entry runs ---------------------------------------------

    void entriesRunTheirCommands_data()
    {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("command");
        QTest::newRow("about") << "main" << "About Zephraxis" << "showAbout";
        QTest::newRow("updates") << "main" << "Check for Updates..." << "checkForUpdates";
        QTest::newRow("quit (main)") << "main" << "Quit Zephraxis" << "quit";
        // The sign in brackets is the hot key text that the test itself passes to
        // createStatusMenu, so this row does not depend on a configured key.
        QTest::newRow("show clipboard") << "status" << "Show Clipboard (§)" << "toggleWindow";
        QTest::newRow("settings") << "status" << "Settings..." << "showSettings";
        QTest::newRow("permissions") << "status" << "Setup Permissions" << "showPermissions";
        QTest::newRow("clear") << "status" << "Clear History" << "clearHistory";
        QTest::newRow("quit (status)") << "status" << "Quit" << "quit";
    }

    void entriesRunTheirCommands()
    {
        QFETCH(QString, menu);
        QFETCH(QString, title);
        QFETCH(QString, command);
        QStringList ran;
        // Makes one callback per command. The name is captured by value because the callback
        // outlives the call that made it; the list is captured by reference so that all callbacks
        // write to the same one.
        const auto record = [&ran](const QString& name) { return [&ran, name] { ran << name; }; };
        // The callbacks are handed over by position and all have the same type, so two swapped
        // ones would still compile. The rows, which pair a title with a command name, are what
        // would notice.
        std::unique_ptr<QMenuBar> bar(AppMenus::createMainMenu(
            {record("showAbout"), record("checkForUpdates"), record("quit")}));
        std::unique_ptr<QMenu> status(AppMenus::createStatusMenu(
            QStringLiteral("§"), {record("toggleWindow"), record("showSettings"), record("showPermissions"),
                                  record("clearHistory"), record("quit")}));

        QAction* action = entry(menu == "main" ? submenu(bar.get(), 0) : status.get(), title);
        QVERIFY(action);
        action->trigger();
        // Comparing the whole list shows that the command ran once and that no other command ran
        // along with it.
        QCOMPARE(ran, QStringList{command});
    }

    // The first entry names the hot key as loaded when the item was made.
    void statusTitleIsNamedOnce()
    {
        AppDelegate delegate;
        delegate.setupStatusItem();
        // Taken before the two hot key fields are zeroed. The menu text must still equal it
        // afterwards, which would fail if the title were worked out anew from the fields.
        const QString expected = "Show Clipboard (" + delegate.describeHotkey() + ")";
        delegate.currentHotkey = 0;
        delegate.currentModifiers = 0;
        QCOMPARE(delegate.statusItem->menu()->actions().first()->text(), expected);
        QCOMPARE(delegate.statusItem->title(), QStringLiteral(u"\U0001F4CB"));
    }

    void statusEntriesReachTheDelegate()
    {
        AppDelegate delegate;
        delegate.setupStatusItem();
        // Answer 0 is the alert's Cancel button, so the entry is followed as far as the question
        // and the history stays as it is for the tests that come later.
        ScriptedAlerts alerts({0});
        entry(delegate.statusItem->menu(), "Clear History")->trigger();
        QCOMPARE(alerts.titles(), QStringList{"Clear Clipboard History?"});
    }

    // ---- the status item --------------------------------------------------

    void statusItemWithoutTray()
    {
        StatusItem item;
        item.setTitle(QStringLiteral(u"\U0001F4CB"));
        QVERIFY(!item.isVisibleInTray());
        QSignalSpy clicked(&item, &StatusItem::clicked);

        // With no menu set, a click is reported through the signal. Once a menu is set, the same
        // click opens it instead, which is why the count is still 1 after the second click.
        item.performClick();
        QCOMPARE(clicked.count(), 1);

        QMenu menu;
        menu.addAction(QStringLiteral("entry"));
        item.setMenu(&menu);
        QCOMPARE(item.menu(), &menu);
        item.performClick();
        // Retried, so the menu may also appear after performClick has returned.
        QTRY_VERIFY(menu.isVisible());
        QCOMPARE(clicked.count(), 1);
        menu.close();
    }

    void statusIcon_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("size");
        QTest::addColumn<qreal>("ratio");
        // The size is in logical pixels and the ratio is the screen's scale, so both whole and
        // fractional scales are covered, and a plain letter beside the pictograph.
        QTest::newRow("pictograph 22@1") << QStringLiteral(u"\U0001F4CB") << 22 << 1.0;
        QTest::newRow("pictograph 22@2") << QStringLiteral(u"\U0001F4CB") << 22 << 2.0;
        QTest::newRow("pictograph 16@1.5") << QStringLiteral(u"\U0001F4CB") << 16 << 1.5;
        QTest::newRow("letter 22@2") << QStringLiteral("Z") << 22 << 2.0;
    }

    void statusIcon()
    {
        QFETCH(QString, title);
        QFETCH(int, size);
        QFETCH(qreal, ratio);
        const QPixmap pixmap = StatusItemIcon::pixmap(title, size, ratio);
        QCOMPARE(pixmap.devicePixelRatio(), ratio);
        // The bitmap is measured in device pixels: 16 at ratio 1.5 gives 24 x 24, and 22 at ratio
        // 2 gives 44 x 44.
        QCOMPARE(pixmap.size(), QSize(qRound(size * ratio), qRound(size * ratio)));
        const QImage image = pixmap.toImage();
        // The bottom left corner has to be fully transparent, so that the panel shows through
        // around the glyph.
        QCOMPARE(qAlpha(image.pixel(0, image.height() - 1)), 0);
        // Counts pixels with an alpha above 200, which leaves out the faint ones at smoothed
        // edges. For 44 x 44 there are 1936 pixels, so more than 96 of them must be this solid;
        // for 22 x 22 it is more than 24 of 484.
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) > 200;
        // Something is drawn, and not a filled square.
        QVERIFY2(opaque > image.width() * image.height() / 20, qPrintable(QString::number(opaque)));
        QVERIFY(opaque < image.width() * image.height());
        QVERIFY(!StatusItemIcon::icon(title, ratio).availableSizes().isEmpty());
    }

    void fontsCanRender()
    {
        QVERIFY(StatusItemIcon::fontsCanRender(QStringLiteral("Zephraxis")));
        // A private-use character no font here has.
        QVERIFY(!StatusItemIcon::fontsCanRender(QStringLiteral(u"\U000F0001")));
    }

    // ---- commands ---------------------------------------------------------

    void clearHistory_data()
    {
        // The answer is a button index: 0 is Cancel and 1 is Clear History. The texts left are
        // given without the row's tag, which the test adds.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("cancel") << 0 << QStringList{"one", "two", "kept"};
        QTest::newRow("clear history") << 1 << QStringList{"kept"};
    }

    void clearHistory()
    {
        QFETCH(int, answer);
        QFETCH(QStringList, left);
        const QString tag = QTest::currentDataTag();
        // Puts the row's tag before each text, as in "cancel: one". The second row therefore
        // cannot mistake what the first left in the shared history for its own. The list is taken
        // by value, so the caller's stays unchanged.
        const auto tagged = [&tag](QStringList texts) {
            for (QString& text : texts)
                text = tag + ": " + text;
            return texts;
        };
        // The favorite goes in first and is thus the oldest of the three, so it cannot survive
        // merely by being the newest item.
        addTexts(tagged({"kept", "one", "two"}), tag + ": kept");
        AppDelegate delegate;
        ScriptedAlerts alerts({answer});

        delegate.clearAllHistory();

        QCOMPARE(alerts.asked.size(), 1);
        const AlertPresenter::Alert& alert = alerts.asked.first();
        QCOMPARE(alert.title, "Clear Clipboard History?");
        QCOMPARE(alert.informativeText, "This will permanently delete all clipboard history. Your favorites and "
                                        "saved images will be preserved.");
        QCOMPARE(alert.style, AlertPresenter::Style::Warning);
        QCOMPARE(alert.buttons, (QStringList{"Cancel", "Clear History"}));
        // Cancel is named as the button for closing the alert without a choice, so Escape does not
        // lead to the deletion.
        QCOMPARE(alert.cancelButton, std::optional<int>(0));
        const QStringList texts = allHistoryTexts();
        // Checks both directions: a text must be present exactly when the row lists it. The slice
        // drops the tag and the two characters ": " after it, so "cancel: one" loses 6 + 2
        // characters and is looked up as "one".
        for (const QString& text : tagged({"one", "two", "kept"}))
            QCOMPARE(texts.contains(text), left.contains(text.mid(tag.size() + 2)));
    }

    void about_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("expected");
        QTest::newRow("version") << "1.2.3" << "Version 1.2.3 (?)";
        QTest::newRow("none") << "" << "Version ? (?)";
    }

    // This build defines no build number, so it reads "?".
    void about()
    {
        QFETCH(QString, version);
        QFETCH(QString, expected);
        // The version belongs to the whole application. It is cleared again before the first
        // comparison, because a failing comparison returns at once and would leave it set for
        // later tests.
        QCoreApplication::setApplicationVersion(version);
        AppDelegate delegate;
        ScriptedAlerts alerts;
        delegate.showAbout();
        QCoreApplication::setApplicationVersion({});
        QCOMPARE(alerts.asked.size(), 1);
        QCOMPARE(alerts.asked[0].title, "Zephraxis");
        QCOMPARE(alerts.asked[0].informativeText, expected);
        QCOMPARE(alerts.asked[0].style, AlertPresenter::Style::Informational);
        // A plain note may name one button or leave the list empty; more than one would make it a
        // question.
        QVERIFY(alerts.asked[0].buttons.size() <= 1);
    }

    void accessibility_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("answer");
        QTest::newRow("trusted") << true << 0;
        // No settings pane to open here: the alert only says why.
        QTest::newRow("untrusted, OK") << false << 0;
        QTest::newRow("untrusted, Escape") << false << int(AlertPresenter::dismissed);
    }

    void accessibility()
    {
        QFETCH(bool, trusted);
        QFETCH(int, answer);
        // The recorders are declared before the delegate. They exist when it is built and, as
        // locals are destroyed in reverse order, are still there when it goes away.
        RecordingPasteSynthesizer synthesizer;
        synthesizer.available = trusted;
        RecordingWorkspace workspace;
        ScriptedAlerts alerts({answer});
        AppDelegate delegate;
        // The log keeps growing through the run and each row writes the same line, so only the
        // text added after this length is searched.
        const qsizetype logSize = TestFiles::logText().size();

        delegate.resetAccessibilityPermission();

        QVERIFY(TestFiles::logText().mid(logSize).contains("Re-requesting accessibility permissions..."));
        QCOMPARE(alerts.asked.size(), 1);
        const AlertPresenter::Alert& alert = alerts.asked.first();
        QCOMPARE(alert.style, AlertPresenter::Style::Informational);
        if (trusted) {
            QCOMPARE(alert.title, "Accessibility Permission Active");
            QCOMPARE(alert.informativeText, "Quarvelline already has accessibility permission.\n\nThis enables "
                                            "paste simulation (Ctrl+V) when selecting clipboard items.");
            QCOMPARE(alert.buttons, QStringList{"OK"});
        } else {
            QCOMPARE(alert.title, "Automatic Paste Unavailable");
            QCOMPARE(alert.informativeText, "Automatic paste when selecting clipboard items needs the X server's "
                                            "XTest extension, which this display does not offer.\n\nThe global "
                                            "hotkey works without it.");
            QCOMPARE(alert.buttons, QStringList{"OK"});
        }
        // Holds for each row: neither the trusted note nor the refusal, however it is answered,
        // opens an address.
        QCOMPARE(workspace.openedURLs, QList<QUrl>{});
    }

    // ---- Edit menu --------------------------------------------------------

    void editRouting_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("undoFirst");
        QTest::addColumn<int>("selectionStart"); // -1: none
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<QString>("expectedSelection");
        QTest::addColumn<QString>("expectedClipboard");
        // Selecting from 6 in "hello world" takes the 11 - 6 = 5 characters of "world". Copy
        // leaves the text and the selection alone and changes only the clipboard.
        QTest::newRow("copy") << "Copy" << "hello world" << false << 6 << "hello world" << "world" << "world";
        QTest::newRow("cut") << "Cut" << "hello world" << false << 6 << "hello " << "" << "world";
        QTest::newRow("paste") << "Paste" << "hello world" << false << 6 << "hello board" << "" << "board";
        // Delete removes the same selection as Cut but must leave "board" on the clipboard; that
        // is the only difference between the two rows.
        QTest::newRow("delete") << "Delete" << "hello world" << false << 6 << "hello " << "" << "board";
        QTest::newRow("select all") << "Select All" << "hello world" << false << -1 << "hello world"
                                    << "hello world" << "board";
        // The typed word counts as one step, so a single Undo empties the field. The Redo row
        // first undoes directly on the field and then expects the menu entry to bring the whole
        // word back.
        QTest::newRow("undo") << "Undo" << "hello" << false << -1 << "" << "" << "board";
        QTest::newRow("redo") << "Redo" << "hello" << true << -1 << "hello" << "" << "board";
    }

    void editRouting()
    {
        QFETCH(QString, title);
        QFETCH(QString, typed);
        QFETCH(bool, undoFirst);
        QFETCH(int, selectionStart);
        QFETCH(QString, expectedText);
        QFETCH(QString, expectedSelection);
        QFETCH(QString, expectedClipboard);
        AppDelegate delegate;
        delegate.setupMainMenu();
        QWidget window;
        auto* field = new QLineEdit(&window);
        new QVBoxLayout(&window);
        window.layout()->addWidget(field);
        window.show();
        window.activateWindow();
        // The entries act on whatever has the keyboard focus, so the window must be active and the
        // field focused before an action is triggered. Without this wait a slow window manager
        // would make the command miss the field.
        QVERIFY(QTest::qWaitForWindowActive(&window, ZX_TRY_TIMEOUT_MS));
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), field);
        // A known text, so that an untouched clipboard ("board") can be told from one that Copy or
        // Cut has written ("world").
        QGuiApplication::clipboard()->setText(QStringLiteral("board"));
        // Typed as key events rather than with setText, which would clear the field's undo history
        // and leave Undo and Redo nothing to work on.
        QTest::keyClicks(field, typed);
        if (undoFirst)
            field->undo();
        if (selectionStart >= 0)
            field->setSelection(selectionStart, int(typed.size()) - selectionStart);

        QAction* action = entry(submenu(delegate.mainMenu, 1), title);
        QVERIFY(action);
        action->trigger();

        QCOMPARE(field->text(), expectedText);
        QCOMPARE(field->selectedText(), expectedSelection);
        QCOMPARE(QGuiApplication::clipboard()->text(), expectedClipboard);
    }

    void editCommandsWithoutATextField()
    {
        QWidget window;
        auto* button = new QPushButton(QStringLiteral("button"), &window);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window, ZX_TRY_TIMEOUT_MS));
        button->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), button);
        // A button has the focus but no text to edit, so the command reports that it did nothing.
        // The last check gives it no widget at all and expects the same answer.
        QVERIFY(!EditCommands::perform(EditCommands::Command::Copy));
        QVERIFY(!EditCommands::perform(EditCommands::Command::Undo));
        window.close();
        QVERIFY(!EditCommands::perform(EditCommands::Command::SelectAll, nullptr));
    }

    // ---- quit while a modal run is open -------------------------------------
    // These run the application's loop to its end, so they come last.

    void quitEndsModalRuns_data()
    {
        QTest::addColumn<int>("depth");
        QTest::newRow("one alert") << 1;
        QTest::newRow("a dialog over an alert") << 2;
    }

    void quitEndsModalRuns()
    {
        QFETCH(int, depth);
        AppDelegate delegate;
        QSignalSpy aboutToQuit(qApp, &QCoreApplication::aboutToQuit);
        QStringList returned;
        // Each run opens the next over itself; the innermost one asks to quit.
        std::function<void(int)> open = [&](int level) {
            // Each level has its own box on the stack, and exec() does not return before the
            // levels above it have ended.
            QMessageBox box(QMessageBox::Question, "Level", "Level", QMessageBox::Yes | QMessageBox::No);
            // The timer fires inside this box's own exec() loop, which is what stacks the runs.
            // With depth 2, level 1 opens level 2, level 2 asks to quit, and the returns are noted
            // as "2" and then "1".
            if (level < depth)
                QTimer::singleShot(0, &box, [&open, level] { open(level + 1); });
            else
                onceModal(&box, [&delegate](QWidget*) { delegate.quitApp(); });
            box.exec();
            returned << QString::number(level);
            // No button counts as clicked, so a caller cannot take the quit for a Yes or a No.
            QVERIFY(box.clickedButton() == nullptr);
        };
        // Queued, because the first box has to open from within the application's loop;
        // runUntilQuit starts that loop below.
        QTimer::singleShot(0, qApp, [&] { open(1); });

        QCOMPARE(runUntilQuit(), 0);
        QCOMPARE(aboutToQuit.count(), 1);
        // Both execs have returned by the time the loop ends, so no run is left hanging under the
        // quit.
        QCOMPARE(returned.size(), depth);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    // The alert's run is ended without an answer; quitting does not take
    // its close as the destructive "Clear History".
    void quitFromStatusMenuDuringClearAlert()
    {
        addTexts({"survives quit"});
        // Without a responder the alert opens as a real modal dialog, which is what the quit has
        // to interrupt.
        AlertPresenter::setResponder({});
        AppDelegate delegate;
        delegate.setupStatusItem();
        QSignalSpy aboutToQuit(qApp, &QCoreApplication::aboutToQuit);
        bool returned = false;
        QTimer::singleShot(0, qApp, [&] {
            // Set up before the command, because clearAllHistory does not return until its alert
            // has ended. Nothing after it could press Quit in time.
            onceModal(qApp, [&delegate](QWidget*) { entry(delegate.statusItem->menu(), "Quit")->trigger(); });
            delegate.clearAllHistory();
            returned = true;
        });

        QCOMPARE(runUntilQuit(), 0);
        // The command came back from its alert before the application's loop ended, instead of
        // being abandoned in the middle.
        QVERIFY(returned);
        QCOMPARE(aboutToQuit.count(), 1);
        QVERIFY(allHistoryTexts().contains("survives quit"));
    }

    // Likewise the note that automatic paste is unavailable: an alert ended
    // by the quit opens nothing.
    void quitDuringAccessibilityOfferOpensNothing()
    {
        AlertPresenter::setResponder({});
        RecordingWorkspace workspace;
        RecordingPasteSynthesizer synthesizer;
        // Without paste support the command takes the branch with the "Automatic Paste
        // Unavailable" alert, the one that the quit then ends.
        synthesizer.available = false;
        AppDelegate delegate;
        delegate.setupStatusItem();
        QTimer::singleShot(0, qApp, [&] {
            onceModal(qApp, [&delegate](QWidget*) { entry(delegate.statusItem->menu(), "Quit")->trigger(); });
            delegate.resetAccessibilityPermission();
        });

        QCOMPARE(runUntilQuit(), 0);
        QVERIFY(workspace.openedURLs.isEmpty());
    }
};

ZX_TEST_MAIN(TestMenus)
#include "TestMenus.moc"
