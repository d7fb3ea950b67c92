#pragma once

#include <QJsonObject>
#include <QString>
#include <variant>

// A name search under one folder for the video plug-in: every file and
// folder whose lower-cased name contains the query, in walk order. The walk
// skips hidden names, never follows a link into a folder (nor one put on the
// way while it walks), and stops after a bounded number of items or
// results, so a search of "/" ends too.
class VideoSearch {
public:
    static constexpr int defaultLimit = 300;
    static constexpr int maximumLimit = 500;
    // Items looked at before the walk gives up.
    static constexpr int examinedCap = 50'000;

    // The search the call's "root", "query" and "limit" ask for, or the text
    // the call is refused with.
    static std::variant<VideoSearch, QString> fromArguments(const QJsonObject& args);

    // The root, cleaned of "." and ".." components.
    QString root() const { return m_root; }
    // Trimmed of spaces and tabs and lower-cased.
    QString query() const { return m_query; }
    int limit() const { return m_limit; }

    // Walks the file system from `location`, where the checked root led
    // (FolderGrants::resolvedLocation), and answers naming what it found
    // below the root: {"root", "results", "truncated"}. Blocks for as long
    // as the walk takes; any thread.
    QJsonObject run(const QString& location) const;

private:
    VideoSearch(QString root, QString query, int limit);

    QString m_root;
    QString m_query;
    int m_limit;
};
