#include "Platform/AppPaths.h"
#include "Plugins/PluginManager.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

// Version order, and the list of installed plug-ins as the manager finds it
// at start-up: "installed.json" read once, entries whose folder is gone
// dropped and the file rewritten without them.
class TestPluginManager : public QObject {
    Q_OBJECT

    static QJsonObject manifestJson(const QString& id, const QString& version)
    {
        return QJsonObject{{"id", id},
                           {"name", id},
                           {"version", version},
                           {"description", "d"},
                           {"author", "a"},
                           {"entry", "index.html"},
                           {"permissions", QJsonArray{"clipboard"}},
                           {"backend", QJsonObject{{"runtime", "node"}, {"script", "server.js"}, {"port", 8100}}},
                           {"homepage", "dropped on reading"}};
    }

    static QString installedPath() { return PluginManager::pluginsDirectory() + "/installed.json"; }

private slots:
    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("newer");
        QTest::newRow("two-digit part") << "1.10" << "1.9" << true;
        QTest::newRow("older") << "1.9" << "1.10" << false;
        QTest::newRow("trailing zero is equal") << "1.2.0" << "1.2" << false;
        QTest::newRow("missing zero is equal") << "1.2" << "1.2.0" << false;
        QTest::newRow("major wins") << "2" << "1.9.9" << true;
        QTest::newRow("non-numeric piece dropped") << "1.0.1-beta" << "1.0.0" << false;
        QTest::newRow("empty pieces skipped") << "1..3" << "1.2" << true;
        QTest::newRow("no numeric part is 0") << "x.y" << "0" << false;
        QTest::newRow("signed pieces") << "+1.-2" << "1.-3" << true;
        QTest::newRow("same") << "3.4.5" << "3.4.5" << false;
    }
    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, newer);
        QCOMPARE(PluginManager::compareVersions(a, b), newer);
    }

    void startUpKeepsOnlyPluginsWhoseFolderExists()
    {
        // Written before the manager's first use, as an earlier run left it.
        QDir().mkpath(PluginManager::pluginsDirectory() + "/notes");
        QFile file(installedPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonArray{manifestJson("notes", "1.2"), manifestJson("gone", "1.0")}).toJson());
        file.close();

        const QList<PluginManifest> installed = PluginManager::shared().installedManifests();
        QCOMPARE(installed.size(), 1);
        QCOMPARE(installed[0].id, QStringLiteral("notes"));
        QCOMPARE(installed[0].backend->port, qint64(8100));

        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray rewritten = QJsonDocument::fromJson(file.readAll()).array();
        QCOMPARE(rewritten.size(), 1);
        QJsonObject expected = manifestJson("notes", "1.2");
        expected.remove("homepage");
        QCOMPARE(rewritten[0].toObject(), expected);

        // What the launch asks: only a plug-in that is not installed wants
        // the built-in copy, and none ships to install.
        QVERIFY(!PluginManager::shared().syncBundledPlugins("notes"));
        QVERIFY(PluginManager::shared().syncBundledPlugins("claude"));
        QVERIFY(!PluginManager::shared().installBundledPlugin("claude"));
        QCOMPARE(PluginManager::shared().installedManifests(), installed);
    }
};

ZX_TEST_MAIN(TestPluginManager)
#include "TestPluginManager.moc"
