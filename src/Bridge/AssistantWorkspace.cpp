/*
 * Turns a workspace folder and a file name into a checked path, then reads, writes or removes what
 * is there. The reading, writing and removing methods go through resolveWorkspacePath first, which
 * compares the path both as written and with its folder links followed. Changes on disk go through
 * two local helpers that treat a link as an item of its own. Creating, writing and removing end by
 * regenerating the guide from the folder's contents, so it has to run after the change. No state
 * is kept between calls: the root and each path are worked out anew.
 */
#include "AssistantWorkspace.h"

#include "Bridge/AssistantSessionStore.h"
#include "Bridge/FolderListing.h"
#include "Bridge/WorkspaceGuide.h"
#include "Logging/Logger.h"
#include "Platform/AppPaths.h"
#include "Platform/Base64.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace {

// The root and every path are compared in this form: "." and ".."
// resolved lexically, no trailing "/".
QString standardized(const QString& path)
{
    return QDir::cleanPath(path);
}

bool isWithin(const QString& base, const QString& path)
{
    // The added "/" makes the match end at a folder boundary: "/w/ab" starts with "/w/a" but does
    // not lie inside it. The root "/" already ends in one, and "//" would match no cleaned path.
    return path == base || path.startsWith(base == u"/" ? base : base + u'/');
}

// Where an absolute path leads once the links of its longest existing part
// are followed; the part that does not exist yet is kept as written (it
// holds no link). A link whose target is missing or a loop counts as not
// existing: whatever goes through it fails at the file system.
QString resolved(const QString& path)
{
    QString existing = standardized(path);
    QString rest;
    // Walks up from the full path until a part exists, collecting what was cut off in `rest`. With
    // "/w/link" leading to "/t" and nothing called "new" there, "/w/link/new/x" gives up "/x",
    // then "/new", and "/w/link" resolves, so the answer is "/t/new/x".
    while (!existing.isEmpty()) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        // When the existing part resolves to "/", `rest` already starts with a slash, and joining
        // both would give "//x".
        if (!canonical.isEmpty())
            return canonical == u"/" ? (rest.isEmpty() ? canonical : rest) : canonical + rest;
        if (existing == u"/")
            break;
        const qsizetype slash = existing.lastIndexOf(u'/');
        // A relative path runs out of slashes here and falls back to its cleaned form.
        if (slash < 0)
            break;
        rest.prepend(existing.mid(slash));
        existing = slash == 0 ? QStringLiteral("/") : existing.left(slash);
    }
    return standardized(path);
}

// The default values stand for "nothing there", which is what statusOf answers when lstat fails.
struct ItemStatus {
    bool exists = false;
    bool isLink = false;
    bool isRegular = false;
    qint64 size = 0;
};

// The item itself, a link not followed: its size is that of the link.
ItemStatus statusOf(const QString& path)
{
    struct stat status;
    // lstat describes the link itself, where stat would describe its target and isLink could never
    // be true.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return {true, S_ISLNK(status.st_mode), S_ISREG(status.st_mode), qint64(status.st_size)};
}

QString describe(const QString& error, const QString& path)
{
    return error + QStringLiteral(" (") + path + u')';
}

CallReply failed(const QString& description)
{
    return CallReply::failure(QStringLiteral("Failed: ") + description);
}

CallReply invalidPath()
{
    return CallReply::failure(QStringLiteral("Invalid file path"));
}

// The bytes replace what is at the path in one step. A link there is
// replaced, not written through: QSaveFile would write to its target.
std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes)
{
    if (statusOf(path).isLink && !QFile::remove(path))
        return describe(QStringLiteral("Cannot replace the link"), path);
    QSaveFile file(path);
    // Without the fallback, open fails when no temporary file can be made in the folder, instead
    // of writing straight into the existing file.
    file.setDirectWriteFallback(false);
    // commit is reached only after every byte was accepted. On a short write the QSaveFile is
    // destroyed uncommitted, and an existing regular file keeps its old content.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return describe(file.errorString(), path);
    return std::nullopt;
}

