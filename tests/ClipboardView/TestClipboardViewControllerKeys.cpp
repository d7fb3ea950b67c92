#include "ClipboardViewFixture.h"
#include "Kit/FullAreaButton.h"
#include "Kit/SystemColors.h"
#include "RecordingPasteSynthesizer.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "TestMain.h"

#include <QLineEdit>
#include "Kit/FavoritesTableView.h"
#include <QPlainTextEdit>
#include <QStackedWidget>

// The Clipboard page's keys in a main window of the shell: the page takes
// keys only while it is on show in the active window; Escape hides; the
// arrows walk between the search field, the filter buttons, the list and
// the preview; Return pastes the chosen row or rows back.
class TestClipboardViewControllerKeys : public QObject, private ClipboardViewFixture {
    Q_OBJECT

    // The shell's main window with the page and another page in a stack.
    struct Window {
        explicit Window(ClipboardViewFixture& fixture)
        {
            stack = new QStackedWidget;
            fixture.page = std::make_unique<ClipboardViewController>(*fixture.m_manager, *fixture.pool);
            fixture.page->searchDebounceTimer->intervalMs = 1;
            fixture.page->observationDebounceTimer->intervalMs = 1;
            other = new QLineEdit;
            stack->addWidget(fixture.page.get());
            stack->addWidget(other);
            main.setContentWidget(stack);
            main.resize(1000, 600);
            delegate.window = &main;
            delegate.pasteDelayIntervalMs = 0;
            page = fixture.page.get();
        }
        ~Window()
        {
            delegate.window = nullptr;
            // The fixture owns the page.
            stack->removeWidget(page);
            page->setParent(nullptr);
        }
        bool show()
        {
            main.show();
            return QTest::qWaitForWindowActive(&main, ZX_TRY_TIMEOUT_MS);
        }

        AppDelegate delegate;
        KeyableWindow main;
        QStackedWidget* stack = nullptr;
        QLineEdit* other = nullptr;
        ClipboardViewController* page = nullptr;
    };

    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        QVERIFY(target);
        QTest::keyClick(target, key, modifiers);
    }

private slots:
    void init() { startPage(); }
    void cleanup() { endPage(); }

    void escapeHidesOnlyWhileThePageIsOnShow()
    {
        Window window(*this);
        QVERIFY(window.show());
        window.stack->setCurrentWidget(window.other);
        window.other->setFocus();
        press(Qt::Key_Escape);
        QVERIFY(window.main.isVisible());

        window.stack->setCurrentWidget(window.page);
        window.page->searchField->setFocus();
        press(Qt::Key_Escape);
        QVERIFY(!window.main.isVisible());
    }

    void downFromSearchHighlightsTheActiveFilterThenRightSwitchesToFavorites()
    {
        Window window(*this);
        QVERIFY(window.show());
        QTRY_VERIFY(window.page->searchField->hasFocus());
        press(Qt::Key_Down);
        QVERIFY(window.page->recentButton->hasFocus());
        QCOMPARE(window.page->recentButton->palette().color(QPalette::ButtonText), SystemColors::systemBlue());
        press(Qt::Key_Right);
        QCOMPARE(window.page->activeListFilter(), ClipboardListFilter::favorites);
        QVERIFY(window.page->favoritesButton->hasFocus());
        QCOMPARE(window.page->favoritesButton->palette().color(QPalette::ButtonText), SystemColors::systemBlue());
        // Up leaves the buttons for the search field and takes the blue away.
        press(Qt::Key_Up);
        QVERIFY(window.page->searchField->hasFocus());
        QCOMPARE(window.page->favoritesButton->palette().color(QPalette::ButtonText), SystemColors::label());
    }

    void keysWithCommandOrOptionPassExceptSave()
    {
        Window window(*this);
        QVERIFY(window.show());
        QTRY_VERIFY(window.page->searchField->hasFocus());
        // Ctrl+Escape is not the page's: the window stays.
        press(Qt::Key_Escape, Qt::ControlModifier);
        QVERIFY(window.main.isVisible());
        press(Qt::Key_Escape, Qt::AltModifier);
        QVERIFY(window.main.isVisible());
    }
};

ZX_TEST_MAIN(TestClipboardViewControllerKeys)
#include "TestClipboardViewControllerKeys.moc"
