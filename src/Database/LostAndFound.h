#pragma once

#include "DatabasePages.h"

#include <QSet>
#include <QStringList>
#include <vector>

class Database;

// The rows a salvage finds on table leaf pages that no tree of the file
// reaches any more (a damaged interior page hides every leaf below it,
// whole as they are), each given to the table whose columns it fits.
class LostAndFound {
public:
    struct TableRows {
        QString table;
        // The table's columns in the order its records hold them; empty for
        // the row-number column (an INTEGER PRIMARY KEY), which a record
        // holds as NULL, its value being the row number.
        QStringList recordColumns;
        std::vector<DatabasePages::FoundRow> rows;
    };

    // The rows outside every tree of the file at `path`, read in pages of
    // `pageSize` bytes as `source` (a connection to that file) reads it, by
    // table. Only a table whose tree is broken can have lost a leaf: one
    // whose pages do not lay out as a tree, or one of `damagedTables`, where
    // SQLite met damage. A row goes to the one of those its values fit best
    // (the columns' count, NULLs, text in text columns); one that fits two
    // alike goes nowhere rather than into the wrong one.
    static std::vector<TableRows> rowsByTable(Database& source, const QString& path, int pageSize,
                                              const QSet<QString>& damagedTables);
};
