/*
 * Runs the plug-in installer in-process against a local HTTP service and checks what it leaves on
 * disk and what it reports. Each test builds an archive in memory, publishes it on the service and
 * passes its URL to a helper that waits for the installation and turns the result or the exception
 * into plain values. The installer's callbacks are replaced once by lambdas that answer from the
 * test object's members and write to them, so consent, grants and installed plug-ins are simulated
 * there. Those members and the plug-ins folder are reset before each test and each data row.
 * Refusals are proved by comparing sorted listings of the surrounding folders taken before and
 * after.
 */
#include "FakeService.h"
#include "Platform/AppPaths.h"
#include "Platform/FileSystemError.h"
#include "Plugins/PluginInstallError.h"
#include "Plugins/PluginManager.h"
#include "Plugins/RemotePluginInstaller.h"
#include "TestMain.h"
#include "ZipWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QMutex>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

// The catalogue's stand-in, plus two answers FakeService does not script: a
// body that never ends, and a Content-Length that lies.
class ArchiveService : public FakeService {
public:
    // Sent as the Content-Length exactly as it stands, whatever the length of lyingBody. A test
    // sets both before it requests /lying.
    QByteArray lyingHeader;
    QByteArray lyingBody;

protected:
    // The two special paths write raw HTTP to the socket and return true, so no server code can
    // correct their headers. Any other path goes to the base class and its scripted responses.
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        const QString path = request.url().path();
        if (path == QStringLiteral("/endless")) {
            // Without a Content-Length the body ends only when the connection closes, so the
            // client can't know the size in advance and has to count what arrives.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n");
            // The socket owns the timer, so the endless body stops when the socket is destroyed.
            auto* timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [socket = QPointer<QTcpSocket>(socket)] {
                // Adds 256 KiB only while less than 1 MiB is waiting, so the queue stays below
                // 1.25 MiB. Without this bound a slow reader would let the test's memory grow with
                // every tick.
                if (socket && socket->bytesToWrite() < 1 << 20)
                    socket->write(QByteArray(256 * 1024, 'z'));
            });
            // An interval of zero fires on each pass of the event loop, and the other events still
            // get their turn between the chunks.
            timer->start(0);
            return true;
        }
        if (path == QStringLiteral("/lying")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + lyingHeader + "\r\n\r\n" + lyingBody);
            return true;
        }
        return FakeService::handleRequest(request, socket);
    }
};

class TestRemotePluginInstaller : public QObject {
    Q_OBJECT

    ArchiveService* m_service = nullptr;
    // What the record hook received, in order. It does not feed m_installed: a test that goes on
    // to an update has to copy the manifest over itself.
    QList<QPair<QString, PluginManifest>> m_recorded;
    // What the installer is told is already installed, whatever the plug-ins folder really holds.
    QList<PluginManifest> m_installed;
    // The answer given to the consent question: no value means declined, a list means allowed with
    // exactly those scopes, and an empty list means allowed with none.
    std::optional<QList<ScopeRequest>> m_consent;
    // One text per grant, as subject, target, mode and source, for example "plugin:notes2
    // clipboard read user".
    QStringList m_grants;
    QStringList m_revoked;
    QHash<QString, QStringList> m_seeded;
    QStringList m_backends;
    QHash<QString, QStringList> m_approvals;
    // Each consent asked: the folders named as kept, and the page installed
    // under the id at that moment.
    QList<QPair<QStringList, QString>> m_asked;

    // A missing page and an empty one both give an empty array, so the tests compare with the
    // page's full text.
    static QByteArray readPage(const QString& id)
    {
        QFile page(pluginsDir() + u'/' + id + QStringLiteral("/index.html"));
        return page.open(QIODevice::ReadOnly) ? page.readAll() : QByteArray();
    }

    static QString pluginsDir() { return PluginManager::pluginsDirectory(); }
    // Everything under the folder that holds both the staging folders and
    // the plug-ins folder, and under its parent.
    static QStringList snapshot()
    {
        // Holds paths only, so a file rewritten in place does not show here; the update tests read
        // the page itself for that.
        QStringList names;
        // Goes up two levels: for /h/data/app/plugins the listing starts at /h/data, so an entry
        // that climbs out of a staging folder beside the plug-ins folder is still seen.
        const QString root = QFileInfo(QFileInfo(pluginsDir()).absolutePath()).absolutePath();
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names.append(it.next());
        // The iterator promises no order, and two listings are compared element by element.
        names.sort();
        return names;
    }

