#include "Database/DatabaseManager.h"
#include "Platform/DistributedNotifications.h"
#include "RecordingWindowLevel.h"
#include "RecordingWorkspace.h"
#include "Shell/AppDelegate.h"
#include "Kit/KeyableWindow.h"
#include "Shell/SingleInstance.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <memory>

namespace {

// A small process starting or ending on a loaded machine.
constexpr int processTimeoutMs = 30000;

// Another process holding the lock the way a running copy does: one process
// (the shell becomes `sleep`) with the file open and flock'ed, so killing it
// is a copy that crashed.
class LockHolder {
public:
    explicit LockHolder(const QString& path)
    {
        m_process.start(QStringLiteral("sh"),
                        {QStringLiteral("-c"),
                         QStringLiteral("exec 9>>\"$1\" && flock -n 9 && echo locked && exec sleep 60"),
                         QStringLiteral("sh"), path});
    }
    ~LockHolder() { kill(); }
    bool waitUntilLocked()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(processTimeoutMs))
                return false;
        }
        return m_process.readLine().trimmed() == "locked";
    }
    qint64 processId() const { return m_process.processId(); }
    void kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(processTimeoutMs);
        }
    }

private:
    QProcess m_process;
};

// Whether another process could take the lock now.
bool lockIsFree(const QString& path)
{
    return QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), path, QStringLiteral("true")}) == 0;
}

} // namespace

// The lock beside the database, the hand-over of a second copy, and the
// running copy's answer to it.
class TestSingleInstance : public QObject {
    Q_OBJECT

    AppDelegate* m_delegate = nullptr;
    std::unique_ptr<KeyableWindow> m_window;

    QString scratch(const QString& relative) const { return TestEnvironment::root() + "/scratch/" + relative; }

    void verifyCentredAndFront(RecordingWorkspace& workspace, const QSize& size)
    {
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(m_window->size(), size);
        QVERIFY(std::abs(m_window->geometry().center().x() - visible.center().x()) <= 1);
        QVERIFY(std::abs(m_window->geometry().center().y() - visible.center().y()) <= 1);
        QVERIFY(m_window->isVisible());
        QCOMPARE(workspace.activatedOwnWindows, QList<QWidget*>{m_window.get()});
    }

    void putWindowAside()
    {
        m_window->hide();
        m_window->setGeometry(3, 5, 320, 240);
    }

private slots:
    void initTestCase()
    {
        // Hand-overs stay inside this test, away from a copy the user runs.
        const QString runtime = TestEnvironment::root() + "/run";
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        QVERIFY(QDir().mkpath(scratch({})));

        m_window = std::make_unique<KeyableWindow>();
        putWindowAside();
        m_delegate = new AppDelegate;
        m_delegate->window = m_window.get();
        m_delegate->observeShowWindowNotification();
    }

    void cleanup() { forgetSingleInstanceLockForTesting(); }

    void lockHeldElsewhereIsRefusedAndTakenOnceItsHolderIsKilled()
    {
        const QString path = scratch("held.lock");
        LockHolder holder(path);
        QVERIFY(holder.waitUntilLocked());
        QVERIFY(!acquireSingleInstanceLock(path));
        QVERIFY(!acquireSingleInstanceLock(path));

        // The crashed copy's file stays behind; its lock went with it.
        holder.kill();
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(acquireSingleInstanceLock(path));
        QVERIFY(!lockIsFree(path));

        forgetSingleInstanceLockForTesting();
        QVERIFY(lockIsFree(path));
    }

