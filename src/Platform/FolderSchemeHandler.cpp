/*
 * Answers web engine requests from local folders, one folder per host. requestStarted picks the
 * folder by the URL's host, has resolve map the URL's path to a real file inside it, and replies
 * with that file opened for reading. A host has to be registered with serve before its requests
 * arrive, or they fail as not found.
 */
#include "FolderSchemeHandler.h"

#include "Platform/PlatformLog.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>

FolderSchemeHandler& FolderSchemeHandler::shared()
{
    // Never destroyed: profiles may still refer to it while the process ends.
    static FolderSchemeHandler* handler = new FolderSchemeHandler;
    return *handler;
}

void FolderSchemeHandler::serve(const QString& host, const QString& folder)
{
    // Hosts are stored and looked up in lower case; serving a host again replaces its folder.
    m_folders.insert(host.toLower(), folder);
}

void FolderSchemeHandler::stopServing(const QString& host)
{
    m_folders.remove(host.toLower());
}

std::optional<QString> FolderSchemeHandler::folderFor(const QString& host) const
{
    const auto it = m_folders.constFind(host.toLower());
    if (it == m_folders.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QString> FolderSchemeHandler::resolve(const QString& folder, const QUrl& url, QString* refusal)
{
    auto refuse = [refusal](const QString& why) -> std::optional<QString> {
        if (refusal)
            *refusal = why;
        return std::nullopt;
    };
    // Decoding segment by segment keeps an encoded "/" or "." from becoming
    // a separator or a step up after the check.
    const QString encodedPath = url.path(QUrl::FullyEncoded);
    if (!encodedPath.startsWith(u'/'))
        return refuse(QStringLiteral("not an absolute path"));
    QStringList parts;
    for (const QString& segment : encodedPath.mid(1).split(u'/')) {
        const QString part = QString::fromUtf8(QByteArray::fromPercentEncoding(segment.toUtf8()));
        // An empty segment is refused too, so "/", "/a/" and "/a//b" name no file. "/a%2Fb" is one
        // segment that decodes to "a/b" and is refused.
        if (part.isEmpty() || part == u"." || part == u".." || part.contains(u'/') || part.contains(u'\\')
            || part.contains(QChar(0)))
            return refuse(QStringLiteral("bad path segment"));
        parts.append(part);
    }
    // Root and file are both compared in canonical form, with symbolic links resolved, so a link
    // leading out of the folder fails the prefix test.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return refuse(QStringLiteral("no folder"));
    const QFileInfo file(root + u'/' + parts.join(u'/'));
    const QString real = file.canonicalFilePath();
    if (real.isEmpty())
        return refuse(QStringLiteral("not found"));
    // The added slash matters: with the root "/srv/site", "/srv/site-old/x" would otherwise pass.
    if (!real.startsWith(root + u'/'))
        return refuse(QStringLiteral("outside the folder"));
    if (!QFileInfo(real).isFile())
        return refuse(QStringLiteral("not a file"));
    return real;
}

void FolderSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != QByteArrayLiteral("GET")) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const std::optional<QString> folder = folderFor(url.host());
    if (!folder) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QString refusal;
    const std::optional<QString> path = resolve(*folder, url, &refusal);
    if (!path) {
        PLATFORM_LOG(QStringLiteral("[WebHost] Refused ") + url.toString() + QStringLiteral(": ") + refusal);
        // Compares the text that resolve sets, so the two must change together.
        job->fail(refusal == u"not found" ? QWebEngineUrlRequestJob::UrlNotFound
                                          : QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The job is the parent, so the open file is deleted with it.
    auto* file = new QFile(*path, job);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // Goes by the file name alone, without reading the content.
    QByteArray type = QMimeDatabase().mimeTypeForFile(*path, QMimeDatabase::MatchExtension).name().toUtf8();
    job->reply(type, file);
}
