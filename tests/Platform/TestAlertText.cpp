#include "Platform/AlertPresenter.h"
#include "TestMain.h"

#include <QAccessible>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

// An alert's words come partly from outside (a plug-in's names, a file's
// name): they are shown as written, never read as markup that could hide
// the rest of the alert.
class TestAlertText : public QObject {
    Q_OBJECT

    // What the alert's informative line shows, as assistive technology
    // reads it.
    static QString shownText(const AlertPresenter::Alert& alert)
    {
        QString shown;
        AlertPresenter::runModal(alert, [&](QWidget* window) {
            if (auto* label = window->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
                if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label))
                    shown = accessible->text(QAccessible::Name);
            }
            QTimer::singleShot(0, window, [window] { qobject_cast<QMessageBox*>(window)->done(0); });
        });
        return shown;
    }

private slots:
    void textIsShownAsWritten_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("a comment opened") << QStringLiteral("Read: <b>, x<!--\nRead and change: your notes");
        QTest::newRow("an entity") << QStringLiteral("<i>Read: a &amp; b</i>\nRead and change: your notes");
    }
    void textIsShownAsWritten()
    {
        QFETCH(QString, text);
        const QString shown = shownText({QStringLiteral("Allow?"), text});
        QVERIFY2(shown.contains(QStringLiteral("Read and change: your notes")), qPrintable(shown));
        QVERIFY2(shown.contains(text.section(QLatin1Char('\n'), 0, 0)), qPrintable(shown));
    }
};

ZX_TEST_MAIN(TestAlertText)
#include "TestAlertText.moc"