    void lockFileIsCreatedWithItsFolders_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("folderCreated");
        QTest::newRow("folder exists") << QStringLiteral("quarvelline.sqlite.lock") << false;
        QTest::newRow("first launch, no folder yet") << QStringLiteral("first/Quarvelline/quarvelline.sqlite.lock")
                                                     << true;
    }
    void lockFileIsCreatedWithItsFolders()
    {
        QFETCH(QString, relative);
        QFETCH(bool, folderCreated);
        const QString path = scratch(relative);
        const QString folder = QFileInfo(path).absolutePath();
        const QFile::Permissions folderBefore = QFileInfo(folder).permissions();
        QVERIFY(acquireSingleInstanceLock(path));
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(QFileInfo(path).size(), 0);
        QVERIFY(!lockIsFree(path));
        // A new folder is private; an existing one is left as it was.
        if (folderCreated)
            QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFile::Permissions{});
        else
            QCOMPARE(QFileInfo(folder).permissions(), folderBefore);
    }

    // Two first launches at once: the second, started while the first holds
    // the lock, is refused even though neither found the folder.
    void secondFirstLaunchIsRefused()
    {
        const QString path = scratch("together/Quarvelline/quarvelline.sqlite.lock");
        QVERIFY(acquireSingleInstanceLock(path));
        QProcess other;
        other.start(QStringLiteral("flock"), {QStringLiteral("-n"), path, QStringLiteral("true")});
        QVERIFY(other.waitForFinished(processTimeoutMs));
        QCOMPARE(other.exitCode(), 1);
    }

    // The launch then goes on without protection.
    void lockFileThatCannotBeOpenedLetsTheLaunchGoOn()
    {
        const QString blocker = scratch("plain-file");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const QString path = blocker + "/Quarvelline/quarvelline.sqlite.lock";
        QVERIFY(acquireSingleInstanceLock(path));
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(QFileInfo(blocker).isFile());
    }

    // A program the application started (the helper, an editor) must not
    // keep the lock once the application is gone.
    void programsWeStartDoNotInheritTheLock()
    {
        const QString path = scratch("inherited.lock");
        QVERIFY(acquireSingleInstanceLock(path));
        QProcess started;
        started.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(started.waitForStarted());
        forgetSingleInstanceLockForTesting();
        const bool free = lockIsFree(path);
        started.kill();
        started.waitForFinished(processTimeoutMs);
        QVERIFY(free);
    }

    void secondCallKeepsTheLockWithoutOpeningAgain()
    {
        const QString path = scratch("twice.lock");
        QVERIFY(acquireSingleInstanceLock(path));
        QVERIFY(QFile::remove(path));
        QVERIFY(acquireSingleInstanceLock(path));
        QVERIFY(!QFileInfo::exists(path));
        // Even for another path: the process holds its one lock.
        QVERIFY(acquireSingleInstanceLock(scratch("other.lock")));
        QVERIFY(!QFileInfo::exists(scratch("other.lock")));
    }

    void firstCopyKeepsGoingWithoutHandOver()
    {
        RecordingWorkspace workspace;
        RunningApplication other;
        other.processIdentifier = QCoreApplication::applicationPid() + 1;
        other.bundleIdentifier = workspace.ownBundleIdentifier();
        workspace.running = {other};

        QVERIFY(!handOverToRunningInstance());
        QVERIFY(!lockIsFree(DatabaseManager::lockFilePath()));
        QVERIFY(workspace.activated.isEmpty());
        QCoreApplication::processEvents();
        QVERIFY(!m_window->isVisible());
        QVERIFY(workspace.activatedOwnWindows.isEmpty());
    }

    void secondCopyHandsOverToTheRunningOne_data()
    {
        // Pids in the workspace's order; 0 stands for this process.
        QTest::addColumn<QList<qint64>>("listed");
        QTest::addColumn<bool>("sameBundle");
        QTest::addColumn<int>("activatedIndex");
        QTest::newRow("the other copy after ours") << QList<qint64>{0, 4242} << true << 1;
        QTest::newRow("the first of two others") << QList<qint64>{4242, 0, 4343} << true << 0;
        QTest::newRow("window without a pid") << QList<qint64>{-1} << true << 0;
        QTest::newRow("only ours") << QList<qint64>{0} << true << -1;
        QTest::newRow("another build holds the lock") << QList<qint64>{4242} << false << -1;
        QTest::newRow("nothing listed") << QList<qint64>{} << true << -1;
    }
    void secondCopyHandsOverToTheRunningOne()
    {
        QFETCH(QList<qint64>, listed);
        QFETCH(bool, sameBundle);
        QFETCH(int, activatedIndex);

        RecordingWorkspace workspace;
        RecordingWindowLevel levels;
        for (qint64 pid : listed) {
            RunningApplication application;
            application.processIdentifier = pid == 0 ? QCoreApplication::applicationPid() : pid;
            application.bundleIdentifier = sameBundle ? workspace.ownBundleIdentifier() : QStringLiteral("other.build");
            application.windowId = quint64(100 + workspace.running.size());
            workspace.running.append(application);
        }
        m_delegate->previousApp = RunningApplication{7, 77, QStringLiteral("Editor"), QStringLiteral("Editor")};
        m_delegate->pendingTabSwitch = 2;
        putWindowAside();
        const QSize size = m_window->size();

        const QString lockPath = DatabaseManager::lockFilePath();
        QVERIFY(QDir().mkpath(QFileInfo(lockPath).absolutePath()));
        LockHolder running(lockPath);
        QVERIFY(running.waitUntilLocked());

        QVERIFY(handOverToRunningInstance());
        if (activatedIndex < 0) {
            QVERIFY(workspace.activated.isEmpty());
        } else {
            QCOMPARE(workspace.activated.size(), 1);
            QCOMPARE(workspace.activated.first().windowId, workspace.running.at(activatedIndex).windowId);
        }
        // The copy handing over leaves the database alone.
        QVERIFY(!QFileInfo::exists(DatabaseManager::databasePath()));

        // The request reaches the running copy (here the observer of this
        // process), which comes forward centred, otherwise unchanged.
        QTRY_VERIFY(m_window->isVisible());
        verifyCentredAndFront(workspace, size);
        QVERIFY(levels.changes.isEmpty());
        QCOMPARE(m_delegate->previousApp->processIdentifier, 77);
        QCOMPARE(m_delegate->pendingTabSwitch, std::optional<int>(2));
        QCOMPARE(m_delegate->activationPolicy, AppDelegate::ActivationPolicy::Regular);
    }

    void answerWithoutWindowDoesNothing()
    {
        RecordingWorkspace workspace;
        AppDelegate delegate;
        delegate.answerHandOver();
        QVERIFY(workspace.activatedOwnWindows.isEmpty());
    }

    // The main window hidden behind the permissions window comes forward too.
    void answerShowsAHiddenWindow()
    {
        RecordingWorkspace workspace;
        putWindowAside();
        m_window->resize(501, 333);
        m_delegate->answerHandOver();
        verifyCentredAndFront(workspace, QSize(501, 333));
    }

    // Must stay last: the observer outlives the delegate it was made for.
    void requestAfterTheDelegateIsGoneIsIgnored()
    {
        RecordingWorkspace workspace;
        putWindowAside();
        // The window stays with the test; the delegate would release it.
        m_delegate->window = nullptr;
        delete m_delegate;
        m_delegate = nullptr;
        // A request of its own, posted after the hand-over, tells when the
        // hand-over has been taken in.
        auto after = std::make_shared<bool>(false);
        QVERIFY(DistributedNotifications::shared().observe(QStringLiteral("zx.test.after"), [after] { *after = true; }));
        QVERIFY(DistributedNotifications::post(QString::fromLatin1(showWindowNotificationName)));
        QVERIFY(DistributedNotifications::post(QStringLiteral("zx.test.after")));
        QTRY_VERIFY(*after);
        TestEnvironment::drainMainQueue();
        QVERIFY(!m_window->isVisible());
        QVERIFY(workspace.activatedOwnWindows.isEmpty());
    }
};

ZX_TEST_MAIN(TestSingleInstance)
#include "TestSingleInstance.moc"
