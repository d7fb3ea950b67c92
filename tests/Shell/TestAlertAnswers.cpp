#include "Clipboard/ClipboardManager.h"
#include "HistoryTexts.h"
#include "Logging/Logger.h"
#include "ModalRuns.h"
#include "Platform/AlertPresenter.h"
#include "Platform/UUIDString.h"
#include "Platform/UserDefaults.h"
#include "Plugins/ScopeStore.h"
#include "RecordingPasteSynthesizer.h"
#include "RecordingWorkspace.h"
#include "SettingsPages/LogViewController.h"
#include "Shell/AppDelegate.h"
#include "HelperLink/HelperClient.h"
#include "Shell/UpdateChecker.h"
#include "TestFiles.h"
#include "TestMain.h"
#include "VoiceCapture/VoicePersistence.h"
#include "VoiceLibrary/VoicePlayback.h"

#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

// The application's alerts whose choices destroy or change something, shown
// as real message boxes: Escape, closing the alert's window and a quit that
// ends its modal run all take the choice that changes nothing; only the
// alert's own button for it acts.
namespace {

const QString escapeKey = QStringLiteral("Escape");
const QString closeWindow = QStringLiteral("close");
const QString quitRun = QStringLiteral("quit");

// How the modal alert was answered, and what it showed.
struct Answered {
    QString title;
    QStringList buttons;
    bool stuck = false; // still up long after the answer
};

// Answers the next modal alert the way `how` says: a key, its window's
// close, the end of its modal run as quitting ends it, or a click on the
// button of that title.
void answerNextAlert(const QString& how, Answered& answered)
{
    onceModal(qApp, [how, &answered](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            answered.title = QStringLiteral("(not a message box)");
            modal->close();
            return;
        }
        answered.title = box->text();
        for (QAbstractButton* button : box->buttons())
            answered.buttons << button->text();
        if (how == escapeKey) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else if (how == closeWindow) {
            box->close();
        } else if (how == quitRun) {
            // What quitting does to a running alert (AppDelegate::quitApp).
            box->done(QDialog::Rejected);
        } else {
            for (QAbstractButton* button : box->buttons())
                if (button->text() == how)
                    button->click();
        }
        // An alert that ignores its answer would hold the test forever.
        QPointer<QMessageBox> still(box);
        QTimer::singleShot(ZX_TRY_TIMEOUT_MS, qApp, [still, &answered] {
            if (still && still->isVisible()) {
                answered.stuck = true;
                still->done(QDialog::Rejected);
            }
        });
    });
}

const UpdateChecker::Available offer{QStringLiteral("2.0.0"),
                                     QUrl(QStringLiteral("https://downloads.example.com/Zephraxis-2.0.0.zip")), {}};

} // namespace

class TestAlertAnswers : public QObject {
    Q_OBJECT

    // Each alert of the table: shows it through the code that asks it, and
    // tells what its answer changed ("" for nothing).
    QString clearHistory()
    {
        const QString text = QStringLiteral("history %1").arg(QTest::currentDataTag());
        ClipboardManager::shared().addItem(text, ClipboardItemType::text);
        ClipboardManager::shared().drainWrites();
        if (!allHistoryTexts().contains(text))
            return QStringLiteral("(not stored)");
        AppDelegate delegate;
        delegate.clearAllHistory();
        return allHistoryTexts().contains(text) ? QString() : QStringLiteral("history cleared");
    }

    QString updateOffer(bool manual)
    {
        RecordingWorkspace workspace;
        UserDefaults::shared().remove(UpdateChecker::mutedVersionKey);
        UpdateChecker::shared().presentAvailable(offer, manual);
        QStringList changed;
        if (const std::optional<QString> muted = UserDefaults::shared().string(UpdateChecker::mutedVersionKey))
            changed << QStringLiteral("muted ") + *muted;
        for (const QUrl& url : workspace.openedURLs)
            changed << QStringLiteral("opened ") + url.toString();
        return changed.join(QStringLiteral(", "));
    }

    QString clearLogs()
    {
        const QString marker = QStringLiteral("log line %1").arg(QTest::currentDataTag());
        LogViewController page;
        page.show();
        LOG(marker);
        if (!QTest::qWaitFor([&] { return TestFiles::logText().contains(marker.toUtf8()); }, ZX_TRY_TIMEOUT_MS))
            return QStringLiteral("(not logged)");
        page.clearLogs();
        return TestFiles::logText().contains(marker.toUtf8()) ? QString() : QStringLiteral("logs cleared");
    }

