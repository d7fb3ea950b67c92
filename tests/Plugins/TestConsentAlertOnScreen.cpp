// The consent alert as the user sees it, on a real 1920x1080 X11 screen:
// whatever a manifest lists (every list at its cap of 32 names of 128
// characters, names of line breaks from an older install, a name of line
// breaks, many kept folders), the whole alert, its request and both buttons
// are on the screen, and Return still means the default button.

#include "ModalRuns.h"
#include "Plugins/ScopeStore.h"
#include "TestMain.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace {

// Makes count distinct names of exactly length characters, provided the stem, number and dot fit
// in it. For "weather" and 128, the first is "weather0." (9 characters) followed by 119 times 'x'.
QStringList names(const QString& stem, qsizetype count, qsizetype length)
{
    QStringList list;
    for (qsizetype n = 0; n < count; ++n) {
        const QString start = stem + QString::number(n) + u'.';
        list << start + QString(length - start.size(), u'x');
    }
    return list;
}

// Gives the widget's rectangle in screen coordinates, so that a button inside the alert can be
// compared with the screen and with the alert's frame.
QRect globalRect(const QWidget* widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

} // namespace

// Lets the test table carry a manifest as a column; it has to stand at global scope, ahead of the
// first use.
Q_DECLARE_METATYPE(PluginManifest)

class TestConsentAlertOnScreen : public QObject {
    Q_OBJECT

private slots:
    void fitsTheScreen_data()
    {
        QTest::addColumn<PluginManifest>("manifest");
        QTest::addColumn<QStringList>("keptFolders");

        PluginManifest caps;
        caps.id = QStringLiteral("clock");
        caps.name = QStringLiteral("Clock");
        caps.version = QStringLiteral("1.0.0");
        caps.author = QStringLiteral("Someone");
        caps.entry = QStringLiteral("index.html");
        caps.permissions = QStringList{"clipboard", "images", "voice", "notes", "claude", "settings",
                                       "plugins",   "events", "files", "spanish", "helper"};
        // Fills the list up to the cap by repeating one name: the eleven different ones alone
        // would leave it short.
        while (caps.permissions.size() < PluginManifest::maximumTargetsPerList)
            caps.permissions << QStringLiteral("notes");
        caps.channels = ChannelPermissions{names("clock.own", 32, 128), names("weather", 32, 128), names("radio", 32, 128)};
        // Shows that this worst case passes validation, so it is a manifest the alert can really
        // be asked about.
        QVERIFY(caps.validate().isEmpty());
        QTest::newRow("every list at its caps") << caps << QStringList{};

        PluginManifest breaks = caps;
        breaks.permissions = {QStringLiteral("clipboard")};
        // Shown as they are, these names would take 31 x 127 = 3937 lines. Unlike the first row,
        // this one is not expected to validate.
        breaks.channels = ChannelPermissions{std::nullopt, std::nullopt, QStringList(31, QString(127, u'\n'))};
        QTest::newRow("names of line breaks, from an older install") << breaks << QStringList{};

        PluginManifest named = caps;
        // Strains both directions at once: 500 line breaks for the height and 5000 wide letters
        // for the width.
        named.name = QString(500, u'\n') + QStringLiteral("Clock") + QString(5000, u'W');
        QTest::newRow("a name of line breaks") << named << QStringList{};

        QTest::newRow("many kept folders") << caps << names("/home/someone/Photos/", 60, 300);
    }
    void fitsTheScreen()
    {
        QFETCH(PluginManifest, manifest);
        QFETCH(QStringList, keptFolders);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QCOMPARE(screen.size(), QSize(1920, 1080));

        // Filled in while the alert is open and checked after it has closed. The handler has to be
        // in place before askConsent(), which waits for an answer.
        QRect alert;
        QHash<QString, QRect> buttons;
        QString defaultButton;
        QObject context;
        onceModal(&context, [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            QVERIFY(QTest::qWaitForWindowExposed(box));
            // Sized and placed once shown; nothing moves it after.
            QTest::qWait(50);
            alert = box->frameGeometry();
            for (QAbstractButton* button : box->buttons()) {
                // A hidden button is left out, so the later look-up of its text fails for a
                // missing and for an invisible button alike.
                if (button->isVisible())
                    buttons.insert(button->text(), globalRect(button));
            }
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            // Comes last because the click ends the alert, and everything has to be measured
            // before that. The refusal is also what makes askConsent() return false below.
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QStringLiteral("Don't Allow"))
                    button->click();
            }
        });
        QVERIFY(!ScopeStore::askConsent(manifest, keptFolders));

        QVERIFY2(screen.contains(alert), qPrintable(QStringLiteral("alert at %1,%2 %3x%4")
                                                         .arg(alert.x())
                                                         .arg(alert.y())
                                                         .arg(alert.width())
                                                         .arg(alert.height())));
        QCOMPARE(QStringList(buttons.keys()).contains(QStringLiteral("Allow")), true);
        QCOMPARE(QStringList(buttons.keys()).contains(QStringLiteral("Don't Allow")), true);
        // Checks against the alert as well as the screen, since a button pushed past the alert's
        // edge could still lie within the screen.
        for (auto it = buttons.begin(); it != buttons.end(); ++it)
            QVERIFY2(screen.contains(it.value()) && alert.contains(it.value()), qPrintable(it.key()));
        QCOMPARE(defaultButton, QStringLiteral("Allow"));
    }
};

ZX_TEST_MAIN(TestConsentAlertOnScreen)
#include "TestConsentAlertOnScreen.moc"
