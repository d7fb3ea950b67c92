/*
 * Checks how the per-user temporary folder is created, made private and replaced when its name is
 * already taken. Before each test row, init() points TMPDIR at a fresh directory and works out the
 * path expected inside it, so the rows cannot see each other's folders or the real system one.
 */
#include "Platform/AppPaths.h"
#include "TestMain.h"

#include <QDir>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

// The temporary folder of recordings and conversions inside the shared
// system one: this user's alone, and never one somebody else prepared.
class TestAppPaths : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_system;
    QString m_expected;

    static mode_t modeOf(const QString& path)
    {
        // A path that cannot be examined yields 0, which fails both the directory check and the
        // comparison with 0700.
        struct stat status;
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
    }

private slots:
    void init()
    {
        // Replacing the pointer destroys the previous row's directory along with its contents.
        m_system = std::make_unique<QTemporaryDir>();
        qputenv("TMPDIR", QFile::encodeName(m_system->path()));
        m_expected = m_system->path() + "/zephraxis-" + QString::number(::getuid()) + "/";
    }
    void cleanup() { qunsetenv("TMPDIR"); }

    void madePrivate()
    {
        QCOMPARE(AppPaths::temporaryDirectory(), m_expected);
        QCOMPARE(modeOf(m_expected) & 0777, mode_t(0700));
        QVERIFY(S_ISDIR(modeOf(m_expected)));
        // An existing folder left open to others is closed again.
        ::chmod(QFile::encodeName(m_expected).constData(), 0777);
        QCOMPARE(AppPaths::temporaryDirectory(), m_expected);
        QCOMPARE(modeOf(m_expected) & 0777, mode_t(0700));
    }

    void nameTakenByOthers_data()
    {
        QTest::addColumn<QString>("taker");
        QTest::newRow("a link to elsewhere") << "link";
        QTest::newRow("a file") << "file";
        if (::getuid() == 0)
            QTest::newRow("another user's folder") << "folder";
    }
    void nameTakenByOthers()
    {
        QFETCH(QString, taker);
        // The trailing slash is removed because the name must be usable for a link or a plain file
        // as well as a folder.
        const QString taken = m_expected.chopped(1);
        const QByteArray name = QFile::encodeName(taken);
        const QString elsewhere = m_system->path() + "/elsewhere";
        QVERIFY(QDir().mkpath(elsewhere));
        if (taker == "link") {
            QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), name.constData()), 0);
        } else if (taker == "file") {
            QFile file(taken);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            QCOMPARE(::mkdir(name.constData(), 0777), 0);
            // Giving a folder away needs root, which is why this row is added only for user id 0.
            QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        }
        const QString folder = AppPaths::temporaryDirectory();
        // A taken name must lead to a different folder whose name extends the usual one with "-",
        // not to reuse of what is there.
        QVERIFY2(folder != m_expected && folder.startsWith(taken + "-"), qPrintable(folder));
        QCOMPARE(modeOf(folder) & 0777, mode_t(0700));
        // In the link row this shows that nothing was created through the link.
        QVERIFY(QDir(elsewhere).isEmpty());
    }
};

ZX_TEST_MAIN(TestAppPaths)
#include "TestAppPaths.moc"