    QUrl serve(const QString& path, const QByteArray& body, int status = 200)
    {
        m_service->setResponse(path, {.status = status, .contentType = "application/zip", .body = body});
        return m_service->url(path);
    }

    // toHex gives lower-case digits; the upper-case checksum row depends on that to differ from
    // the right text by case alone.
    static QString sha(const QByteArray& bytes)
    {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    // The installation's manifest, or the text the user would see.
    struct Outcome {
        // Set only on success, while error stays empty; a test therefore checks error first and
        // only then dereferences the manifest.
        std::optional<PluginManifest> manifest;
        QString error;
        QList<int> progress;
    };
    // Starts the installation and keeps the event loop running until it ends. Simply blocking on
    // the future would stall whatever has to run on this thread, such as the record and consent
    // hooks, which check that they are called here.
    Outcome install(const QString& id, const QUrl& url, const QString& checksum = {}, qint64 size = 0, bool replacing = false)
    {
        // Shared with the callback rather than captured by reference: after a timeout this
        // function returns while the installation may still be reporting progress.
        auto progress = std::make_shared<QList<int>>();
        auto lock = std::make_shared<QMutex>();
        QFuture<PluginManifest> future = RemotePluginInstaller::shared().installRemotePlugin(
            id, url, checksum, size,
            [progress, lock](double percent) {
                // The callback may come from another thread than the one that reads the list
                // below.
                QMutexLocker locker(lock.get());
                progress->append(int(percent));
            },
            replacing);
        Outcome outcome;
        // After a minute the text "unfinished" is returned instead of calling result(), which
        // would block for as long as the installation hangs.
        if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000)) {
            outcome.error = QStringLiteral("unfinished");
            return outcome;
        }
        RemotePluginInstaller::receiveResult();
        try {
            // result() throws again what the installation threw. Only the two error types below
            // become text; anything else leaves this helper as an exception.
            outcome.manifest = future.result();
        } catch (const PluginInstallError& error) {
            outcome.error = error.description();
        } catch (const FileSystemError& error) {
            // The prefix tells a raw file system error from an installer's refusal; the "manifest
            // a folder" row expects it.
            outcome.error = QStringLiteral("FileSystemError ") + error.localizedDescription();
        }
        QMutexLocker locker(lock.get());
        outcome.progress = *progress;
        return outcome;
    }

    // The version goes into the page as well as the manifest, so reading index.html tells which
    // copy is on disk, for example "<p>2.0.0</p>" after an update.
    static QByteArray sample(const QByteArray& id, const QByteArray& version = "1.0.0")
    {
        return ZipWriter::archive({{"manifest.json", ZipWriter::manifest(id, version)},
                                   {"index.html", "<p>" + version + "</p>"},
                                   {"bin/", {}, ZipEntry::Kind::folder},
                                   {"bin/run.sh", "#!/bin/sh\n", ZipEntry::Kind::file, true}});
    }

