#include "DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>

namespace {

const QString entrySuffix = QStringLiteral(".desktop");

// A value as the format writes it: \s, \n, \t, \r and \\ stand for
// themselves; any other backslash is kept.
QString unescapedValue(QStringView value)
{
    QString text;
    text.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != u'\\' || i + 1 == value.size()) {
            text.append(value[i]);
            continue;
        }
        const QChar next = value[++i];
        if (next == u's')
            text.append(u' ');
        else if (next == u'n')
            text.append(u'\n');
        else if (next == u't')
            text.append(u'\t');
        else if (next == u'r')
            text.append(u'\r');
        else if (next == u'\\')
            text.append(u'\\');
        else
            text.append(u'\\').append(next);
    }
    return text;
}

// GLib, which the desktops read entries with, takes "1" for true as well.
bool isEntryFlagSet(const QString& value)
{
    return value == u"true" || value == u"1";
}

// The keys of the [Desktop Entry] group ("Name[de]" is a key of its own);
// nothing when the file cannot be read or does not begin with that group.
std::optional<QHash<QString, QString>> entryGroup(const QString& path)
{
    // Regular files only, as GLib reads them: opening a pipe would wait for
    // a writer.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QHash<QString, QString> keys;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // The entry's group comes first, as GLib (which starts it) wants;
            // the groups after it (actions) say nothing of the entry.
            if (inGroup || line != u"[Desktop Entry]")
                break;
            inGroup = true;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inGroup || equals <= 0)
            continue;
        // A key given twice has its last value, as in GLib.
        keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    if (!inGroup || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return keys;
}

struct ApplicationWalk {
    std::vector<DesktopEntry> entries;
    QSet<QString> ids;
    // Folders already listed, as the system reaches them: a link among the
    // subfolders leading back up is listed once.
    QSet<QString> listed;

    void list(const QString& top, const QString& folder, const QString& idPrefix)
    {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || listed.contains(canonical))
            return;
        listed.insert(canonical);
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& name : names) {
            const QString full = folder + u'/' + name;
            if (name.endsWith(entrySuffix)) {
                const QString id = idPrefix + name;
                // The first folder with the id decides, even when its entry
                // hides the application or cannot be read.
                if (ids.contains(id))
                    continue;
                ids.insert(id);
                if (std::optional<DesktopEntry> entry = DesktopEntry::read(full)) {
                    entry->folder = top;
                    entry->id = id;
                    entries.push_back(std::move(*entry));
                }
            } else if (QFileInfo(full).isDir()) {
                list(top, full, idPrefix + name + u'-');
            }
        }
    }
};

} // namespace

QStringList DesktopEntry::applicationFolders()
{
    QStringList folders;
    const auto add = [&folders](const QString& dataFolder) {
        if (!QDir::isAbsolutePath(dataFolder))
            return;
        const QString folder = QDir::cleanPath(dataFolder + QStringLiteral("/applications"));
        if (!folders.contains(folder))
            folders.append(folder);
    };
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    add(QDir::isAbsolutePath(home) ? home : QDir::homePath() + QStringLiteral("/.local/share"));
    QString shared = qEnvironmentVariable("XDG_DATA_DIRS");
    if (shared.isEmpty())
        shared = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& folder : shared.split(u':', Qt::SkipEmptyParts))
        add(folder);
    return folders;
}

std::vector<DesktopEntry> DesktopEntry::installedApplications()
{
    ApplicationWalk walk;
    for (const QString& folder : applicationFolders())
        walk.list(folder, folder, QString());
    return std::move(walk.entries);
}

std::optional<DesktopEntry> DesktopEntry::read(const QString& path)
{
    const std::optional<QHash<QString, QString>> keys = entryGroup(path);
    if (!keys || keys->value(QStringLiteral("Type")) != u"Application")
        return std::nullopt;
    for (const QString& flag : {QStringLiteral("Hidden"), QStringLiteral("NoDisplay")}) {
        if (isEntryFlagSet(keys->value(flag)))
            return std::nullopt;
    }
    const QString name = unescapedValue(keys->value(QStringLiteral("Name")));
    if (name.isEmpty())
        return std::nullopt;
    DesktopEntry entry;
    entry.path = path;
    entry.name = name;
    return entry;
}

std::optional<QString> DesktopEntry::installedApplication(const QString& path)
{
    if (!QDir::isAbsolutePath(path) || path.contains(QChar(0)))
        return std::nullopt;
    // Cleaned as text and then used as cleaned: "applications/../x" is
    // outside, whatever a link on the way would make of it.
    const QString cleaned = QDir::cleanPath(path);
    if (!cleaned.endsWith(entrySuffix))
        return std::nullopt;
    for (const QString& folder : applicationFolders()) {
        if (cleaned.startsWith(folder + u'/'))
            return read(cleaned) ? std::optional<QString>(cleaned) : std::nullopt;
    }
    return std::nullopt;
}

bool DesktopEntry::launch(const QString& path)
{
    // The launcher returns once the application is spawned, and its status
    // says whether it was. The application inherits no pipe of ours, which
    // would break under it once the launcher has gone.
    QProcess launcher;
    launcher.setProgram(QStringLiteral("gio"));
    launcher.setArguments({QStringLiteral("launch"), path});
    launcher.setStandardInputFile(QProcess::nullDevice());
    launcher.setStandardOutputFile(QProcess::nullDevice());
    launcher.setStandardErrorFile(QProcess::nullDevice());
    launcher.start();
    if (!launcher.waitForFinished(launchTimeoutMs))
        return false;
    return launcher.exitStatus() == QProcess::NormalExit && launcher.exitCode() == 0;
}
