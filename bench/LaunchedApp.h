#pragma once

// The real binary launched by a benchmark: a home of its own (data, config,
// temporary and runtime folders) whose store holds a chosen number of
// clipboard events, set up as after the first launch, and the figures read
// from its log and /proc.

#include "BuildTree.h"
#include "BenchSupport.h"
#include "Database/RecordMapping.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

// One text in this many is a long one (2 KB), as in a history of code and
// mail; the others are 20 to 100 characters. One item in a hundred is an
// image.
constexpr int kLongTextEvery = 3;
constexpr int kLongTextSize = 2048;
constexpr int kImageEvery = 100;

inline QByteArray readProcFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number a status file of /proc (a process's or a thread's) gives for
// `field` ("VmRSS" in KiB, "voluntary_ctxt_switches"); -1 when it cannot be
// read.
inline qint64 procStatusNumber(const QString& statusPath, const QByteArray& field)
{
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : readProcFile(statusPath).split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Stored event number `index`: a text, now and then a long one or an image.
inline EventRecord storedEvent(int index, const QDateTime& start)
{
    const int size = index % kLongTextEvery == 0 ? kLongTextSize : 20 + (index * 7919) % 81;
    EventRecord event = clipboardTextEvent(everydayText(index, size), start.addSecs(index),
                                           QJsonObject{{QStringLiteral("isFavorite"), false}});
    if (index % kImageEvery == 1) {
        event.type = QStringLiteral("image");
        event.content.reset();
        event.contentPath = QStringLiteral("/images/") + event.id + QStringLiteral(".png");
        event.sizeBytes = 0;
    }
    return event;
}

// Brings the clipboard channel of `pool` up to `count` events, in one write.
inline void fillTo(DatabasePool& pool, int count)
{
    const int stored = int(pool.read([](Database& db) {
        return db.fetchValue(QStringLiteral("SELECT COUNT(*) FROM event")).toLongLong();
    }));
    const QDateTime start = QDateTime::currentDateTimeUtc().addYears(-1);
    pool.write([&](Database& db) {
        for (int index = stored; index < count; ++index)
            Records::insert(db, storedEvent(index, start));
    });
}

// When the log line with `message` was written, in ms since the epoch; -1
// when the log has none.
inline qint64 logTimeMs(const QString& log, const QString& message)
{
    for (const QString& line : log.split(u'\n')) {
        if (!line.contains(QStringLiteral("(): ") + message))
            continue;
        const QDateTime time = QDateTime::fromString(line.mid(1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        if (time.isValid())
            return time.toMSecsSinceEpoch();
    }
    return -1;
}

// When the log's first line was written (after its header); -1 when it has
// none.
inline qint64 firstLogTimeMs(const QString& log)
{
    const qsizetype line = log.indexOf(QStringLiteral("\n["));
    const QDateTime time = line < 0 ? QDateTime()
                                    : QDateTime::fromString(log.mid(line + 2, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

inline QJsonObject benchSetting(const QString& type, const QJsonValue& value)
{
    return {{QStringLiteral("type"), type}, {QStringLiteral("value"), value}};
}

// The folders a home for the binary needs besides its store, the runtime
// folder private as the session's is.
inline void prepareFolders(const QString& home)
{
    QDir().mkpath(home + QStringLiteral("/data/Quarvelline"));
    QDir().mkpath(home + QStringLiteral("/config/Zephraxis"));
    QDir().mkpath(home + QStringLiteral("/tmp"));
    QDir().mkpath(home + QStringLiteral("/runtime"));
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The settings file of a home, in its stored form (key -> type and value).
inline bool writeSettings(const QString& home, const QJsonObject& settings)
{
    QFile file(home + QStringLiteral("/config/Zephraxis/defaults.json"));
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(settings).toJson()) > 0;
}

// A home for the binary whose store holds `events` clipboard events, set up
// as after the first launch (onboarding done, search index built, update
// check just made).
inline void prepareHome(const QString& home, int events)
{
    prepareFolders(home);
    {
        DatabasePool pool(home + QStringLiteral("/data/Quarvelline/quarvelline.sqlite"), launchConfiguration());
        DatabaseManager::migrator().migrate(pool);
        fillTo(pool, events);
    }
    writeSettings(home, QJsonObject{
                            {QStringLiteral("SetupComplete"), benchSetting(QStringLiteral("bool"), true)},
                            {QStringLiteral("SpotlightIndexed"), benchSetting(QStringLiteral("bool"), true)},
                            {QStringLiteral("UpdateLastCheckAt"),
                             benchSetting(QStringLiteral("double"),
                                          double(QDateTime::currentSecsSinceEpoch() + 86400 * 365))},
                        });
}

// The binary running in a home of its own, or in one prepared before (kept
// after it ends).
struct LaunchedApp {
    QTemporaryDir ownHome{TestEnvironment::root() + QStringLiteral("/app-XXXXXX")};
    const QString root;
    QProcess process;
    // When the process was started, in ms since the epoch.
    qint64 startedAtMs = 0;
    static constexpr qint64 timeoutMs = 120000;

    explicit LaunchedApp(const QString& home = QString()) : root(home.isEmpty() ? ownHome.path() : home) {}

    QString logPath() const { return root + QStringLiteral("/data/Quarvelline/Quarvelline_Debug.log"); }
    QString logText() const { return QString::fromUtf8(readProcFile(logPath())); }

    static bool waitFor(const std::function<bool()>& condition, qint64 timeout = timeoutMs)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!condition()) {
            if (elapsed.hasExpired(timeout))
                return false;
            QThread::msleep(50);
        }
        return true;
    }

    // Starts the binary on `platform` ("xcb" under the benchmark's display,
    // or "offscreen") in the prepared home; false when it could not start.
    bool launch(const QString& platform = QStringLiteral("xcb"))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        env.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        if (platform == QLatin1String("offscreen"))
            env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
        env.remove(QStringLiteral("XCTestConfigurationFilePath"));
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        QFile::remove(logPath());
        startedAtMs = QDateTime::currentMSecsSinceEpoch();
        process.start(BuildTree::appBinary(), {});
        return process.waitForStarted(timeoutMs);
    }

    // Until the launch's setup is done; false when the process ended or
    // took too long.
    bool waitForSetup()
    {
        return waitFor([this] {
            return process.state() == QProcess::NotRunning
                || logText().contains(QStringLiteral("(): Complete app setup finished"));
        }) && process.state() != QProcess::NotRunning;
    }

    // The toggle hot key (Ctrl+Alt and the key left of 1) hides the shown
    // window.
    bool hideWindow()
    {
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+grave")});
        return waitFor([this] { return logText().contains(QStringLiteral("Window hidden - visible: false")); });
    }

    void stop()
    {
        process.terminate();
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
    }

    ~LaunchedApp()
    {
        if (process.state() != QProcess::NotRunning)
            stop();
    }
};
