#pragma once

#include <QHash>
#include <QString>
#include <map>
#include <optional>
#include <vector>

struct FileRecord;

// The file index rows one bridge answered its plug-in (the files
// namespace's lists and search). The index shows a plug-in only what the
// user's files grant covers, so "open" and "reveal" accept these beside the
// approved folders. Rows are kept by where they lead, resolved as a call's
// path is (FolderGrants::resolvedLocation): a call matches a row by
// location, never by its text. Bounded: the rows answered last are kept,
// and of a longer list its first rows. Main thread.
class AnsweredFileRows {
public:
    // Rows kept at most. A page shows lists of 50 rows: this keeps the rows
    // of its last hundred lists, or a list of every new file up to this
    // length, in about a megabyte, and bounds the resolving one answer costs.
    static constexpr int capacity = 5000;

    // Remembers where the rows lead, in front of the rows kept before; a row
    // that leads nowhere (a link to nothing, a loop) is left out.
    void remember(const std::vector<FileRecord>& rows);
    bool contains(const QString& location) const { return m_rows.contains(location); }
    // The index's path of the answered row that leads to `location`.
    std::optional<QString> rowPath(const QString& location) const;
    int size() const { return int(m_rows.size()); }

private:
    struct Row {
        QString path;
        quint64 serial = 0;
    };
    // Location -> the row answered last that leads there.
    QHash<QString, Row> m_rows;
    // Serial -> location, the oldest first.
    std::map<quint64, QString> m_order;
    quint64 m_nextSerial = 0;
};