    QString deleteAudio()
    {
        auto recording = std::make_shared<VoiceRecording>(QStringLiteral("the words"), std::nullopt, 4.0);
        const QString folder = VoicePersistence::audioDirectory();
        const QString file = folder + QLatin1Char('/') + UUIDString::string(recording->id) + QStringLiteral(".m4a");
        if (!QDir().mkpath(folder) || !TestFiles::write(file, "audio"))
            return QStringLiteral("(no audio file)");
        recording->audioFileURL = file;
        QWidget window;
        window.show();
        VoicePlayback playback;
        playback.selectedRow = [] { return 0; };
        playback.filteredRecordings = [recording] { return VoiceRecordingList{recording}; };
        playback.viewWindow = [&window]() -> QWidget* { return &window; };
        playback.deleteAudioTrack();
        return recording->hasAudio() ? QString() : QStringLiteral("audio deleted");
    }

    static QString pluginConsent()
    {
        PluginManifest manifest;
        manifest.id = QStringLiteral("weather");
        manifest.name = QStringLiteral("Weather");
        manifest.version = QStringLiteral("1.0");
        manifest.permissions = QStringList{QStringLiteral("clipboard")};
        return ScopeStore::askConsent(manifest) ? QStringLiteral("access granted") : QString();
    }

    static QString accessibilityOffer()
    {
        RecordingWorkspace workspace;
        RecordingPasteSynthesizer synthesizer;
        synthesizer.available = false;
        AppDelegate delegate;
        delegate.resetAccessibilityPermission();
        return workspace.openedURLs.isEmpty() ? QString() : QStringLiteral("settings opened");
    }

    QString show(const QString& alert)
    {
        if (alert == u"clear history")
            return clearHistory();
        if (alert == u"automatic update offer")
            return updateOffer(false);
        if (alert == u"manual update offer")
            return updateOffer(true);
        if (alert == u"clear logs")
            return clearLogs();
        if (alert == u"delete audio")
            return deleteAudio();
        if (alert == u"plug-in consent")
            return pluginConsent();
        if (alert == u"accessibility offer")
            return accessibilityOffer();
        return QStringLiteral("(no such alert)");
    }

private slots:
    void initTestCase()
    {
        AlertPresenter::setResponder({});
        QVERIFY(!HelperClient::shared().connected());
    }

    void answers_data()
    {
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("answer"); // Escape, close, quit or a button's title
        QTest::addColumn<QString>("changed");

        const QString download = QStringLiteral("opened ") + offer.url.toString();
        const struct {
            QString alert;
            QString title;
            QString acting; // the button that destroys or changes
            QString changed;
            QStringList harmless; // the other buttons
        } alerts[] = {
            {"clear history", "Clear Clipboard History?", "Clear History", "history cleared", {"Cancel"}},
            {"automatic update offer", "Version 2.0.0 is available", "Skip This Version", "muted 2.0.0", {}},
            {"manual update offer", "Version 2.0.0 is available", "Download", download, {"Cancel"}},
            {"clear logs", "Clear Logs", "Clear", "logs cleared", {"Cancel"}},
            {"delete audio", "Delete audio file?", "Delete", "audio deleted", {"Cancel"}},
            {"plug-in consent", "Weather is asking for access", "Allow", "access granted", {"Don't Allow"}},
            // Nothing to open here: its one button changes nothing.
            {"accessibility offer", "Automatic Paste Unavailable", "OK", "", {}},
        };
        for (const auto& entry : alerts) {
            // The automatic offer has no cancel button: left without a
            // choice, it mutes nothing, though "any other answer" would.
            const char* why = entry.alert == u"automatic update offer" ? " (only Skip This Version mutes)" : "";
            for (const QString& answer : QStringList{escapeKey, closeWindow, quitRun} + entry.harmless)
                QTest::addRow("%s, %s%s", qPrintable(entry.alert), qPrintable(answer), why)
                    << entry.alert << entry.title << answer << QString();
            QTest::addRow("%s, %s", qPrintable(entry.alert), qPrintable(entry.acting))
                << entry.alert << entry.title << entry.acting << entry.changed;
        }
        // Its first button acts, and a download mutes nothing.
        QTest::newRow("automatic update offer, Download")
            << "automatic update offer" << "Version 2.0.0 is available" << "Download" << download;
    }

    void answers()
    {
        QFETCH(QString, alert);
        QFETCH(QString, title);
        QFETCH(QString, answer);
        QFETCH(QString, changed);
        Answered answered;
        answerNextAlert(answer, answered);

        const QString result = show(alert);

        QCOMPARE(answered.title, title);
        QVERIFY2(!answered.stuck, qPrintable(answer + " did not end the alert"));
        QVERIFY2(answer == escapeKey || answer == closeWindow || answer == quitRun || answered.buttons.contains(answer),
                 qPrintable(answered.buttons.join(", ")));
        QCOMPARE(result, changed);
    }
};

ZX_TEST_MAIN(TestAlertAnswers)
#include "TestAlertAnswers.moc"