// A link or anything but a folder is unlinked; a folder goes with its
// contents, the links in it removed and never followed. True when nothing
// is left at the path.
bool removeItem(const QString& path)
{
    const ItemStatus status = statusOf(path);
    if (!status.exists)
        return true;
    // isDir follows links, so the link test has to come first: otherwise a link to a folder would
    // have its target's contents removed.
    if (!status.isLink && QFileInfo(path).isDir())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    // Stateless makes a character cut off at the end of the bytes an error, rather than something
    // held back for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in the conversion to QString, so hasError means something only after
    // this line. Storing the result with auto would ask too early.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

struct Item {
    QString name;
    QString path;
    qint64 size = 0;
};

// The direct contents, hidden names left out, in the file system's order.
QList<Item> itemsOf(const QString& workspaceDir)
{
    QList<Item> items;
    const QString workspace = standardized(workspaceDir);
    const QDir folder(workspace);
    // QDir::System adds dangling links and special files such as pipes, which AllEntries alone
    // leaves out. An unreadable folder gives an empty list.
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        if (name.startsWith(u'.'))
            continue;
        const QString path = workspace + u'/' + name;
        items.append({name, path, statusOf(path).size});
    }
    return items;
}

QJsonObject entryOf(const QString& name, const QString& path, qint64 size)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("path"), path}, {QStringLiteral("size"), size}};
}

// The first `count` characters as the user sees them.
QString leadingCharacters(const QString& text, int count)
{
    // Counts graphemes, not UTF-16 units, so the cut never splits a surrogate pair or a combined
    // emoji.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int taken = 0; taken < count && end >= 0 && end < text.size(); ++taken)
        end = finder.toNextBoundary();
    // toNextBoundary answers -1 when there is no further boundary; the whole text is kept then. A
    // text shorter than `count` ends the loop at its own size.
    return end < 0 ? text : text.left(end);
}

} // namespace

QString AssistantWorkspace::root()
{
    return standardized(AssistantSessionStore::defaultWorkspacesRoot());
}

bool AssistantWorkspace::isInsideWorkspaceRoot(const QString& path)
{
    // File-system calls stop at a NUL, so the path checked here and the path opened later would
    // differ.
    if (path.contains(QChar(0)) || !QDir::isAbsolutePath(path))
        return false;
    const QString workspacesRoot = root();
    const QString candidate = standardized(path);
    // The root is resolved too, because it may itself lie behind a link; a resolved candidate
    // compared with the unresolved root would then be refused. The candidate need not exist yet.
    return isWithin(workspacesRoot, candidate) && isWithin(resolved(workspacesRoot), resolved(candidate));
}

std::optional<QString> AssistantWorkspace::resolveWorkspacePath(const QString& workspaceDir, const QString& fileName)
{
    if (fileName.contains(QChar(0)))
        return std::nullopt;
    const QString workspace = standardized(workspaceDir);
    // For the workspace "/r/s1", the name "/a.txt" joins to "/r/s1//a.txt" and cleans to
    // "/r/s1/a.txt", while "../s2/x" becomes "/r/s2/x" and is refused below.
    const QString candidate = standardized(workspace + u'/' + fileName);
    // The workspace itself is no file of it.
    if (candidate == workspace || !isWithin(workspace, candidate))
        return std::nullopt;
    // Only the folder part is resolved. The last component stays as written, so a link there
    // reaches the callers as a link: reading checks its target, writing replaces it and removing
    // unlinks it.
    const qsizetype slash = candidate.lastIndexOf(u'/');
    const QString folder = resolved(candidate.left(slash));
    if (!isWithin(resolved(workspace), folder))
        return std::nullopt;
    return folder + candidate.mid(slash);
}

void AssistantWorkspace::updateClaudeMd(const QString& workspaceDir)
{
    QList<WorkspaceGuide::Item> items;
    for (const Item& item : itemsOf(workspaceDir)) {
        // The guide leaves itself out of the items it is built from.
        if (item.name != WorkspaceGuide::fileName)
            items.append({item.name, item.size});
    }
    const QString guidePath = standardized(workspaceDir) + u'/' + WorkspaceGuide::fileName;
    // Has to be read before replaceFile overwrites the guide. It stays empty when there is no
    // regular file, it cannot be opened or it is not valid UTF-8.
    std::optional<QString> previous;
    // A link in the guide's place is replaced, never read through, and a
    // pipe would never finish reading.
    if (statusOf(guidePath).isRegular) {
        QFile guide(guidePath);
        if (guide.open(QIODevice::ReadOnly))
            previous = strictUtf8(guide.readAll());
    }
    (void)replaceFile(guidePath, WorkspaceGuide::text(items, previous).toUtf8());
}

