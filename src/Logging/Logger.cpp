#include "Logger.h"

#include "Platform/AppPaths.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/PlatformLog.h"
#include "Platform/SystemLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <cstdio>

namespace {

// The platform layer's lines reach this log as if written with LOG at their
// own call site; installed whenever the logger is part of the program.
const bool platformLinesForwarded = [] {
    PlatformLog::setSink([](const QString& message, const char* file, const char* function, int line) {
        Logger::shared().log(message, file, Logger::functionName(function), line);
    });
    return true;
}();

// Files whose lines are named by the file itself, wherever it lies. Never
// destroyed: threads still logging while the process exits (a model load, a
// sound-server callback) must not find it freed.
const QHash<QString, QString>& fileCategories()
{
    static const auto* table = new QHash<QString, QString>{
        {"AppDelegate", "Core"},
        {"ClipboardManager", "Core"},
        {"ClipboardViewController", "Core"},
        {"ClipboardCellView", "Core"},
        {"ImagesViewController", "Core"},
        {"ImageGridCellView", "Core"},
        {"ImageListCellView", "Core"},
        {"MainTabViewControllerV2", "Core"},
        {"MainTabViewController", "Core"},
        {"JSONMigration", "Core"},
        {"DatabaseManager", "Core:DB"},
        {"SpotlightIndexer", "Core:Spotlight"},
        {"SettingsViewController", "Settings"},
        {"VoiceManagerViewController", "Voice"},
        {"VoicePersistence", "Voice"},
        {"AudioConverter", "Voice"},
        {"SyncService", "Sync"},
        {"SyncQueue", "Sync"},
        {"SyncConfiguration", "Sync"},
        {"SyncModels", "Sync"},
        {"APIClient", "Sync"},
        {"WebSocketClient", "Sync"},
        {"AuthManager", "Sync"},
        {"ConflictResolver", "Sync"},
        {"PluginManager", "Plugin"},
        {"PluginBridge", "Plugin"},
        {"PluginHostViewController", "Plugin"},
        {"PluginManifest", "Plugin"},
        {"PluginBackendManager", "Plugin"},
        {"NewTabViewController", "Marketplace"},
        {"ScreenCaptureManager", "Capture"},
        {"ScreenCaptureOverlayWindow", "Capture"},
        {"AnnotationWindowController", "Capture"},
    };
    return *table;
}

// Files of src/ holding code of a file the table names, under a name that
// is not that file's name plus a suffix: the marketplace page's application
// side is the page's own code, and logs as the page (its "[Marketplace]"
// lines among them).
const QHash<QString, QString>& partsOfNamedFiles()
{
    static const auto* table = new QHash<QString, QString>{
        {"MarketplaceHandler", "NewTabViewController"},
    };
    return *table;
}

// The file of the table whose class `key` holds a part of: an alias above,
// or a file of src/ named after it plus a capitalised suffix
// ("ImagesViewControllerLayout"), the longest such name. Empty for none.
QString namedFileOf(const QString& key)
{
    if (const auto alias = partsOfNamedFiles().constFind(key); alias != partsOfNamedFiles().constEnd())
        return *alias;
    QString owner;
    for (auto entry = fileCategories().constBegin(); entry != fileCategories().constEnd(); ++entry) {
        const QString& name = entry.key();
        if (key.size() > name.size() && key.startsWith(name) && key.at(name.size()).isUpper() &&
            name.size() > owner.size())
            owner = name;
    }
    return owner;
}

const QString kDateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

} // namespace

Logger& Logger::shared()
{
    static Logger* logger = new Logger(AppPaths::applicationSupportDirectory());
    return *logger;
}

Logger::Logger(const QString& folder)
{
    // The log quotes what the user copies: the folder and the file are the
    // user's alone.
    AppPaths::ensurePrivateDirectory(folder);
    m_logFile = folder + "/Quarvelline_Debug.log";
    m_dateFormat = kDateFormat;

    QFile::remove(m_logFile + ".2");
    QFile::rename(m_logFile + ".1", m_logFile + ".2");
    QFile::rename(m_logFile, m_logFile + ".1");

    const QString rule(40, QLatin1Char('='));
    const QString banner = rule + "\nZephraxis Debug Log\nStarted: " +
                           Clock::now().toLocalTime().toString(m_dateFormat) + "\n" + rule + "\n";
    QSaveFile file(m_logFile);
    if (file.open(QIODevice::WriteOnly)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(banner.toUtf8());
        file.commit();
    }
}

