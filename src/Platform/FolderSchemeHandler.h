#pragma once

#include <QHash>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <optional>

// Serves the pages of a custom URL scheme from folders: the host of a URL
// names the folder (one origin per folder), its path a file inside it. Only
// GET of a regular file whose real path lies inside the folder's real path
// is answered; "..", encoded separators, links leading out and unknown hosts
// are refused. UI thread only.
class FolderSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static FolderSchemeHandler& shared();

    // Pages under host `host` come from `folder` from now on.
    void serve(const QString& host, const QString& folder);
    void stopServing(const QString& host);
    std::optional<QString> folderFor(const QString& host) const;

    // The real path of the file that `url`'s path names inside `folder`, or
    // nothing (with the reason) when the path must not be served.
    static std::optional<QString> resolve(const QString& folder, const QUrl& url, QString* refusal = nullptr);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    FolderSchemeHandler() = default;
    QHash<QString, QString> m_folders;
};
