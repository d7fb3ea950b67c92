#pragma once

// The real application binary run in data, config and temporary folders of
// its own, with what the launch tests look at on disk.

#include "BuildTree.h"
#include "LogMark.h"
#include "TestFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>

// One setting in its stored form, for LaunchedApp::writeDefaults.
inline QJsonObject boolSetting(bool value) { return {{"type", "bool"}, {"value", value}}; }
inline QJsonObject integerSetting(qint64 value) { return {{"type", "integer"}, {"value", QString::number(value)}}; }
inline QJsonObject doubleSetting(double value) { return {{"type", "double"}, {"value", value}}; }
inline QJsonObject stringSetting(const QString& value) { return {{"type", "string"}, {"value", value}}; }

struct LaunchedApp {
    QTemporaryDir home;
    QProcess process;
    // A command and its arguments the binary runs under (for example to run
    // it as another user); empty runs it directly.
    QStringList wrapper;

    // What the binary sees free on every disk, unless a test says otherwise.
    static constexpr qint64 plentyOfFreeBytes = 100'000'000'000;

    LaunchedApp() = default;
    // A home made from the template (for a folder other users can reach).
    explicit LaunchedApp(const QString& homeTemplate) : home(homeTemplate) {}

    QString appFolder() const { return home.path() + "/data/Quarvelline"; }
    QString logPath() const { return appFolder() + "/Quarvelline_Debug.log"; }
    QString defaultsPath() const { return home.path() + "/config/Zephraxis/defaults.json"; }

    // Settings in their stored form: key -> {"type": ..., "value": ...}.
    void writeDefaults(const QJsonObject& entries)
    {
        QDir().mkpath(home.path() + "/config/Zephraxis");
        QVERIFY(TestFiles::write(defaultsPath(), QJsonDocument(entries).toJson()));
    }

    QJsonObject storedDefaults() const { return QJsonDocument::fromJson(TestFiles::read(defaultsPath())).object(); }

    // Whether the settings file is missing or a regular file holding a JSON
    // object; a pipe or a device in its place is never opened.
    bool holdsSettingsOrNothing() const
    {
        const QFileInfo info(defaultsPath());
        if (!info.exists() && !info.isSymLink())
            return true;
        return info.isFile() && QJsonDocument::fromJson(TestFiles::read(defaultsPath())).isObject();
    }

    // Starts the binary on the given Qt platform; "NAME=value" entries are
    // added to its environment. Its standard output (the log's echo) is
    // dropped; its errors go to the test's output.
    void start(const QString& platform = QStringLiteral("offscreen"), const QStringList& extraEnvironment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home.path() + "/data");
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        env.insert("TMPDIR", home.path() + "/tmp");
        env.insert("XDG_RUNTIME_DIR", home.path() + "/runtime");
        env.insert("QT_QPA_PLATFORM", platform);
        env.remove("XCTestConfigurationFilePath");
#ifdef ZX_HAVE_FREE_SPACE_SHIM
        // Free disk space is the test's, never the machine's: plenty, unless
        // the test sets ZX_TEST_FREE_BYTES itself.
        env.insert("LD_PRELOAD", BuildTree::built(QStringLiteral("tests/support/libzx_free_space_shim.so")));
        env.insert("ZX_TEST_FREE_BYTES", QString::number(plentyOfFreeBytes));
#endif
        for (const QString& entry : extraEnvironment)
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        // The daily update check stays off the network: the copy under test
        // finds it done a moment ago, unless the test says otherwise or put
        // something other than settings in the file's place on purpose.
        if (holdsSettingsOrNothing()) {
            QJsonObject defaults = storedDefaults();
            if (!defaults.contains("UpdateLastCheckAt")) {
                defaults.insert("UpdateLastCheckAt", doubleSetting(double(QDateTime::currentSecsSinceEpoch())));
                writeDefaults(defaults);
            }
        }
        QDir().mkpath(home.path() + "/tmp");
        QDir().mkpath(home.path() + "/runtime");
        QFile::setPermissions(home.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        if (wrapper.isEmpty())
            process.start(BuildTree::appBinary(), {});
        else
            process.start(wrapper.first(), wrapper.mid(1) << BuildTree::appBinary());
    }

    // The most memory the process has held so far (VmHWM), in KiB; -1 when
    // it cannot be read.
    qint64 peakMemoryKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

    bool launched() const { return TestFiles::readText(logPath()).contains("Complete app setup finished"); }
    // The messages of the whole log so far, without time stamps and call sites.
    QStringList logMessages() const { return LogMark::messagesOf(TestFiles::readText(logPath())); }

    // SIGTERM, and a clean exit. A sanitized build on a busy machine can take
    // well over the usual few seconds to tear Qt down, hence the long bound.
    void stop()
    {
        process.terminate();
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    // The first column of each row `sql` gives, read over a connection of its
    // own (read-only) while the application may still be running.
    static QStringList queryColumn(const QString& databasePath, const char* sql)
    {
        sqlite3* db = nullptr;
        QStringList values;
        if (sqlite3_open_v2(databasePath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW)
                    values << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return values;
    }
};
