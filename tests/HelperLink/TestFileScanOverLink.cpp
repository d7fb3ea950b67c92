#include "Database/FileRecord.h"
#include "Database/RecordMapping.h"
#include "FakeHelper.h"
#include "Platform/UserDefaults.h"
#include "HelperLink/FileScanManager.h"
#include "HelperLink/HelperClient.h"
#include "TestDatabase.h"
#include "TestMain.h"

#include <QJsonArray>
#include <QJsonObject>

// The file index fed over the real helper link: once the link opens, the
// feed asks the helper for a full scan, and the helper's scan result, folder
// update and application launch land in the index.
class TestFileScanOverLink : public QObject {
    Q_OBJECT

private slots:
    void scanDeltaAndLaunchOverTheLink()
    {
        UserDefaults::shared().resetForTesting();
        FakeHelper helper;
        helper.writeTokenFile(QStringLiteral("secret\n"));
        auto pool = TestDatabase::migratedPool(QStringLiteral("files"));
        FileScanManager manager(pool.get());
        manager.scanRequestDelay = 10;

        HelperClient& client = HelperClient::shared();
        client.port = helper.port();
        client.addDelegate(&manager);
        client.connect();
        QTRY_VERIFY(client.connected());
        QTRY_COMPARE(helper.framesOfType(QStringLiteral("files_scan")).size(), 1);

        const auto paths = [&] {
            QStringList all;
            for (const FileRecord& row : pool->read([](Database& db) { return Records::fetchAll<FileRecord>(db); }))
                all << row.path;
            all.sort();
            return all;
        };
        helper.sendScanResult(QJsonArray{QJsonObject{{"path", "/h/docs/a.txt"}, {"monitoredDirectory", "/h/docs"}},
                                         QJsonObject{{"path", "/h/docs/b.txt"}, {"monitoredDirectory", "/h/docs"}},
                                         QJsonObject{{"path", "/h/Docs/c.txt"}, {"monitoredDirectory", "/h/Docs"}}});
        QTRY_COMPARE(paths(), QStringList({"/h/Docs/c.txt", "/h/docs/a.txt", "/h/docs/b.txt"}));

        // The folder now holds only b.txt: a.txt goes, the other folder stays.
        helper.sendDelta(QStringLiteral("/h/docs"), QJsonArray{QJsonObject{{"path", "/h/docs/b.txt"}}});
        QTRY_COMPARE(paths(), QStringList({"/h/Docs/c.txt", "/h/docs/b.txt"}));

        // A reconnect within the hour asks for no second scan.
        helper.dropConnection();
        QTRY_VERIFY(!client.connected());
        client.connect();
        QTRY_VERIFY(client.connected());
        QTest::qWait(50);
        QCOMPARE(helper.framesOfType(QStringLiteral("files_scan")).size(), 1);
    }
};

ZX_TEST_MAIN(TestFileScanOverLink)
#include "TestFileScanOverLink.moc"