QString Logger::categoryFor(const QString& sourcePath)
{
    const QFileInfo source(sourcePath);
    QString key = source.fileName();
    key.remove(QStringLiteral(".cpp"));
    if (key.endsWith(QLatin1String(".h")))
        key.chop(2);
    if (const auto file = fileCategories().constFind(key); file != fileCategories().constEnd())
        return *file;
    // A file of src/ holding part of a named file's code logs as that file;
    // every other file logs as "Core", whatever its folder.
    const QFileInfo folder(source.path());
    if (QFileInfo(folder.path()).fileName() == QLatin1String("src")) {
        if (const QString named = namedFileOf(key); !named.isEmpty())
            return fileCategories().value(named);
    }
    return QStringLiteral("Core");
}

QString Logger::formatLine(const QString& time, const char* file, int line, const QString& function,
                           const QString& message)
{
    const QString path = QString::fromUtf8(file);
    return "[" + time + "] [" + QFileInfo(path).fileName() + ":" + QString::number(line) + "] [" +
           categoryFor(path) + "] " + function + ": " + message + "\n";
}

qint64 Logger::bytesWrittenSinceCheck() const
{
    std::lock_guard lock(m_appendMutex);
    return m_bytesWrittenSinceCheck;
}

void Logger::log(const QString& message, const char* file, const QString& function, int line)
{
    const QString text = formatLine(Clock::now().toLocalTime().toString(m_dateFormat), file, line, function, message);
    const QByteArray bytes = text.toUtf8();

    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    SystemLog::write(text);

    if (!bytes.isEmpty()) {
        // One append at a time keeps lines whole and the counter exact.
        std::lock_guard lock(m_appendMutex);
        QFile out(m_logFile);
        if (out.exists()) {
            if (out.open(QIODevice::WriteOnly | QIODevice::Append))
                out.write(bytes);
        } else if (out.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            out.write(bytes);
        }
        out.close();
        m_bytesWrittenSinceCheck += bytes.size();
        if (m_bytesWrittenSinceCheck >= checkInterval) {
            m_bytesWrittenSinceCheck = 0;
            checkLogSize();
        }
    }

    postLogUpdated();
}

void Logger::postLogUpdated()
{
    // Without an application object there is no main queue to post to (and
    // a flag left set would silence every later line).
    if (!QCoreApplication::instance())
        return;
    // A post still waiting will run after this line was written, so it
    // stands for this line too. It clears the flag before posting, so a line
    // written while observers read the file queues the next post.
    if (m_updatePending->exchange(true))
        return;
    Dispatch::mainAsync([pending = m_updatePending] {
        pending->store(false);
        NotificationCenter::shared().post(QStringLiteral("LogUpdated"));
    });
}

void Logger::checkLogSize()
{
    QFileInfo info(m_logFile);
    if (!info.exists() || info.size() <= maxLogSize)
        return;
    QFile in(m_logFile);
    if (!in.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = in.readAll();
    in.close();
    const qint64 n = content.size();
    if (n <= truncateToSize)
        return;
    qint64 start = n - truncateToSize;
    const qint64 lineFeed = content.indexOf('\n', start);
    start = lineFeed >= 0 ? lineFeed + 1 : n;

    QFile out(m_logFile);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        out.write(truncationMarker);
        out.write(content.constData() + start, n - start);
    }
}

bool Logger::replaceLog(const QByteArray& content)
{
    // Under the append lock: an append to the old file after the rename
    // would be lost with it.
    std::lock_guard lock(m_appendMutex);
    QSaveFile file(m_logFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(content);
    if (!file.commit())
        return false;
    m_bytesWrittenSinceCheck = 0;
    return true;
}

QString Logger::functionName(const char* signature)
{
    QString name = QString::fromLatin1(signature);
    // "Outer::method(args)::<lambda(...)>" is logged as the outer method.
    const qsizetype lambda = name.indexOf(QLatin1String("::<lambda"));
    if (lambda >= 0)
        name.truncate(lambda);
    // Drop the parameter list: the first "(" that is not part of "operator()".
    qsizetype open = name.indexOf(QLatin1String("operator()"));
    open = name.indexOf('(', open >= 0 ? open + 10 : 0);
    if (open >= 0)
        name.truncate(open);
    // Drop the return type, the scopes and any template arguments of a scope.
    qsizetype start = name.lastIndexOf(QLatin1String("::"));
    start = start >= 0 ? start + 2 : name.lastIndexOf(' ') + 1;
    return name.mid(start) + QLatin1String("()");
}