CallReply AssistantWorkspace::createWorkspace(const QString& sessionId)
{
    const QString failure = QStringLiteral("Failed to create workspace: ");
    // "a/b" gives the name "b", and "a/" gives an empty one. "." and ".." are refused because they
    // would name the root itself or its parent.
    const QString name = sessionId.section(u'/', -1);
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(QChar(0)))
        return CallReply::failure(failure + describe(QStringLiteral("The session id names no folder"), sessionId));
    const QString path = root() + u'/' + name;
    std::error_code error;
    // With the error_code argument a failure comes back as a value instead of an exception. A
    // folder that is already there is no error, so a repeated call just refreshes the guide.
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error)
        return CallReply::failure(failure + describe(QString::fromLocal8Bit(error.message()), path));
    // An existing link of that name would take the workspace elsewhere.
    if (!isInsideWorkspaceRoot(path))
        return CallReply::failure(failure + describe(QStringLiteral("The folder leads outside the workspaces folder"), path));
    updateClaudeMd(path);
    return CallReply::success(QJsonObject{{QStringLiteral("workspaceDir"), path}});
}

QJsonArray AssistantWorkspace::listFiles(const QString& workspaceDir)
{
    QJsonArray entries;
    for (const Item& item : itemsOf(workspaceDir))
        entries.append(entryOf(item.name, item.path, item.size));
    return entries;
}

std::optional<QString> AssistantWorkspace::imageMediaType(const QString& fileName)
{
    // The name alone decides; the bytes are not looked at.
    const QString extension = FolderListing::extensionOf(QFileInfo(fileName).fileName());
    if (extension == u"png")
        return QStringLiteral("image/png");
    if (extension == u"svg")
        return QStringLiteral("image/svg+xml");
    if (extension == u"gif")
        return QStringLiteral("image/gif");
    if (extension == u"webp")
        return QStringLiteral("image/webp");
    static const QStringList jpeg{"jpg", "jpeg", "bmp", "ico", "tif", "tiff"};
    if (jpeg.contains(extension))
        return QStringLiteral("image/jpeg");
    return std::nullopt;
}

CallReply AssistantWorkspace::readFile(const QString& workspaceDir, const QString& fileName)
{
    const std::optional<QString> path = resolveWorkspacePath(workspaceDir, fileName);
    if (!path)
        return invalidPath();
    const QFileInfo info(*path);
    // A link as last component is read only when its target lies in the resolved workspace. A
    // dangling link has an empty canonical path, passes this test and then fails at open.
    if (info.isSymLink()) {
        const QString target = info.canonicalFilePath();
        if (!target.isEmpty() && !isWithin(resolved(standardized(workspaceDir)), target))
            return invalidPath();
    }
    // Opening a pipe would wait for a writer forever.
    if (info.exists() && !info.isFile())
        return failed(describe(QStringLiteral("Not a regular file"), *path));
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return failed(describe(file.errorString(), *path));
    if (file.size() > maxFileBytes)
        return failed(describe(QStringLiteral("The file is larger than 64 MiB"), *path));
    // The file may grow after the size check, so one byte beyond the limit is asked for: receiving
    // 67108865 bytes proves it is too large without reading the rest.
    const QByteArray bytes = file.read(maxFileBytes + 1);
    if (bytes.size() > maxFileBytes)
        return failed(describe(QStringLiteral("The file is larger than 64 MiB"), *path));
    // A read that breaks off midway just returns fewer bytes; only the error state tells it from a
    // short file.
    if (file.error() != QFileDevice::NoError)
        return failed(describe(file.errorString(), *path));

    if (const std::optional<QString> mediaType = imageMediaType(*path)) {
        const QString url = QStringLiteral("data:") + *mediaType + QStringLiteral(";base64,") + Base64::encode(bytes);
        return CallReply::success(QJsonObject{{QStringLiteral("content"), url}, {QStringLiteral("isText"), false}});
    }
    // Bytes that are not valid UTF-8 answer as empty content, still with isText true.
    return CallReply::success(QJsonObject{{QStringLiteral("content"), strictUtf8(bytes).value_or(QString())},
                                          {QStringLiteral("isText"), true}});
}

