#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

// Where a database file found damaged is kept for recovery.
class DamagedDatabase {
public:
    // Moves the file and the -wal and -shm files beside it to the first free
    // "<name>-damaged-<date>-<time>[-n].sqlite" in the same folder, keeping
    // the companions' suffixes so that SQLite still reads them together.
    // Never replaces an earlier copy. Returns the new path, or nothing (and
    // why in `failure`) when the files stayed where they were.
    static std::optional<QString> keepAside(const QString& path, const QDateTime& now, QString* failure);
};