private slots:
    // The hooks are set once for the shared installer and capture this object, so they see
    // whatever a test has put in the members at the moment of the call.
    void initTestCase()
    {
        m_service = new ArchiveService;
        RemotePluginInstaller::Hooks hooks;
        hooks.installedManifests = [this] { return m_installed; };
        hooks.record = [this](const QString& id, const PluginManifest& manifest) {
            QVERIFY(QThread::currentThread() == qApp->thread());
            m_recorded.append({id, manifest});
        };
        hooks.askConsent = [this](const PluginManifest& manifest, const QStringList& keptFolders) {
            // QVERIFY returns without a value when it fails, which does not compile in a lambda
            // that returns one. The inner lambda takes that return; a failure still marks the
            // test, and the hook goes on to answer.
            [] { QVERIFY(QThread::currentThread() == qApp->thread()); }();
            m_asked.append({keptFolders, QString::fromUtf8(readPage(manifest.id))});
            return m_consent;
        };
        hooks.folderApprovals = [this](const QString& id) { return m_approvals.value(id); };
        hooks.forgetFolderApprovals = [this](const QString& id) { m_approvals.remove(id); };
        hooks.restoreFolderApprovals = [this](const QString& id, const QStringList& folders) { m_approvals.insert(id, folders); };
        hooks.grantsOf = [](const QString&) { return QList<ScopeGrant>(); };
        hooks.revokeAll = [this](const QString& subject) { m_revoked.append(subject); };
        hooks.grant = [this](const QString& subject, const QString& target, ScopeMode mode, const QString& source) {
            m_grants.append(subject + u' ' + target + u' ' + ScopeStore::modeText(mode) + u' ' + source);
        };
        hooks.saveSeededTargets = [this](const QString& id, const QStringList& targets) { m_seeded.insert(id, targets); };
        hooks.startBackend = [this](const QString& id, const PluginBackend& backend) { m_backends.append(id + u' ' + backend.script); };
        RemotePluginInstaller::shared().setHooks(hooks);
    }
    void cleanupTestCase() { delete m_service; }

    // Runs before each test and each data row. The zip limits go back to their defaults because
    // limits() changes them on the shared installer, and the plug-ins folder is created again so
    // that its creation can't show up as a difference between two snapshots.
    void init()
    {
        RemotePluginInstaller::shared().setZipLimits({});
        QDir(pluginsDir()).removeRecursively();
        QDir().mkpath(pluginsDir());
        m_recorded.clear();
        m_installed.clear();
        // An empty list, not an empty optional: unless a test says otherwise, consent is given and
        // grants nothing.
        m_consent = QList<ScopeRequest>{};
        m_grants.clear();
        m_revoked.clear();
        m_seeded.clear();
        m_backends.clear();
        m_approvals.clear();
        m_asked.clear();
    }

    void installsAnArchive()
    {
        const QByteArray zip = ZipWriter::archive(
            {{"manifest.json",
              R"({"id":"notes2","name":"Notes Two","version":"1.2.0","description":"d","author":"a","entry":"index.html",)"
              R"("permissions":["clipboard"],"backend":{"runtime":"node","script":"server.js"}})"},
             {"index.html", "<p>hi</p>"},
             {"bin/", {}, ZipEntry::Kind::folder},
             {"bin/run.sh", "#!/bin/sh\n", ZipEntry::Kind::file, true}});
        m_consent = QList<ScopeRequest>{{"clipboard", ScopeMode::read}};
        const Outcome outcome = install("notes2", serve("/notes2.zip", zip), sha(zip), zip.size());
        QCOMPARE(outcome.error, QString());
        QCOMPARE(outcome.manifest->name, QStringLiteral("Notes Two"));
        // The exact sequence is checked, so a step that is added, dropped or reported twice in the
        // installer has to be changed here too.
        QCOMPARE(outcome.progress, (QList<int>{5, 30, 50, 70, 85, 100}));
        const QString folder = pluginsDir() + "/notes2";
        QFile page(folder + "/index.html");
        QVERIFY(page.open(QIODevice::ReadOnly));
        QCOMPARE(page.readAll(), QByteArray("<p>hi</p>"));
        // The mask keeps the permission bits and drops the file type and other flags. The expected
        // value is 0x6644: read and write for the owner and the current user, read for group and
        // others.
        QCOMPARE(int(QFileInfo(folder + "/index.html").permissions() & 0x7777), int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther));
        // The last value of the archive entry marks the script as executable, and that must
        // survive extraction; index.html, written without it, must not gain it.
        QVERIFY(QFileInfo(folder + "/bin/run.sh").isExecutable());
        QCOMPARE(m_recorded.size(), 1);
        QCOMPARE(m_recorded[0].first, QStringLiteral("notes2"));
        // Old grants are revoked even on a first installation, so nothing left under the same id
        // carries over to the new plug-in.
        QCOMPARE(m_revoked, QStringList{"plugin:notes2"});
        QCOMPARE(m_grants, QStringList{"plugin:notes2 clipboard read user"});
        QCOMPARE(m_seeded.value("notes2"), QStringList{"clipboard"});
        QCOMPARE(m_backends, QStringList{"notes2 server.js"});
        // Nothing is left beside the plug-ins folder.
        for (const QString& name : snapshot())
            QVERIFY2(!name.contains("plugin_extract_"), qPrintable(name));
    }

    // Declining withholds the grants but not the plug-in. The requested targets are still saved as
    // seeded, in sorted order: the manifest asks for voice, then clipboard, and the list holds
    // clipboard, then voice.
    void declinedConsentStillInstalls()
    {
        m_consent.reset();
        const QByteArray zip = ZipWriter::archive(
            {{"manifest.json", R"({"id":"tool","name":"T","version":"1","description":"d","author":"a","entry":"i.html","permissions":["voice","clipboard"]})"}});
        const Outcome outcome = install("tool", serve("/tool.zip", zip));
        QCOMPARE(outcome.error, QString());
        QVERIFY(m_grants.isEmpty());
        QCOMPARE(m_revoked, QStringList{"plugin:tool"});
        QCOMPARE(m_seeded.value("tool"), (QStringList{"clipboard", "voice"}));
    }

    // When everything sits in one top folder, that folder's content becomes the plug-in folder, so
    // pkg itself must not appear under sub.
    void archiveInOneTopFolder()
    {
        const QByteArray zip = ZipWriter::archive({{"pkg/manifest.json", ZipWriter::manifest("sub")}, {"pkg/index.html", "x"}});
        const Outcome outcome = install("sub", serve("/sub.zip", zip));
        QCOMPARE(outcome.error, QString());
        QVERIFY(QFileInfo::exists(pluginsDir() + "/sub/index.html"));
        QVERIFY(!QFileInfo::exists(pluginsDir() + "/sub/pkg"));
    }

    // Each failure leaves every folder around staging and the plug-ins
    // folder as it was, and reports no progress after it.
    void refusals_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("zip");
        QTest::addColumn<QString>("checksum");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");

        // Puts a valid manifest for "evil" first, so that only the extra entries can be the reason
        // for a refusal.
        const auto refused = [](const QList<ZipEntry>& extra) {
            QList<ZipEntry> entries{{"manifest.json", ZipWriter::manifest("evil")}};
            return ZipWriter::archive(entries + extra);
        };
        QTest::newRow("parent") << "evil" << refused({{"../x", "out"}}) << "" << 200 << "Extraction failed: unsafe entry name '../x'";
        QTest::newRow("nested parent") << "evil" << refused({{"a/../../x", "out"}}) << "" << 200
                                       << "Extraction failed: unsafe entry name 'a/../../x'";
        QTest::newRow("absolute") << "evil" << refused({{"/tmp/zx-evil", "out"}}) << "" << 200
                                  << "Extraction failed: unsafe entry name '/tmp/zx-evil'";
        QTest::newRow("dot") << "evil" << refused({{"a/./b", "x"}}) << "" << 200 << "Extraction failed: unsafe entry name 'a/./b'";
        QTest::newRow("empty part") << "evil" << refused({{"a//b", "x"}}) << "" << 200 << "Extraction failed: unsafe entry name 'a//b'";
        QTest::newRow("backslash") << "evil" << refused({{"..\\x", "x"}}) << "" << 200 << "Extraction failed: unsafe entry name '..\\x'";
        // The link itself is refused by its kind, before the entry that would be written through
        // it gets its turn.
        QTest::newRow("link") << "evil" << refused({{"up", "..", ZipEntry::Kind::link}, {"up/x", "out"}}) << "" << 200
                              << "Extraction failed: entry 'up' is not a regular file or folder";
        QTest::newRow("duplicate") << "evil" << refused({{"index.html", "a"}, {"index.html", "b"}}) << "" << 200
                                   << "Extraction failed: File already exists";
        QTest::newRow("bad crc") << "evil" << refused({{"index.html", "abcdef", ZipEntry::Kind::file, false, true}}) << ""
                                 << 200 << "Extraction failed: CRC error";
        // The HTTP status alone does not refuse a download: with no checksum the 404 page gets as
        // far as extraction. The next row sends the same page with a checksum and fails there,
        // which shows that the checksum is compared before the archive is opened.
        QTest::newRow("not a zip") << "evil" << QByteArray("<html>404</html>") << "" << 404 << "Extraction failed: Not a zip archive";
        QTest::newRow("404 with checksum") << "evil" << QByteArray("<html>404</html>") << QString(64, u'0') << 404
                                           << "Checksum verification failed";
        QTest::newRow("upper-case checksum") << "evil" << refused({}) << sha(refused({})).toUpper() << 200
                                             << "Checksum verification failed";
        QTest::newRow("no manifest") << "evil" << ZipWriter::archive({{"index.html", "x"}}) << "" << 200
                                     << "No manifest.json found in archive";
        // The counterpart of archiveInOneTopFolder: with two top folders, the manifest inside one
        // of them is not accepted.
        QTest::newRow("manifest in second folder")
            << "evil" << ZipWriter::archive({{"a/index.html", "x"}, {"b/manifest.json", ZipWriter::manifest("evil")}}) << ""
            << 200 << "No manifest.json found in archive";
        QTest::newRow("manifest not JSON") << "evil" << ZipWriter::archive({{"manifest.json", "{"}}) << "" << 200
                                           << "Invalid manifest: Failed to decode: unterminated object";
        QTest::newRow("manifest a folder") << "evil" << ZipWriter::archive({{"manifest.json/", {}, ZipEntry::Kind::folder}})
                                           << "" << 200 << "FileSystemError Is a directory";
        QTest::newRow("manifest names another id") << "evil" << ZipWriter::archive({{"manifest.json", ZipWriter::manifest("notes")}})
                                                   << "" << 200 << "Invalid manifest: Manifest id 'notes' does not match 'evil'";
        // "Evil" is both badly formed and different from the requested "evil"; the expected text
        // shows that the form is checked first.
        QTest::newRow("bad manifest id") << "evil" << ZipWriter::archive({{"manifest.json", ZipWriter::manifest("Evil")}}) << ""
                                         << 200 << "Invalid manifest: Invalid plugin id 'Evil': must be lowercase alphanumeric with hyphens";
        // Names past the caps, as the catalogue plug-in that filled the
        // settings file asked for: refused before anything is stored.
        const auto asking = [](const QByteArray& channels) {
            return ZipWriter::archive({{"manifest.json", R"({"id":"evil","name":"E","version":"1","description":"d",)"
                                                         R"("author":"a","entry":"i.html","permissions":[],"channels":)" +
                                                             channels + "}"}});
        };
        // 2 << 20 is 2097152, so with "settings." the name has 2097161 characters. The message
        // must quote only its first 64, followed by an ellipsis, so the error text stays short
        // too.
        const QString longName = "settings." + QString(2 << 20, u'q');
        QTest::newRow("channel name of 2 MB")
            << "evil" << asking("{\"read\":[\"" + longName.toLatin1() + "\"]}") << "" << 200
            << QStringLiteral("Invalid manifest: Channel '%1\u2026' is longer than 128 characters").arg(longName.left(64));
        // Builds "settings.c0" to "settings.c62" with a comma before each but the first: 63 short
        // names, so only their number breaks a rule.
        QByteArray many;
        for (int n = 0; n < 63; ++n)
            many += (n ? ",\"settings.c" : "\"settings.c") + QByteArray::number(n) + '"';
        QTest::newRow("63 channels") << "evil" << asking(R"({"write":[)" + many + "]}") << "" << 200
                                     << "Invalid manifest: Too many channels to write: 63, at most 32";
        // The archive is a valid one here, so the requested id is what gets refused.
        for (const char* id : {"../x", "a/b", "Caps", ".."})
            QTest::addRow("id %s", id) << id << refused({}) << "" << 200
                                       << QStringLiteral("Invalid manifest: Invalid plugin id '%1': must be lowercase alphanumeric with hyphens").arg(id);
    }
    void refusals()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, zip);
        QFETCH(QString, checksum);
        QFETCH(int, status);
        QFETCH(QString, error);
        // An archive that could not be built would be refused as well, but for the wrong reason.
        QVERIFY(!zip.isEmpty());
        const QStringList before = snapshot();
        const Outcome outcome = install(id, serve("/evil.zip", zip, status), checksum, zip.size());
        QCOMPARE(outcome.error, error);
        QVERIFY(!outcome.progress.contains(100));
        QCOMPARE(snapshot(), before);
        // The absolute entry's target need not lie under the folder that snapshot() lists, so it
        // is looked for separately.
        QVERIFY(!QFileInfo::exists("/tmp/zx-evil"));
        QVERIFY(m_recorded.isEmpty());
        // Nothing asked, granted or recorded for a refused plug-in.
        QCOMPARE(m_asked.size(), 0);
        QVERIFY(m_revoked.isEmpty());
        QVERIFY(m_grants.isEmpty());
        QVERIFY(m_seeded.isEmpty());
    }

    // The archive in limits() has four entries that expand to a little over 600000 bytes. The
    // first row breaks only the byte limit, the second only the entry limit, and the third allows
    // exactly four entries, so reaching that limit is still accepted.
    void limits_data()
    {
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<qint64>("maxEntries");
        QTest::addColumn<QString>("error");
        QTest::newRow("bytes") << qint64(1000) << qint64(100) << "Extraction failed: archive expands beyond 1000 bytes";
        QTest::newRow("entries") << qint64(1 << 20) << qint64(3) << "Extraction failed: archive holds more than 3 entries";
        QTest::newRow("both fit") << qint64(1 << 20) << qint64(4) << "";
    }
    void limits()
    {
        QFETCH(qint64, maxBytes);
        QFETCH(qint64, maxEntries);
        QFETCH(QString, error);
        RemotePluginInstaller::shared().setZipLimits({.maxBytes = maxBytes, .maxEntries = maxEntries});
        // 600 KB of zeros compress to a few hundred bytes.
        const QByteArray zip = ZipWriter::archive({{"manifest.json", ZipWriter::manifest("bomb")},
                                                   {"a", QByteArray(300000, '\0')},
                                                   {"b", QByteArray(300000, '\0')},
                                                   {"c", "c"}});
        // Shows that the compressed size is small, so the byte limit must be counted on the
        // expanded data.
        QVERIFY(zip.size() < 5000);
        const QStringList before = snapshot();
        const Outcome outcome = install("bomb", serve("/bomb.zip", zip));
        QCOMPARE(outcome.error, error);
        // A successful installation adds files, so the listings can be compared only for the
        // refused rows.
        if (!error.isEmpty())
            QCOMPARE(snapshot(), before);
    }

    void sizes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<QString>("error");
        // The limit is 50 * 1024 * 1024 = 52428800 bytes. One byte more is refused, yet the
        // message still says 50MB because the megabytes are cut to a whole number.
        QTest::newRow("announced over") << "/small.zip" << qint64(52428801) << "Plugin too large: 50MB (max 50MB)";
        // Exactly the limit passes the size check, so the four bytes "tiny" are downloaded and
        // fail as an archive. The difference between announced and received size is not what gets
        // reported.
        QTest::newRow("announced exactly") << "/small.zip" << qint64(52428800) << "Extraction failed: Not a zip archive";
        QTest::newRow("endless body") << "/endless" << qint64(0) << "Plugin too large: 50MB (max 50MB)";
        // Only five bytes of body are sent, so the refusal must come from the header: 999999999 /
        // 1048576 is about 953.7, shown as 953MB.
        QTest::newRow("header over the limit") << "/lying" << qint64(0) << "Plugin too large: 953MB (max 50MB)";
    }
    void sizes()
    {
        QFETCH(QString, path);
        QFETCH(qint64, announced);
        QFETCH(QString, error);
        m_service->setResponse("/small.zip", {.body = "tiny"});
        m_service->lyingHeader = "999999999";
        m_service->lyingBody = "short";
        const QStringList before = snapshot();
        const Outcome outcome = install("big", m_service->url(path), {}, announced);
        QCOMPARE(outcome.error, error);
        QCOMPARE(snapshot(), before);
    }

    // An HTTP client reads no further than the Content-Length, so only half of the archive arrives
    // and its hash differs from that of the whole.
    void shortContentLengthCutsTheArchive()
    {
        const QByteArray zip = sample("cut");
        m_service->lyingHeader = QByteArray::number(zip.size() / 2);
        m_service->lyingBody = zip;
        const Outcome outcome = install("cut", m_service->url("/lying"), sha(zip));
        QCOMPARE(outcome.error, QStringLiteral("Checksum verification failed"));
    }

    void earlyRefusalsDownloadNothing()
    {
        m_installed = {*PluginManifest::fromJson(QJsonDocument::fromJson(ZipWriter::manifest("here")).object())};
        const qsizetype before = m_service->requests().size();
        // The announced size is far over the limit too, so this text also shows that the check for
        // an installed plug-in comes before the size check.
        QCOMPARE(install("here", serve("/here.zip", sample("here")), {}, 99999999999).error, QStringLiteral("Plugin already installed"));
        // The first 25 characters end after the second "Invalid", enough to recognise the refusal
        // of the id.
        QCOMPARE(install("../here", serve("/here.zip", sample("here"))).error.left(25), QStringLiteral("Invalid manifest: Invalid"));
        // Compared before the last case, which does try to connect, though to an address that
        // refuses.
        QCOMPARE(m_service->requests().size(), before);
        QCOMPARE(install("gone", FakeService::refusingURL("/x.zip")).error, QStringLiteral("Network error: Connection refused"));
    }

    void updateSwapsOnlyAfterTheNewCopyIsReady()
    {
        QVERIFY(install("upd", serve("/upd1.zip", sample("upd", "1.0.0"))).error.isEmpty());
        // The installer must be told of the first version by hand; the lists are then cleared so
        // that the checks below see only what the update did.
        m_installed = {m_recorded.last().second};
        m_recorded.clear();
        m_revoked.clear();
        // A failed download keeps the old copy, its entry and its grants.
        QCOMPARE(install("upd", serve("/upd2.zip", "<html>", 404), QString(64, u'a'), 0, true).error,
                 QStringLiteral("Checksum verification failed"));
        QVERIFY(m_recorded.isEmpty());
        QVERIFY(m_revoked.isEmpty());
        QFile page(pluginsDir() + "/upd/index.html");
        QVERIFY(page.open(QIODevice::ReadOnly));
        QCOMPARE(page.readAll(), QByteArray("<p>1.0.0</p>"));
        // An open QFile can't be opened again, and a handle kept from before the swap would not
        // show the new copy. Opening by name afterwards reads what is installed now.
        page.close();
        // A good one replaces it whole.
        const Outcome outcome = install("upd", serve("/upd3.zip", sample("upd", "2.0.0")), {}, 0, true);
        QCOMPARE(outcome.error, QString());
        QVERIFY(page.open(QIODevice::ReadOnly));
        QCOMPARE(page.readAll(), QByteArray("<p>2.0.0</p>"));
        QCOMPARE(m_recorded.size(), 1);
        QCOMPARE(m_recorded[0].second.version, QStringLiteral("2.0.0"));
    }

    // An update keeps the folders approved for its id: the consent names
    // them, and is asked while the old copy is still the one installed.
    // Declined, the folders go; allowed, they stay.
    void updateNamesTheFoldersItKeepsBeforeTheSwap_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::newRow("Allow") << true;
        QTest::newRow("Don't Allow") << false;
    }
    void updateNamesTheFoldersItKeepsBeforeTheSwap()
    {
        QFETCH(bool, allow);
        QVERIFY(install("kept", serve("/kept1.zip", sample("kept", "1.0.0"))).error.isEmpty());
        m_installed = {m_recorded.last().second};
        m_asked.clear();
        m_approvals.insert("kept", {"/home/someone/Photos"});
        // Both answers let the update go through; they differ only in what happens to the approved
        // folders.
        m_consent = allow ? std::optional(QList<ScopeRequest>{}) : std::nullopt;
        const Outcome outcome = install("kept", serve("/kept2.zip", sample("kept", "2.0.0")), {}, 0, true);
        QCOMPARE(outcome.error, QString());
        QCOMPARE(m_asked.size(), 1);
        QCOMPARE(m_asked[0].first, QStringList{"/home/someone/Photos"});
        // The old page was still in place when consent was asked, so the swap had not happened
        // yet; the next check finds the new page after the installation.
        QCOMPARE(m_asked[0].second, QStringLiteral("<p>1.0.0</p>"));
        QCOMPARE(readPage("kept"), QByteArray("<p>2.0.0</p>"));
        // When declined, the approvals for the id must be gone, and looking up a missing id gives
        // an empty list.
        QCOMPARE(m_approvals.value("kept"), allow ? QStringList{"/home/someone/Photos"} : QStringList());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its generated .moc file has to be included after
// the class definition, or its meta-object code is missing when linking.
ZX_TEST_MAIN(TestRemotePluginInstaller)
#include "TestRemotePluginInstaller.moc"