CallReply AssistantWorkspace::writeFile(const QString& workspaceDir, const QString& fileName, const QString& content)
{
    const std::optional<QString> path = resolveWorkspacePath(workspaceDir, fileName);
    if (!path)
        return invalidPath();
    // The limit counts UTF-8 bytes, not QString units: "é" is one unit but two bytes. Exactly 64
    // MiB is still accepted.
    const QByteArray bytes = content.toUtf8();
    if (bytes.size() > maxFileBytes)
        return failed(describe(QStringLiteral("The content is larger than 64 MiB"), *path));
    if (const std::optional<QString> error = replaceFile(*path, bytes))
        return failed(*error);
    // When the file written is the guide itself, the content just stored is what this call reads
    // as its previous text.
    updateClaudeMd(workspaceDir);
    return CallReply::success(true);
}

CallReply AssistantWorkspace::removeFile(const QString& workspaceDir, const QString& fileName)
{
    const std::optional<QString> path = resolveWorkspacePath(workspaceDir, fileName);
    if (!path)
        return invalidPath();
    (void)removeItem(*path);
    // If the guide was the item removed, it is made again here, without any previous text.
    updateClaudeMd(workspaceDir);
    return CallReply::success(true);
}

QJsonArray AssistantWorkspace::attachFiles(const QString& workspaceDir, const QStringList& chosen)
{
    QJsonArray entries;
    for (const QString& source : chosen) {
        const QString name = QFileInfo(source).fileName();
        const QString destination = standardized(workspaceDir) + u'/' + name;
        // A file chosen from the workspace itself is there already; removing
        // it first would lose it.
        const QString sourceTarget = QFileInfo(source).canonicalFilePath();
        // Canonical paths also match when the destination is a link to the chosen file; the link
        // then stays and its own size is reported. The empty test matters because two missing
        // files both answer "" and would look equal.
        if (!sourceTarget.isEmpty() && sourceTarget == QFileInfo(destination).canonicalFilePath()) {
            entries.append(entryOf(name, destination, statusOf(destination).size));
            continue;
        }
        // QFile::copy refuses to overwrite, so the place must be free first. Of two chosen files
        // with the same name the later one replaces the earlier, and both entries carry the same
        // path.
        if (!removeItem(destination)) {
            LOG(QStringLiteral("Failed to copy file ") + name + QStringLiteral(": ") +
                describe(QStringLiteral("Cannot remove the file in its place"), destination));
            continue;
        }
        QFile file(source);
        if (!file.copy(destination)) {
            LOG(QStringLiteral("Failed to copy file ") + name + QStringLiteral(": ") +
                describe(file.errorString(), source));
            continue;
        }
        entries.append(entryOf(name, destination, statusOf(destination).size));
    }
    return entries;
}

QString AssistantWorkspace::shareFileName(const std::optional<QString>& sessionId)
{
    // A "/" left in the id would turn the file name into a folder and a name: "ab/cd-ef-gh" is cut
    // to "ab/cd-ef" and becomes "ab-cd-ef".
    const QString id = sessionId ? leadingCharacters(*sessionId, 8).replace(u'/', u'-') : QStringLiteral("chat");
    return QStringLiteral("Claude Chat - ") + id + QStringLiteral(".md");
}

QString AssistantWorkspace::writeShareFile(const QString& text, const std::optional<QString>& sessionId)
{
    // The name is appended without a separator, so the directory text has to end in "/".
    const QString path = AppPaths::temporaryDirectory() + shareFileName(sessionId);
    (void)replaceFile(path, text.toUtf8());
    return path;
}
